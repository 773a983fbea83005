// The ztl library commands: thin bodies over the library operations, with the index upkeep.

#include "files/library_commands.h"

#include <sys/stat.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "common/utf8.h"
#include "files/chess_file.h"
#include "files/folder_tree.h"
#include "files/load_games.h"
#include "files/rooted_item.h"
#include "files/save_game.h"
#include "records/ecco.h"
#include "records/file_zt.h"
#include "records/game_msgpack.h"
#include "records/result_text.h"

namespace zentho::files {

namespace {

std::string trimmed(std::string_view s) { return std::string(records::trim_unicode(s)); }
// Counts text made only of Unicode whitespace as blank, so callers can treat a title, author or
// description of spaces the same as an empty one.
bool blank(std::string_view s) { return records::trim_unicode(s).empty(); }

// Index key / virtual path of an entry: "<library>\<title>.zt".
std::string entry_key(const std::string& library, const std::string& title) {
  return strip_verbatim_prefix(library) + "\\" + title + ".zt";
}

// Opening a FIFO or a folder named like a library must not block or mislead.
Status require_regular_file(const fs::path& p) {
  // status() follows symbolic links, so a link to a regular file passes while a FIFO or folder is
  // refused. A missing path never reports itself as regular, so it ends in an error here as well.
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) return Err{os_error_text(ec.value())};
  if (st.type() != fs::file_type::regular) return Err{"不是普通文件: " + path_text(p)};
  return ok_status();
}

// A game source read by path: a file on disk must be a regular file (a FIFO would block the
// reader), and so must the library of a virtual path.
Status require_regular_source(const std::string& p) {
  // The path is first tried as it stands; only when nothing exists there is the part before the
  // last backslash tested as a library. For "/r/a.ztl\x.zt" that means "/r/a.ztl". If neither
  // exists the result is still ok, and reporting the absence is left to the loader that runs next.
  std::error_code ec;
  const fs::path path(p);
  auto st = fs::status(path, ec);
  if (!ec && st.type() != fs::file_type::not_found) return require_regular_file(path);
  if (auto parts = split_at_last_backslash(strip_verbatim_prefix(p))) {
    auto lib = fs::status(fs::path(parts->first), ec);
    if (!ec && lib.type() != fs::file_type::not_found) return require_regular_file(fs::path(parts->first));
  }
  return ok_status();
}

// Loads the index and then every game, for callers that edit a library and write it back whole.
// The prefix is put on failures of the file check and of opening the library; a failure while
// loading the games is passed on bare.
Result<ZtlLibrary> load_full(const fs::path& path, const std::string& load_prefix) {
  if (auto st = require_regular_file(path); !st) return Err{load_prefix + st.error()};
  auto lib = load_ztl_library(path);
  if (!lib) return Err{load_prefix + lib.error()};
  if (auto st = load_all_ztl_games(*lib); !st) return Err{st.error()};
  return lib;
}

// entries and games are parallel vectors, so both lose the same position or every later game would
// sit under the wrong title. The index must already be checked, since erase does no range check of
// its own.
void remove_at(ZtlLibrary& lib, std::size_t i) {
  lib.entries.erase(lib.entries.begin() + static_cast<std::ptrdiff_t>(i));
  lib.games.erase(lib.games.begin() + static_cast<std::ptrdiff_t>(i));
}

// Lowercases through ICU, so letters outside ASCII are handled too. toLower() without arguments
// follows ICU's default locale, and malformed UTF-8 turns into replacement characters, so the
// result suits a sort key but not a path to open.
std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

// Grouping key of a library path: canonical, byte-exact (Linux names are case-sensitive).
std::string library_key(const std::string& path) {
  // weakly_canonical resolves links and dot segments in the part that exists and normalizes the
  // rest, so two spellings of one library get one key. If that fails, the spelling as given is the
  // key.
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::path(strip_verbatim_prefix(path)), ec);
  if (ec) return strip_verbatim_prefix(path);
  return path_text(c);
}

}  // namespace

// ---- create, list, open, save an entry, information ----

Status create_ztl(const std::string& parent_path, const ZtlInfo& info) {
  // The name is checked before any folder is made, so a refused name leaves no new folder behind.
  if (parent_path.empty()) return Err{"父目录路径不能为空"};
  if (auto st = check_new_name(info.name); !st) return st;
  fs::path parent(parent_path);
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and no folder is
  // made in its place. Only a parent that is really absent is created.
  if (fs::symlink_status(parent, ec).type() == fs::file_type::not_found)
    if (auto made = open_write_folder(record_write_root(), parent, Reach::anywhere, true); !made)
      return Err{"无法创建目标目录: " + made.error()};
  fs::path target = parent / (info.name + ".ztl");
  auto lib = create_ztl_file(target, info);
  if (!lib) return Err{lib.error()};
  SPDLOG_INFO("棋库创建成功: {}", path_text(target));
  return ok_status();
}

