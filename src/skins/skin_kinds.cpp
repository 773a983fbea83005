#include "skins/skin_kinds.h"

#include <fmt/format.h>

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

}  // namespace zentho::skins
