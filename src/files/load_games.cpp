// Opening games by path: record files on disk and games inside libraries.

#include "files/load_games.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "records/file_cbl.h"
#include "records/file_pgn.h"
#include "files/pgn_games.h"
#include "records/file_ubb.h"
#include "records/file_xqf.h"
#include "records/file_zt.h"
#include "records/game_draft.h"
#include "records/game_msgpack.h"
#include "records/game_node.h"

namespace zentho::files {

namespace {

// The entry title of a CBL virtual path: the last component without the part from its last
// "." on (a component that begins with its only "." is taken whole).
std::string file_stem_text(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// The first game of a PGN file's bytes, decoded from as little of the file as holds it, so that
// a file of many games opens as fast as one of a single game: slices of growing size, each cut
// after a line feed (a byte that no multi-byte character of UTF-8 or of the GBK and Big5
// families holds), until one holds the start of the second game; else the whole file.
constexpr std::size_t kFirstGameSlice = 64 * 1024;

std::string first_pgn_game_text(std::span<const std::uint8_t> bytes) {
  const bool utf16_mark = bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF));
  for (std::size_t n = kFirstGameSlice; !utf16_mark && n < bytes.size(); n *= 4) {
    std::size_t cut = n;
    while (cut > 0 && bytes[cut - 1] != '\n') --cut;
    if (cut == 0) continue;
    const std::string text = decode_text_any_encoding(bytes.first(cut));
    const std::string_view first = first_pgn_game(text);
    if (first.size() < text.size()) return std::string(first);
  }
  return std::string(first_pgn_game(decode_text_any_encoding(bytes)));
}

Result<ChessInfo> load_on_disk(const fs::path& path, const std::string& shown, bool deterministic) {
  auto ext = path_ext_lower(path);
  if (!ext) return Err{"文件缺少有效后缀: " + shown};
  if (*ext == "zt") {
    auto zt = load_zt_file(path);
    if (!zt) return Err{"加载 ZT 文件 " + shown + " 失败: " + zt.error()};
    return deterministic ? records::zt_to_chess_info(*zt) : records::zt_to_chess_info_fresh_ids(*zt);
  }
  if (*ext == "xqf") {
    auto inner = [&]() -> Result<ChessInfo> {
      auto bytes = read_file_bytes(path, kMaxRecordFileBytes);
      if (!bytes) return Err{"读取 XQF 文件失败 (" + shown + "): " + bytes.error()};
      auto game = records::parse_xqf_bytes(*bytes);
      if (!game) return Err{game.error()};
      auto moves = records::tree_to_moves(game->tree, false);
      if (!moves) return Err{"棋谱数据转换失败 (" + shown + "): " + moves.error()};
      return records::chess_info_from_xqf(game->header, std::move(*moves));
    }();
    if (!inner) return Err{"解析 XQF 失败 (" + shown + "): " + inner.error()};
    return inner;
  }
  if (*ext == "cbr") {
    auto info = load_cbr_file(path);
    if (!info) return Err{"无法解析 CBR 库文件: " + shown};
    return std::move(*info);
  }
  if (*ext == "pgn") {
    auto bytes = read_file_bytes(path, kMaxTextFileBytes);
    if (!bytes) return Err{"读取 PGN 失败 (" + shown + "): " + bytes.error()};
    // A text holding several games opens as its first game.
    auto info = records::parse_pgn_text(first_pgn_game_text(*bytes));
    if (!info) return Err{"PGN 格式错误 (" + shown + "): " + info.error()};
    return std::move(*info);
  }
  if (is_dhtmlxq_text_ext(*ext)) {
    auto text = read_text_file_any_encoding(path);
    if (!text) return Err{"读取 DXQ 失败 (" + shown + "): " + text.error()};
    return parse_dhtmlxq_file_text(*text, *ext, shown);
  }
  return Err{"不支持的文件类型: ." + *ext};
}

Result<ChessInfo> load_cbl_entry(const std::string& text);

// A game inside a ztl library (virtual path ending ".zt"); nothing when the text names no
// entry of a ztl library, so that the caller tries a CBL library instead.
std::optional<Result<ChessInfo>> load_ztl_entry(const std::string& text, bool deterministic) {
  // The same resolution as find_ztl_entry_by_virtual_path, reading the index only once.
  std::string stripped = strip_verbatim_prefix(text);
  auto parts = ztl_virtual_path_parts(stripped);
  if (!parts) return std::nullopt;
  auto lib = load_ztl_library(fs::path(parts->first));
  if (!lib) return std::nullopt;
  std::size_t index = 0;
  while (index < lib->entries.size() && lib->entries[index].title != parts->second) ++index;
  if (index == lib->entries.size()) return std::nullopt;
  auto zt = read_ztl_game(*lib, index);
  if (!zt) return Result<ChessInfo>(Err{"在棋库中未找到索引为 " + std::to_string(index) + " 的棋谱"});
  return Result<ChessInfo>(deterministic ? records::zt_to_chess_info(*zt) : records::zt_to_chess_info_fresh_ids(*zt));
}

Result<ChessInfo> load_virtual(const fs::path& path, const std::string& shown, bool deterministic) {
  auto ext = path_ext_lower(path);
  Result<ChessInfo> r = Err{""};
  bool done = false;
  if (ext && *ext == "zt") {
    if (auto z = load_ztl_entry(shown, deterministic)) {
      r = std::move(*z);
      done = true;
    }
  }
  if (!done) r = load_cbl_entry(shown);
  if (!r) return Err{"无法从 CBL 恢复 (" + shown + "): " + r.error()};
  return r;
}

}  // namespace