// Builds the listing from the library's index alone, without reading the games. Row ids count up
// from 0 in index order, and each row's path is the library path exactly as given plus
// "\<title>.zt".
Result<std::vector<std::uint8_t>> expand_ztl(const std::string& ztl_path) {
  if (auto st = require_regular_file(ztl_path); !st) return Err{"加载棋库失败: " + st.error()};
  auto index = open_ztl_index(fs::path(ztl_path));
  if (!index) return Err{"加载棋库失败: " + index.error()};
  std::vector<ChessFileEntry> rows;
  rows.reserve(index->second.size());
  std::uint32_t id = 0;
  for (const ZtlEntry& e : index->second) {
    ChessFileEntry row;
    row.id = id++;
    row.name = e.title;
    row.type_ = "file";
    row.size = format_file_size(e.length);
    row.modified_at = 0;
    row.path = ztl_path + "\\" + e.title + ".zt";
    row.ext = "内嵌zt";
    rows.push_back(std::move(row));
  }
  // An exception from the serializer is turned into an error result here, so callers see a failure
  // in one form only.
  try {
    return serialize_file_items_msgpack(rows);
  } catch (const std::exception& e) {
    return Err{std::string("序列化失败: ") + e.what()};
  }
}

Result<std::vector<std::uint8_t>> open_ztl_zt(const std::string& ztl_path, std::uint64_t index) {
  if (auto st = require_regular_file(ztl_path); !st) return Err{"解析棋库失败: " + st.error()};
  auto lib = load_ztl_library(fs::path(ztl_path));
  if (!lib) return Err{"解析棋库失败: " + lib.error()};
  // One game is read by its position; load_all_ztl_games is not called, as nothing is written
  // back. A failed read is reported to the caller as an index that was not found.
  auto zt = read_ztl_game(*lib, static_cast<std::size_t>(index));
  if (!zt) return Err{"在棋库中未找到索引为 " + std::to_string(index) + " 的棋谱"};
  return records::serialize_game_record(records::zt_to_chess_info_fresh_ids(*zt));
}

// Replaces one entry and rewrites the library, returning the title finally used, which can differ
// from the one sent because it is trimmed or falls back to the old one. The entry is found by
// title first, with the index serving as a hint.
Result<std::string> update_ztl_entry_info(const std::string& ztl_path, records::ChessInfo info,
                                          const std::optional<std::string>& expected_title,
                                          std::uint64_t index, GameIndex& game_index) {
  const fs::path path(ztl_path);
  if (auto st = ensure_writable_ztl(path); !st) return Err{st.error()};
  records::fill_ecco(info);
  // The lock is taken before loading and held through the write, so the rewrite rests on the state
  // that was read and not on one another lock holder has since replaced.
  auto lock = lock_ztl_library(path);
  auto lib = load_full(path, "解析棋库失败: ");
  if (!lib) return Err{lib.error()};
  const std::size_t n = lib->entries.size();
  const char* kGone = "棋库中找不到该棋谱（可能已被重命名或删除），请重新打开后再保存";
  // n stands for "not found", being one past the last valid position.
  std::size_t at = n;
  // With an expected title the index is only a shortcut: if the entry there has another title, the
  // whole list is searched. Say "Final" was opened at 3 and an entry before it was deleted;
  // position 3 no longer matches, and the search finds it at 2. Without an expected title the
  // index decides alone, within range.
  if (expected_title && !expected_title->empty()) {
    if (index < n && lib->entries[index].title == *expected_title) {
      at = static_cast<std::size_t>(index);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (lib->entries[i].title == *expected_title) {
          at = i;
          break;
        }
    }
  } else if (index < n) {
    at = static_cast<std::size_t>(index);
  }
  if (at == n) return Err{kGone};
  const std::string old_title = lib->entries[at].title;
  // A blank title means "keep the current one", so saving a game whose title was cleared does not
  // fail.
  std::string new_title = trimmed(info.title);
  if (new_title.empty()) new_title = old_title;
  // The checks run only for a changed title; with an unchanged one the loop would meet the entry
  // itself and report it as a duplicate.
  if (new_title != old_title) {
    if (auto st = check_entry_title_chars(new_title); !st) return Err{st.error()};
    for (const auto& e : lib->entries)
      if (e.title == new_title) return Err{"棋库中已存在同名棋谱，请更换标题"};
  }
  info.title = new_title;
  if (auto st = ztl_replace_game(*lib, at, records::chess_info_to_zt(std::move(info))); !st) return Err{st.error()};
  lib->info.game_count = static_cast<std::uint32_t>(lib->entries.size());
  if (auto st = write_ztl_file(*lib, path); !st) return Err{st.error()};
  // The old key is dropped only on a real title change. Otherwise it equals the key being saved,
  // and the same entry would be listed as both saved and removed.
  std::vector<std::string> removed;
  if (new_title != old_title) removed.push_back(entry_key(ztl_path, old_title));
  game_index.schedule_index_update_after_save(entry_key(ztl_path, new_title), removed);
  return new_title;
}

