#include "engine/position_db.h"

#include "engine/wal_gather_vfs.h"

#include "common/log_target.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "files/rooted_item.h"
#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <mutex>
#include <functional>
#include <cctype>
#include <atomic>
#include <chrono>
#include <latch>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentho::engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "zentho_lib::position_db";

std::shared_ptr<spdlog::logger> log() { return target_logger(kLogTarget); }

std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Runs SQL without results; the error is the database's text.
Status exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : errmsg(db);
    sqlite3_free(err);
    return Err{text};
  }
  return ok_status();
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

Result<std::int64_t> count_rows(sqlite3* db) {
  Stmt st;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pos", -1, &st.s, nullptr) != SQLITE_OK) return Err{errmsg(db)};
  if (sqlite3_step(st.s) != SQLITE_ROW) return Err{errmsg(db)};
  return static_cast<std::int64_t>(sqlite3_column_int64(st.s, 0));
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

bool is_coord(std::string_view m) {
  return m.size() == 4 && m[0] >= 'a' && m[0] <= 'i' && m[1] >= '0' && m[1] <= '9' && m[2] >= 'a' &&
         m[2] <= 'i' && m[3] >= '0' && m[3] <= '9';
}

records::Board mirrored(const records::Board& b) {
  records::Board m = b;
  for (int r = 0; r < 10; ++r)
    for (int f = 0; f < 9; ++f) m[r * 9 + f] = b[r * 9 + (8 - f)];
  return m;
}

std::int64_t key_of(const records::Board& b) { return static_cast<std::int64_t>(records::board_zobrist_hash(b)); }

std::uint8_t clamp_u8(std::int64_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

nlohmann::ordered_json position_entry_to_json(const PositionEntry& e) {
  nlohmann::ordered_json j;
  j["cp"] = e.cp;
  j["depth"] = e.depth;
  j["src"] = e.src;
  j["best"] = e.best;
  return j;
}

std::optional<std::int64_t> fen_board_key(std::string_view fen) {
  // The board reader splits at the same whitespace as normalize_whitespace and reads only the
  // first two words, so normalising first would change nothing.
  auto b = records::parse_fen_board(fen);
  if (!b) return std::nullopt;
  return key_of(*b);
}

std::int64_t fen_position_key(std::string_view fen) { return fen_board_key(fen).value_or(0); }

std::optional<std::int64_t> fen_mirror_key(std::string_view fen) {
  auto b = records::parse_fen_board(fen);
  if (!b) return std::nullopt;
  return key_of(mirrored(*b));
}

std::optional<std::string> mirror_move(std::string_view m) {
  if (!is_coord(m)) return std::nullopt;
  std::string out(m);
  out[0] = static_cast<char>('a' + 'i' - m[0]);
  out[2] = static_cast<char>('a' + 'i' - m[2]);
  return out;
}

// ---- connections -------------------------------------------------------------------------

SqliteConn::~SqliteConn() {
  for (sqlite3_stmt* s : {upsert_, upsert_many_, lookup_})
    if (s) sqlite3_finalize(s);
  if (db_) sqlite3_close_v2(db_);
}

std::string SqliteConn::file_name() const {
  if (!db_) return {};
  const char* f = sqlite3_db_filename(db_, "main");
  return f ? f : "";
}

Result<SqliteConn> open_position_db_file(const fs::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) return Err{fmt::format("创建局面库文件夹失败（{}）：{}", file.parent_path().string(), ec.message())};
  sqlite3* raw = nullptr;
  // The log of a batch goes to the file in one write (see wal_gather_vfs.h).
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           wal_gather_vfs_name());
  SqliteConn conn(raw);
  if (rc != SQLITE_OK) return Err{errmsg(raw)};
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  // Reading the schema is what notices a file that is not a database at all.
  if (auto st = exec(raw, "PRAGMA journal_mode=WAL"); !st) return std::move(st).take_error();
  if (auto st = exec(raw, "PRAGMA synchronous=NORMAL"); !st) return std::move(st).take_error();
  // Lookups of whole games and batch upserts touch pages all over the table.
  (void)exec(raw, "PRAGMA cache_size=-65536");
  (void)exec(raw, "PRAGMA mmap_size=268435456");
  // A batch of random keys dirties pages all over the table. Merging the log into the file
  // after 10,000 pages (about 40 MB) rather than SQLite's 1,000 writes each page to the file
  // once for many batches and syncs far less often.
  (void)exec(raw, "PRAGMA wal_autocheckpoint=10000");
  // After a checkpoint the log file is cut back to this size instead of keeping its peak.
  (void)exec(raw, "PRAGMA journal_size_limit=67108864");
  if (auto st = exec(raw,
                     "CREATE TABLE IF NOT EXISTS pos(key INTEGER PRIMARY KEY, cp INTEGER, depth INTEGER, "
                     "src INTEGER, best TEXT)");
      !st)
    return std::move(st).take_error();
  return conn;
}

Result<SqliteConn> open_position_db_readonly(const fs::path& file) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteConn conn(raw);
  if (rc != SQLITE_OK) return Err{errmsg(raw)};
  sqlite3_busy_timeout(raw, 5000);
  (void)exec(raw, "PRAGMA cache_size=-16384");
  return conn;
}

Result<bool> has_pos_table(sqlite3* db) {
  Stmt st;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='pos'", -1, &st.s, nullptr) !=
      SQLITE_OK)
    return Err{errmsg(db)};
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{errmsg(db)};
}

bool PositionDbSlot::fill(SqliteConn conn) {
  std::lock_guard lock(mu_);
  if (conn_) return false;
  conn_ = std::make_unique<SqliteConn>(std::move(conn));
  return true;
}

bool PositionDbSlot::filled() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

PositionDbSlot& position_db() {
  static PositionDbSlot slot;
  return slot;
}

// ---- lookups -----------------------------------------------------------------------------

