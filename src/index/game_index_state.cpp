/*
 * Sets up and tears down the state shared by the games and fens indexes, and holds the helpers
 * that guard writes to them. Start-up takes both file locks before it opens or recreates a
 * database, then attaches writers, readers and paths. Later writes go through lock_writers, with
 * marker files recording work in progress and rollback_index_writers handling failure. Background
 * jobs run one at a time on the update chain, which the destructor stops before it closes
 * databases and then locks.
 */
#include "index/game_index_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "index/segmenter.h"

namespace zentho::index {

namespace {

std::string os_text(int err) { return std::strerror(err); }

// Creates or truncates an empty file and flushes it to disk.
Status write_empty_synced(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err{os_text(errno)};
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Err{os_text(err)};
  return ok_status();
}

bool exists_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

constexpr const char* kAccessHint =
    "\n\n程序可能没有对安装目录的写入权限。\n请改用“仅为我安装”的版本，或把整个程序目录放到可写位置（如 D:\\Zentho）后重试。";

}  // namespace

// The access hint is chosen by searching the finished message, so both the error text and the path
// can trigger it: "Permission denied" adds it, and so does a path with "Program Files", whatever
// the error.
std::string index_path_error(std::string_view context, const fs::path& path, std::string_view error) {
  std::string text = std::string(context) + "「" + path.string() + "」失败：" + std::string(error);
  bool access = text.find("os error 5") != std::string::npos || text.find("拒绝访问") != std::string::npos ||
                text.find("Access is denied") != std::string::npos ||
                text.find("Permission denied") != std::string::npos ||
                path.string().find("Program Files") != std::string::npos;
  if (access) text += kAccessHint;
  return text;
}

UpdateChain::~UpdateChain() { stop(); }

// Drops the jobs still queued but lets a running one finish, because join waits for it. A job that
// calls this runs on the chain's own thread, which cannot join itself and is detached instead.
void UpdateChain::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

void UpdateChain::schedule(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // The worker starts with the first job, so a chain that is never used has no thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void UpdateChain::wait_idle() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough, since a running job has already been popped; busy_ covers it. A
  // job must not call this, as it would wait for itself.
  cv_.wait(lock, [this] { return stop_ || (jobs_.empty() && !busy_); });
}

void UpdateChain::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // The mutex is released while the job runs, so other threads, and the job itself, can schedule
    // more work.
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may stop the chain.
    }
    lock.lock();
    busy_ = false;
    // Wakes wait_idle, whose condition may hold now that busy_ is false.
    cv_.notify_all();
  }
}

GameIndexState::~GameIndexState() {
  // The chain's jobs use the state; stop them before the members go.
  update_chain.stop();
  // Close the databases before the locks go, so a next holder never meets our connections.
  games_writer.writer.reset();
  fens_writer.writer.reset();
  games_reader.reset();
  fens_reader.reset();
  if (games_lock_fd >= 0) ::close(games_lock_fd);
  if (fens_lock_fd >= 0) ::close(fens_lock_fd);
}

bool requires_sync_marker_exists(const GameIndexState& s) {
  return s.index_root && exists_file(*s.index_root / "requires-sync");
}

// A rebuild counts as marked whatever is on disk; otherwise either marker file is enough.
bool index_marker_state(const GameIndexState& s, bool rebuild) {
  if (rebuild) return true;
  if (!s.index_root) return false;
  return exists_file(*s.index_root / "requires-sync") || exists_file(*s.index_root / "pending");
}

// With allow_existing false, a marker already present is an error, so one unfinished run is not
// silently covered by the next.
Status set_pending_marker(const GameIndexState& s, bool allow_existing) {
  if (!s.index_root) return ok_status();
  fs::path p = *s.index_root / "pending";
  if (!allow_existing && exists_file(p)) return Err{kPendingExists};
  return write_empty_synced(p);
}

// A marker that is not there is reported as a failure too, so this belongs after a successful
// set_pending_marker.
Status clear_pending_marker(const GameIndexState& s) {
  if (!s.index_root) return ok_status();
  if (::unlink((*s.index_root / "pending").c_str()) != 0) return Err{os_text(errno)};
  return ok_status();
}