// Sets both fields at once: a missing or blank value clears the stored one instead of leaving it
// unchanged, so a caller that edits one field must also send the other. Text that is not blank is
// stored untrimmed.
Status update_ztl_info(const std::string& ztl_path, const std::optional<std::string>& author,
                       const std::optional<std::string>& description) {
  const fs::path path(ztl_path);
  if (auto st = ensure_writable_ztl(path); !st) return st;
  auto lock = lock_ztl_library(path);
  auto lib = load_full(path, "解析棋库失败: ");
  if (!lib) return Err{lib.error()};
  lib->info.author = author && !blank(*author) ? author : std::nullopt;
  lib->info.description = description && !blank(*description) ? description : std::nullopt;
  return write_ztl_file(*lib, path);
}

// ---- reorder, rename, delete, move, export ----

Status organize_ztl(const std::string& path_text_in, std::uint64_t index, const std::string& action,
                    const std::optional<std::string>& new_title,
                    const std::optional<std::string>& expected_title, GameIndex& game_index) {
  const fs::path path(path_text_in);
  if (auto st = ensure_writable_ztl(path); !st) return st;
  auto lock = lock_ztl_library(path);
  auto lib = load_full(path, "");
  if (!lib) return Err{lib.error()};
  // Rename and delete act on one particular game, so the caller must name the title it expects at
  // the index. This check also stands before the unchecked lib->entries[index] uses in those two
  // branches, while up and down test their own range.
  if (action == "delete" || action == "rename") {
    if (!expected_title) return Err{"缺少棋谱身份，请刷新后重试"};
    if (auto st = check_entry_title(lib->entries, static_cast<std::size_t>(index), *expected_title); !st) return st;
  }
  const std::size_t n = lib->entries.size();
  std::optional<std::string> saved_key, removed_key;
  if (action == "up") {
    if (!(index > 0 && index < n)) return Err{"上移失败：索引越界 " + std::to_string(index)};
    std::swap(lib->entries[index], lib->entries[index - 1]);
    std::swap(lib->games[index], lib->games[index - 1]);
  } else if (action == "down") {
    // The n > 0 test comes first because n is unsigned: for an empty library n - 1 would wrap to a
    // huge number and let any index through. With n = 3, index 1 swaps with 2, and index 2 is
    // refused as the last.
    if (!(n > 0 && index < n - 1)) return Err{"下移失败：索引越界 " + std::to_string(index)};
    std::swap(lib->entries[index], lib->entries[index + 1]);
    std::swap(lib->games[index], lib->games[index + 1]);
  } else if (action == "rename") {
    if (!new_title) return Err{"缺少新标题"};
    std::string t = trimmed(*new_title);
    if (t.empty()) return Err{"新标题不能为空"};
    if (auto st = check_entry_title_chars(t); !st) return st;
    // The entry being renamed is part of this loop, so renaming a game to the title it already has
    // is refused as a duplicate.
    for (const auto& e : lib->entries)
      if (e.title == t) return Err{"已存在同名标题，请更换标题"};
    // The title is also held inside the game record, so a rename reads the game, changes its title
    // and puts the whole game back.
    auto zt = read_ztl_game(*lib, static_cast<std::size_t>(index));
    if (!zt) return Err{"读取棋谱失败: " + zt.error()};
    // The old key has to be built before ztl_replace_game, while the entry still carries its old
    // title.
    removed_key = entry_key(path_text_in, lib->entries[index].title);
    zt->title = t;
    if (auto st = ztl_replace_game(*lib, static_cast<std::size_t>(index), *zt); !st) return st;
    saved_key = entry_key(path_text_in, t);
  } else if (action == "delete") {
    removed_key = entry_key(path_text_in, lib->entries[index].title);
    remove_at(*lib, static_cast<std::size_t>(index));
  } else {
    return Err{"无效的操作: " + action};
  }
  lib->info.game_count = static_cast<std::uint32_t>(lib->entries.size());
  if (auto st = write_ztl_file(*lib, path); !st) return st;
  // The library is on disk by now, so the lock is released before the index work and others need
  // not wait for it. Moves up or down touch no index key, because a key holds the library path and
  // title but no position.
  lock.unlock();
  if (action == "rename") {
    game_index.schedule_index_update_after_save(*saved_key, {*removed_key});
  } else if (action == "delete") {
    // A failure here comes after the library was saved, so the message says that the deletion
    // stands and only the old index entry remains.
    if (auto st = game_index.remove_paths_from_index({*removed_key}); !st)
      return Err{"棋库已保存，但旧索引清理失败: " + st.error()};
  }
  return ok_status();
}

// Resolves a virtual path to a position and hands the swap to organize_ztl. The result is true
// when the entry moved and false when it was already at that end, so reaching the edge is not an
// error to the caller.
Result<bool> move_ztl_entry(const std::string& virtual_path, const std::string& action, GameIndex& game_index) {
  if (action != "up" && action != "down") return Err{"无效的操作: " + action};
  auto parts = ztl_virtual_path_parts(virtual_path);
  if (!parts) return Err{"无法识别的棋库内路径"};
  if (auto st = require_regular_file(parts->first); !st)
    return Err{"无法打开棋库 '" + parts->first + "': " + st.error()};
  auto found = find_ztl_entry_by_virtual_path(strip_verbatim_prefix(virtual_path));
  if (!found) return Err{found.error()};
  auto lib = load_ztl_library(fs::path(parts->first));
  if (!lib) return Err{"无法打开棋库 '" + parts->first + "': " + lib.error()};
  const std::size_t n = lib->entries.size();
  const std::size_t i = *found;
  // i + 1 >= n is used instead of i == n - 1, so no subtraction can wrap when the library is
  // empty.
  if ((action == "up" && i == 0) || (action == "down" && i + 1 >= n)) return false;
  if (auto st = organize_ztl(parts->first, i, action, std::nullopt, std::nullopt, game_index); !st)
    return Err{st.error()};
  return true;
}

