#include "index/sync.h"

#include <spdlog/spdlog.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "index/documents.h"
#include "index/file_stamps.h"
#include "index/scan.h"
#include "records/file_zt.h"

namespace zentho::index {

namespace {

using nlohmann::ordered_json;

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Incremental clean-up: documents of games that no longer lie inside the root go.
Status clean_up_outside(GameIndexState& s) {
  std::error_code ec;
  (void)fs::canonical(s.records_root, ec);
  if (ec) {
    SPDLOG_WARN("跳过历史索引清理，棋谱根目录不可用: {}", ec.message());
    return ok_status();
  }
  std::unordered_set<std::uint64_t> keep, drop;
  std::string failure;
  auto visit = s.games_reader->for_each_document([&](std::uint64_t id, const std::string& rel) {
    std::string path;
    auto resolved = resolve_index_path(s.records_root, rel);
    if (resolved) {
      path = *resolved;
    } else if (!rel.empty() && rel.front() == '/') {
      path = rel;  // an older index stored absolute paths
    } else {
      failure = "无效的索引路径";
      return false;
    }
    auto inside = file_in_records_root(s.records_root, fs::path(path));
    if (!inside) {
      failure = inside.error();
      return false;
    }
    (*inside ? keep : drop).insert(id);
    return true;
  });
  if (!visit) return Err{visit.error()};
  if (!failure.empty()) {
    SPDLOG_WARN("跳过历史索引清理: {}", failure);
    return ok_status();
  }
  auto ids = s.fens_reader->game_ids();
  if (!ids) return Err{ids.error()};
  std::vector<std::uint64_t> fen_drop;
  for (auto id : *ids)
    if (!keep.count(id)) fen_drop.push_back(id);
  if (drop.empty() && fen_drop.empty()) return ok_status();

  auto locks = lock_writers(s, false);
  if (!locks) return Err{locks.error()};
  auto& g = *locks->games.writer();
  auto& f = *locks->fens.writer();
  Status st = [&]() -> Status {
    if (auto r = set_pending_marker(s, false); !r) return r;
    if (auto r = g.delete_ids(std::vector<std::uint64_t>(drop.begin(), drop.end())); !r) return r;
    if (auto r = f.delete_game_ids(fen_drop); !r) return r;
    if (auto r = f.commit(); !r) return r;
    if (auto r = g.commit(); !r) return r;
    return clear_pending_marker(s);
  }();
  if (!st) return rollback_index_writers(st, locks->games, &locks->fens);
  SPDLOG_INFO("已清理 {} 个库外棋谱身份、{} 个无库内对局的局面身份（未删除原文件）", drop.size(), fen_drop.size());
  return ok_status();
}

// The games documents of the full synchronisation go to their writer on a thread of its own,
// a group at a time, so that neither the reading of the next groups nor the position writer
// waits for them. The reading may run ahead of the writer by kFeedDocuments documents (a few
// MB; the caller waits when there would be more), so at the end the last of them and the games
// writer's commit go in while the position writer makes its own last commit, the longest step
// of a rebuild. The first failure ends the thread; the caller gets it from its next call.
class GamesFeed {
 public:
  explicit GamesFeed(GamesWriter& g) : g_(g), thread_([this] { run(); }) {}
  ~GamesFeed() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  GamesFeed(const GamesFeed&) = delete;
  GamesFeed& operator=(const GamesFeed&) = delete;

