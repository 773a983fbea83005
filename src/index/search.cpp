// Searching the game index over its SQLite databases.
#include "index/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <shared_mutex>

#include <spdlog/spdlog.h>
#include <tbb/parallel_for.h>

#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "index/documents.h"
#include "index/fts5_tokenizer.h"
#include "index/sqlite_util.h"
#include "records/chess_board.h"
#include "records/chess_util.h"
#include "records/game_msgpack.h"

namespace zentho::index {

namespace {

using ojson = nlohmann::ordered_json;

// ---- texts -----------------------------------------------------------------------------

// Decodes one UTF-8 code point at i (advancing i); invalid bytes read as themselves.
char32_t next_cp(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (n <= 0 || i + static_cast<std::size_t>(n) >= s.size()) {
    ++i;
    return c;
  }
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(n) + 1;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

Err invalid(std::string_view text) { return Err{invalid_argument_display(text)}; }
Err system_err(std::string_view text) { return Err{system_error_display(text)}; }
Err library_err(sqlite3* db, std::string_view what) {
  // The database's own message goes to the log, never to the user.
  spdlog::warn("search: {}: {}", what, db ? sqlite3_errmsg(db) : "no connection");
  return Err{std::string(kIndexReadFailed)};
}

// ---- the connections of one search -------------------------------------------------------

struct Conn {
  sqlite3* db = nullptr;
  bool in_txn = false;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (db) {
      if (in_txn) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db);
    }
  }
};

Status open_reader(Conn& c, const fs::path& file, bool games) {
  if (sqlite3_open_v2(file.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return library_err(c.db, "open");
  sqlite3_busy_timeout(c.db, 5000);
  if (games)
    if (auto s = register_jieba_tokenizer(c.db); !s) return library_err(c.db, "tokenizer");
  if (sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return library_err(c.db, "begin");
  c.in_txn = true;
  return ok_status();
}

// Reads the commit counter inside the open transaction, which fixes the read view.
Result<std::uint64_t> read_generation(Conn& c) {
  Stmt st(c.db, "SELECT value FROM meta WHERE key='generation'");
  if (!st.valid() || st.step() != SQLITE_ROW) return library_err(c.db, "generation");
  return static_cast<std::uint64_t>(std::strtoull(st.text(0).c_str(), nullptr, 10));
}

struct Searchers {
  Conn games, fens;
  std::uint64_t games_generation = 0, fens_generation = 0;
};

bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

Status check_index_state(GameIndexState& s, Searchers& out) {
  if (s.games_writer.poisoned) return system_err(kGamesLockPoisoned);
  std::shared_lock games_lock(s.games_writer.mu);
  if (s.fens_writer.poisoned) return system_err(kFensLockPoisoned);
  std::shared_lock fens_lock(s.fens_writer.mu);
  if (s.index_root) {
    if (exists_quiet(*s.index_root / "requires-sync")) return system_err(kRequiresSyncSearch);
    if (exists_quiet(*s.index_root / "pending")) return Err{kIndexNeedsSync};
  }
  if (auto r = open_reader(out.games, index_database_file(IndexKind::Games, s.games_dir), true); !r) return r;
  if (auto r = open_reader(out.fens, index_database_file(IndexKind::Fens, s.fens_dir), false); !r) return r;
  auto g = read_generation(out.games);
  if (!g) return Err{g.error()};
  auto f = read_generation(out.fens);
  if (!f) return Err{f.error()};
  out.games_generation = *g;
  out.fens_generation = *f;
  std::lock_guard stamp(s.index_meta_mu);
  s.index_meta_stamp = std::make_pair(std::to_string(*g), std::to_string(*f));
  return ok_status();
}

// ---- the cache -----------------------------------------------------------------------------

struct CacheEntry {
  std::string key;
  SearchStats statistics;
  std::shared_ptr<const BuiltQuery> query;
  std::uint64_t games_generation = 0, fens_generation = 0;
  std::uint64_t total = 0;
  // Every hit's id in the order of the pages, when the search lists them by id and has at most
  // kCachedHitIds hits: a later page is then read by id alone.
  std::shared_ptr<const std::vector<std::uint64_t>> hit_ids;
};

constexpr std::uint64_t kCachedHitIds = 100000;

struct SearchCache {
  std::mutex mu;
  std::vector<CacheEntry> entries;  // oldest first
  std::uint64_t hits = 0;
};

SearchCache& cache_of(GameIndexState& s) {
  std::lock_guard lock(s.search_mu);
  if (!s.search_cache) s.search_cache = std::make_shared<SearchCache>();
  return *static_cast<SearchCache*>(s.search_cache.get());
}

// ---- the query language ------------------------------------------------------------------

const std::vector<std::string> kTextFields = {"title", "red", "black", "event"};

// A quoted FTS5 string. FTS5 reads the expression only up to a NUL, so a NUL of the user's
// text becomes a blank (which the tokenizer treats as a separator anyway).
std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch == '\0' ? ' ' : ch;
  }
  out += '"';
  return out;
}

std::string column_filter(const std::vector<std::string>& fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? " " : "") + fields[i];
  return out + "}";
}

// Recursive-descent reader of: clause* with AND / OR / NOT, +/-, field:, "phrases", ( ).
// Only parentheses recurse, at most kMaxQueryNesting deep: that bounds our stack and keeps the
// emitted expression well inside the depth FTS5 accepts.
class QueryParser {
 public:
  QueryParser(std::string_view text, std::vector<std::string> defaults) : s_(text), defaults_(std::move(defaults)) {}

  Result<std::string> parse() {
    auto r = parse_seq(false);
    if (!r) return r;
    skip_ws();
    if (i_ < s_.size()) return Err{std::string(kQueryInvalid) + "Syntax Error: unbalanced parenthesis"};
    return r;
  }

