/*
 * Applies changes to single files, library entries and folders to the two indexes, games and
 * positions. The write paths share one sequence: take the writers, set the pending marker, delete
 * old documents, add new ones, commit games before positions, clear the marker. An index error
 * leaves that sequence early and goes to rollback_index_writers, while an unreadable file is noted
 * as text and the remaining files still get indexed. The schedule functions queue this work on
 * update_chain and hold update_lock while it runs, so the code they reach takes the writers but
 * not that lock.
 */
#include "index/updates.h"

#include <spdlog/spdlog.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <variant>

#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/load_games.h"
#include "index/documents.h"
#include "index/scan.h"
#include "records/file_zt.h"

namespace zentho::index {

namespace {

// Returned where a path has already passed file_in_records_root and still yields no relative form,
// so it has no key to be indexed under.
constexpr const char* kNotInRoot = "棋谱不属于索引根目录";

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string strip_verbatim(const std::string& p) { return files::strip_verbatim_prefix(p); }

// Only `s` is folded, and only for ASCII letters, so the suffix must be passed in lower case:
// "A.ZTL" matches ".ztl" but would not match ".ZTL".
bool lower_ends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Tells whether a path stands for everything beneath it. "a\b\" and "a\lib.ztl" are deleted as
// prefixes, "a\b.pgn" as one exact path; a folder without its trailing backslash counts as exact.
bool is_prefix_path(std::string_view rel) { return (!rel.empty() && rel.back() == '\\') || lower_ends_with(rel, ".ztl"); }

// The text before the last backslash when it names a library file (not a folder).
std::optional<std::string> library_of_entry(const std::string& p) {
  auto parts = files::split_at_last_backslash(p);
  if (!parts) return std::nullopt;
  if (!has_ext_ci(parts->first, "ztl")) return std::nullopt;
  std::error_code ec;
  // A folder may itself be named "x.ztl", and then the path is an ordinary file inside it. A
  // library that does not exist is still returned, so callers test for existence themselves.
  if (fs::is_directory(fs::path(parts->first), ec)) return std::nullopt;
  return parts->first;
}

// A CBL library and its games are read where they lie but never indexed: a copy of one into
// the record folder has nothing to index (its games are found once it is made a ztl library).
bool is_cbl_path(const std::string& p) {
  if (has_ext_ci(p, "cbl")) return true;
  auto parts = files::split_at_last_backslash(p);
  return parts && has_ext_ci(parts->first, "cbl");
}

// Sorting puts the entries of one library next to each other, which lets reindex_changed_files
// reuse its open reader. Removing duplicates matters to reindex_files, which deletes once up front
// and would otherwise add the same file twice.
std::vector<std::string> indexable_paths(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& c : in)
    if (!is_cbl_path(c)) out.push_back(strip_verbatim(c));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The last component of a virtual path without its last extension.
std::string virtual_stem(const std::string& p) {
  auto parts = files::split_at_last_backslash(p);
  std::string last = parts ? parts->second : fs::path(p).filename().string();
  std::size_t dot = last.rfind('.');
  // Only the last extension goes, so "lib.ztl\a.b.zt" gives "a.b" and matches the title "a.b". A
  // name whose only dot comes first, such as ".zt", stays whole.
  if (dot != std::string::npos && dot > 0) last.resize(dot);
  return last;
}

// Three outcomes to tell apart: an error, an empty optional for a path with no place under the
// records root, or the relative path that path_id_hash turns into the document id.
Result<std::optional<std::string>> rel_of(const GameIndexState& s, const std::string& p) {
  return index_relative_path(s.records_root, std::string_view(p));
}

// Per-run context of the file re-indexing.
struct AddContext {
  // Both references point into the writer locks taken by reindex_files, so the context must not
  // outlive them.
  GamesWriter& g;
  FensWriter& f;
  std::vector<std::string> failures;
  std::size_t counter = 0;
  // True while something may be uncommitted. It starts true because the deletions made before the
  // first add need a commit even if no game follows.
  bool dirty = true;
};

// Adds the games of one batch to both indexes and moves its failure texts into the context. The
// counter runs on across files, so a commit can fall in the middle of a file; the add that
// triggers it leaves `dirty` false, and the next add sets it again.
Status add_file_documents(AddContext& c, FileItem& batch) {
  for (auto& t : batch.failures) c.failures.push_back(std::move(t));
  batch.failures.clear();
  for (auto& item : batch.games) {
    if (auto r = c.g.add(item.document); !r) return r;
    if (auto r = index_position_documents(c.f, item.id, item.positions); !r) return r;
    ++c.counter;
    c.dirty = true;
    if (c.counter % kCommitEvery == 0) {
      if (auto r = c.g.commit(); !r) return r;
      if (auto r = c.f.commit(); !r) return r;
      c.dirty = false;
    }
  }
  return ok_status();
}

// Expects the library's old documents to be deleted already. A library that cannot be opened is
// therefore left without documents and is reported as a failure text, while a returned error means
// the index itself failed and ends the run.
Status reindex_library(GameIndexState& s, AddContext& c, const std::string& path) {
  auto rel = rel_of(s, path);
  if (!rel) return Err{rel.error()};
  if (!*rel) return Err{kNotInRoot};
  const std::string lib_rel = **rel;
  auto reader = files::open_ztl_reader(fs::path(path));
  if (!reader) {
    FileItem item;
    item.failures.push_back(path + ": 无法打开棋库 - " + reader.error());
    return add_file_documents(c, item);
  }
  const auto& entries = reader->entries;
  // Only one batch of decoded games is held at a time. If kLibraryBatch were 100, a library of 250
  // entries would go through as 0-99, 100-199 and 200-249.
  for (std::size_t b = 0; b < entries.size(); b += kLibraryBatch) {
    std::size_t e = std::min(entries.size(), b + kLibraryBatch);
    FileItem batch;
    for (std::size_t i = b; i < e; ++i) {
      const std::string& title = entries[i].title;
      // The title becomes the last component of the document's path, and that path is later split
      // at its last backslash. A separator within the title would move the split and give the
      // wrong library and title.
      if (title.find('/') != std::string::npos || title.find('\\') != std::string::npos) {
        batch.failures.push_back(path + ": 棋谱标题 [" + title + "] 含路径分隔符，已跳过索引");
        continue;
      }
      auto game = files::read_ztl_reader_game(*reader, i);
      if (!game) {
        batch.failures.push_back(lib_rel + "/" + title + ": 读取棋谱失败 - " + game.error());
        continue;
      }
      // Library "a\lib.ztl" with title "g1" is stored as "a\lib.ztl\g1.zt", the form that
      // library_of_entry and virtual_stem take apart again.
      batch.games.push_back(make_indexed_game(records::zt_to_chess_info(*game), lib_rel + "\\" + title + ".zt"));
    }
    if (auto r = add_file_documents(c, batch); !r) return r;
  }
  return ok_status();
}

// Outcome of reading one changed path in the file re-indexing.
struct Nothing {};
// Left by a parallel read to say that the path is a library. The serial loop then calls
// reindex_library, which feeds the writers itself batch by batch. Nothing comes first in the
// variant, so an untouched slot means there is nothing to add.
struct LibraryMarker {};
using ReadOutcome = std::variant<Nothing, std::string, LibraryMarker, FileItem>;

// Sends one event whether the work succeeded or not; `error` is null on success. The two "{}" of
// log_format take the path first and the error second.
void report(GameIndexState& s, const char* kind, const char* log_format, const std::string& path, const Status& st) {
  nlohmann::ordered_json ev;
  ev["kind"] = kind;
  ev["path"] = path;
  if (st) {
    ev["error"] = nullptr;
  } else {
    std::string msg = log_format;
    auto put = [&msg](const std::string& v) {
      auto at = msg.find("{}");
      if (at != std::string::npos) msg.replace(at, 2, v);
    };
    put(path);
    put(st.error());
    // The finished text is passed as an argument, so braces in a path or an error message are not
    // read as format fields.
    SPDLOG_ERROR("{}", msg);
    ev["error"] = st.error();
  }
  emit_app_event(s, ev);
}

// Runs blocking work, turning an escaped exception into `prefix` + its text.
Status guarded(const std::string& prefix, const std::function<Status()>& work) {
  try {
    // An error returned by the work passes through unchanged; the prefix is put only before
    // exceptions.
    return work();
  } catch (const std::exception& e) {
    return Err{prefix + e.what()};
  } catch (...) {
    return Err{prefix + "unknown failure"};
  }
}

}  // namespace

// Deletes from both indexes without committing, so the caller must commit or roll back. Paths
// outside the root are skipped, and the set drops paths that map to the same relative form.
Status delete_index_documents(GameIndexState& s, GamesWriter& g, FensWriter& f, const std::vector<std::string>& paths) {
  std::set<std::string> rels;
  for (const auto& p : paths) {
    auto rel = rel_of(s, p);
    if (!rel) return Err{rel.error()};
    if (*rel) rels.insert(**rel);
  }
  std::vector<std::string> exact, prefixes;
  std::vector<std::uint64_t> ids;
  for (const auto& r : rels) {
    ids.push_back(path_id_hash(r));
    (is_prefix_path(r) ? prefixes : exact).push_back(r);
  }
  if (auto r = g.delete_paths(exact, prefixes, ids); !r) return r;
  if (!ids.empty()) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (auto r = f.delete_game_ids(ids); !r) return r;
  }
  return ok_status();
}