namespace {

// The game of each path in order, each made by `on_disk` for a file on disk, else read from
// the library the path names; the first failure is the answer.
template <class Game, class OnDisk>
Result<std::vector<Game>> load_each_path(const std::vector<std::string>& paths, bool deterministic_ids,
                                         OnDisk&& on_disk) {
  std::vector<Game> games;
  games.reserve(paths.size());
  for (const std::string& p : paths) {
    // The system would open the file named by the text before the NUL and read it by the
    // extension after it.
    if (p.find('\0') != std::string::npos) return Err{path_nul_refusal(path_text(fs::path(nul_shown(p))))};
    fs::path path(p);
    const std::string shown = path_text(path);
    struct stat st{};
    Result<Game> game = Err{""};
    if (::stat(path.c_str(), &st) == 0) {
      game = on_disk(path, shown);
    } else if (auto info = load_virtual(path, shown, deterministic_ids)) {
      game = Game(std::move(*info));
    } else {
      return Err{info.error()};
    }
    if (!game) return Err{game.error()};
    games.push_back(std::move(*game));
  }
  return games;
}

}  // namespace

Result<std::vector<ChessInfo>> load_games_from_paths(const std::vector<std::string>& paths, bool deterministic_ids) {
  return load_each_path<ChessInfo>(paths, deterministic_ids, [&](const fs::path& path, const std::string& shown) {
    return load_on_disk(path, shown, deterministic_ids);
  });
}

Result<records::Bytes> parse_file_content(const std::vector<std::string>& paths) {
  // A DhtmlXQ text stays in the reader's compact form, which the answer is written from; every
  // other game is read as the record it is.
  using Game = std::variant<ChessInfo, records::GameDraft>;
  auto games = load_each_path<Game>(paths, false, [](const fs::path& path, const std::string& shown) -> Result<Game> {
    if (auto ext = path_ext_lower(path); ext && is_dhtmlxq_text_ext(*ext)) {
      auto text = read_text_file_any_encoding(path);
      if (!text) return Err{"读取 DXQ 失败 (" + shown + "): " + text.error()};
      auto draft = parse_dhtmlxq_file_draft(*text, *ext, shown);
      if (!draft) return Err{draft.error()};
      return Game(std::move(*draft));
    }
    auto info = load_on_disk(path, shown, false);
    if (!info) return Err{info.error()};
    return Game(std::move(*info));
  });
  if (!games) return Err{games.error()};
  records::Bytes out;
  records::MsgpackWriter w(out);
  w.array_header(games->size());
  for (const Game& g : *games) {
    if (const auto* info = std::get_if<ChessInfo>(&g))
      records::chess_info_to_msgpack(*info, w);
    else
      records::draft_to_msgpack(std::get<records::GameDraft>(g), w);
  }
  return out;
}