namespace {

// The lookup statement: always kLookupChunk parameters; a shorter chunk leaves the rest NULL,
// which no key equals, so one prepared statement serves every chunk.
const std::string& lookup_sql() {
  static const std::string sql = [] {
    std::string s = "SELECT key, cp, depth, src, best FROM pos WHERE key IN (";
    for (std::size_t i = 0; i < kLookupChunk; ++i) s += i ? ",?" : "?";
    return s + ")";
  }();
  return sql;
}

// Runs the chunks of `keys` and hands each valid row to `sink(key, entry)`. `cache`, when
// given, holds the connection's prepared statement across calls; otherwise the statement
// lives for this call only.
template <class Sink>
Status query_keys(sqlite3* db, sqlite3_stmt** cache, const std::vector<std::int64_t>& keys, std::size_t* statements,
                  Sink&& sink) {
  if (keys.empty()) return ok_status();
  Stmt own;
  sqlite3_stmt** slot = cache ? cache : &own.s;
  const bool reused = *slot != nullptr;
  if (!*slot) {
    const auto& sql = lookup_sql();
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0, slot,
                           nullptr) != SQLITE_OK) {
      *slot = nullptr;
      return Err{"读取局面库失败: " + errmsg(db)};
    }
  }
  sqlite3_stmt* st = *slot;
  if (sqlite3_bind_parameter_count(st) != static_cast<int>(kLookupChunk))
    return Err{"查询局面库失败: " + std::string("wrong number of parameters")};
  std::size_t delivered = 0;
  for (std::size_t start = 0; start < keys.size(); start += kLookupChunk) {
    std::size_t n = std::min(kLookupChunk, keys.size() - start);
    sqlite3_reset(st);
    if (statements) ++*statements;
    for (std::size_t i = 0; i < kLookupChunk; ++i) {
      int rc = i < n ? sqlite3_bind_int64(st, static_cast<int>(i + 1), keys[start + i])
                     : sqlite3_bind_null(st, static_cast<int>(i + 1));
      if (rc != SQLITE_OK) return Err{"查询局面库失败: " + errmsg(db)};
    }
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        if (start == 0 && delivered == 0) {
          std::string e = errmsg(db);
          sqlite3_reset(st);
          if (reused) {
            // A kept statement that no longer runs (the table changed under it): start over
            // with a fresh one, which reports the failure as a fresh statement would.
            sqlite3_finalize(st);
            *slot = nullptr;
            if (statements) --*statements;
            return query_keys(db, cache, keys, statements, sink);
          }
          // A failure on the first step is a failure to start the query.
          return Err{"查询局面库失败: " + e};
        }
        log()->warn("局面库跳过无效评分记录: {}", errmsg(db));
        break;
      }
      auto bad = [&](const char* why) { log()->warn("局面库跳过无效评分记录: {}", why); };
      std::int64_t key = sqlite3_column_int64(st, 0);
      if (sqlite3_column_type(st, 1) != SQLITE_INTEGER) { bad("cp is not an integer"); continue; }
      std::int64_t cp = sqlite3_column_int64(st, 1);
      if (cp < -32768 || cp > 32767) { bad(fmt::format("cp {} out of range", cp).c_str()); continue; }
      if (sqlite3_column_type(st, 2) != SQLITE_INTEGER) { bad("depth is not an integer"); continue; }
      if (sqlite3_column_type(st, 3) != SQLITE_INTEGER) { bad("src is not an integer"); continue; }
      if (sqlite3_column_type(st, 4) != SQLITE_TEXT) { bad("best is not text"); continue; }
      const auto* txt = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
      std::string_view best(txt ? txt : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 4)));
      if (!is_valid_utf8(best)) { bad("best is not UTF-8"); continue; }
      ++delivered;
      sink(key, PositionEntry{static_cast<std::int16_t>(cp), clamp_u8(sqlite3_column_int64(st, 2)),
                              clamp_u8(sqlite3_column_int64(st, 3)), std::string(best)});
    }
  }
  sqlite3_reset(st);
  return ok_status();
}

// The keys asked for with the place each one answers, sorted by key; a stored row is handed to
// every place whose key it has (a FEN asked for twice gets its row twice).
struct KeyPlaces {
  std::vector<std::pair<std::int64_t, std::size_t>> sorted;
  void add(std::int64_t key, std::size_t place) { sorted.emplace_back(key, place); }
  // The keys in sorted order (the order of the input does not change the rows found).
  std::vector<std::int64_t> keys() {
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::int64_t> k;
    k.reserve(sorted.size());
    for (const auto& p : sorted) k.push_back(p.first);
    return k;
  }
  // Rows come back in key order within a statement, so the search starts where the last
  // one ended whenever it can.
  template <class Fn>
  void each_place(std::int64_t key, Fn&& fn) {
    auto from = next < sorted.size() && sorted[next].first <= key ? sorted.begin() + static_cast<std::ptrdiff_t>(next)
                                                                  : sorted.begin();
    auto it = from != sorted.begin() && from->first == key
                  ? from
                  : std::lower_bound(from, sorted.end(), std::pair<std::int64_t, std::size_t>(key, 0));
    for (; it != sorted.end() && it->first == key; ++it) fn(it->second);
    next = static_cast<std::size_t>(it - sorted.begin());
  }
  std::size_t next = 0;
};