// The caller must already hold update_lock; this function takes only the writer locks.
Status remove_paths_locked(GameIndexState& s, const std::vector<std::string>& paths) {
  // Every path is resolved before the writers are locked, so a path that cannot be resolved fails
  // the call while the index is still untouched.
  for (const auto& p : paths) {
    auto rel = rel_of(s, p);
    if (!rel) return Err{rel.error()};
  }
  Status st = guarded("后台删除索引失败: ", [&]() -> Status {
    auto locks = lock_writers(s, true);
    if (!locks) return Err{"索引删除错误: " + locks.error()};
    auto& g = *locks->games.writer();
    auto& f = *locks->fens.writer();
    Status work = [&]() -> Status {
      // The marker is set before the first change and cleared only after both commits. If the run
      // stops between the two commits, when games and positions may disagree, the marker has not
      // been cleared.
      if (auto r = set_pending_marker(s, false); !r) return r;
      if (auto r = delete_index_documents(s, g, f, paths); !r) return r;
      if (auto r = g.commit(); !r) return r;
      if (auto r = f.commit(); !r) return r;
      return clear_pending_marker(s);
    }();
    if (!work) return Err{"索引删除错误: " + rollback_index_writers(work, locks->games, &locks->fens).error()};
    return ok_status();
  });
  return st;
}