  // Queues documents; with `commit` the writer commits after them (a batch).
  Status push(std::vector<GameDocument> docs, bool commit) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queued_ < kFeedDocuments || !error_; });
    if (!error_) return error_;
    queued_ += docs.size();
    queue_.push_back({std::move(docs), commit});
    work_.notify_one();
    return ok_status();
  }
  // Waits until everything queued is written; the caller may then use the writer itself until
  // its next push.
  Status drain() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return (queue_.empty() && !busy_) || !error_; });
    return error_;
  }
  Status failure() {
    std::lock_guard lock(mu_);
    return error_;
  }
  // After what is queued, the end of a rebuild's bulk and the last commit; the thread then ends.
  void close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_.notify_one();
  }
  // Waits for the thread that close() ended.
  Status join() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  struct Job {
    std::vector<GameDocument> docs;
    bool commit = false;
  };
  static constexpr std::size_t kFeedDocuments = 16384;

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      work_.wait(lock, [&] { return stop_ || closing_ || !queue_.empty(); });
      if (stop_) return;
      bool last = queue_.empty();
      Job job;
      if (!last) {
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      busy_ = true;
      lock.unlock();
      Status st = ok_status();
      try {
        st = last ? finish() : write(job);
      } catch (const std::exception& e) {
        st = Err{std::string("后台同步线程崩溃: ") + e.what()};
      }
      lock.lock();
      busy_ = false;
      queued_ -= job.docs.size();
      if (!st) error_ = std::move(st);
      room_.notify_all();
      if (last || !error_) return;
    }
  }
  Status write(const Job& job) {
    for (const auto& d : job.docs)
      if (auto r = g_.add(d); !r) return Err{"写入对局失败 [" + d.relative_path + "]: " + r.error()};
    if (job.commit)
      if (auto r = g_.commit(); !r) return Err{"批次提交棋谱失败: " + r.error()};
    return ok_status();
  }
  Status finish() {
    g_.finish_bulk();
    if (auto r = g_.commit(); !r) return Err{"最终提交棋谱失败: " + r.error()};
    return ok_status();
  }

  GamesWriter& g_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<Job> queue_;
  Status error_ = ok_status();
  std::size_t queued_ = 0;  // documents queued or being written
  bool busy_ = false, closing_ = false, stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// The entries of one library, in batches.
Status index_library(GameIndexState& s, const fs::path& path, bool force, const ExistingSet& existing,
                     SyncCounters& c, GamesWriter& g, FensWriter& f) {
  auto rel = index_relative_path(s.records_root, path);
  if (!rel) return Err{rel.error()};
  if (!*rel) return Err{"棋库不属于索引根目录"};
  const std::string lib_rel = **rel;
  const std::string lib_text = files::path_text(path);
  auto reader = files::open_ztl_reader(path);
  if (!reader) {
    FileItem item;
    item.failures.push_back(lib_text + ": 无法打开棋库 - " + reader.error());
    return add_parsed_items(c, g, f, item);
  }
  const auto& entries = reader->entries;
  for (std::size_t b = 0; b < entries.size(); b += kLibraryBatch) {
    std::size_t e = std::min(entries.size(), b + kLibraryBatch);
    FileItem item;
    std::vector<std::pair<std::string, files::ZtV1>> read;  // relative path, record
    for (std::size_t i = b; i < e; ++i) {
      const std::string& title = entries[i].title;
      if (title.find('/') != std::string::npos || title.find('\\') != std::string::npos) {
        item.failures.push_back(lib_text + ": 棋谱标题 [" + title + "] 含路径分隔符，已跳过索引");
        continue;
      }
      std::string entry_rel = lib_rel + "\\" + title + ".zt";
      if (!force && existing.count(entry_rel)) {
        ++item.skipped;
        continue;
      }
      auto game = files::read_ztl_reader_game(*reader, i);
      if (!game) {
        item.failures.push_back(lib_rel + "/" + title + ": 读取棋谱失败 - " + game.error());
        continue;
      }
      read.emplace_back(std::move(entry_rel), std::move(*game));
    }
    item.games.resize(read.size());
    tbb::parallel_for(std::size_t(0), read.size(), [&](std::size_t k) {
      item.games[k] = make_indexed_game(records::zt_to_chess_info(read[k].second), read[k].first);
    });
    if (auto st = add_parsed_items(c, g, f, item); !st) return st;
  }
  return ok_status();
}

// What an incremental run leaves unread: the indexed plain files whose size and time are as
// stored, and the files that did not read last time and are unchanged since (their failure is
// answered again from the record). A changed indexed file goes out of the index first and is
// read again like a new one.
struct Unchanged {
  std::vector<fs::path> to_read;
  std::vector<UnreadableFile> still_unreadable;
  std::vector<std::uint64_t> changed_ids;
  std::size_t skipped = 0;
};