 private:
  static constexpr const char* kNothing = "\"\x01\"";  // a phrase no tokenizer emits

  void skip_ws() {
    while (i_ < s_.size()) {
      std::size_t j = i_;
      if (!is_unicode_space(next_cp(s_, j))) break;
      i_ = j;
    }
  }
  bool at_end_of_word(std::size_t j) const {
    if (j >= s_.size()) return true;
    std::size_t k = j;
    char32_t c = next_cp(s_, k);
    return is_unicode_space(c) || c == '(' || c == ')';
  }
  bool keyword(std::string_view kw) {
    if (s_.substr(i_, kw.size()) == kw && at_end_of_word(i_ + kw.size())) {
      i_ += kw.size();
      return true;
    }
    return false;
  }

  enum class Occur { Should, Must, MustNot };
  struct Clause {
    Occur occur;
    std::string expr;
  };

  Result<std::string> parse_seq(bool nested) {
    std::vector<Clause> clauses;
    bool pending_and = false;
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) break;
      if (s_[i_] == ')') {
        if (!nested) return Err{std::string(kQueryInvalid) + "Syntax Error: unbalanced parenthesis"};
        break;
      }
      if (keyword("AND")) {
        if (clauses.empty()) return Err{std::string(kQueryInvalid) + "Syntax Error: AND without a left operand"};
        if (clauses.back().occur == Occur::Should) clauses.back().occur = Occur::Must;
        pending_and = true;
        continue;
      }
      if (keyword("OR")) {
        if (clauses.empty()) return Err{std::string(kQueryInvalid) + "Syntax Error: OR without a left operand"};
        continue;
      }
      Occur occur = pending_and ? Occur::Must : Occur::Should;
      pending_and = false;
      if (keyword("NOT")) {
        occur = Occur::MustNot;
        skip_ws();
      } else if (s_[i_] == '+') {
        occur = Occur::Must;
        ++i_;
      } else if (s_[i_] == '-') {
        occur = Occur::MustNot;
        ++i_;
      }
      auto e = parse_atom(defaults_);
      if (!e) return Err{e.error()};
      clauses.push_back({occur, *e});
    }
    if (pending_and) return Err{std::string(kQueryInvalid) + "Syntax Error: AND without a right operand"};
    std::vector<std::string> must, should, must_not;
    for (auto& c : clauses)
      (c.occur == Occur::Must ? must : c.occur == Occur::Should ? should : must_not).push_back(c.expr);
    std::string pos;
    auto join = [](const std::vector<std::string>& v, const char* op) {
      std::string out = "(";
      for (std::size_t k = 0; k < v.size(); ++k) out += (k ? op : "") + v[k];
      return out + ")";
    };
    if (!must.empty())
      pos = join(must, " AND ");
    else if (!should.empty())
      pos = join(should, " OR ");
    else
      pos = kNothing;  // nothing positive (also a purely negative query) matches nothing
    if (!must_not.empty()) pos = "(" + pos + " NOT " + join(must_not, " OR ") + ")";
    return pos;
  }

  Result<std::string> parse_atom(std::vector<std::string> fields) {
   next_atom:
    skip_ws();
    if (i_ >= s_.size()) return Err{std::string(kQueryInvalid) + "Syntax Error: missing term"};
    if (s_[i_] == '(') {
      if (depth_ >= kMaxQueryNesting)
        return Err{std::string(kQueryInvalid) + "Syntax Error: parentheses nested deeper than " +
                   std::to_string(kMaxQueryNesting) + " levels"};
      ++i_;
      auto saved = defaults_;
      defaults_ = fields;
      ++depth_;
      auto r = parse_seq(true);
      --depth_;
      defaults_ = saved;
      if (!r) return r;
      if (i_ >= s_.size() || s_[i_] != ')') return Err{std::string(kQueryInvalid) + "Syntax Error: unbalanced parenthesis"};
      ++i_;
      return r;
    }
    if (s_[i_] == '"') {
      std::size_t close = s_.find('"', i_ + 1);
      if (close == std::string_view::npos) return Err{std::string(kQueryInvalid) + "Syntax Error: unbalanced quote"};
      auto phrase = s_.substr(i_ + 1, close - i_ - 1);
      i_ = close + 1;
      return column_filter(fields) + " : " + fts_string(phrase);
    }
    // A word up to white space, a parenthesis or a quote; "field:" switches the fields.
    std::size_t start = i_;
    while (i_ < s_.size()) {
      std::size_t j = i_;
      char32_t c = next_cp(s_, j);
      if (is_unicode_space(c) || c == '(' || c == ')' || c == '"') break;
      if (c == ':') {
        auto name = std::string(s_.substr(start, i_ - start));
        if (std::find(kTextFields.begin(), kTextFields.end(), name) == kTextFields.end())
          return Err{std::string(kQueryInvalid) + "Field does not exist: '" + name + "'"};
        i_ = j;
        if (i_ >= s_.size() || is_unicode_space(static_cast<unsigned char>(s_[i_])))
          return Err{std::string(kQueryInvalid) + "Syntax Error: missing term after '" + name + ":'"};
        fields = {name};  // the term after "field:" (itself maybe "field:" again) in a loop
        goto next_atom;
      }
      i_ = j;
    }
    if (i_ == start) return Err{std::string(kQueryInvalid) + "Syntax Error: unbalanced quote"};
    return column_filter(fields) + " : " + fts_string(s_.substr(start, i_ - start));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::vector<std::string> defaults_;
};

// ---- the query and the hits --------------------------------------------------------------

// Id sets above this size are tested in the row loop rather than in the statement.
constexpr std::size_t kInlineIds = 2000;