// Answers fens[0, n) into out[0, n): the exact row, else the mirror image's row.
Status lookup_into(sqlite3* db, sqlite3_stmt** cache, const std::string* fens, std::size_t n,
                   std::optional<PositionEntry>* out, std::size_t* statements) {
  std::vector<std::optional<records::Board>> boards;
  boards.reserve(n);
  KeyPlaces exact;
  exact.sorted.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].reset();
    boards.push_back(records::parse_fen_board(fens[i]));
    if (boards.back()) exact.add(key_of(*boards.back()), i);
  }
  if (exact.sorted.empty()) return ok_status();
  auto st = query_keys(db, cache, exact.keys(), statements, [&](std::int64_t k, PositionEntry&& e) {
    exact.each_place(k, [&](std::size_t i) { out[i] = e; });
  });
  if (!st) return st;
  KeyPlaces mirror;
  for (std::size_t i = 0; i < n; ++i)
    if (boards[i] && !out[i]) mirror.add(key_of(mirrored(*boards[i])), i);
  if (mirror.sorted.empty()) return ok_status();
  return query_keys(db, cache, mirror.keys(), statements, [&](std::int64_t k, PositionEntry&& e) {
    const auto mm = mirror_move(e.best);
    mirror.each_place(k, [&](std::size_t i) {
      PositionEntry m{e.cp, e.depth, e.src, {}};
      if (mm) {
        for (auto [from, to] : records::legal_moves(*boards[i]))
          if (records::move_to_iccs(from, to) == *mm) {
            m.best = *mm;
            break;
          }
      }
      out[i] = std::move(m);
    });
  });
}

Result<std::vector<std::optional<PositionEntry>>> lookup_with(sqlite3* db, sqlite3_stmt** cache,
                                                              const std::vector<std::string>& fens,
                                                              std::size_t* statements) {
  std::vector<std::optional<PositionEntry>> out(fens.size());
  auto st = lookup_into(db, cache, fens.data(), fens.size(), out.data(), statements);
  if (!st) return std::move(st).take_error();
  return out;
}

}  // namespace

Result<std::unordered_map<std::int64_t, PositionEntry>> query_positions_by_keys(
    sqlite3* db, const std::vector<std::int64_t>& keys, std::size_t* statements) {
  std::unordered_map<std::int64_t, PositionEntry> out;
  out.reserve(keys.size());
  auto st = query_keys(db, nullptr, keys, statements,
                       [&](std::int64_t k, PositionEntry&& e) { out[k] = std::move(e); });
  if (!st) return std::move(st).take_error();
  return out;
}

Result<std::vector<std::optional<PositionEntry>>> lookup_positions(sqlite3* db, const std::vector<std::string>& fens,
                                                                   std::size_t* statements) {
  return lookup_with(db, nullptr, fens, statements);
}

Result<std::vector<std::optional<PositionEntry>>> lookup_positions(SqliteConn& conn,
                                                                   const std::vector<std::string>& fens,
                                                                   std::size_t* statements) {
  return lookup_with(conn.get(), conn.lookup_slot(), fens, statements);
}

// ---- split lookups ------------------------------------------------------------------------

struct LookupReaders {
  // The file the connections read; they are closed when the slot's connection reads another.
  std::string file;
  // kLookupReaders places, empty until opened; a connection that failed is closed.
  std::vector<std::unique_ptr<SqliteConn>> conns = std::vector<std::unique_ptr<SqliteConn>>(kLookupReaders);
  // After a failure no connection is opened before this.
  std::chrono::steady_clock::time_point retry_at{};
  // Last, so that its threads are joined before the connections close.
  BlockingPool pool{static_cast<unsigned>(kLookupReaders), std::chrono::seconds(30)};
};

PositionDbSlot::PositionDbSlot() : readers_(std::make_unique<LookupReaders>()) {}
PositionDbSlot::~PositionDbSlot() = default;