Result<Unchanged> sort_out_unchanged(GameIndexState& s, const std::vector<fs::path>& files, ExistingSet& existing) {
  auto stored = indexed_file_stamps(*s.games_reader);
  if (!stored) return Err{stored.error()};
  const UnreadableFiles bad = load_unreadable_files(s);
  for (const auto& [rel, stamp] : *stored) existing.insert(rel);
  enum class Fate : std::uint8_t { Read, Skip, Changed, StillBad };
  std::vector<Fate> fate(files.size(), Fate::Read);
  std::vector<std::string> rels(files.size());
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    if (has_ext_ci(files[i].native(), "ztl")) return;
    auto rel = index_relative_path(s.records_root, files[i]);
    if (!rel || !*rel) return;
    rels[i] = **rel;
    auto now = file_stamp(files[i]);
    if (auto it = stored->find(rels[i]); it != stored->end()) {
      // A document without a stamp was written before stamps were kept: taken as it is.
      fate[i] = !it->second.known() || (now && *now == it->second) ? Fate::Skip : Fate::Changed;
    } else if (auto b = bad.find(rels[i]); b != bad.end() && now && *now == b->second.stamp) {
      fate[i] = Fate::StillBad;
    }
  });
  Unchanged out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    switch (fate[i]) {
      case Fate::Skip:
        ++out.skipped;
        break;
      case Fate::Changed:
        existing.erase(rels[i]);
        out.changed_ids.push_back(path_id_hash(rels[i]));
        out.to_read.push_back(files[i]);
        break;
      case Fate::StillBad:
        out.still_unreadable.push_back(bad.at(rels[i]));
        break;
      case Fate::Read:
        out.to_read.push_back(files[i]);
        break;
    }
  }
  return out;
}

