/*
 * Turns a list of files and folders into game files of one target format, working in chunks that
 * overlap three kinds of work. Pool threads read and encode the next chunk in memory, the calling
 * thread writes the current one in list order, and a background task syncs the folders of the
 * chunk before it. CBL libraries are the exception: they are read, encoded and written one entry
 * at a time on the calling thread. The shared report collects written paths and refusals, and the
 * outer call passes those paths to the game index even when the run failed.
 */
#include "files/convert_files.h"

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <variant>

#include <spdlog/spdlog.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "common/log_target.h"
#include "files/chess_file.h"
#include "files/folder_tree.h"
#include "files/pgn_games.h"
#include "files/save_game.h"
#include "records/ecco.h"
#include "records/file_cbl.h"
#include "records/file_pgn.h"
#include "records/file_ubb.h"
#include "records/file_xqf.h"
#include "records/file_zt.h"
#include "records/game_node.h"
#include "records/result_text.h"

namespace zentho::files {

using records::ChessInfo;

namespace {

std::shared_ptr<spdlog::logger> request_log() { return target_logger("zentho_lib::request"); }

// Folds only A to Z, so the bytes of UTF-8 text and the current locale play no part.
std::string lower_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// Libraries are left out because prepare handles "cbl" before it asks here.
bool is_source_ext(const std::string& e) {
  return e == "zt" || e == "xqf" || e == "pgn" || e == "dxq" || e == "cbr";
}

// The games of one source file (several for a PGN text holding several games).
Result<std::vector<ChessInfo>> read_source(const fs::path& path, const std::string& ext) {
  // The caller has to pass an extension accepted by is_source_ext: whatever matches no branch
  // below is read as zt.
  const std::string shown = path_text(path);
  if (ext == "xqf") {
    auto bytes = read_file_bytes(path, kMaxRecordFileBytes);
    if (!bytes) return Err{"读取 XQF 文件失败 (" + shown + "): " + bytes.error()};
    auto game = records::parse_xqf_bytes(*bytes);
    if (!game) return Err{game.error()};
    auto moves = records::tree_to_moves(game->tree, false);
    if (!moves) return Err{"棋谱数据转换失败 (" + shown + "): " + moves.error()};
    return std::vector<ChessInfo>{records::chess_info_from_xqf(game->header, std::move(*moves))};
  }
  if (ext == "cbr") {
    auto info = load_cbr_file(path);
    if (!info) return Err{"解析失败！"};
    return std::vector<ChessInfo>{std::move(*info)};
  }
  if (ext == "pgn") {
    auto text = read_text_file_any_encoding(path);
    if (!text) return Err{text.error()};
    std::vector<ChessInfo> games;
    // One game that does not parse refuses the whole text, so a file never yields just its leading
    // games.
    for (auto part : split_pgn_games(*text)) {
      auto info = records::parse_pgn_text(part);
      if (!info) return Err{info.error()};
      games.push_back(std::move(*info));
    }
    return games;
  }
  if (ext == "dxq") {
    auto text = read_text_file_any_encoding(path);
    if (!text) return Err{text.error()};
    // The first record wherever it stands, as when the file is opened.
    auto info = parse_dhtmlxq_file_text(*text, "dxq", path_text(path));
    if (!info) return Err{"DXQ 内容解析为空"};
    return std::vector<ChessInfo>{std::move(*info)};
  }
  auto zt = load_zt_file(path);
  if (!zt) return Err{"加载 ZT 失败: " + zt.error()};
  return std::vector<ChessInfo>{records::zt_to_chess_info(*zt)};
}

// A source that did not convert (unreadable, damaged, or a game without the target's form) is
// refused with its reason, and the run goes on with the next file.
struct Prepared {
  // Skip is the default, so an early return from prepare leaves no trace in the report. `bytes` is
  // used for Games and `error` for Refused.
  enum class Kind { Skip, Cbl, Games, Refused } kind = Kind::Skip;
  std::vector<std::vector<std::uint8_t>> bytes;  // encoded games, in order
  std::string error;
};

// Runs on pool threads, several calls at once. It touches no shared state and hands everything
// back in its result, which the writing loop later acts on.
Prepared prepare(const std::string& entry, const std::string& target) {
  Prepared p;
  const fs::path path(entry);
  std::error_code ec;
  // A path that does not exist or cannot be queried is skipped silently, not refused.
  if (!fs::exists(fs::status(path, ec)) || ec) return p;
  std::string ext = path_ext_lower(path).value_or("");
  // The library is only marked here. Opening and converting it is left to the writing loop,
  // because convert_cbl writes files as it goes.
  if (ext == "cbl") {
    p.kind = Prepared::Kind::Cbl;
    return p;
  }
  // A file already in the target format is left alone: with target "zt", "a.zt" is skipped and
  // "a.xqf" goes on.
  if (ext == target || !is_source_ext(ext)) return p;
  if (ext == "pgn" || ext == "dxq") {
    // An unreadable text file is refused with the system's text alone.
    auto probe = read_file_bytes(path, kMaxTextFileBytes);
    if (!probe) {
      p.kind = Prepared::Kind::Refused;
      p.error = probe.error();
      return p;
    }
  }
  auto games = read_source(path, ext);
  if (!games) {
    p.kind = Prepared::Kind::Refused;
    p.error = games.error();
    return p;
  }
  // The source game decides: the PGN form has already lost the variations.
  if (target == "pgn" && std::any_of(games->begin(), games->end(), has_variations)) {
    p.kind = Prepared::Kind::Refused;
    p.error = kPgnNoVariations;
    return p;
  }
  // A source is converted whole or not at all: if the third of five games cannot be encoded, the
  // two already encoded are dropped and nothing of the file is written.
  for (auto& g : *games) {
    records::fill_ecco(g);
    auto bytes = game_file_bytes(g, target);
    if (!bytes) {
      p.kind = Prepared::Kind::Refused;
      p.error = bytes.error();
      p.bytes.clear();
      return p;
    }
    p.bytes.push_back(std::move(*bytes));
  }
  p.kind = Prepared::Kind::Games;
  return p;
}

// The free name is looked up just before the write, so several games from one source can all pass
// the same name. The path joins `outputs` only after the write succeeded, which keeps failed files
// out of the sync and the index.
Status write_new(const fs::path& dir, const std::string& name, const std::vector<std::uint8_t>& bytes,
                 std::vector<std::string>& outputs) {
  fs::path target = unique_path_in_dir(dir, name);
  if (auto st = write_file_replacing(target, bytes, true, false); !st) return st;
  outputs.push_back(path_text(target));
  return ok_status();
}

Status convert_cbl(const std::string& entry, const std::string& target, TransformReport& report) {
  std::vector<std::string>& outputs = report.outputs;
  const fs::path path(entry);
  // A library that cannot be read is refused like any damaged source; only a failure to
  // create or write ends the run.
  auto lib = records::open_cbl_library(path);
  if (!lib) {
    report.refused.push_back({entry, 0, "解析 CBL 失败: " + entry});
    return ok_status();
  }
  auto data = records::load_cbl_data(path);
  if (!data) {
    report.refused.push_back({entry, 0, "无法读取 CBL: " + data.error()});
    return ok_status();
  }
  fs::path parent = path.parent_path();
  std::string stem = path_text(path.stem());
  // U+FFFD in the stem means that the name was not valid UTF-8; such a name is replaced rather
  // than used for a folder.
  if (stem.empty() || stem.find("\xEF\xBF\xBD") != std::string::npos) stem = "Library";
  // The games go into a folder named after the library and beside it: "a/b.cbl" gives "a/b", and a
  // bare "b.cbl" gives "./b".
  fs::path out_dir = (parent.empty() ? fs::path(".") : parent) / stem;
  if (auto made = open_write_folder(record_write_root(), out_dir, Reach::anywhere, true); !made) return Err{made.error()};
  std::size_t k = 0;
  for (const auto& entry_game : lib->games) {
    // Counted before any `continue`, so refused entries keep their place: if entry 2 fails, the
    // next one is still reported as 3.
    ++k;
    auto parsed = records::load_cbl_entry_game(**data, entry_game);
    if (!parsed) {
      request_log()->error("cbl 转换：第 {} 局记录无法解析，已跳过", k);
      report.refused.push_back({entry, k, "记录无法解析"});
      continue;
    }
    std::vector<records::Move> moves;
    // An entry holds either a move tree, which must be flattened first, or a ready move list.
    if (auto* tree = std::get_if<records::GameTree>(&parsed->body)) {
      auto m = records::tree_to_moves(*tree, false);
      if (!m) {
        request_log()->error("cbl 转换：第 {} 局着法解析失败，已跳过 - {}", k, m.error());
        report.refused.push_back({entry, k, "着法解析失败: " + m.error()});
        continue;
      }
      moves = std::move(*m);
    } else {
      moves = std::get<std::vector<records::Move>>(parsed->body);
    }
    ChessInfo game = records::chess_info_from_header(parsed->header, std::move(moves));
    if (target == "pgn" && has_variations(game)) {
      report.refused.push_back({entry, k, kPgnNoVariations});
      continue;
    }
    records::fill_ecco(game);
    std::string title = game.title;
    // A blank title falls back to the players, as in "AVSB". With both names empty that leaves
    // just "VS", so the third entry becomes "第3局".
    if (records::trim_unicode(title).empty()) {
      title = game.red_player + "VS" + game.black_player;
      if (title == "VS") title = "第" + std::to_string(k) + "局";
    }
    const std::string name = safe_file_name(title) + "." + target;
    fs::path chosen = unique_path_in_dir(out_dir, name);
    auto bytes = game_file_bytes(game, target);
    Status st = bytes ? write_file_replacing(chosen, *bytes, true, false) : Status(Err{bytes.error()});
    if (!st) return Err{path_text(chosen) + ": " + st.error()};
    outputs.push_back(path_text(chosen));
  }
  return ok_status();
}

}  // namespace

void collect_files_breadth_first(const std::vector<std::string>& folders, const std::vector<std::string>& exts,
                                 std::vector<std::string>& out) {
  std::deque<std::pair<fs::path, int>> queue;
  for (const auto& f : folders) queue.emplace_back(fs::path(f), 0);
  while (!queue.empty()) {
    // The front element is copied, so `dir` stays valid after the pop and while the queue grows
    // below.
    auto [dir, depth] = queue.front();
    queue.pop_front();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A folder that cannot be listed is passed over without an error, and the walk goes on with
    // the rest.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      // symlink_status: a link to a folder is not entered, so a loop cannot form.
      auto st = it->symlink_status(e2);
      if (e2) continue;
      if (st.type() == fs::file_type::directory) {
        // The starting folders have depth 0, so folders down to depth kMaxFolderDepth are still
        // listed and deeper ones are not queued.
        if (depth < kMaxFolderDepth) queue.emplace_back(it->path(), depth + 1);
        continue;
      }
      // The type is that of the entry itself, so links to files are left out as well.
      if (st.type() != fs::file_type::regular) continue;
      std::string ext = path_ext_lower(it->path()).value_or("");
      if (std::find(exts.begin(), exts.end(), ext) != exts.end()) out.push_back(path_text(it->path()));
    }
  }
}