std::string ids_json(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (k) out += ',';
    out += std::to_string(static_cast<std::int64_t>(ids[k]));
  }
  return out + "]";
}

// Builds the statement text (values stay parameters) and binds them.
std::string query_sql(const BuiltQuery& q, const std::string& columns, const char* tail) {
  std::string sql = std::string("SELECT ") + columns + " FROM game g";
  if (!q.fts.empty())
    sql += " JOIN (SELECT rowid AS rid, bm25(game_text) AS score FROM game_text WHERE game_text MATCH ?1) t ON t.rid = g.id";
  sql += " WHERE 1";
  if (q.match_nothing) sql += " AND 0";
  // A player substring is looked for among the distinct names; their games come from the
  // name's index, which also holds the year and the result.
  if (q.red) sql += " AND g.red_exact IN (SELECT name FROM player WHERE instr(name, ?2) > 0)";
  if (q.black) sql += " AND g.black_exact IN (SELECT name FROM player WHERE instr(name, ?3) > 0)";
  // Next to a player, the year and the result are marked as likely true, so that the planner
  // reads them from the player's index instead of taking the index of the year or the result
  // (which holds far more games than a player's name with that year).
  bool player = q.red || q.black;
  if (q.year) sql += player ? " AND likely(g.year = ?4)" : " AND g.year = ?4";
  if (q.result) sql += player ? " AND likely(g.result = ?5)" : " AND g.result = ?5";
  if (q.ids && !q.id_filter) sql += " AND g.id IN (SELECT value FROM json_each(?6))";
  if (!q.prefixes.empty()) {
    sql += " AND (";
    for (std::size_t k = 0; k < q.prefixes.size(); ++k) {
      int a = 7 + static_cast<int>(2 * k);
      sql += (k ? " OR " : "") + std::string("(g.relative_path >= ?") + std::to_string(a) +
             " AND g.relative_path < ?" + std::to_string(a + 1) + ")";
    }
    sql += ")";
  }
  return sql + tail;
}

void bind_query(Stmt& st, const BuiltQuery& q) {
  if (!q.fts.empty()) st.bind(1, q.fts);
  if (q.red) st.bind(2, *q.red);
  if (q.black) st.bind(3, *q.black);
  if (q.year) st.bind_u64(4, *q.year);
  if (q.result) st.bind_u64(5, *q.result);
  if (q.ids && !q.id_filter) st.bind(6, q.ids_text);
  for (std::size_t k = 0; k < q.prefixes.size(); ++k) {
    int a = 7 + static_cast<int>(2 * k);
    st.bind(a, q.prefixes[k]);
    st.bind(a + 1, q.prefixes[k] + "\xF4\x8F\xBF\xBF");  // U+10FFFF
  }
}

void unpack_codes(const void* p, int n, std::vector<std::uint16_t>& out) {
  out.clear();
  auto* b = static_cast<const unsigned char*>(p);
  for (int k = 0; k + 1 < n; k += 2) out.push_back(static_cast<std::uint16_t>(b[k] | (b[k + 1] << 8)));
}

// The rows of one position come from the covering position index, ordered by game id.
Result<PositionRows> position_rows(Conn& fens, std::uint64_t hash) {
  Stmt st(fens.db, "SELECT game_id, main_seen, next, reference FROM fen WHERE fen_hash = ?1 ORDER BY game_id");
  if (!st.valid()) return library_err(fens.db, "prepare positions");
  st.bind_u64(1, hash);
  PositionRows rows;
  std::vector<std::uint16_t> next, reference;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    unpack_codes(sqlite3_column_blob(st.get(), 2), sqlite3_column_bytes(st.get(), 2), next);
    unpack_codes(sqlite3_column_blob(st.get(), 3), sqlite3_column_bytes(st.get(), 3), reference);
    rows.add(st.u64(0), st.i64(1) != 0, next, reference);
  }
  if (rc != SQLITE_DONE) return library_err(fens.db, "positions");
  return rows;
}

