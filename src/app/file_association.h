#pragma once
// Makes the program the user's handler of zt, XQF and DhtmlXQ (.dxq) files: a desktop
// entry and a shared-mime-info package under $XDG_DATA_HOME, and the defaults in
// $XDG_CONFIG_HOME/mimeapps.list. Files are rewritten only when they differ; the desktop
// and MIME databases are then refreshed when their tools are installed.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zentho::app {

struct AssociationPaths {
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
};
AssociationPaths default_association_paths();

inline constexpr const char* kDesktopFileName = "zentho.desktop";
// The icon of the program and of its record files, written as
// $XDG_DATA_HOME/icons/hicolor/32x32/apps/<name>.png.
inline constexpr const char* kIconName = "com.zentho.app";
// An 8-bit RGBA PNG of the pixels (rows top to bottom).
std::string icon_png(const std::vector<std::uint8_t>& rgba, int width, int height);

// The files' contents for an executable.
std::string desktop_entry_text(const std::string& exe);
std::string mime_package_text();
// Value of Exec for an executable: the path quoted as desktop entries require, then %f.
std::string desktop_exec_value(const std::string& exe);
// The MIME types of the three extensions, in the order zt, xqf, dxq.
const std::vector<std::string>& record_mime_types();

// What the check and write did.
struct AssociationOutcome {
  bool was_in_place = false;
  std::vector<std::filesystem::path> written;
};

// Check and write for `exe`. Fails with the first error; what was written stays. A
// mimeapps.list that exists but cannot be read is left as it is (the error names it), and a
// linked one is rewritten at the place it links to.
Result<AssociationOutcome> write_file_association(const std::string& exe, const AssociationPaths& paths,
                                                  bool refresh_databases = true);

// The start-up step: finds the executable and runs the check and write; every failure
// becomes the Error record "文件关联未更新（不影响软件使用）: " with the reason.
void register_file_association();

}  // namespace zentho::app
