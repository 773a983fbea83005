// The game index on SQLite: games.db (a table of the stored and exact fields plus an FTS5
// table of the segmented text fields) and fens.db (one row per position of a game). Both in
// write-ahead-log mode, so readers never block the writer and a killed process leaves the
// last commit intact.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <mutex>
#include <queue>

#include "index/fts5_tokenizer.h"
#include "index/index_backend.h"
#include "index/sqlite_util.h"

namespace zentho::index {

namespace {

// The schemas as the program expects them; a stored text that differs means the index was
// written by another layout and is recreated.
constexpr const char* kGamesSchema =
    "zentho-games/3|id:u64:indexed,norms,fast,stored|title:text:norms,jieba,freqs,positions|"
    "red:text:norms,jieba,freqs,positions|black:text:norms,jieba,freqs,positions|"
    "red_exact:text:norms,raw,ids|black_exact:text:norms,raw,ids|event:text:norms,jieba,freqs,positions|"
    "result:u64:indexed,norms,fast|year:u64:indexed,norms|relative_path:text:norms,raw,ids,stored|"
    "file:size,mtime,checked|players:name|by_red:red_exact,year,result|by_black:black_exact,year,result";
constexpr const char* kFensSchema =
    "zentho-fens/3|fen_hash:u64:indexed,norms|game_id:u64:indexed,norms,fast|main_seen:u64:fast|"
    "next:u64:fast,many|reference:u64:fast,many|by_position:fen_hash,game_id,main_seen,next,reference,run|"
    "runs:run,game_id,fen_hashes";

constexpr const char* kGamesTables =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE game(id INTEGER PRIMARY KEY, relative_path TEXT NOT NULL, red_exact TEXT NOT NULL,"
    " black_exact TEXT NOT NULL, result INTEGER NOT NULL, year INTEGER NOT NULL, file_size INTEGER NOT NULL,"
    " file_mtime INTEGER NOT NULL, checked INTEGER NOT NULL);"
    "CREATE TABLE player(name TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE VIRTUAL TABLE game_text USING fts5(title, red, black, event, tokenize='jieba');";
constexpr const char* kGamesIndexes =
    "CREATE INDEX IF NOT EXISTS game_by_path ON game(relative_path);"
    "CREATE INDEX IF NOT EXISTS game_by_red ON game(red_exact, year, result);"
    "CREATE INDEX IF NOT EXISTS game_by_black ON game(black_exact, year, result);"
    "CREATE INDEX IF NOT EXISTS game_by_year ON game(year);"
    "CREATE INDEX IF NOT EXISTS game_by_result ON game(result);";
// `player` lists the distinct names of both sides (empty ones left out): a player substring is
// looked for in it and the matching names' games are read from game_by_red / game_by_black,
// which also hold the year and the result a search filters and counts by. Every added game
// adds its names; a deleted game's names go when no game has them any more. While a rebuild
// runs without the secondary indexes those look-ups would scan the table, so the names are
// then pruned once by the commit that builds the indexes again.
constexpr const char* kGamesPrunePlayers =
    "DELETE FROM player WHERE NOT EXISTS (SELECT 1 FROM game WHERE red_exact=player.name)"
    " AND NOT EXISTS (SELECT 1 FROM game WHERE black_exact=player.name);";
constexpr const char* kGamesDropIndexes =
    "DROP INDEX IF EXISTS game_by_path; DROP INDEX IF EXISTS game_by_red; DROP INDEX IF EXISTS game_by_black;"
    "DROP INDEX IF EXISTS game_by_year; DROP INDEX IF EXISTS game_by_result;";
// The position rows are the table's own key, in the order a position search reads them (all
// rows of one position, by game): one tree holds them, without a copy in a secondary index.
// `run` numbers the records of one added game (the row of fen_run that lists its positions,
// which is how a game's rows are found again to delete them) and keeps rows that are equal in
// every other column apart, in the order they were added.
constexpr const char* kFensData =
    "CREATE TABLE fen(fen_hash INTEGER NOT NULL, game_id INTEGER NOT NULL, main_seen INTEGER NOT NULL,"
    " next BLOB NOT NULL, reference BLOB NOT NULL, run INTEGER NOT NULL,"
    " PRIMARY KEY(fen_hash, game_id, main_seen, next, reference, run)) WITHOUT ROWID;"
    "CREATE TABLE fen_run(run INTEGER PRIMARY KEY, game_id INTEGER NOT NULL, fen_hashes BLOB NOT NULL);";
constexpr const char* kFensTables = "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);";
constexpr const char* kFensIndexes = "CREATE INDEX IF NOT EXISTS fen_run_by_game ON fen_run(game_id);";

std::mutex g_hook_mu;
WriterFaultHook g_hook;
std::atomic<bool> g_has_hook{false};
std::atomic<std::uint64_t> g_journal_limit{kDefaultJournalLimit};
std::atomic<std::size_t> g_run_rows{0};
std::mutex g_observer_mu;
JournalObserver g_observer;
std::atomic<bool> g_has_observer{false};

void observe_journal(std::string_view file, std::uint64_t bytes) {
  if (!g_has_observer.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_observer_mu);
  if (g_observer) g_observer(file, bytes);
}

Status fault(std::string_view op) {
  if (!g_has_hook.load(std::memory_order_relaxed)) return ok_status();
  std::lock_guard lock(g_hook_mu);
  if (g_hook)
    if (auto e = g_hook(op)) return Err{*e};
  return ok_status();
}

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close_v2(db); }
};

Result<std::unique_ptr<Db>> open_db(const fs::path& file, bool write, bool games, std::size_t budget = 0) {
  auto d = std::make_unique<Db>();
  int flags = write ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
  // A writer is used by one thread at a time (its slot's lock); readers are shared.
  flags |= write ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(file.c_str(), &d->db, flags, nullptr) != SQLITE_OK) return Err{db_error(d->db)};
  sqlite3_extended_result_codes(d->db, 1);
  sqlite3_busy_timeout(d->db, 10000);
  if (write) {
    // Debian's SQLite zeroes every freed page by default; emptying a large index would then
    // write the whole old tree through the log once more. Deleted content is zeroed only
    // where that costs no extra writes.
    if (auto s = exec(d->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=FAST;"); !s)
      return Err{s.error()};
    if (budget) {
      std::string pragma = "PRAGMA cache_size=-" + std::to_string(budget / 1024) + ";";
      (void)exec(d->db, pragma.c_str());
    }
  }
  if (games)
    if (auto s = register_jieba_tokenizer(d->db); !s) return Err{s.error()};
  return d;
}

std::string kind_file(IndexKind k) { return k == IndexKind::Games ? "games.db" : "fens.db"; }

Result<std::string> read_meta(sqlite3* db, const char* key) {
  Stmt s(db, "SELECT value FROM meta WHERE key=?1");
  if (!s.valid()) return Err{db_error(db)};
  s.bind(1, std::string_view(key));
  int rc = s.step();
  if (rc == SQLITE_ROW) return s.text(0);
  if (rc == SQLITE_DONE) return std::string();
  return Err{db_error(db)};
}

// Shared transaction handling of both writers.
class TxnWriter {
 protected:
  TxnWriter(std::unique_ptr<Db> db, const char* name, const char* indexes, const char* after_indexes = nullptr)
      : db_(std::move(db)), name_(name), indexes_(indexes), after_indexes_(after_indexes) {
    sqlite3_wal_hook(db_->db, &TxnWriter::on_wal, this);
    Stmt ps(db_->db, "PRAGMA page_size");
    if (ps.valid() && ps.step() == SQLITE_ROW) page_size_ = static_cast<int>(ps.i64(0));
    Stmt cs(db_->db, "PRAGMA cache_size");  // pages, or KiB when negative
    if (cs.valid() && cs.step() == SQLITE_ROW) {
      auto v = cs.i64(0);
      cache_bytes_ = v < 0 ? static_cast<std::uint64_t>(-v) * 1024 : static_cast<std::uint64_t>(v) * page_size_;
    }
  }
  ~TxnWriter() {
    if (checkpoint_.valid()) checkpoint_.wait();
  }

  // A commit that leaves the write-ahead log at kCheckpointPages or more checkpoints it, as
  // SQLite's automatic checkpoint does. When that commit alone wrote kCheckpointPages or more
  // (a rebuild, a batch), the checkpoint runs on a connection and thread of its own instead,
  // so the committing call does not wait for the copy into the database file and its syncs.
  // That checkpoint copies the whole log and truncates it, and the writer's next transaction
  // waits for it: a log that is written to while it is being copied is never wholly copied,
  // so it could never start over and would grow for as long as the writes went on. A killed
  // process leaves the log for the next open either way.
  static int on_wal(void* self, sqlite3* db, const char*, int pages) {
    auto* w = static_cast<TxnWriter*>(self);
    int grown = pages >= w->wal_pages_ ? pages - w->wal_pages_ : pages;
    w->wal_pages_ = pages;
    observe_journal(w->name_, w->wal_bytes(pages));
    if (w->checkpoint_here_ || pages < kCheckpointPages || w->checkpoint_running()) return SQLITE_OK;
    if (grown >= kCheckpointPages) w->start_checkpoint();
    else (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  // The size of a log of that many pages (a header, and a frame header before each page).
  std::uint64_t wal_bytes(int pages) const {
    return 32 + static_cast<std::uint64_t>(pages) * (24 + static_cast<std::uint64_t>(page_size_));
  }
  bool checkpoint_running() {
    return checkpoint_.valid() && checkpoint_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  void wait_checkpoint() {
    if (checkpoint_.valid()) checkpoint_.wait();
  }
  void start_checkpoint() {
    std::string file = sqlite3_db_filename(db(), "main");
    checkpoint_ = std::async(std::launch::async, [file] {
      sqlite3* c = nullptr;
      if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(c, 10000);
        // A first read opens the log; before it a checkpoint finds none and does nothing.
        if (sqlite3_exec(c, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) == SQLITE_OK)
          (void)sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      }
      sqlite3_close_v2(c);
    });
  }

  // Bounds the log inside a long transaction (a rebuild, a large batch): once the log and the
  // changed pages still in the cache reach the journal limit, what is written so far is
  // committed, the log is copied into the database file and truncated, and the transaction
  // goes on in a new one. Callers hold the writer for the whole operation; the index's
  // "pending" marker covers a sync that stops between two such commits.
  Status bound_journal() {
    if (!in_txn_.load()) return ok_status();
    const std::uint64_t limit = journal_floor_ + g_journal_limit.load(std::memory_order_relaxed);
    // The changed pages still in the cache go into the log by the commit at the latest; only
    // when they could take it past the limit are they written now to be counted.
    if (log_bytes() + cache_bytes_ < limit) return ok_status();
    if (sqlite3_db_cacheflush(db()) != SQLITE_OK) return Err{db_error(db())};
    if (log_bytes() < limit) return ok_status();
    if (auto s = exec(db(), "UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='generation'"); !s) return s;
    checkpoint_here_ = true;
    auto committed = exec(db(), "COMMIT");
    checkpoint_here_ = false;
    if (!committed) return committed;
    int log = -1;
    (void)sqlite3_wal_checkpoint_v2(db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, nullptr);
    // A reader that kept the log in use lets it stay; the next bound is then counted from here.
    journal_floor_ = log > 0 ? wal_bytes(log) : 0;
    wal_pages_ = log > 0 ? log : 0;
    if (auto s = exec(db(), "BEGIN IMMEDIATE"); !s) {
      in_txn_ = false;
      return s;
    }
    return ok_status();
  }
  std::uint64_t log_bytes() {
    sqlite3_file* wal = nullptr;
    sqlite3_int64 size = 0;
    if (sqlite3_file_control(db(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || !wal || !wal->pMethods ||
        wal->pMethods->xFileSize(wal, &size) != SQLITE_OK)
      return 0;
    return static_cast<std::uint64_t>(size);
  }
  // Rows (or documents) between two looks at the log: at most about an eighth of the limit in
  // pages changed in between.
  static std::size_t journal_check_every() {
    auto pages = g_journal_limit.load(std::memory_order_relaxed) / 4096 / 8;
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(pages, 1u << 20)), 128, 8192);
  }

  static constexpr int kCheckpointPages = 1000;  // SQLite's own default

  sqlite3* db() { return db_->db; }
  Status begin() {
    if (in_txn_) return ok_status();
    wait_checkpoint();
    if (auto s = exec(db(), "BEGIN IMMEDIATE"); !s) return s;
    in_txn_ = true;
    return ok_status();
  }
  Status op(const char* what) { return fault(std::string(name_) + "." + what); }
  // Empties the tables by the given statements, in the transaction; the writer then
  // prepares its statements again.
  Status empty_tables(std::initializer_list<const char*> sqls) {
    if (auto s = op("delete"); !s) return s;
    if (auto s = begin(); !s) return s;
    for (const char* sql : sqls)
      if (auto s = exec(db(), sql); !s) return s;
    bulk_ = true;
    return ok_status();
  }
  Status do_commit() {
    if (auto s = op("commit"); !s) return s;
    if (auto s = begin(); !s) return s;
    if (bulk_final_) {
      if (auto s = build_indexes(); !s) return s;
    }
    if (auto s = exec(db(), "UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='generation'"); !s) return s;
    if (auto s = exec(db(), "COMMIT"); !s) return s;
    in_txn_ = false;
    if (bulk_final_) bulk_ = bulk_final_ = false;
    return ok_status();
  }
  Status do_rollback() {
    if (auto s = op("rollback"); !s) return s;
    if (in_txn_) {
      if (auto s = exec(db(), "ROLLBACK"); !s) return s;
      in_txn_ = false;
    }
    if (bulk_) {
      // A rebuild that committed batches without the secondary indexes gets them back.
      bulk_ = bulk_final_ = false;
      if (auto s = build_indexes(); !s) return s;
    }
    return ok_status();
  }

  Status build_indexes() {
    if (auto s = exec(db(), indexes_); !s) return s;
    return after_indexes_ ? exec(db(), after_indexes_) : ok_status();
  }

  std::unique_ptr<Db> db_;
  std::future<void> checkpoint_;  // declared after db_: ends before the writer's connection closes
  int wal_pages_ = 0;             // pages in the log after the last commit
  const char* name_;
  const char* indexes_;
  const char* after_indexes_;  // run once the secondary indexes are built again
  std::atomic<bool> in_txn_{false};  // also read by a chunk being written in the background
  bool checkpoint_here_ = false;      // a bounded commit checkpoints the log itself
  std::uint64_t journal_floor_ = 0;   // log bytes a reader kept at the last bounded commit
  int page_size_ = 4096;
  std::uint64_t cache_bytes_ = 0;  // the connection's page cache
  bool bulk_ = false;        // emptied: secondary indexes are built once at the end
  bool bulk_final_ = false;  // the next commit builds them

  void mark_bulk_final() {
    if (bulk_) bulk_final_ = true;
  }
};

class SqliteGamesWriter final : public GamesWriter, public TxnWriter {
 public:
  explicit SqliteGamesWriter(std::unique_ptr<Db> db) : TxnWriter(std::move(db), "games", kGamesIndexes, kGamesPrunePlayers) {
    prepare();
  }

  Status add(const GameDocument& d) override {
    if (auto s = op("add"); !s) return s;
    if (auto s = begin(); !s) return s;
    int rc = insert_row(d);
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
      // Two documents with one relative path: the later one stays.
      if (auto s = delete_id(d.id); !s) return s;
      rc = insert_row(d);
    }
    if (rc != SQLITE_DONE) return Err{db_error(db())};
    for (const std::string* name : {&d.red_exact, &d.black_exact}) {
      if (name->empty()) continue;
      ins_player_.bind(1, *name);
      rc = ins_player_.step();
      ins_player_.reset();
      if (rc != SQLITE_DONE) return Err{db_error(db())};
    }
    ins_text_.bind(1, static_cast<std::int64_t>(d.id))
        .bind(2, d.title)
        .bind(3, d.red)
        .bind(4, d.black)
        .bind(5, d.event);
    rc = ins_text_.step();
    ins_text_.reset();
    if (rc != SQLITE_DONE) return Err{db_error(db())};
    if (++since_check_ >= journal_check_every() / 16) {
      since_check_ = 0;
      return bound_journal();
    }
    return ok_status();
  }

  Status delete_id(std::uint64_t id) override {
    if (auto s = op("delete"); !s) return s;
    if (auto s = begin(); !s) return s;
    std::string names[2];
    names_of_.bind_u64(1, id);
    int rc = names_of_.step();
    if (rc == SQLITE_ROW) names[0] = names_of_.text(0), names[1] = names_of_.text(1);
    names_of_.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Err{db_error(db())};
    for (Stmt* st : {&del_game_, &del_text_}) {
      st->bind_u64(1, id);
      rc = st->step();
      st->reset();
      if (rc != SQLITE_DONE) return Err{db_error(db())};
    }
    if (bulk_) return ok_status();  // pruned when the indexes are built again
    for (const auto& name : names) {
      if (name.empty()) continue;
      prune_player_.bind(1, name);
      rc = prune_player_.step();
      prune_player_.reset();
      if (rc != SQLITE_DONE) return Err{db_error(db())};
    }
    return ok_status();
  }

  Status delete_ids(const std::vector<std::uint64_t>& ids) override {
    for (auto id : ids)
      if (auto s = delete_id(id); !s) return s;
    return ok_status();
  }

  Status delete_paths(const std::vector<std::string>& exact, const std::vector<std::string>& prefixes,
                      std::vector<std::uint64_t>& ids) override {
    if (auto s = op("delete"); !s) return s;
    if (auto s = begin(); !s) return s;
    std::vector<std::uint64_t> found;
    for (const auto& p : prefixes) {
      std::string lo = p;
      if (lo.empty() || lo.back() != '\\') lo += '\\';
      std::string hi = lo + "\xF4\x8F\xBF\xBF";
      Stmt s(db(), "SELECT id FROM game WHERE relative_path=?1 OR (relative_path>=?2 AND relative_path<?3)");
      if (!s.valid()) return Err{db_error(db())};
      s.bind(1, p).bind(2, lo).bind(3, hi);
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) found.push_back(s.u64(0));
      if (rc != SQLITE_DONE) return Err{db_error(db())};
    }
    for (const auto& p : exact) {
      by_path_.bind(1, p);
      int rc;
      while ((rc = by_path_.step()) == SQLITE_ROW) found.push_back(by_path_.u64(0));
      by_path_.reset();
      if (rc != SQLITE_DONE) return Err{db_error(db())};
    }
    for (auto id : found)
      if (auto s = delete_id(id); !s) return s;
    ids.insert(ids.end(), found.begin(), found.end());
    return ok_status();
  }

  Status delete_all() override {
    if (auto s = empty_tables({kGamesDropIndexes,
                               "DELETE FROM game; DELETE FROM player; DROP TABLE game_text;"
                               "CREATE VIRTUAL TABLE game_text USING fts5(title, red, black, event, tokenize='jieba');"});
        !s)
      return s;
    prepare();
    return ok_status();
  }

  void finish_bulk() override { mark_bulk_final(); }
  Status commit() override { return do_commit(); }
  Status rollback() override {
    auto s = do_rollback();
    prepare();
    return s;
  }

 private:
  void prepare() {
    ins_game_ = Stmt(db(), "INSERT INTO game(id, relative_path, red_exact, black_exact, result, year, file_size, file_mtime, checked)"
                     " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    ins_text_ = Stmt(db(), "INSERT INTO game_text(rowid, title, red, black, event) VALUES(?1,?2,?3,?4,?5)");
    del_game_ = Stmt(db(), "DELETE FROM game WHERE id=?1");
    del_text_ = Stmt(db(), "DELETE FROM game_text WHERE rowid=?1");
    by_path_ = Stmt(db(), "SELECT id FROM game WHERE relative_path=?1");
    ins_player_ = Stmt(db(), "INSERT OR IGNORE INTO player(name) VALUES(?1)");
    names_of_ = Stmt(db(), "SELECT red_exact, black_exact FROM game WHERE id=?1");
    prune_player_ = Stmt(db(), "DELETE FROM player WHERE name=?1 AND NOT EXISTS (SELECT 1 FROM game WHERE red_exact=?1)"
                               " AND NOT EXISTS (SELECT 1 FROM game WHERE black_exact=?1)");
  }
  int insert_row(const GameDocument& d) {
    ins_game_.bind_u64(1, d.id)
        .bind(2, d.relative_path)
        .bind(3, d.red_exact)
        .bind(4, d.black_exact)
        .bind_u64(5, d.result)
        .bind_u64(6, d.year)
        .bind_u64(7, d.file_size)
        .bind(8, d.file_mtime_ns)
        .bind(9, d.checked_ns);
    int rc = ins_game_.step();
    ins_game_.reset();
    return rc;
  }
  Stmt ins_game_, ins_text_, del_game_, del_text_, by_path_, ins_player_, names_of_, prune_player_;
  std::size_t since_check_ = 0;  // documents added since the log was last looked at
};

// Position rows are gathered in memory and go in sorted by key, a chunk at a time, so that
// inserts into the position tree walk it in order instead of landing on random pages. A full
// chunk is written on a thread of its own while the next one fills; the commit writes the
// rest. Errors of a chunk written in the background are answered by the next call.
//
// After the index is emptied (a rebuild) the rows go nowhere near the tree until the rebuild's
// last commit: each full chunk is sorted and appended to a temporary file beside the database
// as one sorted run, and that commit merges the runs and appends every row to the tree in key
// order, each page written once (a tree larger than the page cache would otherwise be rewritten
// by every chunk). The batch commits in between commit the games alone; the position index stays
// empty until then. A delete in the meantime first writes what was gathered.
class SqliteFensWriter final : public FensWriter, public TxnWriter {
 public:
  explicit SqliteFensWriter(std::unique_ptr<Db> db) : TxnWriter(std::move(db), "fens", kFensIndexes) { prepare(); }
  ~SqliteFensWriter() override {
    (void)wait_chunk();
    drop_spill();
  }

  Status add(std::uint64_t game_id, const PositionRecord& r) override { return add_run(game_id, &r, 1); }
  Status add_all(std::uint64_t game_id, const std::vector<PositionRecord>& recs) override {
    return add_run(game_id, recs.data(), recs.size());
  }

  Status delete_game_ids(const std::vector<std::uint64_t>& ids) override {
    if (auto s = op("delete"); !s) return s;
    if (auto s = write_all(); !s) return s;
    if (auto s = begin(); !s) return s;
    std::vector<std::uint8_t> hashes;
    for (auto id : ids) {
      runs_of_.bind_u64(1, id);
      int rc;
      while ((rc = runs_of_.step()) == SQLITE_ROW) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(runs_of_.get(), 0));
        hashes.assign(p, p + sqlite3_column_bytes(runs_of_.get(), 0));
        for (std::size_t k = 0; k + 8 <= hashes.size(); k += 8) {
          del_row_.bind_u64(1, read_u64(hashes.data() + k)).bind_u64(2, id);
          int drc = del_row_.step();
          del_row_.reset();
          if (drc != SQLITE_DONE) {
            runs_of_.reset();
            return Err{db_error(db())};
          }
        }
      }
      runs_of_.reset();
      if (rc != SQLITE_DONE) return Err{db_error(db())};
      del_runs_.bind_u64(1, id);
      rc = del_runs_.step();
      del_runs_.reset();
      if (rc != SQLITE_DONE) return Err{db_error(db())};
    }
    return ok_status();
  }

  Status delete_all() override {
    (void)wait_chunk();
    filling_.clear();
    drop_spill();
    next_run_ = 0;
    written_ = 0;
    if (auto s = empty_tables({"DROP INDEX IF EXISTS fen_run_by_game; DROP TABLE fen; DROP TABLE fen_run;", kFensData}); !s)
      return s;
    prepare();
    spilling_ = true;
    return ok_status();
  }

  void finish_bulk() override { mark_bulk_final(); }
  Status commit() override {
    // A batch commit of a rebuild leaves the sorted runs for its last commit.
    if (!spilling_ || bulk_final_)
      if (auto s = write_all(); !s) return s;
    return do_commit();
  }
  Status rollback() override {
    (void)wait_chunk();
    filling_.clear();
    drop_spill();
    next_run_ = 0;
    auto s = do_rollback();
    prepare();
    return s;
  }

 private:
  struct Row {
    std::uint64_t hash;
    std::uint64_t game;
    std::int64_t run;
    std::uint32_t codes;  // offset of the packed next and reference codes
    std::uint16_t next_bytes, reference_bytes;
    bool main_seen;
  };
  struct Run {
    std::int64_t run;
    std::uint64_t game;
    std::uint32_t hashes, count;  // offset into the hash bytes, number of positions
  };
  // One chunk of rows waiting to be written.
  struct Chunk {
    std::vector<Row> rows;
    std::vector<std::uint8_t> codes;  // codes as little-endian 16-bit values
    std::vector<Run> runs;
    std::vector<std::uint8_t> hashes;  // position hashes as little-endian 64-bit values
    void clear() {
      rows.clear();
      codes.clear();
      runs.clear();
      hashes.clear();
    }
  };

  static std::uint64_t read_u64(const std::uint8_t* p) {
    std::uint64_t h = 0;
    for (int b = 7; b >= 0; --b) h = (h << 8) | p[b];
    return h;
  }

  // One game's records: a run (the list of its position hashes, which is how its rows are
  // found again to delete them) and its position rows.
  Status add_run(std::uint64_t game_id, const PositionRecord* recs, std::size_t n) {
    if (auto s = op("add"); !s) return s;
    if (auto s = begin(); !s) return s;
    if (next_run_ == 0) {
      // Run numbers go on from the stored ones; no chunk is being written at this point.
      if (auto s = wait_chunk(); !s) return s;
      Stmt last(db(), "SELECT coalesce(max(run), 0) FROM fen_run");
      if (!last.valid() || last.step() != SQLITE_ROW) return Err{db_error(db())};
      next_run_ = last.i64(0) + 1;
    }
    Chunk& c = filling_;
    const std::size_t at = c.hashes.size();
    c.runs.push_back({next_run_, game_id, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(n)});
    c.hashes.resize(at + n * 8);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = recs[i];
      for (std::size_t b = 0; b < 8; ++b) c.hashes[at + i * 8 + b] = static_cast<std::uint8_t>(r.fen_hash >> (8 * b));
      Row row{r.fen_hash, game_id, next_run_, static_cast<std::uint32_t>(c.codes.size()), 0, 0, r.main_seen};
      for (auto code : r.next) put_code(c, code);
      row.next_bytes = static_cast<std::uint16_t>(c.codes.size() - row.codes);
      for (auto code : r.reference) put_code(c, code);
      row.reference_bytes = static_cast<std::uint16_t>(c.codes.size() - row.codes - row.next_bytes);
      c.rows.push_back(row);
    }
    ++next_run_;
    written_ += n;
    if (spilling_) {
      const std::size_t run_rows = g_run_rows.load(std::memory_order_relaxed);
      if (c.rows.size() >= (run_rows ? run_rows : kSpillRows)) {
        if (auto s = wait_chunk(); !s) return s;
        std::swap(writing_, filling_);
        filling_.clear();
        chunk_ = std::async(std::launch::async, [this] { return spill_chunk(writing_); });
      }
      return ok_status();
    }
    // A sorted chunk touches about every page of the tree once it is larger than the tree,
    // so chunks grow with what this writer has written (within their memory bound).
    if (c.rows.size() >= std::clamp(written_ / 4, kMinChunkRows, kMaxChunkRows)) {
      if (auto s = wait_chunk(); !s) return s;
      std::swap(writing_, filling_);
      filling_.clear();
      chunk_ = std::async(std::launch::async, [this] { return write_chunk(writing_); });
    }
    return ok_status();
  }