// Leaves one of the two status files. The new one is written before the other is removed, so a
// failed write does not cost the old status.
Status write_sync_status(const GameIndexState& s, bool partial) {
  if (!s.index_root) return ok_status();
  fs::path write = *s.index_root / (partial ? "partial.json" : "complete.json");
  fs::path other = *s.index_root / (partial ? "complete.json" : "partial.json");
  int fd = ::open(write.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err{os_text(errno)};
  // The quotes are part of the content, making it a JSON string; sizeof is 11 with the closing
  // null, so 10 bytes are written.
  static constexpr char kContent[] = "\"${root}$\"";
  ssize_t n = ::write(fd, kContent, sizeof kContent - 1);
  int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(sizeof kContent - 1)) return Err{os_text(n < 0 ? err : EIO)};
  if (exists_file(other) && ::unlink(other.c_str()) != 0) return Err{os_text(errno)};
  return ok_status();
}

// Does nothing when the status passed in is a success. Otherwise it rolls back the games writer
// and, if given, the fens writer, and returns the first error joined with both outcomes. A null
// fens pointer is reported as not involved and does not count as a failed rollback.
Status rollback_index_writers(const Status& error, SlotWrite<GamesWriter>& games, SlotWrite<FensWriter>* fens) {
  if (error) return ok_status();
  bool failed = false;
  auto roll = [&failed](auto& slot) -> std::string {
    if (!slot.writer) {
      failed = true;
      return kDisabledWriter;
    }
    auto r = slot.writer->rollback();
    if (!r) {
      // An empty slot makes lock_writers refuse later writes with kDisabledWriter.
      slot.writer.reset();  // disabled until restart
      failed = true;
      return r.error();
    }
    return "成功";
  };
  std::string g = roll(games.slot());
  std::string f = fens ? roll(fens->slot()) : std::string("未涉及");
  std::string text = error.error() + "；已提交部分可能保留，需全量重建索引。回滚棋谱: " + g + "，回滚局面: " + f;
  if (failed) text += "；回滚失败的写入器已停用，请先重启Zentho，再全量重建索引";
  return Err{text};
}

// Events are best effort: without an app nothing is sent, and an exception from the receiver does
// not reach the index work.
void emit_app_event(const GameIndexState& s, const nlohmann::ordered_json& payload) {
  if (!s.app) return;
  try {
    s.app->emit_all_ordered("app_event", payload);
  } catch (...) {
  }
}

// Takes games before fens; code that needs both should keep this order, or two threads could each
// hold one and wait for the other. The poisoned flags are read only once the matching slot is
// held.
Result<WriteLocks> lock_writers(GameIndexState& s, bool restart_hint) {
  std::string suffix = restart_hint ? kRestartSuffix : "";
  SlotWrite<GamesWriter> g(s.games_writer);
  if (s.games_writer.poisoned) return Err{kGamesLockPoisoned + suffix};
  SlotWrite<FensWriter> f(s.fens_writer);
  if (s.fens_writer.poisoned) return Err{kFensLockPoisoned + suffix};
  if (!g.writer() || !f.writer()) return Err{kDisabledWriter};
  return WriteLocks{std::move(g), std::move(f)};
}

namespace {

// Returns an open descriptor that carries the lock: the lock lasts until it is closed, so the
// caller must keep it. The lock file itself stays on disk and its presence alone means nothing.
Result<int> take_lock(const fs::path& dir, std::string_view context) {
  fs::path file = dir / ".writer.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err{index_path_error(context, dir, os_text(errno))};
  // LOCK_NB makes a second instance fail at once instead of hanging at start-up.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Err{index_path_error(context, dir, "Failed to acquire Lockfile: LockBusy (another process holds the index lock)")};
    return Err{index_path_error(context, dir, os_text(err))};
  }
  return fd;
}

Status create_dirs(const fs::path& p, std::string_view context) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Err{index_path_error(context, p, ec.message())};
  return ok_status();
}

}  // namespace