// Takes update_lock itself. Code running in a scheduled job already holds it and calls
// remove_paths_locked instead.
Status remove_paths_from_index(GameIndexState& s, const std::vector<std::string>& paths) {
  std::lock_guard hold(s.update_lock);
  return remove_paths_locked(s, paths);
}

// Starts from the index, not from the disk: it looks up the documents stored at or beneath each
// path and checks whether their files still exist. Returns the absolute paths that are gone and
// the texts of checks that failed; it changes nothing.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> verify_deleted_paths_blocking(
    GameIndexState& s, const std::vector<std::string>& paths) {
  std::set<std::string> vanished;
  std::vector<std::string> failures;
  for (const auto& p : paths) {
    auto rel = rel_of(s, p);
    if (!rel) return Err{rel.error()};
    if (!*rel) continue;
    auto docs = s.games_reader->find_path_or_prefix(**rel);
    if (!docs) return Err{docs.error()};
    for (const auto& [id, stored] : *docs) {
      auto abs = resolve_index_path(s.records_root, stored);
      if (!abs) return Err{abs.error()};
      std::string decide = *abs;
      // A game within a library has no file of its own, so the library file decides for it, and an
      // entry counts as gone only when the whole library is. If the parent "x.ztl" is really a
      // folder, the game file itself is checked.
      if (auto parts = files::split_at_last_backslash(*abs); parts && lower_ends_with(parts->first, ".ztl")) {
        std::error_code ec;
        auto st = fs::status(fs::path(parts->first), ec);
        // A missing parent is an answer, not a failure: the existence test below then reports the
        // document as gone.
        if (ec && ec != std::errc::no_such_file_or_directory)
          failures.push_back("确认删除结果失败 [" + parts->first + "]: " + ec.message());
        if (ec || !fs::is_directory(st)) decide = parts->first;
      }
      std::error_code ec;
      bool exists = fs::exists(fs::path(decide), ec);
      if (ec) {
        failures.push_back("确认删除结果失败 [" + decide + "]: " + ec.message());
      } else if (!exists) {
        vanished.insert(*abs);
      }
    }
  }
  return std::make_pair(std::vector<std::string>(vanished.begin(), vanished.end()), failures);
}

