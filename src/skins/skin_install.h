#pragma once
// Installing a downloaded catalogue skin: a board image written beside the others, a piece-set
// archive unpacked in process into a staging folder beside the target and swapped in by
// rename, so that the folder of a set always holds the old set or the new one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "skins/skin_kinds.h"

namespace zentho::skins {

inline constexpr const char* kSuspiciousArchiveText = "压缩包里有可疑路径（绝对路径或 ..），已拒绝解压";
inline constexpr const char* kNoImageInArchiveText = "压缩包里没有可识别的图片，已放弃安装";
inline constexpr const char* kDotOnlySkinNameText = "皮肤名不能只由点组成";

// The entry-name test of an archive listing: not empty, no entry empty, absolute, with ":"
// or with a ".." part (after "\" → "/").
bool archive_entries_are_safe(const std::vector<std::string>& entries);

// Test seams of the installation: `at` is called at the named steps: "extracted" (the new set
// is complete in its staging folder), "swapped" (the new set is in place, the old one not yet
// removed), "written" (board: the temporary file is complete, before the rename).
struct InstallSeams {
  std::function<void(std::string_view step)> at;
};

// Board skin: `bytes` (downloaded or from the cover cache) must be an image that decodes
// (no size cap, 512 MiB of decoder memory); the file "<folder_name>.<ext>" in board_dir is
// replaced by rename. ext = url_ext when given, else the extension of the recognised format.
// `url` only goes into the messages. Answers the file name.
Result<std::string> install_board_bytes(const fs::path& board_dir, std::string_view folder_name,
                                        std::string_view url, const std::optional<std::string>& url_ext,
                                        std::span<const std::uint8_t> bytes, const InstallSeams& seams = {});

// Piece set: the archive (ZIP, 7z, tar…, recognised by content) is unpacked in process into
// piece_dir/".unzip-<stamp>-<folder_name>" entry by entry (regular files and folders only,
// each name tested, 4096 entries, 128 MiB, 30 s); the source folder (the single top-level
// folder, else the whole top level) must pass `has_image`; then it replaces
// piece_dir/<folder_name> by an atomic exchange. Answers folder_name. Nothing but the
// target ever changes, and it changes only from the old set to the new one.
Result<std::string> install_piece_archive(const fs::path& piece_dir, std::string_view folder_name,
                                          std::span<const std::uint8_t> archive,
                                          const std::function<bool(const fs::path&)>& has_image,
                                          const InstallSeams& seams = {});

// The warning "{}皮肤「{}」安装失败: {}" under the log target zentho_lib::skin_market.
void log_skin_install_failure(SkinKind kind, std::string_view name, std::string_view error);

}  // namespace zentho::skins