namespace {

// A reader that failed is not replaced for this long.
constexpr auto kReaderRetryDelay = std::chrono::seconds(10);

std::mutex& reader_opener_mu() {
  static std::mutex mu;
  return mu;
}
std::function<Result<SqliteConn>(const fs::path&)>& reader_opener() {
  static std::function<Result<SqliteConn>(const fs::path&)> fn;
  return fn;
}

Result<SqliteConn> open_reader(const fs::path& file) {
  std::function<Result<SqliteConn>(const fs::path&)> opener;
  {
    std::lock_guard lock(reader_opener_mu());
    opener = reader_opener();
  }
  if (opener) return opener(file);
  auto c = open_position_db_readonly(file);
  if (c) (void)exec(c->get(), "PRAGMA mmap_size=268435456");
  return c;
}

void reader_failed(LookupReaders& r, std::size_t i, const std::string& why) {
  log()->warn("局面库读取连接失败，改用主连接: {}", why);
  r.conns[i].reset();
  r.retry_at = std::chrono::steady_clock::now() + kReaderRetryDelay;
}

// Up to `want` open reader connections for the file of `main`, opening missing ones.
std::vector<std::size_t> ready_readers(LookupReaders& r, const SqliteConn& main, std::size_t want) {
  std::string file = main.file_name();
  if (file != r.file) {
    for (auto& c : r.conns) c.reset();
    r.file = file;
    r.retry_at = {};
  }
  std::vector<std::size_t> ready;
  if (file.empty()) return ready;  // an in-memory database has no second connection
  for (std::size_t i = 0; i < r.conns.size() && ready.size() < want; ++i) {
    if (!r.conns[i]) {
      if (std::chrono::steady_clock::now() < r.retry_at) continue;
      auto c = open_reader(file);
      if (!c) {
        reader_failed(r, i, c.error());
        continue;
      }
      r.conns[i] = std::make_unique<SqliteConn>(std::move(*c));
    }
    ready.push_back(i);
  }
  return ready;
}

struct LookupPart {
  std::size_t begin = 0, end = 0;
  // The reader connection whose lookup of the part failed, kLookupReaders when none did.
  std::size_t failed_reader = kLookupReaders;
  std::string error;  // that reader's failure
};

struct SplitLookup {
  explicit SplitLookup(std::size_t n) : parts(n), done(static_cast<std::ptrdiff_t>(n)) {}
  std::vector<LookupPart> parts;
  std::atomic<std::size_t> next{0};  // the first part nobody has taken
  std::latch done;                   // counted down once per part
};

// Looks up one part on `conn`; the failure's text, if any.
std::optional<std::string> lookup_part(SqliteConn& conn, const std::vector<std::string>& fens,
                                       std::vector<std::optional<PositionEntry>>& out, const LookupPart& p) {
  try {
    auto st = lookup_into(conn.get(), conn.lookup_slot(), fens.data() + p.begin, p.end - p.begin,
                          out.data() + p.begin, nullptr);
    if (!st) return st.error();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

// The FENs cut into parts that the caller's thread (on the slot's connection) and up to
// kLookupReaders pool threads (each on a read-only connection of its own) take one at a time
// until none is left, so a thread that starts late or runs slowly takes fewer. A part whose
// reader fails is looked up again on the slot's connection, and that thread takes no more.
// Every FEN's answer depends on its own text only, so the parts answer as one lookup would.
Result<std::vector<std::optional<PositionEntry>>> split_lookup(SqliteConn& main, LookupReaders& r,
                                                               const std::vector<std::string>& fens,
                                                               std::size_t parts) {
  auto readers = ready_readers(r, main, std::min(kLookupReaders, parts - 1));
  if (readers.empty()) return lookup_positions(main, fens);
  std::vector<std::optional<PositionEntry>> out(fens.size());
  auto state = std::make_shared<SplitLookup>(parts);
  for (std::size_t k = 0; k < parts; ++k) {
    state->parts[k].begin = fens.size() * k / parts;
    state->parts[k].end = fens.size() * (k + 1) / parts;
  }
  for (std::size_t reader : readers) {
    SqliteConn* conn = r.conns[reader].get();
    try {
      // A task that starts once every part is taken touches nothing of the caller's.
      r.pool.post([state, reader, conn, &fens, &out] {
        for (std::size_t k; (k = state->next.fetch_add(1)) < state->parts.size();) {
          auto& p = state->parts[k];
          auto failed = lookup_part(*conn, fens, out, p);
          if (failed) {
            p.failed_reader = reader;
            p.error = std::move(*failed);
          }
          state->done.count_down();
          if (failed) return;
        }
      });
    } catch (const std::exception&) {
      // No thread to be had: the caller takes the parts.
    }
  }
  // The caller takes parts until none is left, whatever happens, so the wait below ends.
  std::optional<std::string> main_failed;
  for (std::size_t k; (k = state->next.fetch_add(1)) < parts;) {
    if (!main_failed) main_failed = lookup_part(main, fens, out, state->parts[k]);
    state->done.count_down();
  }
  state->done.wait();
  if (main_failed) return Err{std::move(*main_failed)};
  for (auto& p : state->parts) {
    if (p.failed_reader == kLookupReaders) continue;
    if (r.conns[p.failed_reader]) reader_failed(r, p.failed_reader, p.error);
    if (auto failed = lookup_part(main, fens, out, p)) return Err{std::move(*failed)};
  }
  return out;
}

}  // namespace

void set_position_reader_opener(std::function<Result<SqliteConn>(const fs::path&)> opener) {
  std::lock_guard lock(reader_opener_mu());
  reader_opener() = std::move(opener);
}

std::vector<std::optional<PositionEntry>> position_lookup(PositionDbSlot& slot, const std::vector<std::string>& fens) {
  const std::size_t parts = fens.size() / kLookupPartFens;
  auto r = slot.with_readers<std::vector<std::optional<PositionEntry>>>(
      [&](SqliteConn& c, LookupReaders& readers) -> Result<std::vector<std::optional<PositionEntry>>> {
        if (fens.size() < kLookupSplitFens || parts < 2) return lookup_positions(c, fens);
        return split_lookup(c, readers, fens, parts);
      });
  if (r) return std::move(r).value();
  if (r.error() != kPosDbNotOpenText && r.error() != kPoisonedLockText) log()->error("局面库查询失败: {}", r.error());
  return std::vector<std::optional<PositionEntry>>(fens.size());
}

// ---- writes ------------------------------------------------------------------------------

namespace {

// The batch writer's statement for `rows` rows: the rows are applied in their order, each
// under the depth rule, exactly as one statement per row would apply them.
std::string upsert_sql(std::size_t rows) {
  std::string sql = "INSERT INTO pos(key, cp, depth, src, best)\nVALUES (?, ?, ?, ?, ?)";
  for (std::size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?)";
  sql +=
      "\nON CONFLICT(key) DO UPDATE SET\n"
      "cp = excluded.cp, depth = excluded.depth, src = excluded.src, best = excluded.best\n"
      "WHERE excluded.depth >= pos.depth;";
  return sql;
}

struct KeyedRow {
  std::int64_t key;
  const PositionRow* row;
};

}  // namespace

Result<std::uint64_t> write_position_batch_on(SqliteConn& conn, const std::vector<PositionRow>& rows) {
  sqlite3* db = conn.get();
  // Keys first: a text that is not a board has no key a lookup would ask for.
  std::vector<KeyedRow> keyed;
  keyed.reserve(rows.size());
  for (const auto& row : rows)
    if (auto key = fen_board_key(row.fen)) keyed.push_back({*key, &row});
  // Written in key order, the rows walk the table's pages in order instead of at random. Rows
  // of one key keep their batch order, so the depth rule sees them as given; rows of
  // different keys never touch each other.
  std::stable_sort(keyed.begin(), keyed.end(), [](const KeyedRow& a, const KeyedRow& b) { return a.key < b.key; });
  if (auto st = exec(db, "BEGIN DEFERRED"); !st) return std::move(st).take_error();
  auto fail = [&](std::string text) -> Result<std::uint64_t> {
    (void)exec(db, "ROLLBACK");
    return Err{std::move(text)};
  };
  auto prepared = [&](sqlite3_stmt** slot, std::size_t n) -> sqlite3_stmt* {
    if (!*slot) {
      std::string sql = upsert_sql(n);
      if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, slot,
                             nullptr) != SQLITE_OK)
        *slot = nullptr;
    }
    return *slot;
  };
  // Binds rows [at, at + n) to `s` and runs it; the database's text when that fails. The
  // texts are bound without a copy: they outlive the step, and the bindings are cleared
  // before the batch is handed back.
  auto run = [&](sqlite3_stmt* s, std::size_t at, std::size_t n) -> std::optional<std::string> {
    sqlite3_reset(s);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& k = keyed[at + i];
      const int p = static_cast<int>(i * 5);
      sqlite3_bind_int64(s, p + 1, k.key);
      sqlite3_bind_int64(s, p + 2, k.row->cp);
      sqlite3_bind_int64(s, p + 3, k.row->depth);
      sqlite3_bind_int64(s, p + 4, k.row->src);
      sqlite3_bind_text(s, p + 5, k.row->best.data(), static_cast<int>(k.row->best.size()), SQLITE_STATIC);
    }
    std::optional<std::string> error;
    if (sqlite3_step(s) != SQLITE_DONE) error = errmsg(db);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return error;
  };
  std::size_t at = 0;
  if (keyed.size() >= kUpsertRowsPerStatement) {
    sqlite3_stmt* many = prepared(conn.upsert_many_slot(), kUpsertRowsPerStatement);
    if (!many) return fail(errmsg(db));
    for (; keyed.size() - at >= kUpsertRowsPerStatement; at += kUpsertRowsPerStatement)
      if (auto e = run(many, at, kUpsertRowsPerStatement)) return fail(std::move(*e));
  }
  if (at < keyed.size()) {
    sqlite3_stmt* one = prepared(conn.upsert_slot(), 1);
    if (!one) return fail(errmsg(db));
    for (; at < keyed.size(); ++at)
      if (auto e = run(one, at, 1)) return fail(std::move(*e));
  }
  if (auto st = exec(db, "COMMIT"); !st) return fail(st.error());
  return static_cast<std::uint64_t>(keyed.size());
}