Result<std::string> sync_index_worker(GameIndexState& s, bool force, GamesWriter& g, FensWriter& f,
                                      const std::vector<fs::path>& all_files, const std::vector<std::string>& unlisted) {
  if (auto r = set_pending_marker(s, force); !r) return Err{r.error()};
  ExistingSet existing;
  std::vector<fs::path> incremental;
  std::vector<UnreadableFile> unreadable;
  SyncCounters c;
  c.failures = unlisted;  // folders that could not be listed
  if (force) {
    if (auto r = g.delete_all(); !r) return Err{r.error()};
    if (auto r = f.delete_all(); !r) return Err{r.error()};
  } else {
    auto sorted = sort_out_unchanged(s, all_files, existing);
    if (!sorted) return Err{sorted.error()};
    if (!sorted->changed_ids.empty()) {
      if (auto r = g.delete_ids(sorted->changed_ids); !r) return Err{r.error()};
      if (auto r = f.delete_game_ids(sorted->changed_ids); !r) return Err{r.error()};
      SPDLOG_INFO("索引同步：{} 个棋谱文件在上次入索引后改动过，重新读取", sorted->changed_ids.size());
    }
    for (auto& b : sorted->still_unreadable) {
      const auto cut = b.rel.find_last_of("\\/");
      c.failures.push_back((cut == std::string::npos ? b.rel : b.rel.substr(cut + 1)) + ": " + b.reason);
      unreadable.push_back(std::move(b));
    }
    c.skipped += sorted->skipped;
    incremental = std::move(sorted->to_read);
  }
  const std::vector<fs::path>& files = force ? all_files : incremental;
  GamesFeed feed(g);
  auto started = std::chrono::steady_clock::now();
  const std::size_t total = files.size();
  const std::size_t step = std::max<std::size_t>(total / 100, 1);
  // Groups of paths are read on the data-parallel pool, kReadAhead groups ahead of this thread,
  // which adds the documents of the group before them and then lets that group go while the
  // pool goes on reading. A group is large enough that the pool's threads seldom wait for each
  // other at its end.
  constexpr std::size_t kGroup = kSyncGroupSize;
  constexpr std::size_t kReadAhead = 2;
  struct Reading {
    std::vector<fs::path> group;
    std::vector<FileItem> items;
    tbb::task_group task;
  };
  std::deque<std::unique_ptr<Reading>> reading;
  // Reads still running when this returns early use this frame: they end first.
  struct WaitReads {
    std::deque<std::unique_ptr<Reading>>& reads;
    ~WaitReads() {
      for (auto& r : reads) try {
          r->task.wait();
        } catch (...) {
        }
    }
  } wait_reads{reading};
  std::size_t next_base = 0;
  auto start_reading = [&] {
    if (next_base >= total) return;
    auto r = std::make_unique<Reading>();
    r->group.assign(files.begin() + static_cast<std::ptrdiff_t>(next_base),
                    files.begin() + static_cast<std::ptrdiff_t>(std::min(total, next_base + kGroup)));
    next_base += kGroup;
    Reading* p = r.get();
    p->task.run([&s, &existing, force, p] {
      p->items = build_group_items(s.records_root, p->group, force ? nullptr : &existing, force);
    });
    reading.push_back(std::move(r));
  };
  for (std::size_t k = 0; k < kReadAhead; ++k) start_reading();
  for (std::size_t base = 0; base < total; base += kGroup) {
    std::unique_ptr<Reading> current = std::move(reading.front());
    reading.pop_front();
    current->task.wait();
    start_reading();
    const std::vector<fs::path>& group = current->group;
    std::vector<FileItem>& items = current->items;
    Status st = ok_status();
    // Runs of plain files: the games documents go to the feed while this thread adds the
    // position documents (two databases, two writers).
    std::size_t run_from = 0;
    auto flush = [&](std::size_t to) -> Status {
      if (run_from >= to) return ok_status();
      bool commit = false;
      std::vector<GameDocument> docs;
      for (std::size_t k = run_from; k < to; ++k) {
        c.skipped += items[k].skipped;
        for (auto& t : items[k].failures) c.failures.push_back(std::move(t));
        if (items[k].unreadable) unreadable.push_back(std::move(*items[k].unreadable));
        for (auto& game : items[k].games) {
          docs.push_back(std::move(game.document));
          if (++c.imported % kCommitEvery == 0) commit = true;
        }
      }
      if (auto r = feed.push(std::move(docs), commit); !r) return r;
      for (std::size_t k = run_from; k < to; ++k)
        for (auto& game : items[k].games)
          if (auto r = index_position_documents(f, game.id, game.positions); !r)
            return Err{"写入局面失败 [" + game.relative_path + "]: " + r.error()};
      run_from = to;
      if (commit)
        if (auto r = f.commit(); !r) return Err{"批次提交局面失败: " + r.error()};
      return ok_status();
    };
    for (std::size_t k = 0; k < items.size() && st; ++k) {
      std::size_t i = base + k + 1;
      if (i % step == 0 || i == total) {
        ordered_json p;
        p["kind"] = "sync_progress";
        p["title"] = "正在同步棋谱库";
        p["over_title"] = "棋谱库同步完成";
        p["phase"] = "processing";
        p["current"] = i;
        p["total"] = total;
        p["message"] = "正在处理: " + std::to_string(i) + "/" + std::to_string(total);
        emit_app_event(s, p);
      }
      if (items[k].library) {
        st = flush(k);
        if (st) st = feed.drain();  // the library's documents go in from this thread
        if (st) st = index_library(s, group[k], force, existing, c, g, f);
        run_from = k + 1;
      }
    }
    if (st) st = flush(items.size());
    if (!st) return Err{st.error()};
  }
  if (auto r = feed.failure(); !r) return Err{r.error()};
  feed.close();
  f.finish_bulk();
  auto fens_done = f.commit();
  if (auto r = feed.join(); !r) return Err{r.error()};
  if (!fens_done) return Err{"最终提交局面失败: " + fens_done.error()};
  if (auto r = write_sync_status(s, !c.failures.empty()); !r) return Err{r.error()};
  if (auto r = save_unreadable_files(s, unreadable); !r) SPDLOG_WARN("无法记录读不出的棋谱文件: {}", r.error());
  if (auto r = clear_pending_marker(s); !r) return Err{r.error()};
  if (requires_sync_marker_exists(s)) {
    std::error_code ec;
    fs::remove(*s.index_root / "requires-sync", ec);
    if (ec) return Err{ec.message()};
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  std::string summary = "同步完成! 新增: " + std::to_string(c.imported) + ", 跳过: " + std::to_string(c.skipped) +
                        ", 失败: " + std::to_string(c.failures.size()) + ", 耗时: " +
                        format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  ordered_json done;
  done["kind"] = "sync_progress";
  done["phase"] = "done";
  done["title"] = "正在同步棋谱库";
  done["over_title"] = "棋谱库同步完成";
  done["current"] = total;
  done["total"] = total;
  done["imported"] = c.imported;
  done["skipped"] = c.skipped;
  done["errors"] = c.failures;
  done["message"] = summary;
  emit_app_event(s, done);
  if (!c.failures.empty()) SPDLOG_WARN("索引同步跳过无法读取的棋谱: {}", join(c.failures, "；"));
  return summary;
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  char buf[64];
  if (ns >= 1e9) std::snprintf(buf, sizeof buf, "%.1fs", ns / 1e9);
  else if (ns >= 1e6) std::snprintf(buf, sizeof buf, "%.1fms", ns / 1e6);
  else if (ns >= 1e3) std::snprintf(buf, sizeof buf, "%.1fµs", ns / 1e3);
  else std::snprintf(buf, sizeof buf, "%.1fns", ns);
  return buf;
}

Result<std::string> sync_index_blocking(GameIndexState& s, const std::vector<fs::path>& files, bool rebuild,
                                        const std::vector<std::string>& unlisted) {
  bool force = index_marker_state(s, rebuild);
  if (!force)
    if (auto r = clean_up_outside(s); !r) return Err{r.error()};
  auto locks = lock_writers(s, true);
  if (!locks) return Err{locks.error()};
  auto out = sync_index_worker(s, force, *locks->games.writer(), *locks->fens.writer(), files, unlisted);
  if (!out) {
    Status failed = Err{out.error()};
    return Err{rollback_index_writers(failed, locks->games, &locks->fens).error()};
  }
  return out;
}

Result<std::string> sync_chess_files(GameIndexState& s, bool rebuild) {
  std::error_code ec;
  bool exists = fs::exists(s.records_root, ec);
  if (ec) return Err{"无法检查棋谱目录 [" + s.records_root.string() + "]: " + ec.message()};
  if (!exists) return std::string("棋谱目录不存在，已跳过同步");
  s.update_chain.wait_idle();
  std::lock_guard hold(s.update_lock);
  std::vector<fs::path> files;
  std::vector<std::string> unlisted;
  if (auto r = scan_game_files(s.records_root, indexed_extensions(), files, &unlisted); !r) return Err{r.error()};
  bool force = index_marker_state(s, rebuild);
  if (!force && files.empty()) return std::string("未发现任何棋谱文件");
  if (s.app) {
    ordered_json start;
    start["phase"] = "start";
    start["total"] = files.size();
    start["message"] = "扫描到 " + std::to_string(files.size()) + " 个棋谱文件，开始导入...";
    try {
      s.app->emit_all_ordered("sync-progress", start);
    } catch (...) {
    }
  }
  Result<std::string> out = Err{""};
  try {
    out = sync_index_blocking(s, files, rebuild, unlisted);
  } catch (const std::exception& e) {
    out = Err{std::string("后台同步线程崩溃: ") + e.what()};
  }
  if (!out) {
    ordered_json a;
    a["kind"] = "sync_progress";
    a["phase"] = "aborted";
    a["title"] = "棋谱库同步失败";
    a["message"] = out.error();
    emit_app_event(s, a);
  }
  return out;
}

}  // namespace zentho::index
