#pragma once
// The position database eval.db: one SQLite table pos(key, cp, depth, src, best) keyed by the
// position hash, the process-wide writable connection POSITION_DB behind one lock, the key
// and mirror lookups, the batch writer and the maintenance operations of its dialog.

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zentho::engine {

inline constexpr const char* kPosDbNotOpenText = "局面库未初始化";
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr const char* kPosDbFileName = "eval.db";
// Statements of a lookup hold at most this many keys.
inline constexpr std::size_t kLookupChunk = 400;
// A lookup of at least kLookupSplitFens FENs is cut into parts of at least kLookupPartFens,
// looked up at once by the caller's thread on the slot's connection and by up to
// kLookupReaders more threads, each on a read-only connection of its own to the same file.
inline constexpr std::size_t kLookupSplitFens = 1024;
inline constexpr std::size_t kLookupPartFens = 256;
inline constexpr std::size_t kLookupReaders = 3;
// Rows the batch writer binds to one statement (the rest of a batch goes one row at a time).
inline constexpr std::size_t kUpsertRowsPerStatement = 50;
// Rows of one text-import batch.
inline constexpr std::size_t kImportBatchRows = 2000;

// A stored evaluation as read back.
struct PositionEntry {
  std::int16_t cp = 0;
  std::uint8_t depth = 0;
  std::uint8_t src = 0;
  std::string best;
  bool operator==(const PositionEntry&) const = default;
};
nlohmann::ordered_json position_entry_to_json(const PositionEntry& e);

// One row to write.
struct PositionRow {
  std::string fen;
  std::int16_t cp = 0;
  std::uint8_t depth = 0;
  std::uint8_t src = 0;
  std::string best;
};

// The position key of a FEN text (whitespace normalised); nothing when it is not a board.
std::optional<std::int64_t> fen_board_key(std::string_view fen);
// The same, 0 when it is not a board.
std::int64_t fen_position_key(std::string_view fen);
// The key of the left-right mirror image of the board of the FEN as given.
std::optional<std::int64_t> fen_mirror_key(std::string_view fen);
// h2e2 -> b2e2; nothing for any text that is not a four-character coordinate move.
std::optional<std::string> mirror_move(std::string_view move);

// One SQLite connection (closed with the object).
class SqliteConn {
 public:
  SqliteConn() = default;
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn();
  SqliteConn(SqliteConn&& o) noexcept : db_(o.db_), upsert_(o.upsert_), upsert_many_(o.upsert_many_), lookup_(o.lookup_) {
    o.db_ = nullptr;
    o.upsert_ = nullptr;
    o.upsert_many_ = nullptr;
    o.lookup_ = nullptr;
  }
  SqliteConn& operator=(SqliteConn&&) = delete;
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // The cached statement of the batch writer.
  sqlite3_stmt** upsert_slot() { return &upsert_; }
  // The batch writer's statement for kUpsertRowsPerStatement rows at once.
  sqlite3_stmt** upsert_many_slot() { return &upsert_many_; }
  // The cached statement of the key lookup.
  sqlite3_stmt** lookup_slot() { return &lookup_; }
  // The file of the main database ("" for an in-memory one).
  std::string file_name() const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* upsert_many_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
};

// Opens (creating the folder, file and table when missing) the writable eval.db in
// write-ahead-log mode. A file that is not a position database is refused, never replaced.
Result<SqliteConn> open_position_db_file(const std::filesystem::path& file);
// Opens an existing eval.db read only with a busy timeout of 5000 ms; never creates it.
Result<SqliteConn> open_position_db_readonly(const std::filesystem::path& file);
// Tests: replaces how the extra read connections of a split lookup are opened (nullptr: the
// ordinary way, read only with memory-mapped reads).
void set_position_reader_opener(std::function<Result<SqliteConn>(const std::filesystem::path&)> opener);
// True when the connection has a table pos; an error is the database's text.
Result<bool> has_pos_table(sqlite3* db);

// The extra read connections of split lookups and the threads that run them.
struct LookupReaders;

// POSITION_DB: empty, or one connection behind a lock that stays broken once a holder failed.
class PositionDbSlot {
 public:
  PositionDbSlot();
  ~PositionDbSlot();
  PositionDbSlot(const PositionDbSlot&) = delete;
  PositionDbSlot& operator=(const PositionDbSlot&) = delete;
  // Fills the slot once; false when it was already filled.
  bool fill(SqliteConn conn);
  bool filled() const;
  // Runs fn holding the lock. "局面库未初始化" while empty; the broken-lock text once a holder
  // threw; a throwing fn breaks the lock and answers its description.
  template <class T>
  Result<T> with(const std::function<Result<T>(SqliteConn&)>& fn);
  // The same, with the slot's extra read connections (used only while the lock is held).
  template <class T>
  Result<T> with_readers(const std::function<Result<T>(SqliteConn&, LookupReaders&)>& fn);

 private:
  mutable std::mutex mu_;
  std::unique_ptr<SqliteConn> conn_;
  bool poisoned_ = false;
  std::unique_ptr<LookupReaders> readers_;
};

// The process-wide slot.
PositionDbSlot& position_db();

// Stored rows for the keys (statements of at most 400 keys); invalid rows are skipped with a
// warning. `statements`, when given, counts the statements run.
Result<std::unordered_map<std::int64_t, PositionEntry>> query_positions_by_keys(
    sqlite3* db, const std::vector<std::int64_t>& keys, std::size_t* statements = nullptr);
// One optional entry per FEN: the exact row, else the mirror image's row with its best move
// mirrored when that move is legal here.
Result<std::vector<std::optional<PositionEntry>>> lookup_positions(
    sqlite3* db, const std::vector<std::string>& fens, std::size_t* statements = nullptr);
// The same, reusing the lookup statement kept on the connection.
Result<std::vector<std::optional<PositionEntry>>> lookup_positions(
    SqliteConn& conn, const std::vector<std::string>& fens, std::size_t* statements = nullptr);
// Inserts or improves the rows (a stored row is replaced only by one at least as deep) in
// one transaction. Rows whose FEN is not a board are left out. Answers the rows written.
Result<std::uint64_t> write_position_batch_on(SqliteConn& conn, const std::vector<PositionRow>& rows);
Result<std::uint64_t> write_position_batch(PositionDbSlot& slot, const std::vector<PositionRow>& rows);
inline Result<std::uint64_t> write_position_batch(const std::vector<PositionRow>& rows) {
  return write_position_batch(position_db(), rows);
}

// position_lookup: nulls while the database is closed, broken or failing. Large lookups are
// split over the slot's extra read connections (see kLookupSplitFens) with the same answers.
std::vector<std::optional<PositionEntry>> position_lookup(PositionDbSlot& slot,
                                                          const std::vector<std::string>& fens);

// Maintenance.
double round_mb(std::uint64_t bytes);
Result<nlohmann::ordered_json> position_db_stats(PositionDbSlot& slot);
Result<nlohmann::ordered_json> position_db_checkpoint(PositionDbSlot& slot);
Result<std::uint64_t> position_db_clear(PositionDbSlot& slot);
inline constexpr std::int64_t kDefaultMaxRows = 50'000'000;
// Rows to delete so that `count` rows fit `max_rows`: count - 9*max_rows/10 (128-bit).
std::int64_t trim_excess(std::int64_t count, std::int64_t max_rows);
Result<std::uint64_t> position_db_trim(PositionDbSlot& slot, std::int64_t max_rows);

struct TextImportResult {
  std::uint64_t entries = 0;
  std::uint64_t bad = 0;
  std::uint64_t write_failed = 0;
  std::optional<std::string> write_error;
};
nlohmann::ordered_json text_import_to_json(const TextImportResult& r);
Result<TextImportResult> position_db_import_text(PositionDbSlot& slot, const std::string& source_path,
                                                 std::uint8_t default_depth, std::uint8_t src_tag);
// Merges the table pos of another database file under the depth rule, read in key order and
// written in batches of kMergeBatchRows rows, each committed: a failure or a cancel keeps the
// batches written before it. The source must be an ordinary table with our columns.
inline constexpr std::size_t kMergeBatchRows = 2000;
// The longest best-move text a merged row may carry (a coordinate move is four bytes).
inline constexpr std::size_t kMaxStoredMoveBytes = 8;
inline constexpr const char* kImportCancelledText = "局面库导入已取消（已合并的部分保留）";
Result<nlohmann::ordered_json> position_db_import_db(PositionDbSlot& slot, const std::string& source_path);
// Set by position_db_import_cancel; a running merge stops at its next check. Each merge
// clears it when it starts.
std::atomic<bool>& position_db_import_cancel_flag();
// Tests: called after each committed batch with the rows merged so far.
void set_position_import_batch_hook(std::function<void(std::uint64_t)> hook);
Result<std::uint64_t> position_db_export(PositionDbSlot& slot, const std::string& target_path);

// ---- template ----------------------------------------------------------------------------

template <class T>
Result<T> PositionDbSlot::with(const std::function<Result<T>(SqliteConn&)>& fn) {
  return with_readers<T>([&](SqliteConn& c, LookupReaders&) { return fn(c); });
}

template <class T>
Result<T> PositionDbSlot::with_readers(const std::function<Result<T>(SqliteConn&, LookupReaders&)>& fn) {
  std::unique_lock lock(mu_);
  if (!conn_) return Err{kPosDbNotOpenText};
  if (poisoned_) return Err{kPoisonedLockText};
  try {
    return fn(*conn_, *readers_);
  } catch (const std::exception& e) {
    poisoned_ = true;
    return Err{e.what()};
  } catch (...) {
    poisoned_ = true;
    return Err{kPoisonedLockText};
  }
}

}  // namespace zentho::engine