Result<std::shared_ptr<const BuiltQuery>> build_search_query(GameIndexState& s, const SearchConditions& c,
                                                             Conn& fens, PositionRows& positions) {
  auto q = std::make_shared<BuiltQuery>();
  std::vector<std::string> fts_parts;
  if (auto t = trimmed_value(c.query)) {
    auto e = parse_fts_query(*t, kTextFields);
    if (!e) return invalid(e.error());
    fts_parts.push_back(*e);
  }
  q->red = trimmed_value(c.red_player);
  q->black = trimmed_value(c.black_player);
  if (auto t = trimmed_value(c.event)) {
    auto e = parse_fts_query(*t, {"event"});
    if (!e) return invalid(e.error());
    fts_parts.push_back(*e);
  }
  for (std::size_t k = 0; k < fts_parts.size(); ++k) q->fts += (k ? " AND " : "") + fts_parts[k];
  if (auto t = trimmed_value(c.year)) {
    std::string_view d = *t;
    if (!d.empty() && d[0] == '+') d.remove_prefix(1);
    std::uint64_t y = 0;
    if (d.empty()) return invalid(kYearNotNumber);
    for (char ch : d) {
      if (ch < '0' || ch > '9') return invalid(kYearNotNumber);
      auto digit = static_cast<std::uint64_t>(ch - '0');
      if (y > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return invalid(kYearNotNumber);
      y = y * 10 + digit;
    }
    q->year = y;
  }
  if (c.result && *c.result != 9) q->result = *c.result;
  if (c.scopes) {
    auto p = scope_prefixes(s.records_root, *c.scopes);
    if (!p) return Err{p.error()};
    bool any = std::any_of(c.scopes->begin(), c.scopes->end(), [](const std::string& x) { return !trim_unicode(x).empty(); });
    if (p->empty() && any) q->match_nothing = true;
    q->prefixes = std::move(*p);
  }
  if (auto t = trimmed_value(c.fen)) {
    auto board = records::parse_fen_board(*t);
    if (!board) return invalid(kBadFen);
    auto m = position_rows(fens, records::board_zobrist_hash(*board));
    if (!m) return Err{m.error()};
    positions = std::move(*m);
    std::vector<std::uint64_t> ids;
    ids.reserve(positions.games.size());
    for (const auto& g : positions.games) ids.push_back(g.id);
    if (ids.empty()) q->match_nothing = true;
    if (ids.size() > kInlineIds)
      q->id_filter = true;
    else
      q->ids_text = ids_json(ids);
    q->ids = std::move(ids);
  }
  return std::shared_ptr<const BuiltQuery>(std::move(q));
}

struct Hit {
  std::uint64_t id;
  std::string relative_path;
  // The file's status as indexed (see GameDocument).
  std::uint64_t file_size = 0;
  std::int64_t file_mtime_ns = 0, checked_ns = 0;
};

constexpr const char* kHitColumns = "g.relative_path, g.file_size, g.file_mtime, g.checked";

Hit hit_of(Stmt& st, std::uint64_t id, int at) {
  return {id, st.text(at), st.u64(at + 1), st.i64(at + 2), st.i64(at + 3)};
}

bool in_id_set(const BuiltQuery& q, std::uint64_t id) {
  return std::binary_search(q.ids->begin(), q.ids->end(), id, game_id_before);
}

// Whether the hits `req` asks for come in the order of the statistics pass (id order), so
// that pass can collect them: all hits, or a page of a search without text conditions.
bool hits_in_id_order(const BuiltQuery& q, const HitRequest& req) { return req.all || q.fts.empty(); }

// The hits of the given games, in that order.
Status read_hits(Conn& games, const std::vector<std::uint64_t>& ids, std::vector<Hit>& hits) {
  Stmt st(games.db, (std::string("SELECT ") + kHitColumns + " FROM game g WHERE g.id = ?1").c_str());
  if (!st.valid()) return library_err(games.db, "prepare hits");
  for (auto id : ids) {
    st.bind_u64(1, id);
    int rc = st.step();
    if (rc == SQLITE_ROW) hits.push_back(hit_of(st, id, 0));
    st.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return library_err(games.db, "hits");
  }
  return ok_status();
}

// One pass over every match in id order: counts (and the results of the games when asked)
// plus, when `hits` is given, the hits `req` asks for (hits_in_id_order). A page's hits are
// read by id after the pass, so that the pass reads only what an index of the conditions
// may hold (a player's games with their years and results).
Status run_statistics(Conn& games, const BuiltQuery& q, bool keep_ids, ResultCounts& counts, GameResults& ids,
                      std::vector<Hit>* hits, const HitRequest& req, std::vector<std::uint64_t>* hit_ids) {
  bool with_hits = hits && req.all;
  Stmt st(games.db, query_sql(q, with_hits ? std::string("g.id, g.result, ") + kHitColumns : "g.id, g.result", " ORDER BY g.id"));
  if (!st.valid()) return library_err(games.db, "prepare search");
  bind_query(st, q);
  int rc;
  // The rows come in id order, like the id set: a cursor over the set tests each row.
  std::size_t next_id = 0;
  std::uint64_t row = 0, page = std::min<std::uint64_t>(req.size, 1000);
  std::uint64_t page_end = req.offset > std::numeric_limits<std::uint64_t>::max() - page ? req.offset : req.offset + page;
  std::vector<std::uint64_t> page_ids;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto id = st.u64(0);
    if (q.id_filter) {
      const auto& set = *q.ids;
      while (next_id < set.size() && game_id_before(set[next_id], id)) ++next_id;
      if (next_id == set.size() || set[next_id] != id) continue;
    }
    auto code = st.u64(1);
    counts.add(code);
    if (keep_ids) ids.emplace_back(id, code);
    if (hit_ids) {
      if (hit_ids->size() < kCachedHitIds) {
        hit_ids->push_back(id);
      } else {
        hit_ids->clear();
        hit_ids = nullptr;
      }
    }
    if (with_hits)
      hits->push_back(hit_of(st, id, 2));
    else if (hits && row >= req.offset && row < page_end)
      page_ids.push_back(id);
    ++row;
  }
  if (rc != SQLITE_DONE) return library_err(games.db, "search");
  return hits && !with_hits ? read_hits(games, page_ids, *hits) : ok_status();
}

