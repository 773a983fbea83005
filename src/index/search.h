#pragma once
// Searching the game index: the conditions the front end sends, the query built from them,
// the position statistics, the result cache and the two kinds of hit lists (all, one page).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "files/folder_tree.h"
#include "index/game_index_state.h"

namespace zentho::index {

// Failure texts shown to the user.
inline constexpr const char* kRequiresSyncSearch = "索引结构已更新，请先手动同步棋谱库；原棋谱未受影响";
// What a search answers while a marker asks for a sync (an update cut off midway, or a new
// index layout): a plain sync of the record folder mends it, and the page offers that sync.
inline constexpr const char* kIndexNeedsSync = "搜索索引上次没有写完（程序曾被中途关闭），同步一次棋谱库即可修复；原棋谱未受影响";
inline constexpr const char* kMetaStampPoisoned = "索引读取状态异常";
inline constexpr const char* kYearNotNumber = "年份必须是数字";
inline constexpr const char* kBadFen = "FEN 格式不正确：须为 10 行、每行 9 格，并带合法行棋方";
inline constexpr const char* kQueryInvalid = "Query is invalid. ";
// Parentheses of a query may nest this deep; deeper ones are a syntax error. FTS5's own parser
// stack takes about 15 levels of the costliest shape we emit (NOT lists inside NOT lists).
inline constexpr std::size_t kMaxQueryNesting = 12;
inline constexpr const char* kCachePoisoned = "搜索缓存锁异常";
inline constexpr const char* kPageTooLarge = "搜索页码过大";
inline constexpr const char* kSearchFailed = "搜索失败: ";
inline constexpr const char* kSearchLibrary = "SQLite";
inline constexpr const char* kIndexReadFailed = "索引读取失败";
inline constexpr const char* kEncodeFailed = "序列化搜索结果失败: ";

// The two kinds of the program's own failure texts, as the user sees them.
std::string invalid_argument_display(std::string_view text);
std::string system_error_display(std::string_view text);

struct SearchConditions {
  std::optional<std::string> query;
  std::optional<std::string> red_player;
  std::optional<std::string> black_player;
  std::optional<std::string> year;
  std::optional<std::string> event;
  std::optional<std::uint64_t> result;
  std::optional<std::string> fen;
  std::optional<std::vector<std::string>> scopes;
};

// Reads the `conditions` argument; a value of the wrong type answers the reader's text.
Result<SearchConditions> parse_search_conditions(const nlohmann::json& value);
std::string search_key(const SearchConditions& c);
// Unicode white space removed at both ends.
std::string trim_unicode(std::string_view text);
// Nothing when the text is absent or blank.
std::optional<std::string> trimmed_value(const std::optional<std::string>& text);

// The free-text query language turned into an FTS5 expression over the given default
// columns (a column filter such as "{title red black event}"); the error is the parser's text.
Result<std::string> parse_fts_query(std::string_view text, const std::vector<std::string>& default_fields);

struct ResultCounts {
  std::uint64_t red = 0, black = 0, draw = 0, unknown = 0;
  std::uint64_t total() const { return red + black + draw + unknown; }
  void add(std::uint64_t code, std::uint64_t n = 1);
  ResultCounts& operator+=(const ResultCounts& o) {
    red += o.red, black += o.black, draw += o.draw, unknown += o.unknown;
    return *this;
  }
  friend bool operator==(const ResultCounts&, const ResultCounts&) = default;
};

// The games of one position, read from its fens rows: one entry per game in the index's
// order of game ids (signed, as SQLite orders them), a game's rows merged. The move codes of
// entry k are next[next_end of k-1, next_end of k) and likewise for reference.
struct PositionRows {
  struct Game {
    std::uint64_t id = 0;
    bool main_seen = false;
    std::uint32_t next_end = 0, reference_end = 0;
  };
  std::vector<Game> games;
  std::vector<std::uint16_t> next, reference;
  // Appends one row; a row of the game added last is merged into it.
  void add(std::uint64_t id, bool main_seen, const std::vector<std::uint16_t>& next_codes,
           const std::vector<std::uint16_t>& reference_codes);
};

// The order of game ids in the index (SQLite compares them as signed integers).
inline bool game_id_before(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b);
}

// (game id, result code) of the matching games, in game_id_before order.
using GameResults = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct NextMoveStat {
  std::uint64_t code = 0;
  std::string from, to, notation;
  ResultCounts results;
  std::uint64_t reference_games = 0;
};

struct SearchStats {
  ResultCounts results;
  std::uint64_t reference_only = 0;
  std::vector<NextMoveStat> next_moves;
};

SearchStats build_next_move_stats(std::string_view fen, const GameResults& games, const PositionRows& positions);
SearchStats base_search_stats(const ResultCounts& counts);

struct SearchResult {
  std::vector<files::ChessFileEntry> files;
  std::uint64_t total_count = 0;
  std::optional<SearchStats> statistics;
};

nlohmann::ordered_json search_result_json(const SearchResult& r);
std::vector<std::uint8_t> search_result_msgpack(const SearchResult& r);

// Relative-path prefixes of the scopes (below the record root, deduplicated, in order).
Result<std::vector<std::string>> scope_prefixes(const fs::path& root, const std::vector<std::string>& scopes);

// The built query: every user text stays a bound value or an escaped FTS5 string.
struct BuiltQuery {
  std::string fts;  // empty: no text condition
  std::optional<std::string> red, black;
  std::optional<std::uint64_t> year, result;
  std::vector<std::string> prefixes;
  bool match_nothing = false;
  std::optional<std::vector<std::uint64_t>> ids;  // the games of a searched position, in game_id_before order
  // A large id set is tested while reading the rows instead of inside the statement.
  bool id_filter = false;
  std::string ids_text;  // the id set as a JSON array (the statement's parameter)
};

// Which hits a search lists.
struct HitRequest {
  bool all = true;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The shared body of both search commands; failures are the displayed texts.
Result<SearchResult> run_index_search(GameIndexState& state, const SearchConditions& c, const HitRequest& hits);

// Page request of search_files: page and size as sent (nothing = default).
Result<HitRequest> page_request(std::optional<std::uint64_t> page, std::optional<std::uint64_t> page_size);
// Whether search_files searches the index rather than file names.
bool uses_index_search(const SearchConditions& c, bool indexed_only);

// For tests: how many entries the cache holds and whether it holds a key.
std::size_t search_cache_size(GameIndexState& state);
bool search_cache_has(GameIndexState& state, const std::string& key);
// For tests: how many times a search reused the cache.
std::uint64_t search_cache_hits(GameIndexState& state);

}  // namespace zentho::index
