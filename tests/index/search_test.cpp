// Searches over small indexes built by the synchronisation from generated record trees.
#include "index/search.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "files/chess_file.h"
#include "index/documents.h"
#include "index/scan.h"
#include "index/sync.h"
#include "index/updates.h"
#include "index/fts5_tokenizer.h"
#include "records/chess_rules.h"
#include "records/file_zt.h"
#include "index_fixture.h"
#include "support/real_files.h"

namespace zt = zentho::testing;
using namespace zentho::index;
using zentho::testing::IndexEnv;
using zentho::Result;
using zentho::Err;
namespace files = zentho::files;

namespace {

// Puts the result both into its tag and behind the moves, as PGN expects. The texts go in
// unescaped, so a double quote in a name would end its tag early. An empty name gives an empty
// tag.
std::string pgn(const std::string& red, const std::string& black, const std::string& event, const std::string& result,
                const std::string& date, const std::string& moves) {
  return "[Game \"Chinese Chess\"]\n[Event \"" + event + "\"]\n[Date \"" + date + "\"]\n[Red \"" + red +
         "\"]\n[Black \"" + black + "\"]\n[Result \"" + result + "\"]\n[Format \"Chinese\"]\n\n" + moves + " " + result +
         "\n";
}

// The position after 1. 炮二平五.
constexpr const char* kAfterCentralCannon = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b";

// A game built move by move: each move names its parent (0 the start) and its points in the
// front end's x,y; the first child of a move is its main line.
struct TreeMove {
  // Moves count from 1, as 0 is the start: the first TreeMove is parent 1 for its replies. A
  // parent has to come earlier in the list, because its board is looked up without a check while
  // the tree is built.
  std::size_t parent;
  int fx, fy, tx, ty;
};
zentho::records::ChessInfo tree_game(const std::vector<TreeMove>& moves) {
  namespace rec = zentho::records;
  rec::ChessInfo info = rec::new_chess_info({});
  rec::Move root;
  root.id = "root";
  auto start = *rec::parse_fen_board(rec::START_FEN);
  root.fen = rec::board_to_fen(start);
  info.moves.push_back(root);
  // `info.moves`, `boards` and `kids` grow together and share one index, 0 being the root, so a
  // parent number finds the move, the position after it and its children. A push to one without
  // the others would tie later moves to a wrong parent.
  std::vector<rec::Board> boards = {start};
  std::vector<std::vector<std::string>> kids(1);
  for (std::size_t k = 0; k < moves.size(); ++k) {
    const auto& tm = moves[k];
    // The front end counts y from the top and the board its ranks from the bottom, hence 9 - y.
    // For 炮二平五, 7,7 to 4,7, `from` is 2 * 9 + 7 = 25 and `to` is 2 * 9 + 4 = 22.
    int from = (9 - tm.fy) * 9 + tm.fx, to = (9 - tm.ty) * 9 + tm.tx;
    // A reference into `boards`, used up before the push_back below, which may move the elements
    // and leave it dangling.
    const auto& b = boards[tm.parent];
    rec::Move m;
    m.id = "m" + std::to_string(k + 1);
    m.from = std::to_string(tm.fx) + "," + std::to_string(tm.fy);
    m.to = std::to_string(tm.tx) + "," + std::to_string(tm.ty);
    m.piece = rec::piece_code_text(b[from]);
    m.notation = rec::board_move_notation(b, from, to);
    auto after = rec::board_after_move(b, {static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to)});
    m.fen = rec::board_to_fen(after);
    kids[tm.parent].push_back(m.id);
    info.moves[tm.parent].next = rec::make_next(kids[tm.parent]);
    info.moves.push_back(m);
    boards.push_back(after);
    kids.emplace_back();
  }
  return info;
}

// Four games chosen so that a condition can tell them apart: results 1, 2, 0 and 3 for a, b, c and
// d, years 2020, 2021, 2020 and 2019. 王.五 and 赵(六) hold characters that a pattern or query syntax
// would read as its own. The position after 炮二平五 is on the main line of a and b, in a variation of
// d and missing in c; the statistics tests count on this.
void write_players_tree(const fs::path& root) {
  zt::write_text(root / "a.pgn", pgn("张三", "李四", "甲级联赛", "1-0", "2020.05.01",
                                     "1. 炮二平五 (1. 兵七进一) 马８进７ 2. 马二进三 车９平８"));
  zt::write_text(root / "sub" / "b.pgn", pgn("王.五", "李四", "乙级联赛", "0-1", "2021.01.01", "1. 炮二平五 炮８平５"));
  zt::write_text(root / "sub" / "c.pgn", pgn("张三丰", "赵(六)", "甲级联赛", "*", "2020.02.02", "1. 兵七进一 卒７进１"));
  // 1. 兵七进一 炮８平５, with the variation 1. 炮二平五 马２进３.
  auto d = tree_game({{0, 2, 6, 2, 5}, {1, 7, 2, 4, 2}, {0, 7, 7, 4, 7}, {3, 1, 0, 2, 2}});
  d.title = "d";
  d.red_player = "陈七";
  d.black_player = "周八";
  d.event = "丙级联赛";
  d.result = "1/2-1/2";
  d.date = "2019-03-03";
  zt::write_zt(root / "d.zt", d);
}

struct SearchEnv : IndexEnv {
  explicit SearchEnv(const std::string& name) : IndexEnv(name) {}
  // Opens the index and rebuilds it from the files there are, so the record tree has to be written
  // first. Games added later need a sync or a reindex to reach the index.
  void build() {
    start();
    auto r = sync_chess_files(*state, true);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  Result<SearchResult> all(const nlohmann::json& conditions) {
    auto c = parse_search_conditions(conditions);
    if (!c) return Err{c.error()};
    return run_index_search(*state, *c, HitRequest{});
  }
  // A set drops order and repeated names, so total_count is checked against the list itself. That
  // check fails where a hit's library has vanished; the paging test therefore searches without
  // this helper. An error gives an empty set, but the EXPECT has already failed the test by then.
  std::set<std::string> names(const nlohmann::json& conditions) {
    auto r = all(conditions);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    std::set<std::string> out;
    if (r.ok()) {
      for (auto& f : r->files) out.insert(f.name);
      EXPECT_EQ(r->total_count, r->files.size());
    }
    return out;
  }
};

using Names = std::set<std::string>;

}  // namespace