// A page is listed as ids and its rows read by id afterwards: sorting a player's games by id
// then needs nothing but the player's index.
Status run_hits(Conn& games, const BuiltQuery& q, const HitRequest& req, std::vector<Hit>& hits) {
  std::string tail;
  std::uint64_t size = std::min<std::uint64_t>(req.size, 1000);
  if (req.all) {
    tail = " ORDER BY g.id";
  } else {
    if (req.offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return ok_status();
    tail = q.fts.empty() ? " ORDER BY g.id" : " ORDER BY t.score, g.id";
    if (!q.id_filter) tail += " LIMIT " + std::to_string(size) + " OFFSET " + std::to_string(req.offset);
  }
  Stmt st(games.db, query_sql(q, req.all ? std::string("g.id, ") + kHitColumns : "g.id", tail.c_str()));
  if (!st.valid()) return library_err(games.db, "prepare search");
  bind_query(st, q);
  int rc;
  std::uint64_t skipped = 0;
  std::vector<std::uint64_t> page_ids;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto id = st.u64(0);
    if (q.id_filter) {
      if (!in_id_set(q, id)) continue;
      if (!req.all && skipped < req.offset) {
        ++skipped;
        continue;
      }
    }
    if (req.all) {
      hits.push_back(hit_of(st, id, 1));
      continue;
    }
    page_ids.push_back(id);
    if (q.id_filter && page_ids.size() >= size) break;
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return library_err(games.db, "search");
  return req.all ? ok_status() : read_hits(games, page_ids, hits);
}

std::string point_text(std::uint64_t square) { return std::to_string(square % 9) + "," + std::to_string(square / 9); }

// The entries of a library: title -> (position, stored length); empty when it cannot be read.
using LibraryTitles = std::unordered_map<std::string, std::pair<std::size_t, std::uint32_t>>;

// Hits per thread task when the entries are built on the data-parallel pool.
constexpr std::size_t kEntriesGrain = 512;

// The extension of a file name as files::path_ext_lower gives it (the part after the last dot
// that is not the name's first character, lower-cased); a plain ASCII one is lower-cased here,
// the rest through that function.
std::optional<std::string> name_ext_lower(std::string_view name, const std::string& path) {
  if (name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (static_cast<unsigned char>(c) >= 0x80) return files::path_ext_lower(fs::path(path));
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// A folder of plain-file hits: its text (a view into one hit's path) with its hash worked out
// on the pool, so the one map of folders is filled without hashing on the calling thread.
struct FolderKey {
  std::string_view text;
  std::size_t hash = 0;
  bool operator==(const FolderKey& o) const { return hash == o.hash && text == o.text; }
};
struct FolderKeyHash {
  std::size_t operator()(const FolderKey& k) const { return k.hash; }
};

Result<std::vector<files::ChessFileEntry>> collect_result_files(GameIndexState& s, const std::vector<Hit>& hits) {
  // 1. Every stored path resolved, with what it is and its folder (in parallel: it is pure
  // string work).
  const std::size_t n = hits.size();
  std::vector<std::string> paths(n);
  std::vector<std::optional<std::string>> errors(n);
  std::vector<char> in_library(n, 0);
  std::vector<FolderKey> folder_key(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kEntriesGrain), [&](const auto& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      auto path = resolve_index_path(s.records_root, hits[i].relative_path);
      if (!path) {
        errors[i] = path.error();
        continue;
      }
      paths[i] = std::move(*path);
      in_library[i] = files::is_ztl_virtual_path(paths[i]);
      if (in_library[i] || hits[i].checked_ns == 0) continue;
      std::string_view p = paths[i];
      auto slash = p.rfind('/');
      if (slash == std::string_view::npos) continue;
      folder_key[i].text = p.substr(0, slash + 1);
      folder_key[i].hash = std::hash<std::string_view>{}(folder_key[i].text);
    }
  });
  for (const auto& e : errors)
    if (e) return invalid(*e);
  // 2. Each library read once.
  std::map<std::string, LibraryTitles> libraries;
  for (std::size_t i = 0; i < n; ++i) {
    if (!in_library[i]) continue;
    auto parts = files::split_at_last_backslash(paths[i]);
    if (!parts || libraries.count(parts->first)) continue;
    LibraryTitles titles;
    if (auto lib = files::open_ztl_index(fs::path(parts->first)); lib.ok())
      for (std::size_t k = 0; k < lib->second.size(); ++k) titles[lib->second[k].title] = {k, lib->second[k].length};
    libraries.emplace(parts->first, std::move(titles));
  }
  // 3. The folders of the plain files, each read once: a file whose folder has not changed
  // since the file was indexed is the file that was read then (a file saved through the
  // program is indexed again). The margin covers file systems whose times lag the clock.
  constexpr std::int64_t kFolderMarginNs = 2'000'000'000;
  std::unordered_map<FolderKey, std::int64_t, FolderKeyHash> folder_changed;  // ns; max when unknown
  std::vector<const std::int64_t*> folder_of(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    if (folder_key[i].text.empty()) continue;
    folder_of[i] = &folder_changed.emplace(folder_key[i], std::numeric_limits<std::int64_t>::max()).first->second;
  }
  std::vector<std::pair<const FolderKey, std::int64_t>*> folders;
  folders.reserve(folder_changed.size());
  for (auto& f : folder_changed) folders.push_back(&f);
  tbb::parallel_for(std::size_t(0), folders.size(), [&](std::size_t k) {
    struct stat sb{};
    if (::stat(std::string(folders[k]->first.text).c_str(), &sb) == 0)
      folders[k]->second = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
  });
  // 4. The entries (a plain file's size and time as indexed while its folder is unchanged,
  // else from its status), in hit order; an entry that is gone from its library is left out.
  std::vector<files::ChessFileEntry> built(n);
  std::vector<char> keep(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kEntriesGrain), [&](const auto& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      auto& e = built[i];
      e.type_ = "file";
      if (in_library[i]) {
        auto parts = files::split_at_last_backslash(paths[i]);
        if (!parts) continue;
        const auto& titles = libraries.at(parts->first);
        std::string title = parts->second;
        if (auto dot = title.rfind('.'); dot != std::string::npos) title.resize(dot);
        auto t = titles.find(title);
        if (t == titles.end()) continue;
        e.id = static_cast<std::uint32_t>(t->second.first);
        e.name = title;
        e.size = files::format_file_size(t->second.second);
        e.modified_at = 0;
        e.ext = "内嵌zt";
      } else {
        const std::string& p = paths[i];
        const auto slash = p.rfind('/');
        const std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
        e.name = name.empty() ? std::string("无标题") : std::string(name);
        const auto& h = hits[i];
        if (folder_of[i] && *folder_of[i] <= h.checked_ns - kFolderMarginNs) {
          std::int64_t sec = h.file_mtime_ns >= 0 ? h.file_mtime_ns / 1000000000 : 0;
          e.modified_at = static_cast<std::uint64_t>(sec);
          e.size = files::format_file_size(h.file_size);
        } else if (struct stat sb{}; ::stat(p.c_str(), &sb) == 0) {
          e.modified_at = sb.st_mtime > 0 ? static_cast<std::uint64_t>(sb.st_mtime) : 0;
          e.size = files::format_file_size(static_cast<std::uint64_t>(sb.st_size));
        }
        e.ext = name_ext_lower(name, p).value_or("--");
        if (e.ext.empty()) e.ext = "--";
        e.id = static_cast<std::uint32_t>(hits[i].id & 0xFFFFFFFFu);
      }
      e.path = std::move(paths[i]);
      keep[i] = 1;
    }
  });
  // The entries left out close up in place (usually there are none).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) {
      if (kept != i) built[kept] = std::move(built[i]);
      ++kept;
    }
  built.resize(kept);
  return built;
}

