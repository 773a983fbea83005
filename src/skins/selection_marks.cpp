/*
 * Lists the selection mark images in the resource folder and imports new ones into it. Importing
 * reuses the board image import, so its error texts are reworded to speak of mark material. Each
 * given path yields its own outcome in the order given, and a failure does not stop the paths
 * after it.
 */
#include "skins/selection_marks.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/regular_file.h"
#include "common/utf8.h"
#include "files/chess_file.h"
#include "skins/skin_images.h"

namespace zentho::skins {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contained the searched word
  // could not loop forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

SkinImportOutcome import_mark_path(const fs::path& folder, const fs::path& path) {
  SkinImportOutcome out{outcome_file_name(path), std::nullopt, std::nullopt};
  // This must come before stat, which takes a C string and would stop at the NUL, checking a
  // different path.
  if (path_has_nul(path)) {
    out.error = fmt::format("无法读取标记图片：{}", kPathHasNulText);
    return out;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.error = fmt::format("无法读取标记图片：{}", files::os_error_text(errno));
    return out;
  }
  // Only regular files: a FIFO or device would block the read or never end.
  if (!S_ISREG(st.st_mode) || std::uintmax_t(st.st_size) > kMaxSkinImageBytes) {
    out.error = kMarkSourceText;
    return out;
  }
  auto r = import_board_image(folder, path);
  if (r) out.value = std::move(*r);
  else out.error = mark_import_message(r.error());
  return out;
}

}  // namespace

Result<fs::path> resolve_mark_folder(const fs::path& resource_base) {
  if (resource_base.empty()) return Err{"无法定位标记素材目录: 无法确定程序的资源目录"};
  return resource_base / fs::path("resources/mark");
}

Result<std::vector<std::string>> list_selection_marks(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) {
    // A folder that does not exist yet gives an empty list; other failures to open it are errors.
    if (ec == std::errc::no_such_file_or_directory) return names;
    return Err{fmt::format("无法读取标记素材目录：{}", files::os_error_text(ec.value()))};
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return Err{files::os_error_text(ec.value())};
    std::error_code type_ec;
    // The entry itself, not what a link points at: a link may lead out of the folder.
    auto type = it->symlink_status(type_ec).type();
    if (type_ec) return Err{files::os_error_text(type_ec.value())};
    if (type != fs::file_type::regular) continue;
    if (!is_skin_image_extension(lower_file_extension(it->path()))) continue;
    names.push_back(to_valid_utf8(it->path().filename().string()));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // test at its top runs. Without this check a partial list would pass as complete.
  if (ec) return Err{files::os_error_text(ec.value())};
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  return names;
}

std::string mark_import_message(std::string_view message) {
  std::string s(message);
  replace_all(s, "棋盘", "标记素材");
  // The text put in by the first pass does not contain this word, so the second pass cannot alter
  // it.
  replace_all(s, "皮肤", "标记素材");
  return s;
}

std::vector<SkinImportOutcome> import_selection_marks(const fs::path& folder, const std::vector<fs::path>& paths) {
  std::vector<SkinImportOutcome> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(import_mark_path(folder, p));
  return out;
}

}  // namespace zentho::skins