// Must be called without update_lock, which remove_paths_from_index takes. Documents confirmed as
// gone are removed even if other checks failed, and all failures are returned together.
Status check_partial_delete(GameIndexState& s, const std::vector<std::string>& paths) {
  Result<std::pair<std::vector<std::string>, std::vector<std::string>>> checked = Err{""};
  try {
    checked = verify_deleted_paths_blocking(s, paths);
  } catch (const std::exception& e) {
    return Err{std::string("检查部分删除结果失败: ") + e.what()};
  }
  if (!checked) return Err{checked.error()};
  auto failures = checked->second;
  if (!checked->first.empty())
    if (auto r = remove_paths_from_index(s, checked->first); !r) failures.push_back(r.error());
  if (!failures.empty()) return Err{join(failures, "；")};
  return ok_status();
}

// Replaces whole files: everything in `removed` and `changed` is deleted first, then what can be
// read is added. A changed file that is missing or unreadable therefore ends with no documents,
// unlike in reindex_changed_files.
Status reindex_files(GameIndexState& s, const std::vector<std::string>& changed_in, const std::vector<std::string>& removed) {
  std::vector<std::string> changed = indexable_paths(changed_in);
  std::vector<std::string> deletion = removed;
  deletion.insert(deletion.end(), changed.begin(), changed.end());
  if (deletion.empty()) return ok_status();
  for (const auto& p : deletion) {
    auto rel = rel_of(s, p);
    if (!rel) return Err{rel.error()};
  }
  auto locks = lock_writers(s, true);
  if (!locks) return Err{locks.error()};
  AddContext c{*locks->games.writer(), *locks->fens.writer(), {}, 0, true};
  Status work = [&]() -> Status {
    if (auto r = set_pending_marker(s, false); !r) return r;
    if (auto r = delete_index_documents(s, c.g, c.f, deletion); !r) return r;
    // Files are read in parallel one group at a time and written serially afterwards, which limits
    // how many parsed files are in memory. If kGroupSize were 64, 150 paths would form groups
    // starting at 0, 64 and 128.
    for (std::size_t base = 0; base < changed.size(); base += kGroupSize) {
      std::size_t end = std::min(changed.size(), base + kGroupSize);
      std::vector<ReadOutcome> out(end - base);
      // Each task writes only its own slot, out[i - base], and does not touch the writers, so the
      // slots need no lock.
      tbb::parallel_for(base, end, [&](std::size_t i) {
        const std::string& p = changed[i];
        ReadOutcome& o = out[i - base];
        try {
          auto inside = file_in_records_root(s.records_root, fs::path(p));
          if (!inside) {
            o = inside.error();
            return;
          }
          if (!*inside) return;
          std::error_code ec;
          bool exists = fs::exists(fs::path(p), ec);
          if (ec) {
            o = p + ": " + ec.message();
            return;
          }
          // The slot stays Nothing; the deletion pass has already dealt with this file's
          // documents.
          if (!exists) return;
          if (has_ext_ci(p, "ztl")) {
            o = LibraryMarker{};
            return;
          }
          // Exceptions are caught per file because one escaping from the body would cancel the
          // rest of the parallel loop.
          o = build_file_item(s.records_root, fs::path(p), nullptr, true);
        } catch (const std::exception& e) {
          o = p + ": " + e.what();
        }
      });
      for (std::size_t i = base; i < end; ++i) {
        ReadOutcome& o = out[i - base];
        if (auto* t = std::get_if<std::string>(&o)) {
          c.failures.push_back(*t);
        } else if (auto* item = std::get_if<FileItem>(&o)) {
          if (auto r = add_file_documents(c, *item); !r) return r;
        } else if (std::holds_alternative<LibraryMarker>(o)) {
          if (auto r = reindex_library(s, c, changed[i]); !r) return r;
        }
      }
    }
    // Skipped when the last add fell exactly on a commit boundary and nothing was added after it.
    if (c.dirty) {
      if (auto r = c.g.commit(); !r) return r;
      if (auto r = c.f.commit(); !r) return r;
    }
    return clear_pending_marker(s);
  }();
  if (!work) return rollback_index_writers(work, locks->games, &locks->fens);
  // By now both indexes are committed and the marker is cleared. This error means that some files
  // were skipped, not that the update was undone.
  if (!c.failures.empty()) return Err{"已同步可读取的棋谱；" + join(c.failures, "；")};
  return ok_status();
}

