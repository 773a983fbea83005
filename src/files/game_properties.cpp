/*
 * Answers what the record manager asks about a path and writes back one game's edited information.
 * A path may name a real file or a game inside a ZTL or CBL library; the second kind is not on
 * disk, so it is split at its last backslash into library and title. Reads go through
 * get_properties for one path, or through files_meta, which spreads files_meta_worker over threads
 * for get_files_meta to pack. Edits go through update_chess_properties, which loads the stored
 * game, merges the new information around its moves and saves it.
 */
#include "files/game_properties.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <iostream>
#include <set>

#include <tbb/parallel_for.h>

#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/library_commands.h"
#include "files/load_games.h"
#include "files/save_game.h"
#include "records/ecco.h"
#include "records/file_cbl.h"
#include "records/file_zt.h"
#include "records/result_text.h"

namespace zentho::files {

using records::ChessInfo;

namespace {

// The last component without the text after its last dot; nothing when that is empty.
std::optional<std::string> stem_before_last_dot(const fs::path& path) {
  std::string name = path_text(path.filename());
  if (name.empty()) return std::nullopt;
  // A name whose only dot comes first is kept whole: ".zt" stays ".zt", while "a.b.zt" gives
  // "a.b".
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

nlohmann::ordered_json game_json_without_moves(ChessInfo game) {
  game.moves.clear();
  return records::chess_info_to_json(game);
}

// The file clock's epoch is up to the library, so the time goes through the system clock first; a
// time before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_seconds(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// Blank text counts as missing. The result is a copy and does not need `text` to stay alive.
std::optional<std::string> trimmed_text_or_none(std::string_view text) {
  auto t = records::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> ecco_name_for_code(std::string_view code) {
  if (records::trim_unicode(code).empty()) return std::nullopt;
  auto names = records::lookup_ecco_code(code);
  if (!names) return std::nullopt;
  return trimmed_text_or_none(names->opening);
}

std::optional<ChessInfo> find_cbl_game_by_path(const fs::path& path) {
  // "<library.cbl>\<title>.<ext>": split at the last backslash, as every virtual path.
  auto parts = split_at_last_backslash(strip_verbatim_prefix(path_text(path)));
  if (!parts || parts->first.empty()) return std::nullopt;
  const fs::path parent(parts->first);
  auto ext = parent.extension().string();
  if (ext.size() != 4 || !ext_eq_ignore_case(std::string_view(ext).substr(1), "cbl")) return std::nullopt;
  auto key = stem_before_last_dot(fs::path(parts->second));
  if (!key) return std::nullopt;
  auto lib = records::open_cbl_library(parent);
  if (!lib) return std::nullopt;
  const auto names = records::cbl_entry_names(*lib);
  // names[i] belongs to games[i], so a position found in one list is used in the other. With equal
  // names the first entry wins.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *key) return records::chess_info_from_header(lib->games[i].header, {});
  return std::nullopt;
}

Result<nlohmann::ordered_json> get_properties(const std::string& path_str) {
  const fs::path path(path_str);
  nlohmann::ordered_json file;
  file["name"] = path_text(path.filename());
  file["path"] = strip_verbatim_prefix(path_str);
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    // A path that is not on disk may still be a game inside a library. The CBL lookup comes first
    // and the general loader takes what it does not find; a loader error fails the call here, as
    // there are no file facts to return.
    std::optional<ChessInfo> game = find_cbl_game_by_path(path);
    if (!game) {
      auto r = load_games_from_paths({path_str}, true);
      if (!r) return Err{r.error()};
      if (r->empty()) return Err{"未解析到棋谱内容"};
      game = std::move(r->front());
    }
    file["size"] = nullptr;
    file["modified_at"] = nullptr;
    nlohmann::ordered_json out;
    out["kind"] = "file";
    out["file"] = std::move(file);
    out["chess"] = game_json_without_moves(std::move(*game));
    return out;
  }
  const bool is_dir = fs::is_directory(st);
  std::uint64_t size = is_dir ? 0 : fs::file_size(path, ec);
  if (ec) return Err{os_error_text(ec.value())};
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return Err{os_error_text(ec.value())};
  file["size"] = size;
  file["modified_at"] = unix_seconds(mtime);
  nlohmann::ordered_json out;
  auto ext = path_ext_lower(path);
  if (!is_dir && ext && *ext == "ztl") {
    auto lib = load_ztl_library(path);
    if (!lib) return Err{"解析棋库失败: " + lib.error()};
    ZtlInfo info = lib->info;
    // The name follows the file on disk, not the one stored in the library: "games.ztl" shows
    // "games".
    info.name = stem_before_last_dot(path).value_or("");
    out["kind"] = "ztl";
    out["file"] = std::move(file);
    out["ztl"] = ztl_info_to_json(info);
    return out;
  }
  out["kind"] = "file";
  out["file"] = std::move(file);
  auto r = load_games_from_paths({path_str}, true);
  // The file exists, so a parse failure is put beside its size and time under "error" instead of
  // failing the call; the reply holds either "error" or "chess".
  if (!r) out["error"] = r.error();
  else if (r->empty()) out["error"] = "未解析到棋谱内容";
  else out["chess"] = game_json_without_moves(std::move(r->front()));
  return out;
}

namespace {

// With the flag false, the players and result already in `m` are left alone; meta_from_library
// needs this, having filled them from the library's entry.
void fill_meta_from_game(FileMeta& m, const ChessInfo& g, bool with_players_and_result) {
  if (with_players_and_result) {
    m.red_player = trimmed_text_or_none(g.red_player);
    m.black_player = trimmed_text_or_none(g.black_player);
    auto r = records::parse_result_text(g.result);
    if (r.recognised) m.result = r.code;
  }
  m.event = trimmed_text_or_none(g.event);
  m.ecco = trimmed_text_or_none(g.ecco);
  m.ecco_name = m.ecco ? ecco_name_for_code(*m.ecco) : std::nullopt;
  m.chess_nature = trimmed_text_or_none(g.chess_nature);
  m.author = trimmed_text_or_none(g.author);
  m.red_team = trimmed_text_or_none(g.red_team);
  m.black_team = trimmed_text_or_none(g.black_team);
  m.date = trimmed_text_or_none(g.date);
  m.site = trimmed_text_or_none(g.site);
  m.round = trimmed_text_or_none(g.round);
  m.table = trimmed_text_or_none(g.table);
  m.referee = trimmed_text_or_none(g.referee);
  m.recorder = trimmed_text_or_none(g.recorder);
  m.time_control = trimmed_text_or_none(g.time_control);
  m.category = trimmed_text_or_none(g.category);
  m.red_time = trimmed_text_or_none(g.red_time);
  m.black_time = trimmed_text_or_none(g.black_time);
}

// False means that no matching ZTL entry was found, and files_meta_worker goes on to its other
// sources.
bool meta_from_library(FileMeta& m, const std::string& path_str) {
  if (!is_ztl_virtual_path(path_str)) return false;
  auto parts = split_at_last_backslash(strip_verbatim_prefix(path_str));
  if (!parts || parts->first.empty()) return false;
  auto title = stem_before_last_dot(fs::path(parts->second));
  if (!title) return false;
  auto lib = load_ztl_library(fs::path(parts->first));
  if (!lib) return false;
  for (std::size_t i = 0; i < lib->entries.size(); ++i) {
    const auto& e = lib->entries[i];
    if (e.title != *title) continue;
    m.red_player = e.red_player ? trimmed_text_or_none(*e.red_player) : std::nullopt;
    m.black_player = e.black_player ? trimmed_text_or_none(*e.black_player) : std::nullopt;
    m.result = e.result;
    // A game record that cannot be read still counts as found: players and result from the entry
    // are kept and the other columns stay empty.
    if (auto rec = read_ztl_game(*lib, i)) fill_meta_from_game(m, records::zt_header_to_chess_info(*rec, {}), false);
    return true;
  }
  return false;
}

}  // namespace

// A failed load is not passed on as an error: the returned FileMeta then has its path and nothing
// else, so files_meta keeps one row per distinct path.
FileMeta files_meta_worker(const std::string& path) {
  FileMeta m;
  m.path = path;
  if (meta_from_library(m, path)) return m;
  std::optional<ChessInfo> game = find_cbl_game_by_path(fs::path(path));
  if (!game) {
    auto r = load_games_from_paths({path}, true);
    if (!r) {
      spdlog::warn("读取棋谱元信息失败 {}: {}", path, r.error());
      return m;
    }
    if (r->empty()) return m;
    game = std::move(r->front());
  }
  fill_meta_from_game(m, *game, true);
  return m;
}

std::vector<FileMeta> files_meta(const std::vector<std::string>& paths) {
  std::vector<std::string> distinct;
  // The views point into `paths`, which outlives the set. Views into `distinct` could dangle when
  // it grows and moves its strings.
  std::set<std::string_view> seen;
  for (const auto& p : paths)
    if (seen.insert(p).second) distinct.push_back(p);
  // Sized up front so that each task writes only its own slot, which needs no lock and keeps the
  // input order: {a, b, a} gives two slots, a then b. The worker runs on several threads at once,
  // so it must not change shared state.
  std::vector<FileMeta> out(distinct.size());
  tbb::parallel_for(std::size_t{0}, distinct.size(), [&](std::size_t i) { out[i] = files_meta_worker(distinct[i]); });
  return out;
}

Result<std::vector<std::uint8_t>> get_files_meta(const std::vector<std::string>& paths) {
  auto metas = files_meta(paths);
  try {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
      return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    for (const auto& m : metas) {
      nlohmann::ordered_json o;
      o["path"] = m.path;
      o["red_player"] = opt(m.red_player);
      o["black_player"] = opt(m.black_player);
      o["result"] = m.result ? nlohmann::ordered_json(*m.result) : nlohmann::ordered_json(nullptr);
      o["event"] = opt(m.event);
      o["ecco"] = opt(m.ecco);
      o["ecco_name"] = opt(m.ecco_name);
      o["chess_nature"] = opt(m.chess_nature);
      o["author"] = opt(m.author);
      o["red_team"] = opt(m.red_team);
      o["black_team"] = opt(m.black_team);
      o["date"] = opt(m.date);
      o["site"] = opt(m.site);
      o["round"] = opt(m.round);
      o["table"] = opt(m.table);
      o["referee"] = opt(m.referee);
      o["recorder"] = opt(m.recorder);
      o["time_control"] = opt(m.time_control);
      o["category"] = opt(m.category);
      o["red_time"] = opt(m.red_time);
      o["black_time"] = opt(m.black_time);
      arr.push_back(std::move(o));
    }
    return nlohmann::ordered_json::to_msgpack(arr);
  } catch (const std::exception& e) {
    return Err{std::string("序列化失败: ") + e.what()};
  }
}

// The assignment overwrites the moves too, so they are taken out before it and put back after;
// moves in `edit` are ignored. An empty text in `edit` clears the stored one.
void merge_game_info(ChessInfo& stored, const ChessInfo& edit) {
  auto moves = std::move(stored.moves);
  stored = edit;
  stored.moves = std::move(moves);
}

Result<std::string> update_chess_properties(const std::string& path_str, const ChessInfo& info,
                                            GameIndex& game_index) {
  const fs::path path(path_str);
  std::string ext = path_ext_lower(path).value_or("");
  if (ext != "zt" && ext != "pgn" && ext != "dxq" && ext != "xqf") return Err{"该格式暂不支持编辑属性：." + ext};
  std::error_code ec;
  if (fs::exists(fs::status(path, ec)) && !ec) {
    auto r = load_games_from_paths({path_str}, true);
    if (!r) return Err{r.error()};
    if (r->empty()) return Err{"未解析到棋谱内容"};
    ChessInfo stored = std::move(r->front());
    // Tested before the save, so a refused edit leaves the file as it was.
    if (ext == "pgn" && has_variations(stored)) return Err{"PGN 格式不支持分支变招，无法保存属性"};
    merge_game_info(stored, info);
    std::string title = stored.title;
    auto saved = save_file_inner(path_str, std::move(stored), false, game_index);
    if (!saved) return Err{saved.error()};
    return title;
  }
  const std::string s = strip_verbatim_prefix(path_str);
  auto parts = split_at_last_backslash(s);
  if (!parts) return Err{"无法识别的棋库内路径"};
  // The lowered copy serves only the suffix test, and the library is opened by its original
  // spelling. Only A to Z change, so the bytes of other characters stay whole.
  std::string lower = parts->first;
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lower.size() <= 3 || !lower.ends_with(".ztl")) return Err{"只有棋库(.ztl)内的棋谱支持编辑属性"};
  auto r = load_games_from_paths({path_str}, true);
  if (!r) return Err{r.error()};
  if (r->empty()) return Err{"未解析到棋谱内容"};
  ChessInfo stored = std::move(r->front());
  merge_game_info(stored, info);
  auto idx = find_ztl_entry_by_virtual_path(s);
  if (!idx) return Err{idx.error()};
  std::string expected = parts->second;
  // ".zt" is three characters, so "Game.zt" becomes "Game"; the size test keeps the subtraction
  // from going below zero.
  if (expected.size() > 2 && s.ends_with(".zt")) expected.resize(expected.size() - 3);
  return update_ztl_entry_info(parts->first, std::move(stored), expected, *idx, game_index);
}

}  // namespace zentho::files
