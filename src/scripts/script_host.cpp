/*
 * Answers a script's calls to its host and reads the games selected for it. script_host_call
 * checks the deadline, the call count and the argument, dispatches on the method name, and returns
 * JSON text holding either "value" or "error". The context carries the state between calls: the
 * count, the staged clipboard text, the cached games and the deadlines. For getSelectedGames it
 * calls read_selected_games, which opens game files and library entries and returns their titles
 * and starting positions. Nothing here locks the context, so calls that share one must not
 * overlap.
 */
#include "scripts/script_host.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "common/json_text.h"
#include "common/utf8.h"
#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "records/chess_board.h"
#include "scripts/script_header.h"

namespace zentho::scripts {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in when a record carries no initial position of its own.
const std::string kStartFen(records::START_FEN);
constexpr const char* kNoSelectionText = "请从管理页选中棋谱后运行";
constexpr const char* kNotAGameText = "只支持选中的独立棋谱或 ZTL 内棋谱，不读取文件夹、整库或 CBL 虚拟条目";
constexpr const char* kReadTimeoutText = "读取所选棋谱超时，请减少选择";

std::string failure_reply(const std::string& text) {
  // A failure text is our own or comes from a reader; invalid bytes become U+FFFD.
  return dump_json_within(json{{"error", text}}, -1, SIZE_MAX).value_or("{\"error\":\"\"}");
}

std::string value_reply(std::string_view value_text) {
  // The text is spliced in as it is, so callers must pass finished JSON; plain strings go through
  // string_json first.
  std::string reply = "{\"value\":";
  reply.append(value_text);
  reply.push_back('}');
  return reply;
}

std::string string_json(const std::string& s) {
  return dump_json_within(json(s), -1, SIZE_MAX).value_or("\"\"");
}

}  // namespace

std::string over_length_text(std::string_view label) {
  return std::string(label) + " 内容超过长度限制";
}

std::string script_host_call(ScriptRunContext& context, std::string_view method, std::string_view argument) {
  // Counted before any check, so refused calls use up the allowance too. The comparison below is
  // strict: call number kMaxHostCalls still goes through.
  ++context.host_calls;
  if (Clock::now() >= context.engine_deadline) return failure_reply("脚本运行超时");
  if (context.host_calls > kMaxHostCalls)
    return failure_reply("单次脚本最多调用 " + std::to_string(kMaxHostCalls) + " 次宿主接口");
  // The size is checked before parsing, so an oversized argument costs no parse.
  if (argument.size() > kMaxHostArgumentBytes) return failure_reply(over_length_text("接口参数"));
  auto value = read_json(argument);
  if (!value) return failure_reply(value.error());

  if (method == "clipboard.writeText") {
    if (!value->is_string()) return failure_reply("clipboard.writeText 只接受字符串");
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() > kMaxClipboardTextBytes) return failure_reply(over_length_text("剪贴板文本"));
    // The text is only staged in the context; the Clipboard object is not written here. A later
    // write replaces it.
    context.staged_clipboard_text = text;
    return value_reply("null");
  }
  if (method == "clipboard.readText") {
    std::string text;
    // Staged text comes first, so a script reads back what it wrote even when no clipboard is
    // available.
    if (context.staged_clipboard_text) {
      text = *context.staged_clipboard_text;
    } else {
      Clipboard* clipboard = context.inputs.clipboard;
      if (!clipboard) return failure_reply("读取剪贴板失败：剪贴板不可用");
      auto read = clipboard->read_text();
      if (!read) return failure_reply("读取剪贴板失败：剪贴板中没有文本");
      text = std::move(*read);
    }
    if (text.size() > kMaxClipboardTextBytes) return failure_reply(over_length_text("剪贴板文本"));
    return value_reply(string_json(text));
  }

  json result;
  if (method == "getCurrentGame") {
    if (!context.inputs.game) return failure_reply("当前没有可读取的普通打谱棋谱");
    result = *context.inputs.game;
  } else if (method == "getSelectedPaths") {
    if (!context.inputs.selection) return failure_reply(kNoSelectionText);
    result = *context.inputs.selection;
  } else if (method == "getSelectedGames") {
    // The games are read once per context and repeated calls get the same list. A failed read
    // leaves the cache empty, so the next call tries again.
    if (!context.selected_games_cache) {
      if (!context.inputs.selection) return failure_reply(kNoSelectionText);
      auto games = read_selected_games(*context.inputs.selection, context.run_deadline);
      if (!games) return failure_reply(games.error());
      context.selected_games_cache = std::move(*games);
    }
    result = *context.selected_games_cache;
  } else if (method == "invoke") {
    if (!context.inputs.bridge) return failure_reply("发送命令请求失败：没有可用的页面通道");
    // The wait for a download counts apart: every deadline moves on by the time it took.
    const bool download = value->is_object() && value->contains("command") && (*value)["command"].is_string() &&
                          (*value)["command"].get_ref<const std::string&>() == kBrowserDownloadCommand;
    const auto started = Clock::now();
    // Moves the deadlines in the context and, when a callback is set, the one kept elsewhere, so
    // that they stay in step.
    auto shift = [&](Clock::duration by) {
      context.run_deadline += by;
      context.engine_deadline += by;
      if (context.shift_engine_deadline) context.shift_engine_deadline(by);
    };
    // The full allowance is added first, because invoke is handed run_deadline and must be able to
    // wait that long.
    if (download) shift(context.download_wait);
    auto answer = context.inputs.bridge->invoke(*value, context.run_deadline);
    // Replaces the allowance with the time really spent. With an allowance of 60 s and a download
    // of 20 s, the shifts are +60 and -40, a net +20. This comes before the answer is checked, so
    // a failed download is settled as well.
    if (download) shift((Clock::now() - started) - context.download_wait);
    if (!answer) return failure_reply(answer.error());
    result = std::move(*answer);
  } else {
    return failure_reply("未开放此宿主接口");
  }
  // The limit applies to the JSON text of the result, before the "value" wrapper is added.
  auto text = dump_json_within(result, -1, kMaxHostResultBytes);
  if (!text) return failure_reply(over_length_text("宿主返回数据"));
  return value_reply(*text);
}

