/*
 * Small helpers shared by the skin code: they turn a kind into its folder, give import results a
 * name and a JSON form, and supply the complete write, the ".." test and the staging sweep that
 * skin_install.cpp builds on.
 */
#include "skins/skin_kinds.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/utf8.h"

namespace zentho::skins {

Result<SkinKind> parse_skin_kind(std::string_view text) {
  if (text == "board") return SkinKind::Board;
  if (text == "piece") return SkinKind::Piece;
  return Err{fmt::format("不支持的皮肤类型: {}", text)};
}

const char* skin_folder_word(SkinKind kind) { return kind == SkinKind::Board ? "棋盘" : "棋子"; }

Result<fs::path> skin_root_dir(const fs::path& resource_base, SkinKind kind) {
  if (resource_base.empty())
    return Err{fmt::format("无法定位{}皮肤目录: {}", skin_folder_word(kind), "无法确定程序的资源目录")};
  return resource_base / fs::path(fmt::format("resources/{}", skin_folder_word(kind)));
}

std::string outcome_file_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    // "a/b/" names its last component "b"; ".." and "/" have none.
    fs::path trimmed = path.lexically_normal();
    // Normalising turns "a/b/.." into "a/", and dropping the slash leaves "a" as the name.
    std::string s = trimmed.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    name = fs::path(s).filename();
    if (name == "." || name == "..") name.clear();
  }
  return to_valid_utf8(name.string());
}

nlohmann::ordered_json outcomes_to_json(const std::vector<SkinImportOutcome>& outcomes) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& o : outcomes) {
    nlohmann::ordered_json item;
    item["file"] = o.file;
    item["value"] = o.value ? nlohmann::ordered_json(*o.value) : nlohmann::ordered_json(nullptr);
    item["error"] = o.error ? nlohmann::ordered_json(*o.error) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Interrupted by a signal before any byte was written: the same range is tried again.
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes makes no progress and sets no errno; it is reported as a full disk, as
    // retrying could loop forever.
    if (w <= 0) return w < 0 ? errno : ENOSPC;
    done += std::size_t(w);
  }
  return 0;
}

bool has_dotdot_part(std::string_view rest) {
  for (;;) {
    std::size_t end = rest.find('/');
    // Without a further "/", end is npos and substr takes the whole rest, so the last part is
    // tested before the loop ends. "a/../b" is true, "a..b" is false.
    if (rest.substr(0, end) == "..") return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

void sweep_stale_staging(const fs::path& skin_dir, std::chrono::seconds age) {
  std::error_code ec;
  fs::directory_iterator it(skin_dir, ec);
  if (ec) return;
  auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    // These prefixes must match the names the installers build, or their leftovers would stay for
    // good.
    bool staging = name.rfind(".import-", 0) == 0 || name.rfind(".unzip-", 0) == 0 || name.rfind(".old-", 0) == 0 ||
                   (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos);
    if (!staging) continue;
    std::error_code tec;
    auto when = fs::last_write_time(it->path(), tec);
    // An entry whose time can't be read is kept, and so is one dated in the future, since its age
    // comes out negative.
    if (tec || now - when < age) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace zentho::skins
