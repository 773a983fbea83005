#include "scripts/script_header.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/utf8.h"

namespace zentho::scripts {
namespace {

constexpr std::array<std::string_view, 8> kHeaderKeys = {"name",       "version",    "description", "author",
                                                         "minVersion", "maxVersion", "entry",       "context"};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code point of the valid sequence of length n at s[i].
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b;
  // The lead byte keeps its payload bits and each further byte adds six. E3 80 80 gives 3, then
  // 0xC0, then 0x3000, the ideographic space.
  char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Position and length of the first white-space character, or npos.
std::pair<std::size_t, std::size_t> find_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_utf8_sequence(s, i);
    // An invalid byte is stepped over singly and never counts as white space.
    if (n == 0) n = 1;
    else if (is_white_space(code_point(s, i, n))) return {i, n};
    i += n;
  }
  return {std::string_view::npos, 0};
}

std::string too_long(std::string_view label) { return std::string(label) + " 内容超过长度限制"; }

std::string default_name(std::string_view id) {
  auto dot = id.rfind('.');
  // A leading dot is not taken for an extension: ".js" stays whole, while "a.b.js" becomes "a.b".
  if (dot == std::string_view::npos || dot == 0) return std::string(id);
  return std::string(id.substr(0, dot));
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    std::size_t n = valid_utf8_sequence(s, 0);
    if (n == 0 || !is_white_space(code_point(s, 0, n))) break;
    s.remove_prefix(n);
  }
  // Trailing: step back to the start of the last sequence.
  while (!s.empty()) {
    // Continuation bytes (10xxxxxx) are stepped over backwards, at most three of them, since a
    // UTF-8 sequence has no more than four bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = valid_utf8_sequence(s, start);
    // The sequence must reach exactly to the end of the text; stray or cut-off bytes end the
    // trimming and stay.
    if (n != s.size() - start || !is_white_space(code_point(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

nlohmann::ordered_json manifest_json(const PluginManifest& m) {
  nlohmann::ordered_json j;
  j["name"] = m.name;
  j["version"] = m.version;
  j["description"] = m.description;
  j["author"] = m.author;
  j["minVersion"] = m.min_version ? nlohmann::ordered_json(*m.min_version) : nlohmann::ordered_json(nullptr);
  j["maxVersion"] = m.max_version ? nlohmann::ordered_json(*m.max_version) : nlohmann::ordered_json(nullptr);
  j["entries"] = m.entries;
  return j;
}

std::vector<std::string> split_entry_list(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    auto comma = value.find(',');
    // Without a comma, substr takes all that is left. "a, b," gives "a", "b" and an empty piece,
    // which parse_script_header later rejects as an unknown entry.
    out.emplace_back(trim_white_space(value.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

Result<std::optional<Version>> parse_version_bound(const std::optional<std::string>& text) {
  if (!text) return std::optional<Version>{};
  auto v = parse_version(*text);
  if (!v) return Err{"适用版本请使用完整版本号，如 1.2.2"};
  return std::optional<Version>(std::move(*v));
}

bool version_bounds_inverted(const std::optional<Version>& lowest, const std::optional<Version>& highest) {
  return lowest && highest && compare_versions(*lowest, *highest) > 0;
}

Result<PluginManifest> parse_script_header(std::string_view source, std::string_view id) {
  PluginManifest m;
  m.name = default_name(id);
  std::optional<std::string> context;
  std::set<std::string, std::less<>> declared;
  bool in_block = false;
  bool entry_declared = false;

  while (source.starts_with(kBom)) source.remove_prefix(kBom.size());

  bool done = false;
  while (!done && !source.empty()) {
    auto lf = source.find('\n');
    std::string_view line = source.substr(0, lf);
    source = lf == std::string_view::npos ? std::string_view{} : source.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = trim_white_space(line);
    if (line.empty()) continue;

    std::string_view body;
    // Remembers that this line belongs to a block even if the block closes on it, because in_block
    // is cleared below before the leading stars are stripped.
    bool block_part = in_block;
    if (!in_block) {
      if (line.starts_with("//")) {
        body = line.substr(2);
      } else if (line.starts_with("/*")) {
        in_block = true;
        block_part = true;
        line.remove_prefix(2);
      } else {
        // The first line that is neither blank nor a comment ends the header; an "@" line further
        // down is not seen.
        break;
      }
    }
    if (block_part) {
      auto close = line.find("*/");
      if (close != std::string_view::npos) {
        body = line.substr(0, close);
        in_block = false;
        if (!trim_white_space(line.substr(close + 2)).empty()) done = true;
      } else {
        body = line;
      }
      while (body.starts_with('*')) body.remove_prefix(1);
    }

    body = trim_white_space(body);
    // Ordinary comment text is ignored; just a line whose first character after the comment marks
    // is "@" declares something.
    if (!body.starts_with('@')) continue;
    body.remove_prefix(1);
    // The key ends at the first white space. "@name  My tool" gives the key "name" and the value
    // "My tool"; a bare "@name" gives an empty value and is refused below.
    auto [ws, ws_len] = find_white_space(body);
    std::string_view key = body.substr(0, ws);
    std::string_view value = ws == std::string_view::npos ? std::string_view{} : trim_white_space(body.substr(ws + ws_len));

    if (std::find(kHeaderKeys.begin(), kHeaderKeys.end(), key) == kHeaderKeys.end())
      return Err{"不支持的脚本元信息：@" + std::string(key)};
    // emplace reports false for a key seen before, so a second @name is an error and does not
    // override the first.
    if (!declared.emplace(key).second || value.empty()) return Err{"@" + std::string(key) + " 不能为空或重复"};

    if (key == "name") m.name = value;
    else if (key == "version") m.version = value;
    else if (key == "description") m.description = value;
    else if (key == "author") m.author = value;
    else if (key == "minVersion") m.min_version = std::string(value);
    else if (key == "maxVersion") m.max_version = std::string(value);
    else if (key == "context") context = std::string(value);
    else if (key == "entry") {
      m.entries = split_entry_list(value);
      entry_declared = true;
    }
  }

  // The limits count UTF-8 bytes, not characters: 128 bytes hold 42 Chinese characters of three
  // bytes each.
  if (m.name.size() > 128) return Err{too_long("脚本名称")};
  if (m.version.size() > 128) return Err{too_long("脚本版本")};
  if (m.description.size() > 2048) return Err{too_long("说明")};
  if (m.author.size() > 128) return Err{too_long("作者")};
  // A declared name cannot be empty, but the default taken from the file name can be blank, as
  // with " .js".
  if (trim_white_space(m.name).empty()) return Err{"脚本名称不能为空"};

  // @context is an alternative way to state the entries. With neither it nor @entry, the manifest
  // keeps its default of both entries.
  if (context) {
    if (entry_declared) return Err{"请只使用 @entry 声明入口，不要同时填写 @context"};
    if (*context == "any") m.entries = {kEntryBoardContext, kEntryLibraryContext};
    else if (*context == "board") m.entries = {kEntryBoardContext};
    else if (*context == "selection") m.entries = {kEntryLibraryContext};
    else return Err{"@context 仅支持 any、board 或 selection"};
  }
  // The alias is replaced before the checks, so "board-tools, board-context" is refused as a
  // duplicate.
  for (auto& e : m.entries)
    if (e == "board-tools") e = kEntryBoardContext;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const auto& e = m.entries[i];
    if (e != kEntryBoardContext && e != kEntryLibraryContext)
      return Err{"@entry 仅支持 board-context（棋盘右键）和 library-context（管理页选中后的右键），多个入口用英文逗号分隔"};
    // Searches just the entries before position i; a hit there means this one is a repeat.
    if (std::find(m.entries.begin(), m.entries.begin() + static_cast<std::ptrdiff_t>(i), e) !=
        m.entries.begin() + static_cast<std::ptrdiff_t>(i))
      return Err{"@entry 中的入口不能重复"};
  }
  if (!parse_version(m.version)) return Err{"@version 请使用完整版本号，如 1.0.0"};
  // The parsed bounds serve for checking only; the manifest keeps the texts as written. An absent
  // bound passes and leaves that side of the range open.
  auto lo = parse_version_bound(m.min_version);
  if (!lo) return std::move(lo).take_error();
  auto hi = parse_version_bound(m.max_version);
  if (!hi) return std::move(hi).take_error();
  if (version_bounds_inverted(*lo, *hi)) return Err{"最低适用版本不能高于最高适用版本"};
  return m;
}

}  // namespace zentho::scripts