// ---- selected games ----------------------------------------------------------------------

namespace {

struct GameHead {
  std::string title;
  std::string initial_fen;
};

// A library entry named by its virtual path "<library>.ztl\<title>.zt": the library part and
// the entry part, when the path is one (on this platform a backslash is otherwise an ordinary
// character of a file name).
struct LibraryEntryPath {
  std::string library;
  std::string entry;  // the last component, "<title>.zt"
};

// Both extensions must fit: "my.ztl\a.zt" gives "my.ztl" and "a.zt". Nothing returned means the
// caller treats the path as an ordinary file.
std::optional<LibraryEntryPath> library_entry_path(const std::string& path) {
  auto parts = files::split_at_last_backslash(path);
  if (!parts) return std::nullopt;
  auto entry_ext = files::path_ext_lower(fs::path(parts->second));
  if (!entry_ext || *entry_ext != "zt") return std::nullopt;
  auto library_ext = files::path_ext_lower(fs::path(parts->first));
  if (!library_ext || *library_ext != "ztl") return std::nullopt;
  std::error_code ec;
  // A real folder whose name ends in ".ztl" is no library. With the error code the call does not
  // throw; a failed lookup counts as not a folder.
  if (fs::is_directory(fs::path(parts->first), ec)) return std::nullopt;
  return LibraryEntryPath{std::move(parts->first), std::move(parts->second)};
}

// Needs an entry part ending in a three-byte ".zt", as library_entry_path ensures: "a.zt" gives
// the title "a". Opened readers stay in `libraries`, so several games from one library path open
// it once.
Result<GameHead> read_library_entry(const LibraryEntryPath& where,
                                    std::map<std::string, files::ZtlReader>& libraries) {
  auto it = libraries.find(where.library);
  if (it == libraries.end()) {
    auto opened = files::open_ztl_reader(fs::path(where.library));
    if (!opened) return Err{"读取棋库失败：" + opened.error()};
    it = libraries.emplace(where.library, std::move(*opened)).first;
  }
  // The entry part without its extension (".zt" in any case).
  const std::string title = where.entry.substr(0, where.entry.size() - 3);
  if (title.empty() || !is_valid_utf8(title)) return Err{"无效的 ZTL 棋谱标题"};
  files::ZtlReader& reader = it->second;
  // The entry count serves as "not found", since no valid index reaches it. Of entries with equal
  // titles the first is taken.
  std::size_t index = reader.entries.size();
  for (std::size_t i = 0; i < reader.entries.size(); ++i)
    if (reader.entries[i].title == title) {
      index = i;
      break;
    }
  if (index == reader.entries.size()) return Err{"棋谱「" + title + "」已改名或移除，请刷新列表后重试"};
  auto record = files::read_ztl_reader_game(reader, index);
  if (!record) return Err{"读取「" + title + "」失败：" + record.error()};
  return GameHead{title, record->initial_fen.value_or(kStartFen)};
}

Result<GameHead> read_game_file(const fs::path& path) {
  auto ext = files::path_ext_lower(path);
  std::error_code ec;
  const bool regular = fs::is_regular_file(path, ec);  // a link counts as what it points to
  if (!regular || !ext || (*ext != "zt" && *ext != "xqf" && *ext != "pgn" && *ext != "dxq" && *ext != "cbr"))
    return Err{kNotAGameText};
  if (*ext == "zt") {
    auto record = files::load_zt_file(path);
    if (!record) return Err{"读取棋谱失败：" + record.error()};
    return GameHead{record->title, record->initial_fen.value_or(kStartFen)};
  }
  auto game = files::load_game_file_by_ext(path);
  if (!game) return Err{game.error()};
  // The starting position is the fen of the move whose id is "root"; a game without one is
  // refused.
  for (const auto& move : game->moves)
    if (move.id == "root") return GameHead{game->title, move.fen};
  return Err{"棋谱缺少初始局面"};
}

}  // namespace