TEST(SearchQuery, ParserEmitsFts) {
  std::vector<std::string> d = {"title", "red"};
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with `error`
    const char* error;
  };
  // Terms side by side are joined by OR, each over the default fields. Once a term is required, as
  // by + or AND, optional ones cannot change which games match and drop out: c is gone from both
  // `+a -b c` and `a AND b OR c`. Terms are quoted, so NEAR, * or DROP are plain words to FTS5.
  // Its NOT needs a left side, which is why `NOT a` gets a phrase of the character 1 in front; the
  // condition table below expects no game for such a query.
  const Case cases[] = {
      {"a b", "({title red} : \"a\" OR {title red} : \"b\")", nullptr},
      {"+a -b c", "(({title red} : \"a\") NOT ({title red} : \"b\"))", nullptr},
      {"a AND b OR c", "({title red} : \"a\" AND {title red} : \"b\")", nullptr},
      {"red:张 event:(q r)", "({red} : \"张\" OR ({event} : \"q\" OR {event} : \"r\"))", nullptr},
      {"\"a b\" NEAR(x*", nullptr, "Query is invalid. Syntax Error: unbalanced parenthesis"},
      {"NEAR* x'; DROP", "({title red} : \"NEAR*\" OR {title red} : \"x';\" OR {title red} : \"DROP\")", nullptr},
      {"\"a b\"", "({title red} : \"a b\")", nullptr},
      {"NOT a", "(\"\x01\" NOT ({title red} : \"a\"))", nullptr},
      {"\"abc", nullptr, "Query is invalid. Syntax Error: unbalanced quote"},
      {"a)", nullptr, "Query is invalid. Syntax Error: unbalanced parenthesis"},
      {"a AND", nullptr, "Query is invalid. Syntax Error: AND without a right operand"},
      {"foo:bar", nullptr, "Query is invalid. Field does not exist: 'foo'"},
  };
  for (const auto& c : cases) {
    auto r = parse_fts_query(c.in, d);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
}