ojson counts_json(const ResultCounts& c) {
  ojson o = ojson::object();
  o["red"] = c.red;
  o["black"] = c.black;
  o["draw"] = c.draw;
  o["unknown"] = c.unknown;
  return o;
}

Result<std::string> json_text(const nlohmann::json& v, const char* expected) {
  if (v.is_string()) return v.get<std::string>();
  return Err{"invalid type: " + std::string(v.type_name()) + " " + v.dump() + ", expected " + expected};
}

}  // namespace

// ---- public --------------------------------------------------------------------------------

std::string invalid_argument_display(std::string_view text) {
  return "An invalid argument was passed: '" + std::string(text) + "'";
}
std::string system_error_display(std::string_view text) { return "System error.'" + std::string(text) + "'"; }

std::string trim_unicode(std::string_view text) {
  std::size_t i = 0, start = text.size(), end = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_cp(text, i);
    if (!is_unicode_space(c)) {
      if (start == text.size()) start = at;
      end = i;
    }
  }
  if (start >= end) return {};
  return std::string(text.substr(start, end - start));
}

std::optional<std::string> trimmed_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

Result<SearchConditions> parse_search_conditions(const nlohmann::json& v) {
  if (!v.is_object()) return Err{"invalid type: " + std::string(v.type_name()) + ", expected struct SearchConditions"};
  SearchConditions c;
  auto text = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return ok_status();
    auto t = json_text(*it, "a string");
    if (!t) return Err{t.error()};
    out = *t;
    return ok_status();
  };
  for (auto [key, field] : {std::pair{"query", &c.query}, {"redPlayer", &c.red_player}, {"blackPlayer", &c.black_player},
                            {"year", &c.year}, {"event", &c.event}, {"fen", &c.fen}})
    if (auto s = text(key, *field); !s) return Err{s.error()};
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return Err{"invalid type: " + std::string(it->type_name()) + " " + it->dump() + ", expected u64"};
    c.result = it->get<std::uint64_t>();
  }
  if (auto it = v.find("scopes"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Err{"invalid type: " + std::string(it->type_name()) + ", expected a sequence"};
    std::vector<std::string> scopes;
    for (auto& e : *it) {
      auto t = json_text(e, "a string");
      if (!t) return Err{t.error()};
      scopes.push_back(*t);
    }
    c.scopes = std::move(scopes);
  }
  return c;
}