// If the new path lies outside the records root or does not exist, only the old path's documents
// are removed.
Status reindex_after_rename(GameIndexState& s, const std::string& old_path, const std::string& new_path) {
  std::vector<std::string> removed{old_path};
  std::vector<std::string> changed;
  auto inside = file_in_records_root(s.records_root, fs::path(new_path));
  if (!inside) return Err{inside.error()};
  if (*inside) {
    std::error_code ec;
    auto st = fs::status(fs::path(new_path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Err{ec.message()};
    if (!ec && fs::is_directory(st)) {
      std::vector<fs::path> found;
      if (auto r = scan_game_files(fs::path(new_path), {"xqf", "pgn", "dxq", "cbr", "zt", "ztl"}, found); !r) return r;
      for (auto& f : found) changed.push_back(f.string());
      std::string folder = new_path;
      while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
      // The trailing backslash is what makes is_prefix_path treat the folder as a prefix, so
      // documents already stored beneath the new name are deleted before the scanned files are
      // added.
      removed.push_back(folder + "\\");
    } else if (!ec && fs::exists(st)) {
      changed.push_back(new_path);
    }
  }
  return reindex_files(s, changed, removed);
}

// Updates game by game, where a path is either a file or one entry of a library. A path that
// cannot be read keeps its old documents, since the failure skips the deletion; a game that no
// longer exists loses them.
Status reindex_changed_files(GameIndexState& s, const std::vector<std::string>& changed_in,
                             const std::vector<std::string>& removed, bool rewrite_positions) {
  std::vector<std::string> changed = indexable_paths(changed_in);
  if (changed.empty() && removed.empty()) return ok_status();
  // Runs parallel to `changed`: changed_rel[i] belongs to changed[i].
  std::vector<std::optional<std::string>> changed_rel;
  for (const auto& p : changed) {
    auto rel = rel_of(s, p);
    if (!rel) return Err{rel.error()};
    changed_rel.push_back(*rel);
  }
  for (const auto& p : removed) {
    auto rel = rel_of(s, p);
    if (!rel) return Err{rel.error()};
  }
  auto locks = lock_writers(s, true);
  if (!locks) return Err{locks.error()};
  auto& g = *locks->games.writer();
  auto& f = *locks->fens.writer();
  std::vector<std::string> failures;
  Status work = [&]() -> Status {
    if (auto r = set_pending_marker(s, false); !r) return r;
    if (auto r = delete_index_documents(s, g, f, removed); !r) return r;
    bool dirty = !removed.empty();
    // Existing positions can be kept only when nothing was removed in this run: the count below
    // comes from fens_reader, while the deletions just made are still uncommitted, so it cannot
    // prove that the positions will remain.
    bool rewrite = rewrite_positions || !removed.empty();
    std::size_t counter = 0;
    // One library kept open with its title map.
    std::string cached_path;
    std::optional<files::ZtlReader> cached;
    std::unordered_map<std::string, std::size_t> titles;
    for (std::size_t i = 0; i < changed.size(); ++i) {
      const std::string& p = changed[i];
      auto inside = file_in_records_root(s.records_root, fs::path(p));
      if (!inside) {
        failures.push_back(inside.error());
        continue;
      }
      if (!*inside) continue;
      std::optional<records::ChessInfo> game;
      std::string failure;
      if (auto lib = library_of_entry(p)) {
        std::error_code ec;
        bool exists = fs::exists(fs::path(*lib), ec);
        if (ec) {
          failure = ec.message();
        } else if (exists) {
          if (!cached || cached_path != *lib) {
            // Both are emptied before opening, so a failed open cannot leave the previous
            // library's titles in use. If a title occurs twice, the later entry wins in the map.
            cached.reset();
            titles.clear();
            auto opened = files::open_ztl_reader(fs::path(*lib));
            if (!opened) {
              failure = opened.error();
            } else {
              cached = std::move(*opened);
              cached_path = *lib;
              for (std::size_t k = 0; k < cached->entries.size(); ++k) titles[cached->entries[k].title] = k;
            }
          }
          if (failure.empty()) {
            auto it = titles.find(virtual_stem(p));
            // A title not found leaves both `game` and `failure` empty, which further down means
            // the game is gone and its documents are deleted.
            if (it != titles.end()) {
              auto rec = files::read_ztl_reader_game(*cached, it->second);
              if (!rec) failure = rec.error();
              else game = records::zt_to_chess_info(*rec);
            }
          }
        }
      } else {
        std::error_code ec;
        bool exists = fs::exists(fs::path(p), ec);
        if (ec) {
          failure = ec.message();
        } else if (exists) {
          auto rec = files::load_game_file_by_ext(fs::path(p));
          if (!rec) failure = rec.error();
          else game = std::move(*rec);
        }
      }
      if (!failure.empty()) {
        failures.push_back(p + ": " + failure);
        continue;
      }
      if (!changed_rel[i]) return Err{kNotInRoot};
      const std::string& rel = *changed_rel[i];
      std::uint64_t id = path_id_hash(rel);
      if (auto r = g.delete_id(id); !r) return r;
      if (!game) {
        if (auto r = f.delete_game_ids({id}); !r) return r;
      } else {
        IndexedGame ig = make_indexed_game(*game, rel);
        // A library entry has no file of its own on disk to take a stamp from.
        if (!files::is_ztl_virtual_path(p)) stamp_indexed_file(ig.document, fs::path(p));
        if (auto r = g.add(ig.document); !r) return r;
        bool keep_positions = false;
        if (!rewrite) {
          auto n = s.fens_reader->count_game(id);
          if (!n) return Err{n.error()};
          keep_positions = *n > 0;
        }
        // The game document is always replaced, but the positions only on request or when none are
        // stored yet.
        if (!keep_positions) {
          if (auto r = f.delete_game_ids({id}); !r) return r;
          if (auto r = index_position_documents(f, id, ig.positions); !r) return r;
        }
      }
      ++counter;
      // Deletions count as well as adds. If kCommitEvery were 100, the 100th path would commit and
      // leave nothing pending, and the 101st would set `dirty` again.
      dirty = counter % kCommitEvery != 0;
      if (!dirty) {
        if (auto r = g.commit(); !r) return r;
        if (auto r = f.commit(); !r) return r;
      }
    }
    if (dirty) {
      if (auto r = g.commit(); !r) return r;
      if (auto r = f.commit(); !r) return r;
    }
    return clear_pending_marker(s);
  }();
  if (!work) return rollback_index_writers(work, locks->games, &locks->fens);
  if (!failures.empty()) return Err{join(failures, "；")};
  return ok_status();
}

// Only the first game of the file is returned; a file that yields no games is an error, not an
// empty success.
Result<records::ChessInfo> load_saved_game(const std::string& saved_path) {
  auto games = files::load_games_from_paths({saved_path}, true);
  if (!games) return Err{games.error()};
  if (games->empty()) return Err{"未读取到棋谱内容"};
  return std::move(games->front());
}

// Indexes games already in memory under the given relative paths. Without positions, the fens
// writer is neither locked nor changed, and the rollback gets a null pointer in its place.
Status index_saved_games(GameIndexState& s, const std::vector<std::pair<std::string, records::ChessInfo>>& items,
                         bool with_positions) {
  SlotWrite<GamesWriter> gl(s.games_writer);
  // The flag is read after the slot has been locked, so it cannot be tested before a previous
  // holder has finished.
  if (s.games_writer.poisoned) return Err{std::string(kGamesLockPoisoned) + kRestartSuffix};
  std::optional<SlotWrite<FensWriter>> fl;
  if (with_positions) {
    fl.emplace(s.fens_writer);
    if (s.fens_writer.poisoned) return Err{std::string(kFensLockPoisoned) + kRestartSuffix};
  }
  if (!gl.writer() || (fl && !fl->writer())) return Err{kDisabledWriter};
  Status work = [&]() -> Status {
    if (auto r = set_pending_marker(s, false); !r) return r;
    for (const auto& [rel, game] : items) {
      IndexedGame ig = make_indexed_game(game, rel);
      if (auto path = resolve_index_path(s.records_root, rel); path && !files::is_ztl_virtual_path(*path))
        stamp_indexed_file(ig.document, fs::path(*path));
      // Deleting by id before adding makes a repeated save replace the document instead of adding
      // a second one.
      if (auto r = gl.writer()->delete_id(ig.id); !r) return r;
      if (auto r = gl.writer()->add(ig.document); !r) return r;
      if (fl) {
        if (auto r = fl->writer()->delete_game_ids({ig.id}); !r) return r;
        if (auto r = index_position_documents(*fl->writer(), ig.id, ig.positions); !r) return r;
      }
    }
    if (auto r = gl.writer()->commit(); !r) return r;
    if (fl)
      if (auto r = fl->writer()->commit(); !r) return r;
    return clear_pending_marker(s);
  }();
  if (!work) return rollback_index_writers(work, gl, fl ? &*fl : nullptr);
  return ok_status();
}

namespace {

// Runs with update_lock held. The removals come first, so if `removed` also covers the saved path,
// the new documents are added after that deletion and survive it.
Status saved_game_update_work(GameIndexState& s, const std::string& saved, const std::vector<std::string>& removed) {
  if (!removed.empty())
    if (auto r = remove_paths_locked(s, removed); !r) return r;
  auto inside = file_in_records_root(s.records_root, fs::path(saved));
  if (!inside) return Err{inside.error()};
  if (!*inside) return ok_status();
  Result<records::ChessInfo> loaded = Err{""};
  try {
    loaded = load_saved_game(saved);
  } catch (const std::exception& e) {
    loaded = Err{e.what()};
  }
  // A failed load has two meanings. If the file, or the title within its library, is still there,
  // the load error is returned and the stored documents stay; if it is gone, its documents are
  // removed.
  if (!loaded) {
    const std::string t = loaded.error();
    if (auto lib = library_of_entry(saved)) {
      std::error_code ec;
      bool exists = fs::exists(fs::path(*lib), ec);
      if (ec) return Err{ec.message()};
      if (exists) {
        auto index = files::load_ztl_library(fs::path(*lib));
        if (!index) return Err{index.error()};
        std::string stem = virtual_stem(saved);
        for (const auto& e : index->entries)
          if (e.title == stem) return Err{t};
      }
    } else {
      std::error_code ec;
      bool exists = fs::exists(fs::path(saved), ec);
      if (ec) return Err{ec.message()};
      if (exists) return Err{t};
    }
    return remove_paths_locked(s, {saved});
  }
  // The location is tested again after the load, so a path that has left the root in the meantime
  // is not indexed.
  auto again = file_in_records_root(s.records_root, fs::path(saved));
  if (!again) return Err{again.error()};
  if (!*again) return ok_status();
  auto rel = rel_of(s, saved);
  if (!rel) return Err{rel.error()};
  if (!*rel) return Err{kNotInRoot};
  return guarded("Blocking task failed: ", [&] {
    return index_saved_games(s, {{**rel, std::move(*loaded)}}, true);
  });
}

}  // namespace

// With entries_mode, single games are replaced and their positions rewritten; otherwise whole
// files are deleted and read again. However many paths are given, the event names just one: the
// first changed path, or the first removed one if nothing changed.
void schedule_saved_game_index_update(GameIndexState& s, std::vector<std::string> changed,
                                      std::vector<std::string> removed, bool entries_mode) {
  if (changed.empty() && removed.empty()) return;
  std::string reported = !changed.empty() ? changed.front() : removed.front();
  // The job keeps a plain pointer, so the state must outlive everything queued on update_chain.
  GameIndexState* st = &s;
  s.update_chain.schedule([st, changed = std::move(changed), removed = std::move(removed), entries_mode, reported] {
    std::lock_guard hold(st->update_lock);
    Status r = guarded("后台索引任务失败: ", [&] {
      return entries_mode ? reindex_changed_files(*st, changed, removed, true) : reindex_files(*st, changed, removed);
    });
    report(*st, "saved_game_index", "文件操作已落盘，但后台索引更新失败 [{}]: {}", reported, r);
  });
}

void schedule_index_update_after_save(GameIndexState& s, std::string saved, std::vector<std::string> removed) {
  if (removed.empty()) {
    auto inside = file_in_records_root(s.records_root, fs::path(saved));
    // Nothing is queued and no event is sent for a save outside the root with no removals. If the
    // test itself fails, the job is still queued, and the error comes out through its report.
    if (inside && !*inside) return;
  }
  GameIndexState* st = &s;
  s.update_chain.schedule([st, saved = std::move(saved), removed = std::move(removed)] {
    std::lock_guard hold(st->update_lock);
    Status r = guarded("", [&] { return saved_game_update_work(*st, saved, removed); });
    report(*st, "saved_game_index", "棋谱已保存，但后台索引更新失败 [{}]: {}", saved, r);
  });
}

// Queues the rename on the same chain as the saves. The event carries the new path, on success
// too.
void schedule_renamed_ztl_index(GameIndexState& s, std::string old_path, std::string new_path) {
  GameIndexState* st = &s;
  s.update_chain.schedule([st, old_path = std::move(old_path), new_path = std::move(new_path)] {
    std::lock_guard hold(st->update_lock);
    Status r = guarded("后台索引任务失败: ", [&] { return reindex_after_rename(*st, old_path, new_path); });
    report(*st, "renamed_ztl_index", "棋库/目录已落盘，但后台索引更新失败 [{}]: {}", new_path, r);
  });
}

}  // namespace zentho::index