// Deep input must not recurse without bound: parentheses stop at the nesting limit with a
// syntax error, "field:" chains are no nesting at all. What the parser accepts at the limit
// (the costliest shape for FTS5's parser stack: NOT lists inside NOT lists) must still be an expression FTS5 runs.
TEST(SearchQuery, NestingIsBounded) {
  const std::vector<std::string> d = {"title"};
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string too_deep = "Query is invalid. Syntax Error: parentheses nested deeper than 12 levels";
  // The limit is reported once the nesting passes it: 12000 open parentheses give this error and
  // not the one for unbalanced ones. Thirteen balanced pairs are one level too many, while the
  // twelve further down are accepted.
  for (const std::string& q : {repeat("(", 12000), repeat("red:(", 60000), repeat("(", 13) + "a" + repeat(")", 13)}) {
    auto r = parse_fts_query(q, d);
    ASSERT_FALSE(r.ok()) << q.substr(0, 20);
    EXPECT_EQ(r.error(), too_deep);
  }
  // A prefix on a prefix leaves one field filter around x. With 200000 of them a nested call per
  // prefix could use up the stack.
  auto chain = parse_fts_query(repeat("title:", 200000) + "x", d);
  ASSERT_TRUE(chain.ok()) << chain.error();
  EXPECT_EQ(*chain, "({title} : \"x\")");

  // A NUL inside a term (FTS5 would stop reading the expression there) is a blank.
  std::string deepest = repeat("a -b -(", 12) + std::string("c\0d", 3) + repeat(")", 12);
  // The length 3 given to the string above keeps the NUL, at which the literal would otherwise
  // end. The query opens twelve parentheses, the deepest nesting allowed, each as an excluded
  // operand beside a and b.
  auto fts = parse_fts_query(deepest, d);
  ASSERT_TRUE(fts.ok()) << fts.error();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Tokenizers belong to a connection, so jieba is registered before the table that names it is
  // created. The table has the columns title, red, black and event, since an FTS5 filter on a
  // column it lacks is an error.
  ASSERT_TRUE(zentho::index::register_jieba_tokenizer(db));
  ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(title, red, black, event, tokenize='jieba');"
                             "INSERT INTO t VALUES('a', 'b', 'c', 'd');", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE t MATCH ?1", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_text(st, 1, fts->c_str(), -1, SQLITE_TRANSIENT);
  // count(*) gives one row whatever it counts, so SQLITE_ROW says just that FTS5 took the
  // expression; one it cannot parse fails in this step.
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(SearchQuery, ConditionsAndKey) {
  auto c = parse_search_conditions({{"query", " x "}, {"result", 3}, {"scopes", {"a", " "}}, {"other", 1}});
  ASSERT_TRUE(c.ok());
  // The key has its fields in a fixed order, null for those not given, and the values untrimmed;
  // an unknown name such as "other" leaves no trace. The cache tests below look entries up by this
  // text.
  EXPECT_EQ(search_key(*c),
            R"({"query":" x ","redPlayer":null,"blackPlayer":null,"year":null,"event":null,"result":3,"fen":null,"scopes":["a"," "]})");
  EXPECT_FALSE(parse_search_conditions({{"result", "1"}}).ok());
  EXPECT_FALSE(parse_search_conditions({{"scopes", "x"}}).ok());
  EXPECT_FALSE(parse_search_conditions({{"year", 2020}}).ok());
  // The bytes E3 80 80 are U+3000, the ideographic space, which a trim of ASCII blanks would leave
  // standing.
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 甲 \t"), "甲");
  // A query alone does not call for the index; result 9 and a blank scope count as no condition.
  // The index is used when the second argument asks for it, or for a real condition such as result
  // 0, which is a value and not an absence.
  EXPECT_FALSE(uses_index_search(*parse_search_conditions({{"query", "x"}, {"result", 9}, {"scopes", {" "}}}), false));
  EXPECT_TRUE(uses_index_search(*parse_search_conditions({{"query", "x"}}), true));
  EXPECT_TRUE(uses_index_search(*parse_search_conditions({{"result", 0}}), false));
  EXPECT_TRUE(uses_index_search(*parse_search_conditions({{"scopes", {"/x"}}}), false));
}

TEST(SearchIndex, ConditionTable) {
  SearchEnv env("conditions");
  write_players_tree(env.records);
  env.build();
  auto root = env.records.string();
  struct Case {
    nlohmann::json conditions;
    Names expected;
  };
  const Names every = {"a.pgn", "b.pgn", "c.pgn", "d.zt"};
  // Conditions given together must all hold, while several scopes or plain query words widen the
  // search. Blank texts, blank scopes and result 9 set no condition. Player names are matched as
  // literal substrings: "." finds 王.五 alone and "(" finds 赵(六). The year is trimmed and may have a
  // plus sign. A scope repeated with a trailing slash adds nothing, and the test's own folder
  // above the records matches no game.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), every},
      {{{"query", "  "}, {"redPlayer", ""}, {"result", 9}, {"scopes", {" "}}}, every},
      {{{"redPlayer", "张三"}}, {"a.pgn", "c.pgn"}},
      {{{"redPlayer", "."}}, {"b.pgn"}},
      {{{"blackPlayer", "("}}, {"c.pgn"}},
      {{{"blackPlayer", "四"}, {"redPlayer", "王"}}, {"b.pgn"}},
      {{{"redPlayer", "张"}, {"year", "2020"}}, {"a.pgn", "c.pgn"}},
      {{{"redPlayer", "张"}, {"year", "2020"}, {"result", 0}}, {"c.pgn"}},
      {{{"redPlayer", "三"}, {"result", 1}}, {"a.pgn"}},
      {{{"blackPlayer", "李"}, {"year", "2021"}, {"result", 2}}, {"b.pgn"}},
      {{{"blackPlayer", "李"}, {"year", "2019"}}, {}},
      {{{"redPlayer", "张三"}, {"scopes", {root + "/sub"}}}, {"c.pgn"}},
      {{{"redPlayer", "张三"}, {"query", "甲级"}}, {"a.pgn", "c.pgn"}},
      {{{"redPlayer", "李四"}}, {}},  // a black player only
      {{{"year", " 2020 "}}, {"a.pgn", "c.pgn"}},
      {{{"year", "+2021"}}, {"b.pgn"}},
      {{{"year", "0"}}, {}},
      {{{"result", 0}}, {"c.pgn"}},
      {{{"result", 3}}, {"d.zt"}},
      {{{"query", "李四 周八"}}, {"a.pgn", "b.pgn", "d.zt"}},
      {{{"query", "+李四 -乙级"}}, {"a.pgn"}},
      {{{"query", "李四 AND 甲级"}}, {"a.pgn"}},
      {{{"query", "black:周八"}}, {"d.zt"}},
      {{{"query", "NOT 李四"}}, {}},
      {{{"event", "甲级"}}, {"a.pgn", "c.pgn"}},
      {{{"event", "李四"}}, {}},
      {{{"scopes", {root + "/sub", root + "/sub/", " "}}}, {"b.pgn", "c.pgn"}},
      {{{"scopes", {env.resources.string()}}}, {}},
      {{{"scopes", {root}}}, every},
      {{{"fen", kAfterCentralCannon}}, {"a.pgn", "b.pgn", "d.zt"}},
      {{{"fen", "4k4/9/9/9/9/9/9/9/9/4K4 w"}, {"redPlayer", "张"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(env.names(c.conditions), c.expected) << c.conditions.dump();

  // Apart from blanks around it and a plus sign, a year has to be ASCII digits that fit a number:
  // the full-width digits, the minus sign and the twenty nines, more than 64 bits hold, are
  // refused with the same text.
  const std::pair<nlohmann::json, std::string> failures[] = {
      {{{"year", "2020年"}}, invalid_argument_display(kYearNotNumber)},
      {{{"year", "-1"}}, invalid_argument_display(kYearNotNumber)},
      {{{"year", "２０２０"}}, invalid_argument_display(kYearNotNumber)},
      {{{"year", "99999999999999999999"}}, invalid_argument_display(kYearNotNumber)},
      {{{"fen", "not a position"}}, invalid_argument_display(kBadFen)},
      {{{"query", "\"李四"}}, invalid_argument_display("Query is invalid. Syntax Error: unbalanced quote")},
      {{{"event", "(甲级"}}, invalid_argument_display("Query is invalid. Syntax Error: unbalanced parenthesis")},
  };
  for (const auto& [cond, text] : failures) {
    auto r = env.all(cond);
    ASSERT_FALSE(r.ok()) << cond.dump();
    EXPECT_EQ(r.error(), text);
  }
  // Markers stop every search, requires-sync first.
  zt::write_text(env.index_root() / "pending", "");
  // The index was opened before the marker was written, so a search has to look for the file
  // itself and cannot rely on what was there at the start.
  EXPECT_EQ(env.all(nlohmann::json::object()).error(), kIndexNeedsSync);
  zt::write_text(env.index_root() / "requires-sync", "");
  EXPECT_EQ(env.all(nlohmann::json::object()).error(), system_error_display(kRequiresSyncSearch));
}

TEST(SearchIndex, PositionStatistics) {
  SearchEnv env("positions");
  write_players_tree(env.records);
  env.build();
  auto r = env.all({{"fen", kAfterCentralCannon}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->statistics);
  const auto& st = *r->statistics;
  EXPECT_EQ(st.results, (ResultCounts{1, 1, 0, 0}));  // a (red) and b (black) on their main lines
  EXPECT_EQ(st.reference_only, 1u);                     // d only in a variation
  ASSERT_EQ(st.next_moves.size(), 3u);
  // Equal totals: smaller code first; the reference-only move last.
  EXPECT_EQ(st.next_moves[0].code, 654u);
  // A code is from * 90 + to, with a point numbered y * 9 + x from the top: 654 = 7 * 90 + 24, so
  // `from` is 7 = 0 * 9 + 7, "7,0", and `to` is 24 = 2 * 9 + 6, "6,2".
  EXPECT_EQ(st.next_moves[0].from, "7,0");
  EXPECT_EQ(st.next_moves[0].to, "6,2");
  EXPECT_EQ(st.next_moves[0].notation, "马８进７");
  EXPECT_EQ(st.next_moves[0].results, (ResultCounts{1, 0, 0, 0}));
  // 2272 = 25 * 90 + 22 is 7,2 to 4,2, the 炮８平５ of b. It ties with the move of a at one game each.
  EXPECT_EQ(st.next_moves[1].code, 2272u);
  EXPECT_EQ(st.next_moves[1].results, (ResultCounts{0, 1, 0, 0}));
  // 110 = 1 * 90 + 20, from 1,0 to 2,2. The smallest code still comes last, since d reaches the
  // position outside its main line and adds a reference game but no result.
  EXPECT_EQ(st.next_moves[2].code, 110u);
  EXPECT_EQ(st.next_moves[2].notation, "马２进３");
  EXPECT_EQ(st.next_moves[2].reference_games, 1u);
  EXPECT_EQ(st.next_moves[2].results.total(), 0u);
  // Without a position: counts of the matching games only.
  auto plain = env.all({{"event", "甲级"}});
  ASSERT_TRUE(plain.ok());
  // The counts are red, black, draw, unknown: a is a red win and c, with *, is unknown.
  EXPECT_EQ(plain->statistics->results, (ResultCounts{1, 0, 0, 1}));
  EXPECT_TRUE(plain->statistics->next_moves.empty());
}

TEST(SearchStats, RowsDroppedAndFallback) {
  // Game 1 red win on the main line, game 2 unknown reached in a variation, game 3 not a hit.
  PositionRows pm;
  // Both codes are dropped: 8100 is one past 89 * 90 + 89 = 8099, the largest a board of 90 points
  // gives, and 0 moves from point 0 to itself.
  pm.add(1, false, {8100, 0 * 90 + 0}, {});
  // The first list counts with the result of the game, the second as reference moves. Code 654
  // stands in both here, so game 1 gives it one red win and one reference game.
  pm.add(1, true, {40 * 90 + 41, 654}, {654});  // a second row of game 1: merged
  pm.add(2, false, {654}, {});
  pm.add(3, true, {654}, {});
  ASSERT_EQ(pm.games.size(), 3u);
  // Result 7 is counted as unknown. Game 4 has no row and game 3 no result here, so neither shows
  // up; a game needs both.
  GameResults ids = {{1, 1}, {2, 7}, {4, 2}};
  auto st = build_next_move_stats(kAfterCentralCannon, ids, pm);
  // Game 2 is missing from these totals, as it is not on its main line here, yet its move still
  // counts below: 654 gets a red win from game 1 and an unknown from game 2.
  EXPECT_EQ(st.results, (ResultCounts{1, 0, 0, 0}));
  EXPECT_EQ(st.reference_only, 1u);
  ASSERT_EQ(st.next_moves.size(), 2u);
  EXPECT_EQ(st.next_moves[0].code, 654u);
  EXPECT_EQ(st.next_moves[0].results, (ResultCounts{1, 0, 0, 1}));
  EXPECT_EQ(st.next_moves[0].reference_games, 1u);
  EXPECT_EQ(st.next_moves[1].from, "4,4");  // an empty point: the arrow text
  EXPECT_EQ(st.next_moves[1].notation, "4,4 → 5,4");
}

TEST(SearchIndex, CacheGenerationsAndEviction) {
  SearchEnv env("cache");
  write_players_tree(env.records);
  env.build();
  auto first = env.all({{"fen", kAfterCentralCannon}});
  ASSERT_TRUE(first.ok());
  auto second = env.all({{"fen", kAfterCentralCannon}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(search_cache_hits(*env.state), 1u);
  EXPECT_EQ(second->total_count, first->total_count);
  EXPECT_EQ(search_result_json(*second), search_result_json(*first));
  // A commit: the old entry is not used and goes with the next insert.
  zt::write_text(env.records / "e.pgn", pgn("甲", "乙", "丁级", "1-0", "2022.01.01", "1. 炮二平五 马８进７"));
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  auto third = env.all({{"fen", kAfterCentralCannon}});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(search_cache_hits(*env.state), 1u);
  EXPECT_EQ(third->total_count, 4u);
  EXPECT_EQ(third->statistics->next_moves[0].results.red, 2u);
  EXPECT_EQ(search_cache_size(*env.state), 1u);
  // Nine distinct searches: the first is gone, the ninth is there.
  std::vector<std::string> keys;
  // The cache holds eight entries. The position search is pushed out by the eighth year and 2010
  // by the ninth, which leaves 2011 to 2018. The tree has no game from these years, so empty
  // results are kept as well.
  for (int y = 0; y < 9; ++y) {
    nlohmann::json c = {{"year", std::to_string(2010 + y)}};
    ASSERT_TRUE(env.all(c).ok());
    keys.push_back(search_key(*parse_search_conditions(c)));
  }
  EXPECT_EQ(search_cache_size(*env.state), 8u);
  EXPECT_FALSE(search_cache_has(*env.state, keys.front()));
  EXPECT_TRUE(search_cache_has(*env.state, keys.back()));
}

TEST(SearchIndex, PagingAndFileEntries) {
  SearchEnv env("paging");
  for (int i = 0; i < 25; ++i) zt::write_zt(env.records / ("g" + std::to_string(i) + ".zt"), zt::small_game(i));
  zt::write_ztl(env.records / "lib" / "l.ztl", {"第1局", "a.b"});
  zt::write_ztl(env.records / "lib" / "gone.ztl", {"x"});
  env.build();
  // Both files go after the build and the index is not told. It still counts 25 + 2 + 1 = 28
  // games; the entry for the lost library is dropped, so 27 remain, while g0.zt keeps its entry
  // with an empty size.
  fs::remove(env.records / "lib" / "gone.ztl");
  fs::remove(env.records / "g0.zt");
  auto c = *parse_search_conditions(nlohmann::json::object());
  auto page = [&](std::optional<std::uint64_t> p, std::optional<std::uint64_t> size) {
    auto req = page_request(p, size);
    EXPECT_TRUE(req.ok());
    auto r = run_index_search(*env.state, c, *req);
    EXPECT_TRUE(r.ok()) << r.error();
    return *r;
  };
  auto all = run_index_search(*env.state, c, HitRequest{});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total_count, 28u);
  ASSERT_EQ(all->files.size(), 27u);  // the vanished library's game is left out
  std::set<std::string> paths;
  for (auto& f : all->files) {
    paths.insert(f.path);
    if (f.name == "a.b") {
      EXPECT_EQ(f.ext, "内嵌zt");
      // The id is the game's place in the library, counted from 0. Its path is the library's, a
      // backslash and the title with .zt, which is no path on disk.
      EXPECT_EQ(f.id, 1u);
      EXPECT_EQ(f.path, (env.records / "lib" / "l.ztl").string() + "\\a.b.zt");
    }
    if (f.name == "g0.zt") {
      EXPECT_EQ(f.size, "");
    }
    if (f.name == "g1.zt") {
      EXPECT_EQ(f.ext, "zt");
      EXPECT_NE(f.size, "");
      EXPECT_GT(f.modified_at, 0u);
    }
  }
  EXPECT_TRUE(paths.count((env.records / "lib" / "l.ztl").string() + "\\a.b.zt"));
  EXPECT_EQ(page(0, 0).files.size(), 1u);
  EXPECT_EQ(search_result_json(page(0, 5)), search_result_json(page(1, 5)));
  EXPECT_EQ(page(1, 5000).files.size(), 27u);
  auto past = page(100, 10);
  EXPECT_TRUE(past.files.empty());
  EXPECT_EQ(past.total_count, 28u);
  std::set<std::string> paged;
  // Three pages of ten span the 28 hits; together they have to give the list of the full search
  // with no path twice.
  for (std::uint64_t p = 1; p <= 3; ++p)
    for (auto& f : page(p, 10).files) EXPECT_TRUE(paged.insert(f.path).second) << "overlap " << f.path;
  EXPECT_EQ(paged, paths);

  // Later pages come from the cache: a player's in the order of all its hits, a text query's
  // (ranked) without overlaps.
  for (const char* key : {"redPlayer", "query"}) {
    auto cond = *parse_search_conditions({{key, key == std::string("query") ? "测试赛" : "红方1"}});
    auto every = run_index_search(*env.state, cond, HitRequest{});
    ASSERT_TRUE(every.ok()) << every.error();
    std::vector<std::string> in_all, in_pages;
    for (auto& f : every->files) in_all.push_back(f.path);
    // Read after the full search, which fills the entry: ten page requests must add ten hits,
    // including pages past the end, as the 11 hits of the player fill just four pages of three.
    auto cached = search_cache_hits(*env.state);
    for (std::uint64_t p = 1; p <= 10; ++p) {
      auto r = run_index_search(*env.state, cond, *page_request(p, 3));
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->total_count, every->total_count);
      for (auto& f : r->files) in_pages.push_back(f.path);
    }
    EXPECT_EQ(search_cache_hits(*env.state), cached + 10);
    if (key == std::string("redPlayer")) {
      EXPECT_EQ(in_all.size(), 11u);  // 红方1, 红方10 … 红方19
      EXPECT_EQ(in_pages, in_all);
    } else {
      EXPECT_EQ(std::set<std::string>(in_pages.begin(), in_pages.end()).size(), in_pages.size());
      EXPECT_EQ(std::set<std::string>(in_pages.begin(), in_pages.end()), std::set<std::string>(in_all.begin(), in_all.end()));
    }
  }
  EXPECT_EQ(page_request(std::uint64_t{1} << 60, 1000).error(), invalid_argument_display(kPageTooLarge));
  EXPECT_TRUE(page_request(std::uint64_t{1} << 50, 1000).ok());
}

// The all-files entries take a plain file's size and time from the index while its folder is
// unchanged since the file was indexed, and read the status again once the folder changed.
TEST(SearchIndex, FileEntriesFromTheIndexUntilTheFolderChanges) {
  SearchEnv env("file-status");
  fs::path dir = env.records / "d";
  for (int i = 1; i <= 2; ++i) zt::write_zt(dir / ("g" + std::to_string(i) + ".zt"), zt::small_game(i));
  env.build();
  // Indexed an hour after the folder last changed.
  fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto sizes = [&] {
    std::map<std::string, std::pair<std::string, std::uint64_t>> out;
    auto r = env.all(nlohmann::json::object());
    EXPECT_TRUE(r.ok());
    if (r.ok())
      for (auto& f : r->files) out[f.name] = {f.size, f.modified_at};
    return out;
  };
  auto indexed = sizes();
  ASSERT_EQ(indexed.size(), 2u);
  EXPECT_EQ(indexed["g1.zt"].first, files::format_file_size(fs::file_size(dir / "g1.zt")));
  struct stat sb{};
  ASSERT_EQ(::stat((dir / "g1.zt").c_str(), &sb), 0);
  EXPECT_EQ(indexed["g1.zt"].second, static_cast<std::uint64_t>(sb.st_mtime));
  // Written in place, the folder untouched: the index's figures stand (no status read).
  zt::write_text(dir / "g1.zt", std::string(5000, 'x'));
  // The file now differs in size and time from what the index holds, so a status read would show.
  // The folder's time is set back again, as a later one would make the search read the status.
  fs::last_write_time(dir / "g1.zt", fs::file_time_type::clock::now() - std::chrono::hours(30));
  fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(sizes(), indexed);
  // A file replaced through a rename changes the folder: every entry of it is read again.
  zt::write_text(dir / "tmp", std::string(3000, 'y'));
  fs::rename(dir / "tmp", dir / "g2.zt");
  auto now = sizes();
  // g1.zt itself was not renamed, but its folder's time is now later than the indexing, so the
  // 5000 bytes written earlier come to light.
  EXPECT_EQ(now["g1.zt"].first, files::format_file_size(5000));
  EXPECT_NE(now["g1.zt"].second, indexed["g1.zt"].second);
  EXPECT_EQ(now["g2.zt"].first, files::format_file_size(3000));
}

// An entry's name is the last part of its path and its extension the lower-cased part after
// the name's last dot, as the folder listing gives them.
TEST(SearchIndex, FileEntryNamesAndExtensions) {
  SearchEnv env("names");
  const std::vector<std::string> names = {"UP.ZT", "a.b.Zt", "第1局.zt", "x.y", "..zt"};
  for (std::size_t i = 0; i < names.size(); ++i) zt::write_zt(env.records / "d" / names[i], zt::small_game(static_cast<int>(i)));
  env.build();
  auto r = env.all(nlohmann::json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  std::map<std::string, std::string> got;
  for (const auto& f : r->files) {
    EXPECT_EQ(f.path, (env.records / "d" / f.name).string());
    EXPECT_EQ(f.ext, files::path_ext_lower(fs::path(f.path)).value_or("--")) << f.name;
    got[f.name] = f.ext;
  }
  std::map<std::string, std::string> want = {{"UP.ZT", "zt"}, {"a.b.Zt", "zt"}, {"第1局.zt", "zt"}, {"..zt", "zt"}};
  EXPECT_EQ(got, want);  // "x.y" is no record file
}

TEST(SearchResultForm, GoldenMessagePack) {
  SearchResult r;
  files::ChessFileEntry e;
  e.id = 7;
  e.name = "a";
  e.type_ = "file";
  e.size = "1 B";
  e.modified_at = 300;
  e.path = "/a";
  e.ext = "zt";
  r.files.push_back(e);
  r.total_count = 1;
  SearchStats st;
  st.results = {1, 0, 0, 200};
  st.next_moves.push_back({654, "7,0", "6,2", "x", {1, 0, 0, 0}, 0});
  r.statistics = st;
  auto str = [](std::string_view s) {
    // A short string is 0xA0 with the length in the low five bits, so this helper is good for at
    // most 31 bytes; the keys and values here stay below that.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0xA0 | s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  std::vector<std::uint8_t> want;
  auto add = [&](std::vector<std::uint8_t> b) { want.insert(want.end(), b.begin(), b.end()); };
  auto counts = [&](std::uint8_t red, std::vector<std::uint8_t> unknown) {
    add({0x84});
    add(str("red")), add({red}), add(str("black")), add({0}), add(str("draw")), add({0}), add(str("unknown")), add(unknown);
  };
  // 0x83 opens a map of three entries and 0x91 a list of one. Numbers up to 127 are one byte; 200
  // needs 0xCC before it, and 300 and 654 need 0xCD and two bytes, high byte first: 300 = 0x012C,
  // 654 = 0x028E.
  add({0x83}), add(str("files")), add({0x91, 0x87});
  add(str("id")), add({7}), add(str("name")), add(str("a")), add(str("type_")), add(str("file"));
  add(str("size")), add(str("1 B")), add(str("modified_at")), add({0xCD, 0x01, 0x2C});
  add(str("path")), add(str("/a")), add(str("ext")), add(str("zt"));
  add(str("total_count")), add({1});
  add(str("statistics")), add({0x83}), add(str("results"));
  counts(1, {0xCC, 200});
  add(str("reference_only")), add({0});
  add(str("next_moves")), add({0x91, 0x86});
  add(str("code")), add({0xCD, 0x02, 0x8E}), add(str("from")), add(str("7,0")), add(str("to")), add(str("6,2"));
  add(str("notation")), add(str("x")), add(str("results"));
  counts(1, {0});
  add(str("reference_games")), add({0});
  EXPECT_EQ(search_result_msgpack(r), want);
  EXPECT_EQ(search_result_json(SearchResult{}).dump(), R"({"files":[],"total_count":0,"statistics":null})");
}

// The direct writer gives the bytes of the JSON form's MessagePack at every size boundary
// (fixed forms up to 15 entries / 31 bytes / 127, then the 8-, 16- and 32-bit forms).
TEST(SearchResultForm, MessagePackEqualsTheJsonForm) {
  // 15 and 16 sit on either side of the fixed list header, and 70000 is past the 65535 entries a
  // 16-bit one can count.
  for (std::size_t n : {0u, 1u, 15u, 16u, 70000u}) {
    SearchResult r;
    for (std::size_t k = 0; k < n; ++k) {
      files::ChessFileEntry e;
      e.id = static_cast<std::uint32_t>(k * 65537u);
      // Lengths 0 to 299 pass both 31 and 255, where the string header changes; from entry 300 on
      // one character keeps the long list small.
      e.name = std::string(k < 300 ? k : 1, 'n');
      e.type_ = "file";
      e.size = k % 2 ? "1.5 KB" : "";
      // Every third entry gets a power of two. As 3 and 64 share no factor, the exponents run
      // through 0 to 63 in the long list, so each integer width turns up.
      e.modified_at = k % 3 ? 0 : (std::uint64_t{1} << (k % 64));
      e.path = "/p/" + std::string(k == 5 ? 70000 : k % 40, 'x');
      e.ext = "内嵌zt";
      r.files.push_back(e);
    }
    r.total_count = n * 1000003;
    if (n % 2) {
      SearchStats st;
      st.results = {n, 128, 65536, std::uint64_t{1} << 40};
      for (std::size_t k = 0; k < n && k < 20; ++k)
        st.next_moves.push_back({k * 400, "1,2", "3,4", std::string(k * 2, 'm'), {k, 255, 256, 0}, k * 1000});
      r.statistics = st;
    }
    EXPECT_EQ(search_result_msgpack(r), nlohmann::ordered_json::to_msgpack(search_result_json(r))) << n;
  }
}

// The real record files: the pgn and xqf fixtures indexed together.
TEST(SearchReal, PlayersAndPositions) {
  ZENTHO_NEED_REAL_FILES();
  SearchEnv env("real");
  fs::path fixtures = ZENTHO_FIXTURES_DIR;
  for (const char* sub : {"pgn", "xqf"}) zt::copy_real_files(fixtures / sub, env.records / sub);
  env.build();
  // 许银川 plays red in the two SAMPLE files (the xqf and its pgn export) and in the 2001 BGN
  // final, game 5.
  EXPECT_EQ(env.names({{"redPlayer", "许银川"}}),
            (Names{"eleeye-SAMPLE.pgn", "eleeye-SAMPLE.xqf", "wk-v16-bgn-final5.xqf"}));
  EXPECT_EQ(env.names({{"blackPlayer", "聂卫平"}, {"year", "1999"}}), (Names{"eleeye-SAMPLE.pgn", "eleeye-SAMPLE.xqf"}));
  // Their start (red without five pawns, advisors and bishops) continues with 炮八平五 in both;
  // both are red wins.
  auto r = env.all({{"fen", "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/9/1C5C1/9/RN2K2NR w"}});
  ASSERT_TRUE(r.ok()) << r.error();
  std::set<std::string> names;
  for (auto& f : r->files) names.insert(f.name);
  EXPECT_EQ(names, (Names{"eleeye-SAMPLE.pgn", "eleeye-SAMPLE.xqf"}));
  ASSERT_EQ(r->statistics->next_moves.size(), 1u);
  const auto& row = r->statistics->next_moves[0];
  // (7 * 9 + 1) * 90 + 67 = 5827, from 1,7 to 4,7. The two files hold the same game, so one move
  // has two wins.
  EXPECT_EQ(row.code, (7u * 9 + 1) * 90 + (7 * 9 + 4));
  EXPECT_EQ(row.notation, "炮八平五");
  EXPECT_EQ(row.results, (ResultCounts{2, 0, 0, 0}));
  EXPECT_EQ(r->statistics->results, (ResultCounts{2, 0, 0, 0}));
  // A middle-game position of the game: after 2. 炮五进五 象７进５ it goes on with 炮二平五.
  auto mid = env.all({{"fen", "rnbaka1nr/9/1c2b4/p1p1p1p1p/9/9/9/7C1/9/RN2K2NR w"}});
  ASSERT_TRUE(mid.ok()) << mid.error();
  EXPECT_EQ(mid->total_count, 2u);
  ASSERT_EQ(mid->statistics->next_moves.size(), 1u);
  EXPECT_EQ(mid->statistics->next_moves[0].code, (7u * 9 + 7) * 90 + (7 * 9 + 4));
  EXPECT_EQ(mid->statistics->next_moves[0].notation, "炮二平五");
}

// The start position over every real record file: its statistics equal the first moves
// counted here game by game from the files themselves (main-line first move with the game's
// result, the other first moves as reference moves of the game).
TEST(SearchReal, StartPositionCountsTheFirstMoves) {
  ZENTHO_NEED_REAL_FILES();
  namespace rec = zentho::records;
  SearchEnv env("real-start");
  zt::copy_real_files(zt::real_files_dir(), env.records / "real");
  env.build();

  struct Tally {
    ResultCounts results;
    std::uint64_t reference_games = 0;
  };
  std::map<std::uint64_t, Tally> want;
  ResultCounts want_games;
  std::uint64_t start_games = 0;
  auto start_hash = rec::board_zobrist_hash(*rec::parse_fen_board(rec::START_FEN));
  // Moves in a file give points as x,y with y from the top, which is the numbering of the codes,
  // so nothing is flipped here: "7,7" is 7 + 9 * 7 = 70.
  auto square = [](const std::string& point) {
    auto comma = point.find(',');
    return std::stoull(point.substr(0, comma)) + 9 * std::stoull(point.substr(comma + 1));
  };
  std::vector<fs::path> paths;
  ASSERT_TRUE(scan_game_files(env.records, indexed_extensions(), paths).ok());
  for (const auto& path : paths) {
    auto game = files::load_game_file_by_ext(path);
    if (!game) continue;  // unreadable files are not indexed either
    const auto& moves = game->moves;
    auto root = std::find_if(moves.begin(), moves.end(), [](const rec::Move& m) { return m.id == rec::kRootMoveId; });
    ASSERT_NE(root, moves.end()) << path;
    auto board = rec::parse_fen_board(root->fen);
    if (!board || rec::board_zobrist_hash(*board) != start_hash) continue;
    ++start_games;
    // The result comes from build_game_document and not from the file's own text, so that it is a
    // result code like those the search counts.
    auto result = build_game_document(*game, "x").result;
    want_games.add(result);
    auto kids = rec::next_ids(*root);
    // A set, because two variations with the same first move are one reference game. A move that
    // is both main line and variation is counted in both columns.
    std::set<std::uint64_t> others;
    for (std::size_t k = 0; k < kids.size(); ++k) {
      auto child = std::find_if(moves.begin(), moves.end(), [&](const rec::Move& m) { return m.id == kids[k]; });
      ASSERT_NE(child, moves.end()) << path;
      auto code = square(child->from) * 90 + square(child->to);
      if (k == 0)
        want[code].results.add(result);
      else
        others.insert(code);
    }
    for (auto code : others) ++want[code].reference_games;
  }
  // Without these two checks the comparison below could pass on an empty folder, where both sides
  // are zero.
  ASSERT_GT(start_games, 10u);  // the fixtures hold many games from the start position
  ASSERT_GT(want.size(), 3u);

  auto r = env.all({{"fen", std::string(rec::START_FEN)}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->total_count, start_games);
  EXPECT_EQ(r->statistics->results, want_games);
  EXPECT_EQ(r->statistics->reference_only, 0u);
  std::map<std::uint64_t, Tally> got;
  for (const auto& m : r->statistics->next_moves) got[m.code] = {m.results, m.reference_games};
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [code, t] : want) {
    ASSERT_TRUE(got.count(code)) << code;
    EXPECT_EQ(got[code].results, t.results) << code;
    EXPECT_EQ(got[code].reference_games, t.reference_games) << code;
  }
}

TEST(SearchIndex, BackslashInARealNameIsFoundUnderItsOwnPath) {
  SearchEnv env("backslash");
  // "a\b.zt" in the root and "b.zt" in the folder "a": two files, two documents.
  zt::write_zt(env.records / "a\\b.zt", zt::small_game(1));
  zt::write_zt(env.records / "a" / "b.zt", zt::small_game(2));
  zt::write_zt(env.records / "x\\y" / "z.zt", zt::small_game(3));
  zt::write_ztl(env.records / "l.ztl", {"第1局"});
  env.build();
  // A stored path has a backslash between folders and writes a backslash in a real name as /,
  // which no file name here can hold. The swap keeps the two files apart: a/b.zt is the file named
  // a\b.zt, and a\b.zt is b.zt in the folder a.
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\a/b.zt", "${root}$\\a\\b.zt", "${root}$\\l.ztl\\第1局.zt",
                                                   "${root}$\\x/y\\z.zt"}));
  auto all = env.all(nlohmann::json::object());
  ASSERT_TRUE(all.ok()) << all.error();
  std::set<std::string> paths;
  for (auto& f : all->files) paths.insert(f.path);
  const std::string r = env.records.string();
  EXPECT_EQ(paths, (std::set<std::string>{r + "/a\\b.zt", r + "/a/b.zt", r + "/l.ztl\\第1局.zt", r + "/x\\y/z.zt"}));
  for (const auto& p : paths)
    if (p.find(".ztl\\") == std::string::npos) EXPECT_TRUE(fs::is_regular_file(p)) << p;
}

namespace {

// The distinct player names the index keeps for the substring searches.
std::set<std::string> indexed_player_names(IndexEnv& env) {
  sqlite3* db = nullptr;
  std::set<std::string> out;
  // A second connection, opened read-only beside the running index; it sees what has been
  // committed.
  EXPECT_EQ(sqlite3_open_v2((env.index_root() / "games" / "games.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM player", -1, &st, nullptr), SQLITE_OK);
  while (st && sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace

// A player's name is found by any part of it after the file changed or went, and a name no
// game has any more leaves the list of names (while one side of another game keeps it).
TEST(SearchIndex, PlayerNamesFollowChangedAndRemovedGames) {
  SearchEnv env("player-names");
  const std::string moves = "1. 炮二平五 马８进７";
  zt::write_text(env.records / "a.pgn", pgn("张三", "李四", "甲级联赛", "1-0", "2020.05.01", moves));
  zt::write_text(env.records / "b.pgn", pgn("李四", "王五", "甲级联赛", "0-1", "2020.05.01", moves));
  zt::write_text(env.records / "c.pgn", pgn("", "王五", "甲级联赛", "0-1", "2020.05.01", moves));
  env.build();
  // 李四 plays black in a and red in b but is listed once, and the empty red name of c is not
  // listed.
  EXPECT_EQ(indexed_player_names(env), (std::set<std::string>{"张三", "李四", "王五"}));

  zt::write_text(env.records / "a.pgn", pgn("张三丰", "李四", "甲级联赛", "1-0", "2020.05.01", moves));
  ASSERT_TRUE(reindex_files(*env.state, {(env.records / "a.pgn").string()}, {}).ok());
  EXPECT_EQ(env.names({{"redPlayer", "张三"}, {"year", "2020"}}), Names{"a.pgn"});
  EXPECT_EQ(env.names({{"redPlayer", "三丰"}}), Names{"a.pgn"});
  // 张三 is gone from the list although a search for it still finds the game, as a part of 张三丰.
  EXPECT_EQ(indexed_player_names(env), (std::set<std::string>{"张三丰", "李四", "王五"}));

  fs::remove(env.records / "b.pgn");
  fs::remove(env.records / "c.pgn");
  ASSERT_TRUE(remove_paths_from_index(*env.state, {(env.records / "b.pgn").string(), (env.records / "c.pgn").string()}).ok());
  EXPECT_EQ(env.names({{"redPlayer", "李"}}), Names{});
  EXPECT_EQ(env.names({{"blackPlayer", "李"}}), Names{"a.pgn"});
  EXPECT_EQ(env.names({{"blackPlayer", "五"}}), Names{});
  // 王五 played in b and c alone and goes with them; 李四 is no longer a red player but is still black
  // in a.
  EXPECT_EQ(indexed_player_names(env), (std::set<std::string>{"张三丰", "李四"}));

  // A rebuild lists the names of the games there are.
  zt::write_text(env.records / "d.pgn", pgn("赵六", "张三丰", "甲级联赛", "1-0", "2021.05.01", moves));
  fs::remove(env.records / "a.pgn");
  // a.pgn was deleted without a word to the index; the rebuild reads the folder afresh, so 李四 goes
  // with it and 张三丰 stays through d.
  ASSERT_TRUE(sync_chess_files(*env.state, true).ok());
  EXPECT_EQ(indexed_player_names(env), (std::set<std::string>{"赵六", "张三丰"}));
  EXPECT_EQ(env.names({{"blackPlayer", "三丰"}, {"year", "2021"}}), Names{"d.pgn"});
}