// Exports each item on its own and answers with one object per item, in request order: either a
// target path with a null error, or an empty path with the error text. A failed item does not stop
// the following ones.
nlohmann::ordered_json export_ztl_games(const std::vector<ExportZtlGameRequest>& items, bool unique,
                                        GameIndex& game_index) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::vector<std::string> written;
  for (const auto& item : items) {
    auto fail = [&](const std::string& text) {
      nlohmann::ordered_json r;
      r["targetPath"] = "";
      r["error"] = text;
      out.push_back(std::move(r));
    };
    if (auto st = require_regular_source(item.virtual_path); !st) {
      fail(st.error());
      continue;
    }
    auto games = load_games_from_paths({item.virtual_path}, true);
    if (!games) {
      fail(games.error());
      continue;
    }
    if (games->empty()) {
      fail("未解析到棋谱内容");
      continue;
    }
    fs::path target(item.target_path);
    if (unique) target = unique_path_in_dir(target.parent_path(), path_text(target.filename()));
    // Only the first game of a source is exported, even if the source yields several.
    records::ChessInfo game = std::move(games->front());
    records::fill_ecco(game);
    if (auto st = reject_cbl_write_path(target); !st) {
      fail(st.error());
      continue;
    }
    // A unique target is created new, so a name taken meanwhile is never overwritten.
    if (auto st = save_chess_file(target, game, unique); !st) {
      fail(st.error());
      continue;
    }
    nlohmann::ordered_json r;
    r["targetPath"] = path_text(target);
    r["error"] = nullptr;
    out.push_back(std::move(r));
    // Only targets that were really written are gathered, and the index is told of them in one
    // call after the loop.
    written.push_back(strip_verbatim_prefix(path_text(target)));
  }
  game_index.schedule_saved_game_index_update(written, {}, false);
  return out;
}

// ---- adding and moving games into libraries ----