Result<GameIndexPtr> init_game_index(IndexStartOptions o) {
  auto state = std::make_shared<GameIndexState>();
  state->backend = o.backend ? std::move(o.backend) : make_sqlite_backend();
  IndexBackend& be = *state->backend;
  // 1-4. Folders.
  fs::path library = o.resource_dir / "resources" / "棋谱库";
  {
    std::error_code ec;
    (void)fs::status(library, ec);
    if (!fs::exists(library, ec))
      if (auto s = create_dirs(library, "创建棋谱库目录"); !s) return Err{s.error()};
  }
  fs::path root = library / "search_index";
  fs::path games = root / "games", fens = root / "fens";
  for (const auto& d : {games, fens})
    if (auto s = create_dirs(d, "创建索引目录"); !s) return Err{s.error()};
  // 5, 6. The writer locks, held from here for the life of the state.
  auto gl = take_lock(games, "锁定棋谱索引（请关闭其他Zentho实例）");
  if (!gl) return Err{gl.error()};
  // Stored at once, so that a later early return destroys the state and its destructor closes the
  // descriptor.
  state->games_lock_fd = *gl;
  auto fl = take_lock(fens, "锁定局面索引（请关闭其他Zentho实例）");
  if (!fl) return Err{fl.error()};
  state->fens_lock_fd = *fl;
  // 7-9. Open, compare the schemas, or recreate.
  auto ge = be.exists(IndexKind::Games, games);
  if (!ge) return Err{index_path_error("打开棋谱索引", games, ge.error())};
  auto fe = be.exists(IndexKind::Fens, fens);
  if (!fe) return Err{index_path_error("打开局面索引", fens, fe.error())};
  bool keep = false;
  if (*ge && *fe) {
    auto gm = be.schema_matches(IndexKind::Games, games);
    if (!gm) return Err{index_path_error("打开棋谱索引", games, gm.error())};
    auto fm = be.schema_matches(IndexKind::Fens, fens);
    if (!fm) return Err{index_path_error("打开局面索引", fens, fm.error())};
    // The two indexes are kept or recreated together: if only one exists or one schema differs,
    // both are created anew.
    keep = *gm && *fm;
  }
  if (!keep) {
    // The marker is needed only if an earlier index is being replaced; a first start with neither
    // database gets none. It is written before the create calls, so it remains if one of them
    // fails.
    if (*ge || *fe) {
      if (auto s = write_empty_synced(root / "requires-sync"); !s) return Err{s.error()};
    }
    if (auto s = be.create(IndexKind::Games, games); !s) return Err{index_path_error("初始化棋谱索引", games, s.error())};
    if (auto s = be.create(IndexKind::Fens, fens); !s) return Err{index_path_error("初始化局面索引", fens, s.error())};
  }
  // 11. The tokenizer is registered on every connection of the games index; warm it up.
  warm_up_segmenter(o.warm_up_delay_ms);
  // 12, 13. Writers and readers.
  auto gw = be.games_writer(games, kWriterBudget);
  if (!gw) return Err{"创建索引写入器失败（可能是另一个Zentho实例正在运行）：" + gw.error()};
  state->games_writer.writer = std::move(*gw);
  auto gr = be.games_reader(games);
  if (!gr) return Err{index_path_error("打开棋谱索引读取器", games, gr.error())};
  state->games_reader = std::move(*gr);
  auto fw = be.fens_writer(fens, kWriterBudget);
  if (!fw) return Err{"创建局面索引写入器失败（可能是另一个Zentho实例正在运行）：" + fw.error()};
  state->fens_writer.writer = std::move(*fw);
  auto fr = be.fens_reader(fens);
  if (!fr) return Err{index_path_error("打开局面索引读取器", fens, fr.error())};
  state->fens_reader = std::move(*fr);
  // 14. The record root.
  fs::path records = o.resource_dir / "resources" / "棋谱";
  {
    std::error_code ec;
    fs::create_directories(records, ec);
    if (ec) return Err{"无法创建棋谱目录: " + ec.message()};
  }
  // 15.
  state->app = std::move(o.app);
  state->records_root = records;
  // Set only once everything has opened; the marker functions do nothing while it is empty.
  state->index_root = root;
  state->games_dir = games;
  state->fens_dir = fens;
  return state;
}

}  // namespace zentho::index