Result<std::uint64_t> write_position_batch(PositionDbSlot& slot, const std::vector<PositionRow>& rows) {
  if (rows.empty()) return std::uint64_t{0};
  return slot.with<std::uint64_t>([&](SqliteConn& c) { return write_position_batch_on(c, rows); });
}

// ---- maintenance -------------------------------------------------------------------------

double round_mb(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

Result<nlohmann::ordered_json> position_db_stats(PositionDbSlot& slot) {
  return slot.with<nlohmann::ordered_json>([](SqliteConn& c) -> Result<nlohmann::ordered_json> {
    Stmt st;
    if (sqlite3_prepare_v2(c.get(), "SELECT COUNT(*), AVG(depth), MAX(depth) FROM pos", -1, &st.s, nullptr) != SQLITE_OK)
      return Err{errmsg(c.get())};
    if (sqlite3_step(st.s) != SQLITE_ROW) return Err{errmsg(c.get())};
    nlohmann::ordered_json j;
    j["count"] = sqlite3_column_int64(st.s, 0);
    if (sqlite3_column_type(st.s, 1) == SQLITE_NULL) j["avg_depth"] = nullptr;
    else j["avg_depth"] = sqlite3_column_double(st.s, 1);
    if (sqlite3_column_type(st.s, 2) == SQLITE_NULL) j["max_depth"] = nullptr;
    else j["max_depth"] = sqlite3_column_int64(st.s, 2);
    auto name = c.file_name();
    j["size_mb"] = round_mb(name.empty() ? 0 : file_size_or_zero(name));
    return j;
  });
}

Result<nlohmann::ordered_json> position_db_checkpoint(PositionDbSlot& slot) {
  return slot.with<nlohmann::ordered_json>([](SqliteConn& c) -> Result<nlohmann::ordered_json> {
    auto name = c.file_name();
    std::uint64_t before = name.empty() ? 0 : file_size_or_zero(name + "-wal");
    Stmt st;
    if (sqlite3_prepare_v2(c.get(), "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st.s, nullptr) != SQLITE_OK ||
        sqlite3_step(st.s) != SQLITE_ROW)
      return Err{"WAL 合并失败: " + errmsg(c.get())};
    std::uint64_t after = name.empty() ? 0 : file_size_or_zero(name + "-wal");
    nlohmann::ordered_json j;
    j["busy"] = sqlite3_column_int64(st.s, 0);
    j["log_pages"] = sqlite3_column_int64(st.s, 1);
    j["checkpointed_pages"] = sqlite3_column_int64(st.s, 2);
    j["wal_mb"] = round_mb(after);
    j["freed_mb"] = round_mb(before > after ? before - after : 0);
    return j;
  });
}

Result<std::uint64_t> position_db_clear(PositionDbSlot& slot) {
  return slot.with<std::uint64_t>([](SqliteConn& c) -> Result<std::uint64_t> {
    if (auto st = exec(c.get(), "DELETE FROM pos"); !st) return std::move(st).take_error();
    auto n = static_cast<std::uint64_t>(sqlite3_changes64(c.get()));
    (void)exec(c.get(), "VACUUM");
    return n;
  });
}

std::int64_t trim_excess(std::int64_t count, std::int64_t max_rows) {
  __int128 keep = static_cast<__int128>(max_rows) * 9 / 10;
  __int128 n = static_cast<__int128>(count) - keep;
  if (n < 0) return 0;
  return static_cast<std::int64_t>(n > INT64_MAX ? INT64_MAX : n);
}

Result<std::uint64_t> position_db_trim(PositionDbSlot& slot, std::int64_t max_rows) {
  if (max_rows < 0) return Err{"maxRows 不能为负数"};
  return slot.with<std::uint64_t>([&](SqliteConn& c) -> Result<std::uint64_t> {
    auto count = count_rows(c.get());
    if (!count) return std::move(count).take_error();
    if (*count <= max_rows) return std::uint64_t{0};
    std::int64_t n = trim_excess(*count, max_rows);
    Stmt st;
    if (sqlite3_prepare_v2(c.get(), "DELETE FROM pos WHERE key IN (SELECT key FROM pos ORDER BY depth ASC, key ASC LIMIT ?1)",
                           -1, &st.s, nullptr) != SQLITE_OK)
      return Err{errmsg(c.get())};
    sqlite3_bind_int64(st.s, 1, n);
    if (sqlite3_step(st.s) != SQLITE_DONE) return Err{errmsg(c.get())};
    auto deleted = static_cast<std::uint64_t>(sqlite3_changes64(c.get()));
    log()->info("局面库超限（{} 行 > {}），已清理最浅的 {} 行", *count, max_rows, deleted);
    return deleted;
  });
}

// ---- text import -------------------------------------------------------------------------

nlohmann::ordered_json text_import_to_json(const TextImportResult& r) {
  nlohmann::ordered_json j;
  j["entries"] = r.entries;
  j["bad"] = r.bad;
  j["write_failed"] = r.write_failed;
  if (r.write_error) j["write_error"] = *r.write_error;
  else j["write_error"] = nullptr;
  return j;
}

namespace {

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> parse_signed(std::string_view s, bool allow_minus) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || (allow_minus && s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

Result<TextImportResult> position_db_import_text(PositionDbSlot& slot, const std::string& source_path,
                                                 std::uint8_t default_depth, std::uint8_t src_tag) {
  std::string text;
  {
    std::ifstream in(source_path, std::ios::binary);
    std::error_code ec;
    if (!in) {
      int err = errno;
      return Err{fmt::format("读取文件失败（{}）：{}", source_path, std::error_code(err, std::generic_category()).message())};
    }
    if (fs::is_directory(source_path, ec)) return Err{fmt::format("读取文件失败（{}）：{}", source_path, "Is a directory")};
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Err{fmt::format("读取文件失败（{}）：{}", source_path, "read error")};
  }
  if (!is_valid_utf8(text))
    return Err{fmt::format("读取文件失败（{}）：{}", source_path, "stream did not contain valid UTF-8")};
  TextImportResult r;
  std::vector<PositionRow> batch;
  batch.reserve(kImportBatchRows);
  std::uint64_t stored = 0;
  auto flush = [&](bool last) {
    auto w = write_position_batch(slot, batch);
    if (w) {
      stored += *w;
    } else {
      r.write_failed += batch.size();
      if (!r.write_error) r.write_error = w.error();
      if (last) log()->warn("局面库导入：收尾写库失败: {}", w.error());
      else log()->warn("局面库导入：写库失败（继续）: {}", w.error());
    }
    batch.clear();
  };
  std::size_t pos = 0;
  std::uint64_t line_no = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view raw(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (nl == std::string::npos && raw.empty()) break;
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    auto line = trim_ws(raw);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> fields;
    std::size_t s = 0;
    for (;;) {
      auto t = line.find('\t', s);
      fields.push_back(line.substr(s, t == std::string_view::npos ? std::string_view::npos : t - s));
      if (t == std::string_view::npos) break;
      s = t + 1;
    }
    auto score = fields.size() > 1 ? parse_signed(trim_ws(fields[1]), true) : std::nullopt;
    if (score && (*score < INT32_MIN || *score > INT32_MAX)) score.reset();
    if (!score) {
      if (++r.bad <= 5) log()->warn("局面库导入：第 {} 行分值无法解析，已跳过", line_no);
      continue;
    }
    auto board = trim_ws(fields[0]);
    bool shape = board.find('/') != std::string_view::npos && board.size() > 1 && board.size() >= 2 &&
                 board[board.size() - 2] == ' ' && (board.back() == 'w' || board.back() == 'b');
    // A line shaped like a board but not readable as one has no key to be found under.
    auto parsed = shape ? records::parse_fen_board(board) : std::nullopt;
    if (!parsed) {
      if (++r.bad <= 5) log()->warn("局面库导入：第 {} 行不像 '棋盘 行棋方'，已跳过", line_no);
      continue;
    }
    // A board no game can reach (a king missing, kings facing on an open file, the side that
    // has just moved still in check) would only ever answer a lookup with nonsense.
    if (!records::is_possible_position(*parsed)) {
      if (++r.bad <= 5) log()->warn("局面库导入：第 {} 行的局面不可能出现（缺将帅、将帅对脸或走棋方已被将军），已跳过", line_no);
      continue;
    }
    std::uint8_t depth = default_depth;
    if (fields.size() > 2) {
      auto d = parse_signed(trim_ws(fields[2]), false);
      if (d && *d >= 0 && *d <= 255) depth = static_cast<std::uint8_t>(*d);
    }
    PositionRow row;
    row.fen = std::string(board);
    row.cp = static_cast<std::int16_t>(std::clamp<std::int64_t>(*score, -32000, 32000));
    row.depth = depth;
    row.src = src_tag;
    if (fields.size() > 3) row.best = std::string(trim_ws(fields[3]));
    batch.push_back(std::move(row));
    ++r.entries;
    if (batch.size() >= kImportBatchRows) flush(false);
  }
  if (!batch.empty()) flush(true);
  log()->info("局面库文本导入完成：{} 条有效，{} 条跳过", r.entries, r.bad);
  if (r.entries > 0 && stored == 0 && r.write_error) return Err{*r.write_error};
  return r;
}

// ---- merge and export --------------------------------------------------------------------

std::atomic<bool>& position_db_import_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

std::mutex import_hook_mu;
std::function<void(std::uint64_t)> import_batch_hook;

void after_import_batch(std::uint64_t rows) {
  std::function<void(std::uint64_t)> hook;
  {
    std::lock_guard lock(import_hook_mu);
    hook = import_batch_hook;
  }
  if (hook) hook(rows);
}

bool starts_with_words(std::string_view sql, std::string_view words) {
  std::string folded;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!folded.empty() && folded.back() != ' ') folded += ' ';
    } else {
      folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (folded.size() >= words.size()) break;
  }
  return folded.rfind(words, 0) == 0;
}

// The source must hold an ordinary table pos with our columns, key being the row id (so that
// it is read in key order by ranges). A view, a virtual table or any other shape is refused
// before a row is read: such a "table" could compute rows without end.
Status check_source_table(sqlite3* src) {
  const std::string wanted = "待导入的库没有局面表 pos（须为含 key INTEGER PRIMARY KEY、cp、depth、src、best 列的普通表）";
  Stmt st;
  if (sqlite3_prepare_v2(src, "SELECT sql FROM sqlite_master WHERE type='table' AND name='pos'", -1, &st.s, nullptr) !=
      SQLITE_OK)
    return Err{errmsg(src)};
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return Err{wanted};
  if (rc != SQLITE_ROW) return Err{errmsg(src)};
  const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
  if (!sql || !starts_with_words(sql, "CREATE TABLE")) return Err{wanted};
  Stmt info;
  if (sqlite3_prepare_v2(src, "SELECT name, type, pk FROM pragma_table_info('pos')", -1, &info.s, nullptr) != SQLITE_OK)
    return Err{errmsg(src)};
  std::set<std::string> names;
  bool key_is_rowid = false;
  int pk_columns = 0;
  while ((rc = sqlite3_step(info.s)) == SQLITE_ROW) {
    const char* n = reinterpret_cast<const char*>(sqlite3_column_text(info.s, 0));
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(info.s, 1));
    std::string name = n ? n : "", type = t ? t : "";
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (sqlite3_column_int(info.s, 2) > 0) {
      ++pk_columns;
      key_is_rowid = name == "key" && type == "INTEGER";
    }
    names.insert(name);
  }
  if (rc != SQLITE_DONE) return Err{errmsg(src)};
  for (const char* col : {"key", "cp", "depth", "src", "best"})
    if (!names.count(col)) return Err{wanted};
  if (!key_is_rowid || pk_columns != 1) return Err{wanted};
  return ok_status();
}

struct SourceRow {
  std::int64_t key = 0;
  sqlite3_value* values[4] = {nullptr, nullptr, nullptr, nullptr};  // cp, depth, src, best as stored
  SourceRow() = default;
  SourceRow(const SourceRow&) = delete;
  SourceRow(SourceRow&& o) noexcept : key(o.key) {
    for (int i = 0; i < 4; ++i) std::swap(values[i], o.values[i]);
  }
  ~SourceRow() {
    for (auto* v : values) sqlite3_value_free(v);
  }
};

bool int_in(sqlite3_stmt* st, int col, std::int64_t lo, std::int64_t hi) {
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return false;
  const std::int64_t v = sqlite3_column_int64(st, col);
  return v >= lo && v <= hi;
}

// cp, depth and src integers in the ranges the writer stores, best absent or a short move text.
bool source_row_fits(sqlite3_stmt* st) {
  if (!int_in(st, 1, -32768, 32767) || !int_in(st, 2, 0, 255) || !int_in(st, 3, 0, 255)) return false;
  switch (sqlite3_column_type(st, 4)) {
    case SQLITE_NULL:
      return true;
    case SQLITE_TEXT:
      return sqlite3_column_bytes(st, 4) <= static_cast<int>(kMaxStoredMoveBytes);
    default:
      return false;
  }
}

// One batch of source rows merged under the depth rule in one transaction.
Status merge_rows(SqliteConn& c, const std::vector<SourceRow>& rows) {
  sqlite3* db = c.get();
  sqlite3_stmt** slot = c.upsert_slot();
  if (!*slot) {
    std::string sql = upsert_sql(1);
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, slot, nullptr) !=
        SQLITE_OK) {
      *slot = nullptr;
      return Err{errmsg(db)};
    }
  }
  if (auto st = exec(db, "BEGIN IMMEDIATE"); !st) return st;
  for (const auto& row : rows) {
    sqlite3_reset(*slot);
    sqlite3_bind_int64(*slot, 1, row.key);
    for (int i = 0; i < 4; ++i) sqlite3_bind_value(*slot, i + 2, row.values[i]);
    int rc = sqlite3_step(*slot);
    sqlite3_reset(*slot);
    sqlite3_clear_bindings(*slot);
    if (rc != SQLITE_DONE) {
      std::string text = errmsg(db);
      (void)exec(db, "ROLLBACK");
      return Err{text};
    }
  }
  if (auto st = exec(db, "COMMIT"); !st) {
    if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
    return st;
  }
  return ok_status();
}

}  // namespace

