#include "engine/position_db.h"

#include "common/log_target.h"
#include "common/utf8.h"
#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/stat.h>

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

namespace {
// True when normalize_whitespace would return the text unchanged (the usual case).
bool single_spaced_ascii(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  char prev = 0;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x7F || u < 0x20 || (c == ' ' && prev == ' ')) return false;
    prev = c;
  }
  return true;
}
}  // namespace

std::optional<std::int64_t> fen_board_key(std::string_view fen) {
  auto b = single_spaced_ascii(fen) ? records::parse_fen_board(fen)
                                    : records::parse_fen_board(records::normalize_whitespace(fen));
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
  if (upsert_) sqlite3_finalize(upsert_);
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
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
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

Result<std::unordered_map<std::int64_t, PositionEntry>> query_positions_by_keys(
    sqlite3* db, const std::vector<std::int64_t>& keys, std::size_t* statements) {
  std::unordered_map<std::int64_t, PositionEntry> out;
  // Full chunks share one prepared statement within a call; the last, shorter one gets its own.
  Stmt full;
  for (std::size_t start = 0; start < keys.size(); start += kLookupChunk) {
    std::size_t n = std::min(kLookupChunk, keys.size() - start);
    Stmt partial;
    Stmt& st = n == kLookupChunk ? full : partial;
    if (st.s) {
      sqlite3_reset(st.s);
    } else {
      std::string sql = "SELECT key, cp, depth, src, best FROM pos WHERE key IN (";
      for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
      sql += ")";
      if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st.s, nullptr) != SQLITE_OK)
        return Err{"读取局面库失败: " + errmsg(db)};
    }
    if (statements) ++*statements;
    if (sqlite3_bind_parameter_count(st.s) != static_cast<int>(n))
      return Err{"查询局面库失败: " + std::string("wrong number of parameters")};
    for (std::size_t i = 0; i < n; ++i)
      if (sqlite3_bind_int64(st.s, static_cast<int>(i + 1), keys[start + i]) != SQLITE_OK)
        return Err{"查询局面库失败: " + errmsg(db)};
    for (;;) {
      int rc = sqlite3_step(st.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        if (start == 0 && out.empty()) {
          // A failure on the first step is a failure to start the query.
          return Err{"查询局面库失败: " + errmsg(db)};
        }
        log()->warn("局面库跳过无效评分记录: {}", errmsg(db));
        break;
      }
      auto bad = [&](const char* why) { log()->warn("局面库跳过无效评分记录: {}", why); };
      std::int64_t key = sqlite3_column_int64(st.s, 0);
      if (sqlite3_column_type(st.s, 1) != SQLITE_INTEGER) { bad("cp is not an integer"); continue; }
      std::int64_t cp = sqlite3_column_int64(st.s, 1);
      if (cp < -32768 || cp > 32767) { bad(fmt::format("cp {} out of range", cp).c_str()); continue; }
      if (sqlite3_column_type(st.s, 2) != SQLITE_INTEGER) { bad("depth is not an integer"); continue; }
      if (sqlite3_column_type(st.s, 3) != SQLITE_INTEGER) { bad("src is not an integer"); continue; }
      if (sqlite3_column_type(st.s, 4) != SQLITE_TEXT) { bad("best is not text"); continue; }
      const auto* txt = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 4));
      std::string best(txt ? txt : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, 4)));
      if (!is_valid_utf8(best)) { bad("best is not UTF-8"); continue; }
      out[key] = PositionEntry{static_cast<std::int16_t>(cp), clamp_u8(sqlite3_column_int64(st.s, 2)),
                               clamp_u8(sqlite3_column_int64(st.s, 3)), std::move(best)};
    }
  }
  return out;
}

Result<std::vector<std::optional<PositionEntry>>> lookup_positions(sqlite3* db, const std::vector<std::string>& fens,
                                                                   std::size_t* statements) {
  std::vector<std::optional<records::Board>> boards;
  boards.reserve(fens.size());
  std::vector<std::int64_t> exact;
  for (const auto& f : fens) {
    boards.push_back(records::parse_fen_board(f));
    if (boards.back()) exact.push_back(key_of(*boards.back()));
  }
  std::vector<std::optional<PositionEntry>> out(fens.size());
  if (exact.empty()) return out;
  auto hits = query_positions_by_keys(db, exact, statements);
  if (!hits) return std::move(hits).take_error();
  std::vector<std::int64_t> mirror_keys;
  std::vector<std::int64_t> key_at(fens.size(), 0), mirror_at(fens.size(), 0);
  for (std::size_t i = 0; i < fens.size(); ++i) {
    if (!boards[i]) continue;
    key_at[i] = key_of(*boards[i]);
    if (hits->count(key_at[i])) continue;
    mirror_at[i] = key_of(mirrored(*boards[i]));
    mirror_keys.push_back(mirror_at[i]);
  }
  std::unordered_map<std::int64_t, PositionEntry> mhits;
  if (!mirror_keys.empty()) {
    auto m = query_positions_by_keys(db, mirror_keys, statements);
    if (!m) return std::move(m).take_error();
    mhits = std::move(*m);
  }
  for (std::size_t i = 0; i < fens.size(); ++i) {
    if (!boards[i]) continue;
    if (auto it = hits->find(key_at[i]); it != hits->end()) {
      out[i] = it->second;
      continue;
    }
    auto it = mhits.find(mirror_at[i]);
    if (it == mhits.end()) continue;
    PositionEntry e = it->second;
    std::string best;
    if (auto mm = mirror_move(e.best)) {
      for (auto [from, to] : records::legal_moves(*boards[i]))
        if (records::move_to_iccs(from, to) == *mm) {
          best = *mm;
          break;
        }
    }
    e.best = std::move(best);
    out[i] = std::move(e);
  }
  return out;
}