namespace {

// The game of the library with the entry name (the title, or "<title> (n)" for a later game
// with a title met before), through an index of names kept for the last few libraries asked
// (reading game after game of one library would otherwise name every game for every game read).
const records::CblGame* first_cbl_game_titled(const std::shared_ptr<const records::CblLibrary>& lib,
                                              const std::string& title) {
  struct TitleIndex {
    std::weak_ptr<const records::CblLibrary> lib;
    const records::CblLibrary* raw = nullptr;
    std::shared_ptr<const std::unordered_map<std::string, std::size_t>> first;
  };
  static std::mutex lock;
  static std::vector<TitleIndex> kept;  // most recent last
  constexpr std::size_t kKept = 4;
  std::shared_ptr<const std::unordered_map<std::string, std::size_t>> index;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->raw == lib.get() && it->lib.lock() == lib) {
        index = it->first;
        std::rotate(it, it + 1, kept.end());
        break;
      }
    }
  }
  if (!index) {
    auto built = std::make_shared<std::unordered_map<std::string, std::size_t>>();
    built->reserve(lib->games.size());
    const auto names = records::cbl_entry_names(*lib);
    for (std::size_t i = 0; i < names.size(); ++i) built->try_emplace(names[i], i);
    index = built;
    std::lock_guard<std::mutex> guard(lock);
    std::erase_if(kept, [](const TitleIndex& t) { return t.lib.expired(); });
    if (kept.size() >= kKept) kept.erase(kept.begin());
    kept.push_back(TitleIndex{lib, lib.get(), index});
  }
  auto it = index->find(title);
  return it == index->end() ? nullptr : &lib->games[it->second];
}

Result<ChessInfo> load_cbl_entry(const std::string& text) {
  auto parts = split_at_last_backslash(strip_verbatim_prefix(text));
  if (!parts) return Err{"无效路径，无法获取父目录: " + text};
  std::string title = file_stem_text(parts->second);
  if (title.empty()) return Err{"文件名无效: " + text};
  const fs::path library(parts->first);
  auto cbl = records::open_cbl_library(library);
  if (!cbl) return Err{"解析 CBL 格式失败: " + parts->first};
  const records::CblGame* found = first_cbl_game_titled(cbl, title);
  if (!found) return Err{"在 CBL 库中未找到条目: " + title};
  auto data = records::load_cbl_data(library);
  if (!data) return Err{"尝试读取 CBL 失败: " + parts->first + ", 原因: " + data.error()};
  auto parsed = records::load_cbl_entry_game(**data, *found);
  if (!parsed) return Err{"CBR 转换 ChessInfo 失败: " + title};
  auto info = records::parsed_game_to_chess_info(*parsed);
  if (!info) return Err{"CBR 转换 ChessInfo 失败: " + title};
  return std::move(*info);
}

}  // namespace

Result<std::vector<records::ChessInfo>> load_games_of_file(const std::filesystem::path& path) {
  auto ext = path_ext_lower(path);
  if (ext && *ext == "pgn") {
    auto text = read_text_file_any_encoding(path);
    if (!text) return Err{"读取 PGN 失败: " + text.error()};
    std::vector<records::ChessInfo> games;
    for (auto part : split_pgn_games(*text)) {
      auto info = records::parse_pgn_text(part);
      if (!info) return Err{"PGN 格式错误: " + info.error()};
      games.push_back(std::move(*info));
    }
    return games;
  }
  auto one = load_game_file_by_ext(path);
  if (!one) return Err{one.error()};
  return std::vector<records::ChessInfo>{std::move(*one)};
}

Result<std::size_t> count_file_games(const std::filesystem::path& path) {
  auto ext = path_ext_lower(path);
  if (!ext || *ext != "pgn") return std::size_t{1};
  auto text = read_text_file_any_encoding(path);
  if (!text) return Err{"读取 PGN 失败: " + text.error()};
  return count_pgn_games(*text);
}

}  // namespace zentho::files