namespace {

// The add and move operations share one title check but word its refusals differently, so the
// texts are passed in. taken must contain "{}", because check_title replaces it without testing
// that it was found.
struct TitleRules {
  const char* bad_chars;
  const char* taken;  // "{}" is the title
};
constexpr TitleRules kAddRules{"棋谱标题不能含路径分隔符或控制字符；本批未写入",
                               "棋库中已存在同名棋谱或标题为空：{}；本批未写入，请更换标题"};
constexpr TitleRules kMoveRules{"棋谱标题不能含路径分隔符或控制字符；未移动",
                                "目标棋库或本批中存在同名棋谱：{}；未移动，请更换标题"};

// Accepts a title and records it in the set at once, so the set covers the library's own titles
// and those accepted earlier in the batch. Two incoming games both called "Final" therefore fail
// on the second, even if the library holds neither. An empty title gets the same refusal as a
// taken one.
Status check_title(const std::string& title, std::set<std::string>& titles, const TitleRules& rules) {
  if (!entry_title_is_addressable(title)) return Err{rules.bad_chars};
  if (title.empty() || titles.count(title)) {
    std::string text = rules.taken;
    text.replace(text.find("{}"), 2, title);
    return Err{text};
  }
  titles.insert(title);
  return ok_status();
}

// Cuts at the last dot only: "a.b.zt" gives "a.b", and a name without a dot is returned whole. A
// title containing dots therefore survives when ".zt" is taken off a virtual path.
std::string stem_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace

// Adds games to the library in memory and writes it once after the last one, so an error on any
// source returns with the file on disk unchanged. games_added is zeroed first and gets its count
// only after the write succeeded.
Status add_in_ztl_batch(const std::string& ztl_path, const std::vector<std::string>& file_paths,
                        GameIndex& game_index, std::uint64_t* games_added) {
  if (games_added) *games_added = 0;
  const fs::path path(ztl_path);
  if (auto st = ensure_writable_ztl(path); !st) return st;
  if (file_paths.empty()) return ok_status();
  auto lock = lock_ztl_library(path);
  auto lib = load_full(path, "");
  if (!lib) return Err{lib.error()};
  std::set<std::string> titles;
  for (const auto& e : lib->entries) titles.insert(e.title);
  std::vector<std::string> added;

  // The reader and its title map are kept between paths, so a run of games from one library opens
  // it once. The cache holds a single library: sources from A, A, B, A cause three openings.
  std::optional<ZtlReader> reader;
  std::string reader_lib;
  std::map<std::string, std::size_t> reader_titles;
  for (const std::string& p : file_paths) {
    records::ChessInfo game;
    std::string last_component;
    auto split = split_at_last_backslash(strip_verbatim_prefix(p));
    std::error_code ec;
    bool in_library = false;
    // A path counts as a library entry only if the part before its last backslash ends in .ztl and
    // is a regular file. A plain file whose name contains a backslash otherwise goes the ordinary
    // file way.
    if (split) {
      auto ext = path_ext_lower(fs::path(split->first));
      in_library = ext && *ext == "ztl" && fs::is_regular_file(fs::path(split->first), ec);
    }
    if (in_library) {
      last_component = split->second;
      if (!reader || reader_lib != split->first) {
        reader.reset();
        auto r = open_ztl_reader(fs::path(split->first));
        if (!r) return Err{r.error()};
        reader.emplace(std::move(*r));
        reader_lib = split->first;
        reader_titles.clear();
        for (std::size_t i = 0; i < reader->entries.size(); ++i) reader_titles[reader->entries[i].title] = i;
      }
      auto it = reader_titles.find(stem_of(last_component));
      if (it == reader_titles.end()) return Err{"源棋谱已不存在，请刷新后重新选择"};
      auto zt = read_ztl_reader_game(*reader, it->second);
      if (!zt) return Err{zt.error()};
      game = records::zt_to_chess_info(*zt);
    } else {
      last_component = path_text(fs::path(p).filename());
      if (auto st = require_regular_source(p); !st) return st;
      auto ext = path_ext_lower(fs::path(p));
      if (ext && *ext == "pgn") {
        // A PGN text holding several games adds each as its own entry; a title taken by an
        // earlier game of the same file gets a number, as in the folder conversion.
        auto all = load_games_of_file(fs::path(p));
        if (!all) return Err{all.error()};
        if (all->size() > 1) {
          std::size_t k = 0;
          for (auto& g : *all) {
            // k counts every game of the file, titled or not, so a generated title shows the
            // game's place in it: an untitled third game of "cup.pgn" becomes "cup 第3局".
            ++k;
            std::string t = trimmed(g.title);
            if (t.empty() || t == records::kDefaultTitle) t = stem_of(last_component) + " 第" + std::to_string(k) + "局";
            t = sanitize_entry_title(t);
            std::string chosen = t;
            // Numbers start at 2 and rise until a free title is found: with "Final" and "Final(2)"
            // taken, the next is "Final(3)". The set also holds the library's titles, so a game
            // clashing with an existing entry is numbered too.
            for (std::uint64_t n = 2; titles.count(chosen); ++n) chosen = t + "(" + std::to_string(n) + ")";
            titles.insert(chosen);
            g.title = chosen;
            records::fill_ecco(g);
            if (auto st = ztl_push_game(*lib, records::chess_info_to_zt(std::move(g))); !st) return st;
            added.push_back(entry_key(ztl_path, chosen));
          }
          continue;
        }
      }
      auto games = load_games_from_paths({p}, true);
      if (!games) return Err{games.error()};
      if (games->empty()) return Err{"未找到棋谱内容"};
      game = std::move(games->front());
    }
    // A game from the single-game path falls back to its file or entry name when its title is
    // blank. Unlike the games of a larger PGN, a clash here is not numbered but refuses the whole
    // batch.
    std::string title = trimmed(game.title);
    if (title.empty()) title = stem_of(last_component);
    if (auto st = check_title(title, titles, kAddRules); !st) return st;
    game.title = title;
    records::fill_ecco(game);
    if (auto st = ztl_push_game(*lib, records::chess_info_to_zt(std::move(game))); !st) return st;
    added.push_back(entry_key(ztl_path, title));
  }
  // A source is not compared with the target, so the reader may be open on the very library about
  // to be rewritten; it is closed first.
  reader.reset();
  if (auto st = write_ztl_file(*lib, path); !st) return st;
  lock.unlock();
  game_index.schedule_saved_game_index_update(added, {}, true);
  if (games_added) *games_added = added.size();
  return ok_status();
}

// Copies first and deletes afterwards: the target is written with the games added before any
// source is touched. If a later step fails, a game may then exist in both places, but it is not
// lost from both.
Status move_in_ztl_batch(const std::string& target_ztl_path, const std::vector<MoveZtlSource>& sources,
                         GameIndex& game_index) {
  std::vector<std::string> saved, removed;
  // Used for the returns after the target was written, so the index learns of what was really
  // saved and removed even when a source fails halfway. Earlier returns skip it, as nothing has
  // changed on disk.
  auto finish = [&](Status st) {
    game_index.schedule_saved_game_index_update(saved, removed, true);
    return st;
  };
  const fs::path target(target_ztl_path);
  if (auto st = ensure_writable_ztl(target); !st) return st;
  if (sources.empty()) return ok_status();
  const std::string target_key = library_key(target_ztl_path);

  // The requests that concern one source library, so that it is loaded and rewritten once however
  // many games leave it.
  struct Group {
    std::string path;  // as the first source gave it
    std::vector<const MoveZtlSource*> sources;
    std::vector<std::pair<std::uint64_t, std::string>> items;  // highest index first
  };
  std::vector<Group> groups;
  {
    auto lock = lock_ztl_library(target);
    auto lib = load_full(target, "");
    if (!lib) return Err{lib.error()};
    std::set<std::string> titles;
    for (const auto& e : lib->entries) titles.insert(e.title);
    std::map<std::string, std::size_t> group_of;
    for (const auto& s : sources) {
      if (auto st = ensure_writable_ztl(fs::path(s.ztl_path)); !st) return st;
      std::string key = library_key(s.ztl_path);
      if (key == target_key) return Err{"目标棋库与源棋库相同，无法移动！"};
      // The map gives a library's key its position in groups: the first new key gets 0, the next
      // 1, and a repeated key finds its old position. Two spellings of one library thus share a
      // group and are not rewritten separately.
      auto [it, fresh] = group_of.try_emplace(key, groups.size());
      if (fresh) groups.push_back({s.ztl_path, {}, {}});
      groups[it->second].sources.push_back(&s);
    }
    std::vector<std::string> added;
    for (auto& g : groups) {
      auto src = load_ztl_library(fs::path(g.path));
      if (!src) return Err{src.error()};
      // The titles are checked for every request before repeats are dropped below, so a repeated
      // index with a wrong expected title is still noticed.
      for (const MoveZtlSource* s : g.sources)
        if (auto st = check_entry_title(src->entries, static_cast<std::size_t>(s->index), s->expected_title); !st)
          return st;
      for (const MoveZtlSource* s : g.sources) g.items.emplace_back(s->index, s->expected_title);
      // Highest index first is needed for the removal further down; sorting also puts equal
      // indexes side by side, which std::unique relies on. Requests 2, 5, 2 become 5, 2.
      std::stable_sort(g.items.begin(), g.items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      g.items.erase(std::unique(g.items.begin(), g.items.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    g.items.end());
      for (const auto& [index, expected] : g.items) {
        auto zt = read_ztl_game(*src, static_cast<std::size_t>(index));
        if (!zt) return Err{zt.error()};
        std::string title = trimmed(zt->title);
        zt->title = title;
        if (auto st = check_title(title, titles, kMoveRules); !st) return st;
        added.push_back(entry_key(target_ztl_path, title));
        if (auto st = ztl_push_game(*lib, *zt); !st) return st;
      }
    }
    if (auto st = write_ztl_file(*lib, target); !st) return st;
    saved = std::move(added);
  }
  // The target lock ended with the block above, so this function holds one library lock at a time
  // and cannot wait for one while holding another. The source was read without its lock, hence it
  // is loaded again and its titles are checked anew before anything is deleted.
  for (auto& g : groups) {
    const fs::path src_path(g.path);
    auto lock = lock_ztl_library(src_path);
    auto src = load_ztl_library(src_path);
    if (!src) return finish(Err{"目标已复制，源库未删除: " + src.error()});
    for (const auto& [index, expected] : g.items)
      if (auto st = check_entry_title(src->entries, static_cast<std::size_t>(index), expected); !st)
        return finish(st);
    if (auto st = load_all_ztl_games(*src); !st) return finish(st);
    std::vector<std::string> group_removed;
    // Removing from the highest index down leaves the lower ones valid: with 5 and 2, taking out 5
    // first does not move entry 2. In rising order, removing 2 would turn the old 5 into 4.
    for (const auto& [index, expected] : g.items) {
      if (!src->fully_loaded())
        return finish(Err{"处于预览模式，无法执行删除操作。请先加载全量数据 (load_all_games)。"});
      if (index >= src->entries.size())
        return finish(Err{"索引越界：尝试删除位置 " + std::to_string(index) + "，但总数为 " +
                          std::to_string(src->entries.size())});
      group_removed.push_back(entry_key(g.path, src->entries[index].title));
      remove_at(*src, static_cast<std::size_t>(index));
      src->info.game_count = static_cast<std::uint32_t>(src->entries.size());
    }
    if (auto st = write_ztl_file(*src, src_path); !st) return finish(Err{"目标已复制，源库未删除: " + st.error()});
    // The keys join the removed list only after the source was written, so a failed write does not
    // take games out of the index that are still in the library.
    removed.insert(removed.end(), group_removed.begin(), group_removed.end());
  }
  return finish(ok_status());
}

// ---- folder to library ----

fs::path folder_library_path(const fs::path& folder) {
  // The library lies beside the folder and not in it. A trailing slash leaves an empty file name,
  // and without the step to the parent "/r/games/" would become "/r/games/.ztl" instead of
  // "/r/games.ztl".
  fs::path p = folder;
  if (p.filename().empty()) p = p.parent_path();
  p.replace_extension("ztl");
  return p;
}

nlohmann::ordered_json folder_library_report_json(const FolderLibraryReport& r) {
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  for (const auto& s : r.skipped) skipped.push_back({{"path", s.path}, {"reason", s.reason}});
  nlohmann::ordered_json j;
  j["library"] = r.library;
  j["games"] = r.games;
  j["skipped"] = std::move(skipped);
  return j;
}

// Turns the game files directly inside a folder into one library; subfolders are not entered. A
// file that cannot be read or holds no game is noted in the report and the work goes on. The
// outcome is both sent as an event and returned.
Result<FolderLibraryReport> folder_to_ztl_worker(const std::string& folder_path, GameIndex& game_index,
                                                 const AppEventEmitter& emit,
                                                 const std::function<void(std::size_t, std::size_t)>& progress) {
  auto event = [&](const char* type, const std::string& msg) {
    nlohmann::ordered_json payload;
    payload["kind"] = "toZtl";
    payload["type"] = type;
    payload["msg"] = msg;
    return emit(payload);
  };
  // Sends the error event and returns the same text. If sending fails, that error is returned in
  // its place.
  auto failed = [&](const std::string& cause) -> Result<FolderLibraryReport> {
    std::string text = "文件夹转换ztl棋库失败: " + cause;
    if (auto st = event("error", text); !st) return Err{st.error()};
    return Err{text};
  };
  fs::path folder(folder_path);
  if (folder.filename().empty() && folder.has_parent_path()) folder = folder.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return failed("路径无效：必须提供一个文件夹路径");
  struct Item {
    fs::path path;
    std::string key;
  };
  std::vector<Item> items;
  fs::directory_iterator it(folder, ec);
  if (ec) return failed(os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failed(os_error_text(ec.value()));
    // The lowercase name is computed once per item, as the sort compares each key several times.
    items.push_back({it->path(), unicode_lower(path_text(it->path().filename()))});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return natural_name_cmp(a.key, b.key) < 0; });
  FolderLibraryReport report;
  std::vector<records::ChessInfo> games;
  std::set<std::string> titles;
  std::size_t done = 0;
  for (const Item& item : items) {
    // Counted before the filters, so folders and files of other kinds are included and the last
    // call reports the full total.
    ++done;
    if (progress) progress(done, items.size());
    std::error_code fec;
    if (!fs::is_regular_file(item.path, fec)) continue;
    auto ext = path_ext_lower(item.path);
    if (!ext || !is_readable_game_ext(*ext)) continue;
    std::string stem = item.path.stem().native();
    // The stem can become a title, which must be valid UTF-8, while a Linux file name may hold any
    // bytes; such a name is replaced by a fixed one.
    if (stem.empty() || !is_valid_utf8(stem)) stem = "未命名";
    auto file_games = load_games_of_file(item.path);
    if (!file_games || file_games->empty()) {
      report.skipped.push_back({path_text(item.path), file_games ? "未找到棋谱内容" : file_games.error()});
      continue;
    }
    std::size_t k = 0;
    for (auto& one : *file_games) {
    ++k;
    std::optional<records::ChessInfo> game(std::move(one));
    std::string title = blank(game->title) ? stem : game->title;
    // Each game of a PGN text holding several games is its own entry.
    if (file_games->size() > 1 && (blank(game->title) || trimmed(game->title) == records::kDefaultTitle))
      title = stem + " 第" + std::to_string(k) + "局";
    // Titles are addressed by virtual paths: separators and control characters become "_".
    title = sanitize_entry_title(title);
    // Compared after cleaning, because different titles can become equal by it: "a\b" turns into
    // "a_b", and if that is taken the game is stored as "a_b(2)".
    if (titles.count(title)) {
      std::string fresh;
      for (std::uint64_t n = 2;; ++n) {
        fresh = title + "(" + std::to_string(n) + ")";
        if (!titles.count(fresh)) break;
      }
      SPDLOG_INFO("同名棋谱「{}」已存在，库内改名为「{}」", title, fresh);
      title = fresh;
    }
    titles.insert(title);
    game->title = title;
    games.push_back(std::move(*game));
    }
  }
  std::string folder_name = path_text(folder.filename());
  const std::string skipped_text =
      report.skipped.empty() ? "" : "，" + std::to_string(report.skipped.size()) + " 个文件无法读取，已跳过";
  // A folder without games counts as success: no library is created, the report's library path
  // stays unset, and the skipped files are still returned.
  if (games.empty()) {
    if (auto st = event("success", "文件夹 " + folder_name + " 内未发现有效棋谱，未生成棋库。"); !st)
      return Err{st.error()};
    return report;
  }
  const fs::path out = folder_library_path(folder);
  ZtlInfo info;
  info.name = is_valid_utf8(folder.filename().native()) ? folder.filename().native() : "新建棋库";
  auto lock = lock_ztl_library(out);
  auto lib = create_ztl_file(out, info);
  if (!lib) return failed(lib.error());
  for (auto& g : games) {
    if (auto st = ztl_push_game(*lib, records::chess_info_to_zt(std::move(g))); !st)
      SPDLOG_ERROR("❌ 压入数据失败: {}", st.error());
  }
  if (auto st = write_ztl_file(*lib, out); !st) {
    // The empty library is this call's own file: leave nothing behind.
    remove_written_file(out);
    return failed(st.error());
  }
  lock.unlock();
  game_index.schedule_renamed_ztl_index(path_text(out), path_text(out));
  report.library = path_text(out);
  report.games = lib->info.game_count;
  if (auto st = event("success", "转换成功！生成棋库：" + path_text(out.filename()) + " (含 " +
                                     std::to_string(lib->info.game_count) + " 局棋谱)" + skipped_text);
      !st)
    return Err{st.error()};
  return report;
}

// ---- batch delete ----

Result<std::vector<std::string>> delete_path(const fs::path& record_root, const fs::path& path) {
  // Deletes one file or folder and returns its index key. The type is read before the removal,
  // since afterwards there is nothing left to ask, and a folder's key gets a trailing backslash,
  // which marks it apart from a file's.
  auto item = open_rooted_item(record_root, path);
  if (!item) return Err{item.error()};
  const unsigned mode = rooted_item_mode(*item);
  if (mode == 0) return Err{"文件或目录不存在: " + path_text(path)};
  std::string text = strip_verbatim_prefix(path_text(item->path));
  if (S_ISDIR(mode) && (text.empty() || text.back() != '\\')) text += '\\';
  if (int e = remove_rooted_item(*item)) return Err{os_error_text(e)};
  return std::vector<std::string>{text};
}

// Deletes library entries first, then files, and stops at the first failure. What was deleted
// until then stays deleted, so the index is cleaned for that part in either case and the returned
// error joins both results.
Status batch_delete(const std::vector<std::string>& file_paths, const std::vector<ZtlGamesDelete>& ztl_games,
                    const fs::path& record_root, GameIndex& game_index) {
  for (const auto& g : ztl_games)
    if (auto st = ensure_writable_ztl(fs::path(g.path)); !st) return st;
  // Every path is checked before the first deletion, so a missing or out-of-bounds one refuses the
  // request while nothing has changed. symlink_status lets a dangling link still be deleted.
  for (const auto& p : file_paths) {
    std::error_code ec;
    if (fs::symlink_status(fs::path(p), ec).type() == fs::file_type::not_found || ec)
      return Err{"文件或目录不存在: " + p};
    if (!record_root.empty())
      if (auto st = require_below_record_root(record_root, fs::path(p)); !st) return st;
  }
  std::vector<std::string> removed;
  std::optional<std::string> failure;
  for (const auto& g : ztl_games) {
    const fs::path path(g.path);
    auto lock = lock_ztl_library(path);
    auto lib = load_full(path, "解析棋库失败: ");
    if (!lib) {
      failure = lib.error();
      break;
    }
    // Indexes and expected titles belong together by position; unequal lengths would make the
    // check below read past the end of the titles.
    if (g.indices.size() != g.expected_titles.size()) {
      failure = "删除失败：缺少棋谱身份，请刷新后重试";
      break;
    }
    Status checked = ok_status();
    for (std::size_t k = 0; k < g.indices.size() && checked; ++k)
      checked = check_entry_title(lib->entries, static_cast<std::size_t>(g.indices[k]), g.expected_titles[k]);
    if (!checked) {
      failure = checked.error();
      break;
    }
    // Descending order keeps the remaining indexes valid, and repeats must go: for 2, 5, 2 a
    // second removal at 2 would hit the entry that had just moved into that place.
    std::vector<std::uint64_t> order = g.indices;
    std::sort(order.begin(), order.end(), std::greater<>());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    std::vector<std::string> noted;
    for (std::uint64_t i : order) {
      noted.push_back(entry_key(g.path, lib->entries[i].title));
      remove_at(*lib, static_cast<std::size_t>(i));
    }
    lib->info.game_count = static_cast<std::uint32_t>(lib->entries.size());
    if (auto st = write_ztl_file(*lib, path); !st) {
      failure = st.error();
      break;
    }
    // Noted only once the library was written; after a failed write its entries are still on disk
    // and must stay in the index.
    removed.insert(removed.end(), noted.begin(), noted.end());
  }
  bool file_step_failed = false;
  if (!failure) {
    for (const auto& p : file_paths) {
      auto r = delete_path(record_root, fs::path(p));
      if (!r) {
        failure = r.error();
        file_step_failed = true;
        break;
      }
      removed.insert(removed.end(), r->begin(), r->end());
    }
  }
  std::optional<std::string> check_error, cleanup_error;
  if (failure) {
    (void)file_step_failed;
    if (auto st = game_index.check_partial_delete(file_paths); !st) check_error = st.error();
  }
  // Runs after a failure too, because entries and files deleted before it are gone and their index
  // keys have to follow.
  if (!removed.empty())
    if (auto st = game_index.remove_paths_from_index(removed); !st) cleanup_error = st.error();
  std::optional<std::string> index_error;
  if (check_error && cleanup_error) index_error = *check_error + "；" + *cleanup_error;
  else if (check_error) index_error = check_error;
  else if (cleanup_error) index_error = cleanup_error;
  // Four outcomes remain: success, deletion done but index cleanup failed, deletion failed alone,
  // or both failed, where the two texts are joined so that neither is lost.
  if (!failure && !index_error) return ok_status();
  if (!failure) return Err{"文件已删除，但索引清理失败: " + *index_error};
  if (!index_error) return Err{*failure};
  return Err{*failure + "；已删除部分的索引清理失败: " + *index_error};
}

}  // namespace zentho::files