std::vector<std::optional<PositionEntry>> position_lookup(PositionDbSlot& slot, const std::vector<std::string>& fens) {
  auto r = slot.with<std::vector<std::optional<PositionEntry>>>(
      [&](SqliteConn& c) { return lookup_positions(c.get(), fens); });
  if (r) return std::move(r).value();
  if (r.error() != kPosDbNotOpenText && r.error() != kPoisonedLockText) log()->error("局面库查询失败: {}", r.error());
  return std::vector<std::optional<PositionEntry>>(fens.size());
}

// ---- writes ------------------------------------------------------------------------------

Result<std::uint64_t> write_position_batch_on(SqliteConn& conn, const std::vector<PositionRow>& rows) {
  sqlite3* db = conn.get();
  if (auto st = exec(db, "BEGIN DEFERRED"); !st) return std::move(st).take_error();
  auto fail = [&](std::string text) -> Result<std::uint64_t> {
    (void)exec(db, "ROLLBACK");
    return Err{std::move(text)};
  };
  sqlite3_stmt** slot = conn.upsert_slot();
  if (!*slot) {
    const char* sql =
        "INSERT INTO pos(key, cp, depth, src, best)\n"
        "VALUES (?, ?, ?, ?, ?)\n"
        "ON CONFLICT(key) DO UPDATE SET\n"
        "cp = excluded.cp, depth = excluded.depth, src = excluded.src, best = excluded.best\n"
        "WHERE excluded.depth >= pos.depth;";
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK) {
      *slot = nullptr;
      return fail(errmsg(db));
    }
  }
  sqlite3_stmt* s = *slot;
  std::uint64_t written = 0;
  for (const auto& row : rows) {
    auto key = fen_board_key(row.fen);
    if (!key) continue;  // not a board: there is no key a lookup would ask for
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, *key);
    sqlite3_bind_int64(s, 2, row.cp);
    sqlite3_bind_int64(s, 3, row.depth);
    sqlite3_bind_int64(s, 4, row.src);
    sqlite3_bind_text(s, 5, row.best.data(), static_cast<int>(row.best.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) {
      std::string e = errmsg(db);
      sqlite3_reset(s);
      return fail(e);
    }
    ++written;
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (auto st = exec(db, "COMMIT"); !st) return fail(st.error());
  return written;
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
    if (!shape || !fen_board_key(board)) {
      if (++r.bad <= 5) log()->warn("局面库导入：第 {} 行不像 '棋盘 行棋方'，已跳过", line_no);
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

Result<nlohmann::ordered_json> position_db_import_db(PositionDbSlot& slot, const std::string& source_path) {
  return slot.with<nlohmann::ordered_json>([&](SqliteConn& c) -> Result<nlohmann::ordered_json> {
    sqlite3* db = c.get();
    struct stat sb {};
    if (::stat(source_path.c_str(), &sb) != 0) return Err{fmt::format("文件不存在：{}", source_path)};
    {
      // The path is a bound value, so no character of it can change the statement.
      Stmt st;
      if (sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS src", -1, &st.s, nullptr) != SQLITE_OK)
        return Err{fmt::format("打开待导入的库失败（{}）：{}", source_path, errmsg(db))};
      sqlite3_bind_text(st.s, 1, source_path.data(), static_cast<int>(source_path.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st.s) != SQLITE_DONE)
        return Err{fmt::format("打开待导入的库失败（{}）：{}", source_path, errmsg(db))};
    }
    std::int64_t before = count_rows(db).ok() ? *count_rows(db) : 0;
    auto merged = exec(db,
                       "BEGIN IMMEDIATE;"
                       "INSERT INTO pos(key, cp, depth, src, best) "
                       "SELECT key, cp, depth, src, best FROM src.pos WHERE 1 "
                       "ON CONFLICT(key) DO UPDATE SET "
                       "cp = excluded.cp, depth = excluded.depth, src = excluded.src, best = excluded.best "
                       "WHERE excluded.depth >= pos.depth;"
                       "COMMIT;");
    if (!merged && !sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
    (void)exec(db, "DETACH DATABASE src");
    if (!merged) return Err{"合并失败: " + merged.error()};
    auto a = count_rows(db);
    std::int64_t after = a ? *a : 0;
    log()->info("局面库导入完成：{} → 现在共 {} 条", source_path, after);
    nlohmann::ordered_json j;
    j["before"] = before;
    j["after"] = after;
    j["added"] = after - before;
    return j;
  });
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
    // leaves any earlier file as it was.
    std::random_device rd;
    fs::path tmp = target;
    tmp += fmt::format(".{:08x}.tmp", rd());
    Stmt st;
    if (sqlite3_prepare_v2(c.get(), "VACUUM INTO ?1", -1, &st.s, nullptr) != SQLITE_OK)
      return Err{"导出失败: " + errmsg(c.get())};
    std::string t = tmp.string();
    sqlite3_bind_text(st.s, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
      std::string e = errmsg(c.get());
      fs::remove(tmp, ec);
      return Err{"导出失败: " + e};
    }
    fs::rename(tmp, target, ec);
    if (ec) {
      std::error_code ig;
      fs::remove(tmp, ig);
      return Err{fmt::format("覆盖已有文件失败（{}）: {}", target_path, ec.message())};
    }
    return file_size_or_zero(target);
  });
}

}  // namespace zentho::engine