Status transform_worker(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                        const std::string& target_type, TransformReport& report,
                        const ConvertProgress& progress) {
  std::vector<std::string>& outputs = report.outputs;
  const std::string target = lower_ascii(target_type);
  if (target != "zt" && target != "xqf" && target != "pgn" && target != "dxq")
    return Err{"不支持的转换目标格式；CBL 棋库只读，不能作为输出格式"};
  // Named files come first, then those found in folders. Duplicates are not removed: a file given
  // both ways is converted twice.
  std::vector<std::string> work(files.begin(), files.end());
  collect_files_breadth_first(folders, {"zt", "xqf", "pgn", "dxq", "cbr", "cbl"}, work);
  // Checked before the first write, so an oversized request leaves nothing behind. A library
  // counts as one file, however many games it holds.
  if (work.size() > kMaxTransformFiles) return Err{"处理文件数量超过限制 (5000)，请分批操作。"};
  // Reading and encoding run in parallel chunk by chunk; writing stays in work-list order so
  // the free names and the first failure are those of a one-by-one run.
  constexpr std::size_t kChunk = 512;
  std::size_t done = 0;
  // New files are forced to disk together, once per chunk (and before any failure is
  // answered), instead of one flush per file. A chunk's sync runs while the next chunk is
  // written; the run answers only after the last one ended.
  std::size_t synced = 0;
  // Returns the distinct folders of the outputs not yet handed to a sync and moves `synced` past
  // them. A hundred new files in one folder give one entry.
  auto dirs_to_sync = [&] {
    std::vector<fs::path> dirs;
    for (; synced < outputs.size(); ++synced) {
      fs::path d = fs::path(outputs[synced]).parent_path();
      if (d.empty()) d = ".";
      if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    }
    return dirs;
  };
  auto sync_dirs = [](const std::vector<fs::path>& dirs) -> Status {
    if (dirs.empty()) return ok_status();
    if (auto st = sync_file_systems(dirs); !st) return Err{"写入后同步到磁盘失败: " + st.error()};
    return ok_status();
  };
  std::future<Status> syncing;
  // get() empties the future, so a second call, or one before the first sync was started, returns
  // success at once.
  auto sync_finished = [&]() -> Status { return syncing.valid() ? syncing.get() : ok_status(); };
  // Waits for the running sync, then syncs what was written since. Both results are dropped so
  // that the caller sees the failure that ended the run.
  auto fail = [&](Status st) {
    (void)sync_finished();
    (void)sync_dirs(dirs_to_sync());
    return st;
  };
  // While one chunk is written, the pool prepares the next: preparing only reads, and what the
  // writes create has the target's extension, which preparing always skips.
  auto prepare_chunk = [&](std::size_t base, std::vector<Prepared>& out) {
    // Sized before the parallel loop, so each task writes only its own slot. The last chunk may be
    // short: 1200 files give 512, 512 and 176.
    out.assign(std::min(kChunk, work.size() - base), Prepared{});
    tbb::parallel_for(std::size_t{0}, out.size(), [&](std::size_t i) { out[i] = prepare(work[base + i], target); });
  };
  // Declared before `ahead` and `join`, and so destroyed after them: a task still filling `next`
  // has been waited for by then.
  std::vector<Prepared> prepared, next;
  tbb::task_group ahead;
  // The next chunk's preparation is waited for on every way out of the loop.
  struct Join {
    tbb::task_group& g;
    ~Join() {
      try {
        // wait() rethrows what a task threw, and an exception leaving a destructor would end the
        // process.
        g.wait();
      } catch (...) {  // the run has already failed; its own error is the one answered
      }
    }
  } join{ahead};
  if (!work.empty()) prepare_chunk(0, prepared);
  for (std::size_t base = 0; base < work.size(); base += kChunk) {
    const std::size_t n = prepared.size();
    // `at` is a copy because `base` belongs to the loop: on an early return it is gone before
    // `join` waits for the task. The task fills `next` only, leaving `prepared` to the loop below.
    if (base + kChunk < work.size()) ahead.run([&, at = base + kChunk] { prepare_chunk(at, next); });
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& entry = work[base + i];
      Prepared& p = prepared[i];
      switch (p.kind) {
        case Prepared::Kind::Skip:
          break;
        case Prepared::Kind::Cbl:
          if (auto st = convert_cbl(entry, target, report); !st) return fail(st);
          break;
        case Prepared::Kind::Refused:
          report.refused.push_back({entry, 0, p.error});
          break;
        case Prepared::Kind::Games: {
          const fs::path src(entry);
          fs::path parent = src.parent_path();
          if (parent.empty()) parent = ".";
          fs::path candidate = src.filename();
          // "a.xqf" becomes "a.pgn" in the source's own folder. All games of one file start from
          // this same name.
          candidate.replace_extension(target);
          for (const auto& bytes : p.bytes)
            if (auto st = write_new(parent, path_text(candidate), bytes, outputs); !st) return fail(st);
          break;
        }
      }
      // Skipped and refused files count too, so `done` reaches the total on a full run.
      ++done;
      if (progress) progress(done, work.size());
    }
    // At most one sync runs at a time, and a failed one surfaces here, after the following chunk
    // was written.
    if (auto st = sync_finished(); !st) return fail(st);
    // The folder list is built on this thread before the task starts, so `outputs` and `synced`
    // are never shared with it.
    syncing = std::async(std::launch::async, sync_dirs, dirs_to_sync());
    // The swap is safe only once the task has finished filling `next`. After the last chunk
    // nothing is pending and the loop ends.
    ahead.wait();
    std::swap(prepared, next);
  }
  return sync_finished();
}