void set_position_import_batch_hook(std::function<void(std::uint64_t)> hook) {
  std::lock_guard lock(import_hook_mu);
  import_batch_hook = std::move(hook);
}

Result<nlohmann::ordered_json> position_db_import_db(PositionDbSlot& slot, const std::string& source_path) {
  auto& cancel = position_db_import_cancel_flag();
  cancel = false;  // a cancel of an earlier import never stops this one
  auto before = slot.with<std::int64_t>([](SqliteConn& c) -> Result<std::int64_t> {
    auto n = count_rows(c.get());
    return n ? *n : 0;
  });
  if (!before) return Err{before.error()};
  struct stat sb {};
  if (::stat(source_path.c_str(), &sb) != 0) return Err{fmt::format("文件不存在：{}", source_path)};
  // The source is read on a connection of its own, read-only, with nothing in its schema
  // trusted; the live database is written in batches, each its own transaction, so the log
  // stays bounded and other users get the database between batches.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(source_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteConn source(raw);
  if (rc != SQLITE_OK) return Err{fmt::format("打开待导入的库失败（{}）：{}", source_path, errmsg(raw))};
  (void)exec(raw, "PRAGMA trusted_schema=OFF");
  (void)exec(raw, "PRAGMA query_only=ON");
  sqlite3_progress_handler(
      raw, 10000, [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }, &cancel);
  if (auto st = check_source_table(raw); !st) {
    if (cancel) return Err{kImportCancelledText};
    return Err{"合并失败: " + st.error()};
  }
  Stmt read;
  if (sqlite3_prepare_v2(raw, "SELECT key, cp, depth, src, best FROM pos WHERE key >= ?1 ORDER BY key LIMIT ?2", -1,
                         &read.s, nullptr) != SQLITE_OK)
    return Err{"合并失败: " + errmsg(raw)};
  std::int64_t next = INT64_MIN;
  std::uint64_t merged = 0, skipped = 0;
  bool more = true;
  while (more) {
    if (cancel) return Err{kImportCancelledText};
    std::vector<SourceRow> rows;
    rows.reserve(kMergeBatchRows);
    sqlite3_reset(read.s);
    sqlite3_bind_int64(read.s, 1, next);
    sqlite3_bind_int64(read.s, 2, static_cast<std::int64_t>(kMergeBatchRows));
    std::size_t read_rows = 0;
    std::int64_t last_key = next;
    while ((rc = sqlite3_step(read.s)) == SQLITE_ROW) {
      ++read_rows;
      last_key = sqlite3_column_int64(read.s, 0);
      // Only rows the table could have written itself are taken; anything else (a huge move
      // text, a score out of range, a depth that is text) is left in the source and counted.
      if (!source_row_fits(read.s)) {
        ++skipped;
        continue;
      }
      SourceRow row;
      row.key = last_key;
      for (int i = 0; i < 4; ++i) row.values[i] = sqlite3_value_dup(sqlite3_column_value(read.s, i + 1));
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      if (cancel) return Err{kImportCancelledText};
      return Err{"合并失败: " + errmsg(raw)};
    }
    more = read_rows == kMergeBatchRows && last_key != INT64_MAX;
    if (read_rows == 0) break;
    next = last_key + (more ? 1 : 0);
    if (rows.empty()) continue;
    auto st = slot.with<Unit>([&](SqliteConn& c) -> Result<Unit> {
      if (auto m = merge_rows(c, rows); !m) return Err{m.error()};
      return Unit{};
    });
    if (!st) return Err{"合并失败: " + st.error()};
    merged += rows.size();
    after_import_batch(merged);
  }
  auto after = slot.with<std::int64_t>([](SqliteConn& c) -> Result<std::int64_t> {
    auto n = count_rows(c.get());
    return n ? *n : 0;
  });
  std::int64_t a = after ? *after : 0;
  log()->info("局面库导入完成：{} → 现在共 {} 条", source_path, a);
  nlohmann::ordered_json j;
  j["before"] = *before;
  j["after"] = a;
  j["added"] = a - *before;
  j["skipped"] = skipped;
  if (skipped) log()->warn("局面库导入：{} 行内容不合局面表（着法过长或数值越界），已跳过", skipped);
  return j;
}