std::string search_key(const SearchConditions& c) {
  ojson o = ojson::object();
  auto put = [&](const char* k, const std::optional<std::string>& v) { o[k] = v ? ojson(*v) : ojson(nullptr); };
  put("query", c.query);
  put("redPlayer", c.red_player);
  put("blackPlayer", c.black_player);
  put("year", c.year);
  put("event", c.event);
  o["result"] = c.result ? ojson(*c.result) : ojson(nullptr);
  put("fen", c.fen);
  o["scopes"] = c.scopes ? ojson(*c.scopes) : ojson(nullptr);
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> parse_fts_query(std::string_view text, const std::vector<std::string>& default_fields) {
  return QueryParser(text, default_fields).parse();
}

void ResultCounts::add(std::uint64_t code, std::uint64_t n) {
  (code == 1 ? red : code == 2 ? black : code == 3 ? draw : unknown) += n;
}

SearchStats base_search_stats(const ResultCounts& counts) { return SearchStats{counts, 0, {}}; }

void PositionRows::add(std::uint64_t id, bool main_seen, const std::vector<std::uint16_t>& next_codes,
                       const std::vector<std::uint16_t>& reference_codes) {
  if (games.empty() || games.back().id != id) games.push_back({id, false, games.empty() ? 0 : games.back().next_end,
                                                               games.empty() ? 0 : games.back().reference_end});
  auto& g = games.back();
  g.main_seen = g.main_seen || main_seen;
  next.insert(next.end(), next_codes.begin(), next_codes.end());
  reference.insert(reference.end(), reference_codes.begin(), reference_codes.end());
  g.next_end = static_cast<std::uint32_t>(next.size());
  g.reference_end = static_cast<std::uint32_t>(reference.size());
}

namespace {

// Move codes are from * 90 + to; 8100 and above are not moves.
constexpr std::size_t kMoveCodes = 8100;

struct MoveTally {
  ResultCounts results;
  std::uint64_t reference_games = 0;
};

// The tallies of a range of matching games (a merge of two lists in the same id order).
struct StatsPart {
  ResultCounts results;
  std::uint64_t reference_only = 0;
  std::vector<MoveTally> moves;
  void merge(const StatsPart& o) {
    results += o.results;
    reference_only += o.reference_only;
    for (std::size_t k = 0; k < kMoveCodes; ++k) {
      moves[k].results += o.moves[k].results;
      moves[k].reference_games += o.moves[k].reference_games;
    }
  }
};

StatsPart tally_games(const GameResults& games, std::size_t begin, std::size_t end, const PositionRows& positions) {
  StatsPart part;
  part.moves.resize(kMoveCodes);
  const auto& pos = positions.games;
  auto p = std::lower_bound(pos.begin(), pos.end(), begin < end ? games[begin].first : 0,
                            [](const PositionRows::Game& g, std::uint64_t id) { return game_id_before(g.id, id); });
  for (std::size_t i = begin; i < end && p != pos.end(); ++i) {
    auto [id, code] = games[i];
    while (p != pos.end() && game_id_before(p->id, id)) ++p;
    if (p == pos.end() || p->id != id) continue;
    if (p->main_seen)
      part.results.add(code);
    else
      ++part.reference_only;
    std::uint32_t n0 = p == pos.begin() ? 0 : (p - 1)->next_end;
    std::uint32_t r0 = p == pos.begin() ? 0 : (p - 1)->reference_end;
    for (auto k = n0; k < p->next_end; ++k)
      if (positions.next[k] < kMoveCodes) part.moves[positions.next[k]].results.add(code);
    for (auto k = r0; k < p->reference_end; ++k)
      if (positions.reference[k] < kMoveCodes) ++part.moves[positions.reference[k]].reference_games;
  }
  return part;
}

// Below this many games one thread does the whole tally.
constexpr std::size_t kParallelTally = 20000;

}  // namespace

SearchStats build_next_move_stats(std::string_view fen, const GameResults& games, const PositionRows& positions) {
  // Large lists are split into ranges tallied on the data-parallel pool, then added up.
  std::size_t n = games.size();
  std::size_t chunks = n < kParallelTally ? 1 : std::min<std::size_t>(16, n / (kParallelTally / 4));
  std::vector<StatsPart> parts(chunks);
  if (chunks == 1)
    parts[0] = tally_games(games, 0, n, positions);
  else
    tbb::parallel_for(std::size_t(0), chunks, [&](std::size_t c) {
      parts[c] = tally_games(games, c * n / chunks, (c + 1) * n / chunks, positions);
    });
  StatsPart all = std::move(parts[0]);
  for (std::size_t c = 1; c < chunks; ++c) all.merge(parts[c]);
  SearchStats out;
  out.results = all.results;
  out.reference_only = all.reference_only;
  auto pieces = records::fen_to_pieces(fen);
  for (std::size_t code = 0; code < all.moves.size(); ++code) {
    const auto& t = all.moves[code];
    std::uint64_t from = code / 90, to = code % 90;
    if ((t.results.total() == 0 && t.reference_games == 0) || from == to) continue;
    NextMoveStat row;
    row.code = code;
    row.results = t.results;
    row.reference_games = t.reference_games;
    row.from = point_text(from);
    row.to = point_text(to);
    auto n = records::chinese_move_notation(static_cast<std::uint8_t>(from % 9), static_cast<std::uint8_t>(from / 9),
                                            static_cast<std::uint8_t>(to % 9), static_cast<std::uint8_t>(to / 9), pieces);
    row.notation = n ? *n : row.from + " → " + row.to;
    out.next_moves.push_back(std::move(row));
  }
  std::sort(out.next_moves.begin(), out.next_moves.end(), [](const NextMoveStat& a, const NextMoveStat& b) {
    if (a.results.total() != b.results.total()) return a.results.total() > b.results.total();
    if (a.reference_games != b.reference_games) return a.reference_games > b.reference_games;
    return a.code < b.code;
  });
  return out;
}

nlohmann::ordered_json search_result_json(const SearchResult& r) {
  ojson o = ojson::object();
  ojson files = ojson::array();
  for (const auto& f : r.files) {
    ojson e = ojson::object();
    e["id"] = f.id;
    e["name"] = f.name;
    e["type_"] = f.type_;
    e["size"] = f.size;
    e["modified_at"] = f.modified_at;
    e["path"] = f.path;
    e["ext"] = f.ext;
    files.push_back(std::move(e));
  }
  o["files"] = std::move(files);
  o["total_count"] = r.total_count;
  if (!r.statistics) {
    o["statistics"] = nullptr;
    return o;
  }
  ojson st = ojson::object();
  st["results"] = counts_json(r.statistics->results);
  st["reference_only"] = r.statistics->reference_only;
  ojson moves = ojson::array();
  for (const auto& m : r.statistics->next_moves) {
    ojson e = ojson::object();
    e["code"] = m.code;
    e["from"] = m.from;
    e["to"] = m.to;
    e["notation"] = m.notation;
    e["results"] = counts_json(m.results);
    e["reference_games"] = m.reference_games;
    moves.push_back(std::move(e));
  }
  st["next_moves"] = std::move(moves);
  o["statistics"] = std::move(st);
  return o;
}

// The same bytes as the MessagePack of search_result_json, written directly (an answer may
// list every game of the index).
std::vector<std::uint8_t> search_result_msgpack(const SearchResult& r) {
  // The list of files is most of the answer: it is written first and the few bytes before it
  // are put in front, so it is not copied.
  std::vector<std::uint8_t> head = {0x83};  // maps of at most 15 keys: one byte each
  records::MsgpackWriter(head).str("files");
  std::vector<std::uint8_t> out = files::serialize_file_items_msgpack(r.files);
  out.insert(out.begin(), head.begin(), head.end());
  records::MsgpackWriter w(out);
  auto counts = [&](const ResultCounts& c) {
    out.push_back(0x84);
    w.str("red"), w.uint(c.red), w.str("black"), w.uint(c.black), w.str("draw"), w.uint(c.draw);
    w.str("unknown"), w.uint(c.unknown);
  };
  w.str("total_count");
  w.uint(r.total_count);
  w.str("statistics");
  if (!r.statistics) {
    w.nil();
    return out;
  }
  out.push_back(0x83);
  w.str("results");
  counts(r.statistics->results);
  w.str("reference_only");
  w.uint(r.statistics->reference_only);
  w.str("next_moves");
  w.array_header(r.statistics->next_moves.size());
  for (const auto& m : r.statistics->next_moves) {
    out.push_back(0x86);
    w.str("code"), w.uint(m.code), w.str("from"), w.str(m.from), w.str("to"), w.str(m.to);
    w.str("notation"), w.str(m.notation), w.str("results");
    counts(m.results);
    w.str("reference_games");
    w.uint(m.reference_games);
  }
  return out;
}

Result<std::vector<std::string>> scope_prefixes(const fs::path& root, const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& raw : scopes) {
    auto t = trim_unicode(raw);
    if (t.empty()) continue;
    auto rel = index_relative_path(root, std::string_view(t));
    if (!rel) return invalid(rel.error());
    if (!*rel) continue;
    std::string p = **rel;
    if (p.empty() || p.back() != '\\') p += '\\';
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

Result<SearchResult> run_index_search(GameIndexState& s, const SearchConditions& c, const HitRequest& req) {
  Searchers sr;
  if (auto st = check_index_state(s, sr); !st) return Err{st.error()};
  auto key = search_key(c);
  auto& cache = cache_of(s);
  std::optional<CacheEntry> found;
  {
    std::lock_guard lock(cache.mu);
    for (const auto& e : cache.entries)
      if (e.key == key && e.games_generation == sr.games_generation && e.fens_generation == sr.fens_generation) {
        found = e;
        ++cache.hits;
      }
  }
  SearchResult result;
  std::vector<Hit> hits;
  if (found) {
    if (found->hit_ids && !req.all) {
      const auto& all = *found->hit_ids;
      auto from = std::min<std::uint64_t>(req.offset, all.size());
      auto to = from + std::min<std::uint64_t>({req.size, 1000, all.size() - from});
      std::vector<std::uint64_t> page(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
      if (auto st = read_hits(sr.games, page, hits); !st) return Err{st.error()};
    } else if (auto st = run_hits(sr.games, *found->query, req, hits); !st) {
      return Err{st.error()};
    }
    result.total_count = found->total;
    result.statistics = found->statistics;
  } else {
    PositionRows positions;
    auto q = build_search_query(s, c, sr.fens, positions);
    if (!q) return Err{q.error()};
    bool with_fen = (*q)->ids.has_value();
    ResultCounts counts;
    GameResults ids;
    bool one_pass = hits_in_id_order(**q, req);
    // Pages in id order can be read later from the hits' ids.
    auto hit_ids = std::make_shared<std::vector<std::uint64_t>>();
    bool keep_hit_ids = (*q)->fts.empty();
    if (auto st = run_statistics(sr.games, **q, with_fen, counts, ids, one_pass ? &hits : nullptr, req,
                                 keep_hit_ids ? hit_ids.get() : nullptr);
        !st)
      return Err{st.error()};
    if (keep_hit_ids && hit_ids->size() != counts.total()) hit_ids.reset();  // more than kCachedHitIds
    if (!one_pass)
      if (auto st = run_hits(sr.games, **q, req, hits); !st) return Err{st.error()};
    result.statistics = with_fen ? build_next_move_stats(trim_unicode(*c.fen), ids, positions) : base_search_stats(counts);
    result.total_count = counts.total();
    std::lock_guard lock(cache.mu);
    auto& v = cache.entries;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const CacheEntry& e) {
                             return e.games_generation != sr.games_generation ||
                                    e.fens_generation != sr.fens_generation || e.key == key;
                           }),
            v.end());
    if (v.size() > 7) v.erase(v.begin());
    v.push_back({key, *result.statistics, *q, sr.games_generation, sr.fens_generation, result.total_count,
                 keep_hit_ids ? std::shared_ptr<const std::vector<std::uint64_t>>(std::move(hit_ids)) : nullptr});
  }
  auto files = collect_result_files(s, hits);
  if (!files) return Err{files.error()};
  result.files = std::move(*files);
  return result;
}