Result<TransformReport> transform(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                                  const std::string& target_type, GameIndex& game_index,
                                  const ConvertProgress& progress) {
  TransformReport report;
  Status st = ok_status();
  // Also catches what a preparing task threw, since the wait in the worker rethrows it on this
  // thread.
  try {
    st = transform_worker(files, folders, target_type, report, progress);
  } catch (const std::exception& e) {
    st = Err{std::string("后台转换失败: ") + e.what()};
  }
  // Comes before the status check, so files written ahead of a failure are still passed to the
  // index.
  game_index.schedule_saved_game_index_update(report.outputs, {}, false);
  if (!st) return Err{st.error()};
  return report;
}

// Outputs "a/1.pgn", "b/2.pgn" and "a/3.pgn" give `written` 3 and `folders` ["a", "b"]. The
// ordered JSON type keeps the keys in the order they are set.
nlohmann::ordered_json transform_report_json(const TransformReport& report) {
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  std::vector<std::string> seen;
  for (const auto& o : report.outputs) {
    std::string dir = path_text(fs::path(o).parent_path());
    if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    folders.push_back(dir);
  }
  nlohmann::ordered_json refused = nlohmann::ordered_json::array();
  for (const auto& r : report.refused) refused.push_back({{"path", r.path}, {"game", r.game}, {"reason", r.reason}});
  nlohmann::ordered_json out;
  out["written"] = report.outputs.size();
  out["folders"] = std::move(folders);
  out["refused"] = std::move(refused);
  return out;
}

}  // namespace zentho::files