namespace {

// True when `target` names the live database file or its -wal / -shm file.
bool is_live_file(const std::string& live, const fs::path& target) {
  if (live.empty()) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path f = live + suffix;
    struct stat a {}, b {};
    if (::stat(f.c_str(), &a) == 0 && ::stat(target.c_str(), &b) == 0) {
      if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
      continue;
    }
    std::error_code e1, e2;
    auto cf = fs::weakly_canonical(f, e1);
    auto ct = fs::weakly_canonical(target, e2);
    if (!e1 && !e2 && cf == ct) return true;
  }
  return false;
}

}  // namespace

Result<std::uint64_t> position_db_export(PositionDbSlot& slot, const std::string& target_path) {
  return slot.with<std::uint64_t>([&](SqliteConn& c) -> Result<std::uint64_t> {
    fs::path target(target_path);
    if (is_live_file(c.file_name(), target)) return Err{"不能导出到正在使用的局面库文件"};
    std::error_code ec;
    if (fs::is_directory(target, ec))
      return Err{fmt::format("覆盖已有文件失败（{}）: {}", target_path, "Is a directory")};
    // Written under a fresh name beside the target and renamed over it, so a failed export
    // leaves any earlier file as it was. The folder is opened once (from the record root when
    // the target lies below it) and the steps work relative to it: a link planted on the way
    // is never followed. SQLite itself opens by a path, so it writes into a scratch folder of
    // this call's own (fresh random name, mode 0700) named through its descriptor.
    auto at = files::open_write_target(files::record_write_root(), target, files::Reach::anywhere);
    if (!at) return Err{"导出失败: " + at.error()};
    const int dir = at->parent.get();
    std::random_device rd;
    const std::string scratch = at->name + fmt::format(".{:08x}.tmp", rd());
    if (::mkdirat(dir, scratch.c_str(), 0700) != 0) return Err{"导出失败: " + std::string(std::strerror(errno))};
    files::UniqueFd scratch_fd(::openat(dir, scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto clean = [&] {
      if (scratch_fd.get() >= 0) {
        for (const char* n : {"db", "db-journal", "db-wal", "db-shm"}) ::unlinkat(scratch_fd.get(), n, 0);
      }
      ::unlinkat(dir, scratch.c_str(), AT_REMOVEDIR);
    };
    if (scratch_fd.get() < 0) {
      std::string e = std::strerror(errno);
      clean();
      return Err{"导出失败: " + e};
    }
    Stmt st;
    if (sqlite3_prepare_v2(c.get(), "VACUUM INTO ?1", -1, &st.s, nullptr) != SQLITE_OK) {
      clean();
      return Err{"导出失败: " + errmsg(c.get())};
    }
    std::string t = "/proc/self/fd/" + std::to_string(scratch_fd.get()) + "/db";
    sqlite3_bind_text(st.s, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
      std::string e = errmsg(c.get());
      clean();
      return Err{"导出失败: " + e};
    }
    if (::renameat(scratch_fd.get(), "db", dir, at->name.c_str()) != 0) {
      std::string e = std::strerror(errno);
      clean();
      return Err{fmt::format("覆盖已有文件失败（{}）: {}", target_path, e)};
    }
    clean();
    struct stat written {};
    if (::fstatat(dir, at->name.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) return std::uint64_t{0};
    return static_cast<std::uint64_t>(written.st_size);
  });
}

}  // namespace zentho::engine