Result<HitRequest> page_request(std::optional<std::uint64_t> page, std::optional<std::uint64_t> page_size) {
  std::uint64_t p = (!page || *page == 0) ? 1 : *page;
  std::uint64_t size = !page_size ? 20 : *page_size == 0 ? 1 : std::min<std::uint64_t>(*page_size, 1000);
  HitRequest r;
  r.all = false;
  r.size = size;
  if (p - 1 > std::numeric_limits<std::uint64_t>::max() / size) return invalid(kPageTooLarge);
  r.offset = (p - 1) * size;
  if (r.offset > std::numeric_limits<std::uint64_t>::max() - size) return invalid(kPageTooLarge);
  return r;
}

bool uses_index_search(const SearchConditions& c, bool indexed_only) {
  if (indexed_only) return true;
  if (trimmed_value(c.red_player) || trimmed_value(c.black_player) || trimmed_value(c.year) || trimmed_value(c.event) ||
      trimmed_value(c.fen))
    return true;
  if (c.result && *c.result != 9) return true;
  if (c.scopes)
    for (const auto& x : *c.scopes)
      if (!trim_unicode(x).empty()) return true;
  return false;
}

std::size_t search_cache_size(GameIndexState& s) {
  auto& c = cache_of(s);
  std::lock_guard lock(c.mu);
  return c.entries.size();
}
bool search_cache_has(GameIndexState& s, const std::string& key) {
  auto& c = cache_of(s);
  std::lock_guard lock(c.mu);
  return std::any_of(c.entries.begin(), c.entries.end(), [&](const CacheEntry& e) { return e.key == key; });
}
std::uint64_t search_cache_hits(GameIndexState& s) {
  auto& c = cache_of(s);
  std::lock_guard lock(c.mu);
  return c.hits;
}

}  // namespace zentho::index