// The games come back in the order of the paths, repeats included. The first failure ends the call
// with its text, and the games read so far are dropped.
Result<json> read_selected_games(const std::vector<std::string>& paths, Clock::time_point deadline) {
  if (paths.empty() || paths.size() > kMaxSelectedPaths)
    return Err{"请选择 1–" + std::to_string(kMaxSelectedPaths) + " 份单棋谱或 ZTL 内棋谱"};
  std::map<std::string, files::ZtlReader> libraries;  // closed when the call returns
  // Starts at 2 for the array's brackets; each game then adds its length and 1 for a comma. Two
  // games of 100 bytes count as 204, one more than the 203 really written.
  std::size_t total = 2;
  json games = json::array();
  for (const std::string& path : paths) {
    // The deadline is looked at before and after each game; a read already under way is not
    // interrupted by it.
    if (Clock::now() >= deadline) return Err{kReadTimeoutText};
    if (path.size() > kMaxSelectedPathBytes) return Err{over_length_text("选中棋谱路径")};
    const fs::path p(path);
    // A bare root such as "/" has an empty relative path and is refused along with the empty path.
    if (p.empty() || p.relative_path().empty()) return Err{"无效的选中棋谱路径"};
    // A placeholder; one of the two branches below replaces it.
    Result<GameHead> head = Err{};
    if (auto entry = library_entry_path(path)) head = read_library_entry(*entry, libraries);
    else head = read_game_file(p);
    if (!head) return Err{head.error()};
    if (Clock::now() >= deadline) return Err{kReadTimeoutText};
    // Trimmed first, so a line break at either end does no harm, while one inside the text is
    // refused below.
    const std::string fen(trim_white_space(head->initial_fen));
    if (fen.find_first_of("\r\n") != std::string::npos || !records::parse_fen_board(fen))
      return Err{"棋谱「" + head->title + "」的初始 FEN 无效"};
    if (fen.size() > kMaxInitialFenBytes) return Err{over_length_text("初始 FEN")};
    json game = {{"initialFen", fen}, {"title", head->title}};
    // Serialised just to measure it; the JSON value itself goes into the list. No text means this
    // game alone exceeds the limit.
    auto text = dump_json_within(game, -1, kMaxSelectedGamesBytes);
    total += (text ? text->size() : kMaxSelectedGamesBytes) + 1;
    if (!text || total > kMaxSelectedGamesBytes) return Err{"所选棋谱返回数据超过 32 MiB，请减少选择"};
    games.push_back(std::move(game));
  }
  return games;
}

}  // namespace zentho::scripts