  static void put_code(Chunk& c, std::uint64_t code) {
    c.codes.push_back(static_cast<std::uint8_t>(code & 0xFF));
    c.codes.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFF));
  }

  // The outcome of the chunk being written in the background, once it is written.
  Status wait_chunk() {
    if (!chunk_.valid()) return ok_status();
    return chunk_.get();
  }

  // Everything gathered is in the database (before a delete or a commit).
  Status write_all() {
    if (auto s = wait_chunk(); !s) return s;
    if (spilling_) return write_spilled();
    if (!in_txn_) return ok_status();
    auto s = write_chunk(filling_);
    filling_.clear();
    return s;
  }

  static void bind_row(sqlite3_stmt* st, int b, const Row& r, const std::uint8_t* codes) {
    sqlite3_bind_int64(st, b + 1, static_cast<std::int64_t>(r.hash));
    sqlite3_bind_int64(st, b + 2, static_cast<std::int64_t>(r.game));
    sqlite3_bind_int64(st, b + 3, r.main_seen ? 1 : 0);
    const std::uint8_t* p = codes + r.codes;
    if (r.next_bytes) sqlite3_bind_blob(st, b + 4, p, r.next_bytes, SQLITE_STATIC);
    else sqlite3_bind_zeroblob(st, b + 4, 0);
    if (r.reference_bytes) sqlite3_bind_blob(st, b + 5, p + r.next_bytes, r.reference_bytes, SQLITE_STATIC);
    else sqlite3_bind_zeroblob(st, b + 5, 0);
    sqlite3_bind_int64(st, b + 6, r.run);
  }

  // Key order: position, then game, compared as SQLite compares the signed integers; then the
  // order the rows were added in.
  static bool row_before(std::uint64_t ah, std::uint64_t ag, std::int64_t ar, std::uint64_t bh, std::uint64_t bg,
                         std::int64_t br) {
    if (ah != bh) return static_cast<std::int64_t>(ah) < static_cast<std::int64_t>(bh);
    if (ag != bg) return static_cast<std::int64_t>(ag) < static_cast<std::int64_t>(bg);
    return ar < br;
  }
  static void sort_rows(Chunk& c) {
    std::sort(c.rows.begin(), c.rows.end(),
              [](const Row& a, const Row& b) { return row_before(a.hash, a.game, a.run, b.hash, b.game, b.run); });
  }

  Status write_run(std::int64_t run, std::uint64_t game, const std::uint8_t* hashes, std::uint32_t count) {
    ins_run_.bind(1, run).bind_u64(2, game);
    if (count) sqlite3_bind_blob(ins_run_.get(), 3, hashes, static_cast<int>(count * 8), SQLITE_STATIC);
    else sqlite3_bind_zeroblob(ins_run_.get(), 3, 0);
    int rc = ins_run_.step();
    ins_run_.reset();
    if (rc != SQLITE_DONE) return Err{db_error(db())};
    return ok_status();
  }

  // Writes a chunk's runs and its rows in key order.
  Status write_chunk(Chunk& c) {
    for (const auto& r : c.runs)
      if (auto s = write_run(r.run, r.game, c.hashes.data() + r.hashes, r.count); !s) return s;
    sort_rows(c);
    return write_rows(c);
  }

  // Inserts a chunk's rows in the order they are in.
  Status write_rows(const Chunk& c) {
    std::size_t i = 0;
    sqlite3_stmt* many = ins_many_.get();
    const std::size_t check_every = journal_check_every();
    std::size_t since_check = 0;
    for (; i + kRowsPerInsert <= c.rows.size(); i += kRowsPerInsert) {
      for (std::size_t k = 0; k < kRowsPerInsert; ++k) bind_row(many, static_cast<int>(k * 6), c.rows[i + k], c.codes.data());
      int rc = sqlite3_step(many);
      sqlite3_reset(many);
      if (rc != SQLITE_DONE) return Err{db_error(db())};
      if ((since_check += kRowsPerInsert) >= check_every) {
        since_check = 0;
        if (auto s = bound_journal(); !s) return s;
      }
    }
    for (; i < c.rows.size(); ++i) {
      bind_row(ins_.get(), 0, c.rows[i], c.codes.data());
      int rc = ins_.step();
      sqlite3_reset(ins_.get());
      if (rc != SQLITE_DONE) return Err{db_error(db())};
    }
    return ok_status();
  }

  // The sorted runs of a rebuild: rows of every run one after another in one file, runs' records
  // (fen_run rows) in another, both unlinked at once so that nothing is left behind by a kill.
  // A row: hash, game, run (8 bytes each), main_seen (1), the byte counts of next and
  // reference (2 each), then the codes; a run record: run, game (8 each), count (4), hashes.
  static constexpr std::size_t kRowHeader = 29;
  struct SpillFile {
    int fd = -1;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> out;  // bytes not yet written
    void close() {
      if (fd >= 0) ::close(fd);
      fd = -1;
      size = 0;
      out.clear();
    }
  };

  static void put(std::vector<std::uint8_t>& b, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  static std::uint64_t get(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
    return v;
  }

  Status spill_error(int err) { return Err{std::string(kSpillFailed) + std::strerror(err)}; }

  Status open_spill(SpillFile& f) {
    if (f.fd >= 0) return ok_status();
    std::string dir = fs::path(sqlite3_db_filename(db(), "main")).parent_path().string();
    f.fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (f.fd < 0) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string name = dir + "/fens-sort-XXXXXX";
      f.fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (f.fd < 0) return spill_error(errno);
      ::unlink(name.c_str());
    }
    return ok_status();
  }

  Status flush_spill(SpillFile& f) {
    std::size_t done = 0;
    while (done < f.out.size()) {
      ssize_t n = ::pwrite(f.fd, f.out.data() + done, f.out.size() - done, static_cast<off_t>(f.size + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return spill_error(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    f.size += done;
    f.out.clear();
    return ok_status();
  }

  // Sorts a chunk and appends it to the files as one run (on the chunk thread: no database
  // work).
  Status spill_chunk(Chunk& c) {
    if (auto s = open_spill(rows_file_); !s) return s;
    if (auto s = open_spill(runs_file_); !s) return s;
    sort_rows(c);
    const std::uint64_t start = rows_file_.size;
    for (const Row& r : c.rows) {
      auto& b = rows_file_.out;
      put(b, r.hash, 8);
      put(b, r.game, 8);
      put(b, static_cast<std::uint64_t>(r.run), 8);
      b.push_back(r.main_seen ? 1 : 0);
      put(b, r.next_bytes, 2);
      put(b, r.reference_bytes, 2);
      b.insert(b.end(), c.codes.begin() + r.codes, c.codes.begin() + r.codes + r.next_bytes + r.reference_bytes);
      if (b.size() >= kSpillBuffer)
        if (auto s = flush_spill(rows_file_); !s) return s;
    }
    if (auto s = flush_spill(rows_file_); !s) return s;
    spilled_.push_back({start, rows_file_.size});
    for (const Run& r : c.runs) {
      auto& b = runs_file_.out;
      put(b, static_cast<std::uint64_t>(r.run), 8);
      put(b, r.game, 8);
      put(b, r.count, 4);
      b.insert(b.end(), c.hashes.begin() + r.hashes, c.hashes.begin() + r.hashes + r.count * 8);
      if (b.size() >= kSpillBuffer)
        if (auto s = flush_spill(runs_file_); !s) return s;
    }
    if (auto s = flush_spill(runs_file_); !s) return s;
    c.clear();
    return ok_status();
  }

  void drop_spill() {
    rows_file_.close();
    runs_file_.close();
    spilled_.clear();
    spilling_ = false;
  }

  // Reads one file range through a buffer that always holds a whole record at its front.
  class SpillReader {
   public:
    SpillReader(int fd, std::uint64_t from, std::uint64_t to) : fd_(fd), at_(from), end_(to) { buf_.resize(kSpillBuffer); }
    // Makes `need` bytes (at least) available at data(); false at the end or on an error.
    bool want(std::size_t need, int& err) {
      if (len_ - pos_ >= need) return true;
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
      if (buf_.size() < need) buf_.resize(need);
      while (len_ < buf_.size() && at_ < end_) {
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - len_, end_ - at_));
        ssize_t n = ::pread(fd_, buf_.data() + len_, room, static_cast<off_t>(at_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = n < 0 ? errno : EIO;
          return false;
        }
        len_ += static_cast<std::size_t>(n);
        at_ += static_cast<std::uint64_t>(n);
      }
      return len_ - pos_ >= need;
    }
    bool empty() const { return pos_ == len_ && at_ == end_; }
    const std::uint8_t* data() const { return buf_.data() + pos_; }
    void skip(std::size_t n) { pos_ += n; }

   private:
    int fd_;
    std::uint64_t at_, end_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, len_ = 0;
  };

  // The rebuild's rows into the database: what is still in memory becomes the last run, the
  // runs are merged and every row is appended in key order, then the runs' records.
  Status write_spilled() {
    spilling_ = false;
    if (auto s = begin(); !s) return s;
    if (spilled_.empty()) {
      // Everything is still in memory.
      auto s = write_chunk(filling_);
      filling_.clear();
      return s;
    }
    if (!filling_.rows.empty() || !filling_.runs.empty())
      if (auto s = spill_chunk(filling_); !s) return s;
    filling_.clear();
    int err = 0;
    std::vector<SpillReader> readers;
    readers.reserve(spilled_.size());
    for (auto [from, to] : spilled_) readers.emplace_back(rows_file_.fd, from, to);
    struct Head {
      std::uint64_t hash, game;
      std::int64_t run;
      std::size_t reader;
    };
    auto after = [](const Head& a, const Head& b) { return row_before(b.hash, b.game, b.run, a.hash, a.game, a.run); };
    std::priority_queue<Head, std::vector<Head>, decltype(after)> heads(after);
    auto push = [&](std::size_t k) -> bool {
      auto& r = readers[k];
      if (r.empty()) return true;
      if (!r.want(kRowHeader, err)) return false;
      const std::uint8_t* p = r.data();
      heads.push({get(p, 8), get(p + 8, 8), static_cast<std::int64_t>(get(p + 16, 8)), k});
      return true;
    };
    for (std::size_t k = 0; k < readers.size(); ++k)
      if (!push(k)) return spill_error(err);
    // The next rows in key order into `out`, at most kMergeRows of them.
    auto merge_into = [&](Chunk& out) -> Status {
      out.clear();
      while (!heads.empty() && out.rows.size() < kMergeRows) {
        Head h = heads.top();
        heads.pop();
        auto& r = readers[h.reader];
        const std::uint8_t* p = r.data();
        const auto next_bytes = static_cast<std::uint16_t>(get(p + 25, 2));
        const auto reference_bytes = static_cast<std::uint16_t>(get(p + 27, 2));
        const std::size_t size = kRowHeader + next_bytes + reference_bytes;
        if (!r.want(size, err)) return spill_error(err);
        p = r.data();
        out.rows.push_back({h.hash, h.game, h.run, static_cast<std::uint32_t>(out.codes.size()), next_bytes,
                            reference_bytes, p[24] != 0});
        out.codes.insert(out.codes.end(), p + kRowHeader, p + size);
        r.skip(size);
        if (!push(h.reader)) return spill_error(err);
      }
      return ok_status();
    };
    // The merge of the next rows runs on a thread of its own while this one inserts the rows
    // merged before them.
    Chunk ready, merging;
    if (auto s = merge_into(ready); !s) return s;
    while (!ready.rows.empty()) {
      auto next = std::async(std::launch::async, [&] { return merge_into(merging); });
      auto written = write_rows(ready);
      auto merged = next.get();
      if (!written) return written;
      if (!merged) return merged;
      std::swap(ready, merging);
    }
    SpillReader runs(runs_file_.fd, 0, runs_file_.size);
    const std::size_t check_every = journal_check_every() / 64 + 1;
    std::size_t since_check = 0;
    while (!runs.empty()) {
      if (!runs.want(20, err)) return spill_error(err);
      const auto count = static_cast<std::uint32_t>(get(runs.data() + 16, 4));
      if (!runs.want(20 + std::size_t{count} * 8, err)) return spill_error(err);
      const std::uint8_t* p = runs.data();
      if (auto s = write_run(static_cast<std::int64_t>(get(p, 8)), get(p + 8, 8), p + 20, count); !s) return s;
      runs.skip(20 + std::size_t{count} * 8);
      if (++since_check >= check_every) {
        since_check = 0;
        if (auto s = bound_journal(); !s) return s;
      }
    }
    drop_spill();
    return ok_status();
  }

  void prepare() {
    ins_ = Stmt(db(), "INSERT INTO fen(fen_hash, game_id, main_seen, next, reference, run) VALUES(?,?,?,?,?,?)");
    std::string many = "INSERT INTO fen(fen_hash, game_id, main_seen, next, reference, run) VALUES";
    for (std::size_t k = 0; k < kRowsPerInsert; ++k) many += k ? ",(?,?,?,?,?,?)" : "(?,?,?,?,?,?)";
    ins_many_ = Stmt(db(), many);
    ins_run_ = Stmt(db(), "INSERT INTO fen_run(run, game_id, fen_hashes) VALUES(?1,?2,?3)");
    runs_of_ = Stmt(db(), "SELECT fen_hashes FROM fen_run WHERE game_id=?1");
    del_row_ = Stmt(db(), "DELETE FROM fen WHERE fen_hash=?1 AND game_id=?2");
    del_runs_ = Stmt(db(), "DELETE FROM fen_run WHERE game_id=?1");
  }
  static constexpr std::size_t kRowsPerInsert = 128;
  static constexpr std::size_t kMinChunkRows = 1u << 17;  // about 1,000 games, 5 MB
  static constexpr std::size_t kMaxChunkRows = 1u << 19;  // 20 MB, held twice at most
  static constexpr std::size_t kSpillRows = 1u << 20;     // a sorted run of a rebuild, 40 MB
  static constexpr std::size_t kSpillBuffer = 1u << 18;   // per file written and per run merged
  static constexpr std::size_t kMergeRows = 1u << 16;     // merged rows per insert pass
  static constexpr const char* kSpillFailed = "写入局面排序临时文件失败: ";
  Stmt ins_, ins_many_, ins_run_, runs_of_, del_row_, del_runs_;
  std::int64_t next_run_ = 0;  // 0: not yet read in this transaction
  std::size_t written_ = 0;    // rows added since the writer opened or the index was emptied
  Chunk filling_, writing_;
  std::future<Status> chunk_;
  bool spilling_ = false;  // a rebuild: full chunks go to sorted runs, not to the tree
  SpillFile rows_file_, runs_file_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spilled_;  // byte ranges of the runs
};

class SqliteGamesReader final : public GamesReader {
 public:
  explicit SqliteGamesReader(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  Status for_each_document(const std::function<bool(std::uint64_t, const std::string&)>& fn) override {
    Stmt s(db_->db, "SELECT id, relative_path FROM game");
    if (!s.valid()) return Err{db_error(db_->db)};
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
      if (!fn(s.u64(0), s.text(1))) return ok_status();
    if (rc != SQLITE_DONE) return Err{db_error(db_->db)};
    return ok_status();
  }
  Status for_each_file_stamp(
      const std::function<bool(const std::string&, std::uint64_t, std::int64_t)>& fn) override {
    Stmt s(db_->db, "SELECT relative_path, file_size, file_mtime FROM game");
    if (!s.valid()) return Err{db_error(db_->db)};
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
      if (!fn(s.text(0), s.u64(1), static_cast<std::int64_t>(s.u64(2)))) return ok_status();
    if (rc != SQLITE_DONE) return Err{db_error(db_->db)};
    return ok_status();
  }
  Result<std::vector<std::pair<std::uint64_t, std::string>>> find_path_or_prefix(std::string_view rel) override {
    std::string lo(rel);
    if (lo.empty() || lo.back() != '\\') lo += '\\';
    std::string hi = lo + "\xF4\x8F\xBF\xBF";
    Stmt s(db_->db,
           "SELECT id, relative_path FROM game WHERE relative_path=?1 OR (relative_path>=?2 AND relative_path<?3)");
    if (!s.valid()) return Err{db_error(db_->db)};
    s.bind(1, rel).bind(2, lo).bind(3, hi);
    std::vector<std::pair<std::uint64_t, std::string>> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.emplace_back(s.u64(0), s.text(1));
    if (rc != SQLITE_DONE) return Err{db_error(db_->db)};
    return out;
  }
  Result<std::uint64_t> document_count() override { return count("SELECT count(*) FROM game"); }
  Result<std::string> commit_stamp() override { return read_meta(db_->db, "generation"); }

 private:
  Result<std::uint64_t> count(const char* sql) {
    Stmt s(db_->db, sql);
    if (!s.valid() || s.step() != SQLITE_ROW) return Err{db_error(db_->db)};
    return s.u64(0);
  }
  std::unique_ptr<Db> db_;
};

class SqliteFensReader final : public FensReader {
 public:
  explicit SqliteFensReader(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  Result<std::vector<std::uint64_t>> game_ids() override {
    Stmt s(db_->db, "SELECT DISTINCT game_id FROM fen_run");
    if (!s.valid()) return Err{db_error(db_->db)};
    std::vector<std::uint64_t> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(s.u64(0));
    if (rc != SQLITE_DONE) return Err{db_error(db_->db)};
    return out;
  }
  Result<std::uint64_t> count_game(std::uint64_t id) override {
    Stmt s(db_->db, "SELECT coalesce(sum(length(fen_hashes) / 8), 0) FROM fen_run WHERE game_id=?1");
    if (!s.valid()) return Err{db_error(db_->db)};
    s.bind_u64(1, id);
    if (s.step() != SQLITE_ROW) return Err{db_error(db_->db)};
    return s.u64(0);
  }
  Result<std::uint64_t> document_count() override {
    Stmt s(db_->db, "SELECT count(*) FROM fen");
    if (!s.valid() || s.step() != SQLITE_ROW) return Err{db_error(db_->db)};
    return s.u64(0);
  }
  Result<std::string> commit_stamp() override { return read_meta(db_->db, "generation"); }

 private:
  std::unique_ptr<Db> db_;
};

class SqliteBackend final : public IndexBackend {
 public:
  Result<bool> exists(IndexKind kind, const fs::path& dir) override {
    std::error_code ec;
    bool e = fs::exists(index_database_file(kind, dir), ec);
    if (ec) return Err{ec.message()};
    return e;
  }

  Result<bool> schema_matches(IndexKind kind, const fs::path& dir) override {
    bool games = kind == IndexKind::Games;
    {
      auto db = open_db(index_database_file(kind, dir), false, games);
      if (!db) return Err{db.error()};
      auto v = read_meta((*db)->db, "schema");
      if (!v) {
        // Not a database of ours (damaged or foreign): it is recreated like an old layout.
        int code = sqlite3_errcode((*db)->db) & 0xFF;
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_ERROR) return false;
        return Err{v.error()};
      }
      if (*v != (games ? kGamesSchema : kFensSchema)) return false;
    }
    // A rebuild that was cut off may have left the secondary indexes out.
    auto db = open_db(index_database_file(kind, dir), true, games);
    if (!db) return Err{db.error()};
    if (auto s = exec((*db)->db, games ? kGamesIndexes : kFensIndexes); !s) return Err{s.error()};
    return true;
  }

  Status create(IndexKind kind, const fs::path& dir) override {
    bool games = kind == IndexKind::Games;
    fs::path file = index_database_file(kind, dir);
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(fs::path(file.string() + suffix), ec);
      if (ec) return Err{ec.message()};
    }
    auto db = open_db(file, true, games);
    if (!db) return Err{db.error()};
    sqlite3* d = (*db)->db;
    if (auto s = exec(d, "BEGIN"); !s) return s;
    if (auto s = exec(d, games ? kGamesTables : kFensTables); !s) return s;
    if (!games)
      if (auto s = exec(d, kFensData); !s) return s;
    if (auto s = exec(d, games ? kGamesIndexes : kFensIndexes); !s) return s;
    Stmt m(d, "INSERT INTO meta(key, value) VALUES('schema', ?1), ('generation', '0')");
    m.bind(1, std::string_view(games ? kGamesSchema : kFensSchema));
    if (m.step() != SQLITE_DONE) return Err{db_error(d)};
    return exec(d, "COMMIT");
  }

  Result<std::unique_ptr<GamesWriter>> games_writer(const fs::path& dir, std::size_t budget) override {
    auto db = open_db(index_database_file(IndexKind::Games, dir), true, true, budget);
    if (!db) return Err{db.error()};
    return std::unique_ptr<GamesWriter>(new SqliteGamesWriter(std::move(*db)));
  }
  Result<std::unique_ptr<FensWriter>> fens_writer(const fs::path& dir, std::size_t budget) override {
    auto db = open_db(index_database_file(IndexKind::Fens, dir), true, false, budget);
    if (!db) return Err{db.error()};
    return std::unique_ptr<FensWriter>(new SqliteFensWriter(std::move(*db)));
  }
  Result<std::unique_ptr<GamesReader>> games_reader(const fs::path& dir) override {
    auto db = open_db(index_database_file(IndexKind::Games, dir), false, true);
    if (!db) return Err{db.error()};
    return std::unique_ptr<GamesReader>(new SqliteGamesReader(std::move(*db)));
  }
  Result<std::unique_ptr<FensReader>> fens_reader(const fs::path& dir) override {
    auto db = open_db(index_database_file(IndexKind::Fens, dir), false, false);
    if (!db) return Err{db.error()};
    return std::unique_ptr<FensReader>(new SqliteFensReader(std::move(*db)));
  }
};

}  // namespace

fs::path index_database_file(IndexKind kind, const fs::path& dir) { return dir / kind_file(kind); }

std::unique_ptr<IndexBackend> make_sqlite_backend() { return std::make_unique<SqliteBackend>(); }

void set_journal_limit(std::uint64_t bytes) { g_journal_limit.store(bytes ? bytes : kDefaultJournalLimit); }

void set_rebuild_run_rows(std::size_t rows) { g_run_rows.store(rows); }

void set_journal_observer(JournalObserver observer) {
  std::lock_guard lock(g_observer_mu);
  g_observer = std::move(observer);
  g_has_observer.store(static_cast<bool>(g_observer));
}

void set_writer_fault_hook(WriterFaultHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
  g_has_hook.store(static_cast<bool>(g_hook));
}

}  // namespace zentho::index
