#pragma once
// The process-wide game index: the games and fens indexes below the index root with their
// one writer each, the marker and status files around them, the chain of background updates
// and the lock that keeps every change of the indexes in one line.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/host.h"
#include "common/result.h"
#include "index/index_backend.h"

namespace zentho::index {

namespace fs = std::filesystem;

inline constexpr std::size_t kWriterBudget = 52428800;  // 50 MiB per writer
inline constexpr const char* kDisabledWriter =
    "索引写入器已停用，请重启Zentho后全量重建索引；棋谱文件未因此删除";
inline constexpr const char* kPendingExists = "上次索引提交未完成，请全量同步棋谱库";
inline constexpr const char* kGamesLockPoisoned = "棋谱索引锁异常";
inline constexpr const char* kFensLockPoisoned = "局面索引锁异常";
inline constexpr const char* kRestartSuffix = "，请重启Zentho";

// A writer behind a read-write lock. An empty slot means that a failed rollback disabled
// the writer for the rest of the process; a holder that failed with an exception while
// holding the lock poisons it.
template <class W>
struct WriterSlot {
  std::shared_mutex mu;
  std::unique_ptr<W> writer;
  std::atomic<bool> poisoned{false};
};

// Exclusive hold of a slot; poisons it when an exception unwinds through the holder.
template <class W>
class SlotWrite {
 public:
  explicit SlotWrite(WriterSlot<W>& slot) : slot_(&slot), lock_(slot.mu), exceptions_(std::uncaught_exceptions()) {}
  ~SlotWrite() {
    if (std::uncaught_exceptions() > exceptions_) slot_->poisoned = true;
  }
  SlotWrite(SlotWrite&&) = default;
  W* writer() { return slot_->writer.get(); }
  WriterSlot<W>& slot() { return *slot_; }

 private:
  WriterSlot<W>* slot_;
  std::unique_lock<std::shared_mutex> lock_;
  int exceptions_;
};

// The background updates: run one at a time, in scheduling order, on a thread of their own.
class UpdateChain {
 public:
  UpdateChain() = default;
  ~UpdateChain();
  // Queues a job; it starts after every job queued before it has ended.
  void schedule(std::function<void()> job);
  // Waits until every job queued so far has ended (the synchronisation's step 3).
  void wait_idle();
  // Drops the jobs not yet started and waits for the running one.
  void stop();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

struct GameIndexState {
  GameIndexState() = default;
  ~GameIndexState();
  GameIndexState(const GameIndexState&) = delete;
  GameIndexState& operator=(const GameIndexState&) = delete;

  std::shared_ptr<EventSink> app;  // "app_event" goes here; null drops it
  fs::path records_root;
  std::optional<fs::path> index_root;
  fs::path games_dir;
  fs::path fens_dir;
  std::unique_ptr<IndexBackend> backend;
  std::unique_ptr<GamesReader> games_reader;
  std::unique_ptr<FensReader> fens_reader;
  WriterSlot<GamesWriter> games_writer;
  WriterSlot<FensWriter> fens_writer;
  UpdateChain update_chain;
  std::mutex update_lock;  // every change of the indexes from a task holds it
  // The commit stamps of both indexes at the last reader reload (searches).
  std::mutex index_meta_mu;
  std::optional<std::pair<std::string, std::string>> index_meta_stamp;
  // The search cache (search.cpp), created by the first search.
  std::mutex search_mu;
  std::shared_ptr<void> search_cache;
  // The writer lock files held for the life of the state.
  int games_lock_fd = -1;
  int fens_lock_fd = -1;
};

using GameIndexPtr = std::shared_ptr<GameIndexState>;

// Marker and status files.
bool index_marker_state(const GameIndexState& s, bool rebuild);
Status set_pending_marker(const GameIndexState& s, bool allow_existing);
Status clear_pending_marker(const GameIndexState& s);
Status write_sync_status(const GameIndexState& s, bool partial);
bool requires_sync_marker_exists(const GameIndexState& s);

// Rolls both writers back after `error`; answers the combined text (or success when
// `error` is a success). `fens` may be null when the fens writer was not locked.
Status rollback_index_writers(const Status& error, SlotWrite<GamesWriter>& games, SlotWrite<FensWriter>* fens);

void emit_app_event(const GameIndexState& s, const nlohmann::ordered_json& payload);

// Both writer slots locked for a change, games first; the poisoned texts carry `suffix`.
struct WriteLocks {
  SlotWrite<GamesWriter> games;
  SlotWrite<FensWriter> fens;
};
Result<WriteLocks> lock_writers(GameIndexState& s, bool restart_hint);

// Start-up: folders, the lock, opening or recreating the indexes, writers and readers.
struct IndexStartOptions {
  fs::path resource_dir;  // the folder holding "resources"
  std::shared_ptr<EventSink> app;
  std::unique_ptr<IndexBackend> backend;  // null: SQLite
  unsigned warm_up_delay_ms = 3000;
};
Result<GameIndexPtr> init_game_index(IndexStartOptions options);

// "{context}「{path}」失败：{error}" and the write-permission hint.
std::string index_path_error(std::string_view context, const fs::path& path, std::string_view error);

}  // namespace zentho::index
