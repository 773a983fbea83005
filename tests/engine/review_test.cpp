// Game review against the scripted fake engine: database answers first, each distinct
// position searched once, the score mapping, cancel, the engine's failures and the checks.
#include "engine/position_db.h"
#include "engine/review.h"
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <future>

namespace zentho::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngineDir;
using testing::RecordingSink;
namespace fs = std::filesystem;

// The two positions differ by one move: the cannon goes from h2 to e2, which turns the rank 1C5C1
// into 1C2C4, and the side letter changes from w to b.
constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";
constexpr const char* kAfterH2E2 = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b";

// n distinct positions with red to move: a red pawn walks over the board.
std::vector<std::string> walking_pawn(std::size_t n) {
  // The pawn visits 8 ranks of 9 files, so at most 72 positions come back, however large n is. The
  // kings stand on neighbouring files (3k5 and 4K4) and so never face each other.
  std::vector<std::string> out;
  for (int r = 1; r < 9 && out.size() < n; ++r)
    for (int f = 0; f < 9 && out.size() < n; ++f) {
      std::string fen = "3k5/";
      for (int i = 1; i < 9; ++i) {
        // A zero count is left out, since a FEN rank has no digit 0: f = 0 gives P8, f = 2 gives
        // 2P6 and f = 8 gives 8P.
        if (i == r) fen += (f ? std::to_string(f) : "") + "P" + (8 - f ? std::to_string(8 - f) : "");
        else fen += "9";
        fen += "/";
      }
      out.push_back(fen + "4K4 w");
    }
  return out;
}

// Settings store held in one JSON object in memory. Tests edit the public values directly to add
// or erase a setting, and save reports success without writing anything.
class MapStore : public KeyValueStore {
 public:
  bool has(const std::string& k) override { return values.contains(k); }
  std::optional<nlohmann::json> get(const std::string& k) override {
    // The key is tested first because operator[] on a mutable JSON object inserts a null for a
    // missing key, after which has() would report it as present.
    if (!values.contains(k)) return std::nullopt;
    return values[k];
  }
  Status set(const std::string& k, nlohmann::json v) override {
    values[k] = std::move(v);
    return ok_status();
  }
  Status save() override { return ok_status(); }
  nlohmann::json values = nlohmann::json::object();
};

// Sets the cancel flag when the progress of position `at` is announced.
class CancellingSink : public RecordingSink {
 public:
  CancellingSink(std::atomic<bool>& flag, int at) : flag_(flag), at_(at) {}
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    // The event is recorded before the flag is raised, so the announcement that causes the cancel
    // is itself in the record.
    RecordingSink::emit_all(event, payload);
    // The key test has to come first: payload is const, and operator[] on a const JSON object may
    // not be used with a missing key. Events without progress therefore never raise the flag.
    if (payload.contains("current") && payload["current"] == at_) flag_ = true;
  }

 private:
  std::atomic<bool>& flag_;
  int at_;
};

// Fixture that joins a scripted engine, a settings store, a recording sink and a cancel flag. A
// test writes the engine script, calls env_for with its path and passes the result to run_review.
class ReviewTest : public ::testing::Test {
 protected:
  // The environment holds plain pointers to the fixture's store and flag and to the sink passed
  // in, so a sink local to a test must live until the review has returned.
  ReviewEnv env_for(const std::string& engine_path, EventSink& s) {
    ReviewEnv env;
    env.db_file = fake.dir() / "eval.db";
    // The entry for red points to a path that does not exist, so a review that gets values from
    // the scripted engine must have picked the "all" entry. Its thread and hash numbers are looked
    // for later among the lines the engine received.
    store.values["engine_config"] = nlohmann::json::array(
        {{{"slide", "red"}, {"path", "/nonexistent"}},
         {{"slide", "all"}, {"path", engine_path}, {"thread", 4}, {"hash", 64}}});
    env.store = &store;
    // The default engine is an error with a text of its own, so a test can tell from the message
    // that the stored configuration was not used.
    env.default_engine = [] { return Result<std::string>(Err{"no default"}); };
    env.sink = &s;
    env.cancel = &cancel;
    env.timing.handshake = 1500ms;
    return env;
  }
  // Writes rows into the same database file that env_for names. The ASSERTs return only from this
  // helper: after a failure the calling test still runs on.
  void store_rows(const std::vector<PositionRow>& rows) {
    PositionDbSlot slot;
    auto c = open_position_db_file(fake.dir() / "eval.db");
    ASSERT_TRUE(c.ok());
    slot.fill(std::move(*c));
    ASSERT_TRUE(write_position_batch(slot, rows).ok());
  }
  template <class F>
  auto bounded(F fn) {
    // The review runs on a second thread so that the wait can be timed. An overrun is recorded
    // with EXPECT because ASSERT cannot be used in a function that returns a value; get then hands
    // over the result.
    auto fut = std::async(std::launch::async, fn);
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
  }
  // Counts the searches the engine was asked for, taken from the lines it received that begin with
  // "go ".
  std::size_t gos() {
    std::size_t n = 0;
    for (auto& l : fake.received())
      if (l.rfind("go ", 0) == 0) ++n;
    return n;
  }

  FakeEngineDir fake;
  MapStore store;
  RecordingSink sink;
  // One flag for both sides of a cancel: env_for gives its address to the review, and a
  // CancellingSink raises it through a reference.
  std::atomic<bool> cancel{false};
};

// Scores are turned to red's view, so black to move flips the sign: cp 35 becomes -35. A mate in n
// becomes 30000 - n, for example 29997 for 3, but never falls below 29001, while centipawns stop
// at 19999, so a mate always outranks them. The smallest int is included because its sign cannot
// be flipped in 32 bits. Bounds, second lines, odd depths and unknown score kinds give no value.
TEST(ReviewInfo, ScoreMappingTable) {
  struct Case {
    const char* line;
    bool black;
    std::optional<int> depth, score;
  } cases[] = {
      {"info depth 18 multipv 1 score cp 35 pv h2e2", true, 18, -35},
      {"info depth 18 score cp 35", false, 18, 35},
      {"info depth +18 score cp 35", false, 18, 35},
      {"info depth 18 score mate 3", false, 18, 29997},
      {"info depth 18 score mate -3", false, 18, -29997},
      {"info depth 18 score mate 3", true, 18, -29997},
      {"info depth 18 score mate -3", true, 18, 29997},
      {"info depth 18 score mate 5000", false, 18, 29001},
      {"info depth 18 score mate -2147483648", false, 18, -29001},
      {"info depth 18 score cp 25000", false, 18, 19999},
      {"info depth 18 score cp -25000", false, 18, -19999},
      {"info depth 18 score cp 50 upperbound", false, std::nullopt, std::nullopt},
      {"info depth 18 multipv 2 score cp 50", false, std::nullopt, std::nullopt},
      {"info depth -1 score cp 50", false, std::nullopt, std::nullopt},
      {"info depth 256 score cp 50", false, std::nullopt, std::nullopt},
      {"info depth 18 score wdl 50", false, std::nullopt, std::nullopt},
      {"info score cp 50", false, std::nullopt, std::nullopt},
      {"bestmove h2e2", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = parse_review_info(c.line, c.black);
    // ASSERT guards the dereferences below: if a value came back for a row that expects none,
    // reading c.depth would be undefined.
    ASSERT_EQ(s.has_value(), c.depth.has_value()) << c.line;
    if (s) {
      EXPECT_EQ(s->depth, *c.depth) << c.line;
      EXPECT_EQ(s->score, *c.score) << c.line;
    }
  }
  // Runs of spaces shrink to one, and r or R becomes w only when it is the whole side field, which
  // is why "rb" is left as it stands.
  EXPECT_EQ(normalize_fen_side("abc  r 0   1"), "abc w 0 1");
  EXPECT_EQ(normalize_fen_side("abc R"), "abc w");
  EXPECT_EQ(normalize_fen_side("abc rb"), "abc rb");
}

TEST(ReviewChecks, CountLengthAndControlCharacters) {
  std::vector<std::string> ok(2048, kStart);
  EXPECT_TRUE(check_review_fens(ok).ok());
  // The 2049th entry is one too many and also not a position. The expected error is the one for
  // the count, so the count is checked before the texts.
  ok.push_back("garbage");
  EXPECT_EQ(check_review_fens(ok).error(), kReviewTooManyText);
  EXPECT_TRUE(check_review_fens({}).ok());
  // Every bad text stands second, behind a valid one, so checking only the first entry would not
  // do. The newline case would otherwise hand the engine "quit" as a line of its own, \xC2\x85 is
  // the control character U+0085 in UTF-8, and the padded case is 312 bytes long.
  for (std::string bad : {std::string(kStart) + "\t", std::string(kStart) + "\nquit", std::string(kStart) + "\xC2\x85",
                          std::string(kStart) + std::string(250, ' ') + "x", std::string("nonsense w")})
    EXPECT_EQ(check_review_fens({kStart, bad}).error(), kReviewBadFenText) << bad;
}

// A stop counts only when its id matches the running review, so a late stop from one request
// cannot cancel another.
TEST(ReviewState, BusyStopAndRelease) {
  ReviewState st;
  ASSERT_TRUE(begin_review(st, "a").ok());
  EXPECT_EQ(begin_review(st, "b").error(), kReviewBusyText);
  review_stop(st, "b");
  EXPECT_FALSE(st.cancel);
  review_stop(st, "a");
  EXPECT_TRUE(st.cancel);
  end_review(st);
  review_stop(st, "a");  // after the end: no effect on the next review
  ASSERT_TRUE(begin_review(st, "c").ok());
  // A new review has to start with the flag down, although the review before it was stopped.
  EXPECT_FALSE(st.cancel);
  end_review(st);
  EXPECT_FALSE(st.busy);
}

TEST_F(ReviewTest, AllInDatabaseStartsNoEngine) {
  store_rows({{kStart, 20, 22, 0, "h2e2"}, {kAfterH2E2, -15, 19, 1, ""}});
  // The engine path does not exist, so an attempt to start it would show up as an error; the null
  // error and empty engineName below show that none was made.
  auto env = env_for("/nonexistent/engine", sink);
  auto r = bounded([&] { return run_review(env, "q1", {kStart, kAfterH2E2, kStart}); });
  ASSERT_TRUE(r.ok()) << r.error();
  // Comparing the dumped text fixes the order and spelling of the keys as well as the values. The
  // repeated position gets its full value in both places.
  EXPECT_EQ(review_result_to_json(*r).dump(),
            R"({"values":[{"cp":20,"depth":22,"src":0,"best":"h2e2","cached":true},)"
            R"({"cp":-15,"depth":19,"src":1,"best":"","cached":true},)"
            R"({"cp":20,"depth":22,"src":0,"best":"h2e2","cached":true}],"engineName":"","cancelled":false,"error":null})");
  auto ev = sink.named(kReviewEvent);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["requestId"], "q1");
  EXPECT_EQ(ev[0].payload["values"].size(), 3u);
  // Empty list: one event with empty values, no engine.
  RecordingSink s2;
  env.sink = &s2;
  auto e = run_review(env, "q2", {});
  EXPECT_TRUE(e->values.empty());
  EXPECT_EQ(s2.named(kReviewEvent).size(), 1u);
}

TEST_F(ReviewTest, RepetitionSearchedOnceAndSideRSentAsW) {
  // The script reports depth 18 between two lines of depth 17. The expected value is the 35 from
  // depth 18, so the shallower 500 that comes later must not replace it.
  auto path = fake.make("info info depth 17 score cp 90\ninfo info depth 18 multipv 1 score cp 35\n"
                        "info info depth 17 score cp 500\nbestmove bestmove h2e2");
  auto env = env_for(path, sink);
  // The same position as kStart with the side letter r in place of the final w, so entries 0, 2
  // and 4 of the list are one position in two spellings.
  std::string red_r = std::string(kStart, std::strlen(kStart) - 1) + "r";
  auto r = bounded([&] { return run_review(env, "q", {red_r, kAfterH2E2, kStart, kAfterH2E2, red_r}); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->engine_name, "engine");
  EXPECT_FALSE(r->error) << *r->error;
  ASSERT_TRUE(r->values[0] && r->values[1]);
  EXPECT_EQ(*r->values[0], (ReviewValue{35, 18, 0, "h2e2", false}));
  EXPECT_EQ(r->values[1]->cp, -35);  // black to move
  EXPECT_EQ(r->values[2], r->values[0]);
  // Five entries hold two distinct positions, hence two searches.
  EXPECT_EQ(gos(), 2u);
  auto lines = fake.received();
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("position fen ") + kStart), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "setoption name Threads value 4"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "setoption name Hash value 64"), lines.end());
  std::vector<nlohmann::json> indexes;
  for (auto& e : sink.named(kReviewEvent))
    if (e.payload.contains("indexes")) indexes.push_back(e.payload["indexes"]);
  ASSERT_EQ(indexes.size(), 2u);
  // One event answers all places of a position at once, and entry 2 is among them although it is
  // spelt with w and the others with r.
  EXPECT_EQ(indexes[0], nlohmann::json::parse("[0,2,4]"));
  EXPECT_EQ(indexes[1], nlohmann::json::parse("[1,3]"));
}

// An engine that answers with depth 0 and no move leaves the value empty, but that is not an error
// of the review.
TEST_F(ReviewTest, ShallowOrMissingScoreStaysNull) {
  auto path = fake.make("info info depth 0 score mate 0\nbestmove bestmove (none)");
  auto env = env_for(path, sink);
  auto r = bounded([&] { return run_review(env, "q", {kStart}); });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->values[0]);
  EXPECT_FALSE(r->error);
}

TEST_F(ReviewTest, CancelAtThirdOfTen) {
  auto path = fake.make("delay_ms 20\ninfo info depth 18 score cp 12\nbestmove bestmove a3a4");
  CancellingSink cs(cancel, 3);
  auto env = env_for(path, cs);
  auto fens = walking_pawn(10);
  // The last position is the one stored, so its value in a cancelled review shows that database
  // answers do not wait for the searches before them.
  store_rows({{fens[9], 7, 30, 0, ""}});
  // The flag goes up when the third search is announced: positions 0 and 1 already have their
  // values, position 2 must stay empty, and the cancel is reported as such and not as an error.
  auto r = bounded([&] { return run_review(env, "q", fens); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->error);
  int found = 0;
  for (auto& v : r->values) found += v.has_value();
  EXPECT_EQ(found, 3);  // two from the engine, one from the database
  EXPECT_TRUE(r->values[0] && r->values[1] && !r->values[2] && r->values[9]);
}

// Engine failures arrive in the error field of a result that is itself ok, so values found before
// the failure can still be returned.
TEST_F(ReviewTest, EngineFailures) {
  {
    auto path = fake.make("uciok never", "silent");
    auto env = env_for(path, sink);
    // The limit is shortened so that waiting for a uciok that never comes ends quickly.
    env.timing.handshake = 300ms;
    auto r = bounded([&] { return run_review(env, "q", {kStart}); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->error, "复盘引擎等待 uciok 超时");
    EXPECT_FALSE(r->cancelled);
  }
  {
    auto path = fake.make("die_on_go", "dies");
    auto env = env_for(path, sink);
    auto r = bounded([&] { return run_review(env, "q", {kStart}); });
    EXPECT_EQ(r->error, "复盘引擎意外退出");
  }
  {
    auto path = fake.make("hang_on_go\ninfo info depth 18 score cp 1", "hangs");
    auto env = env_for(path, sink);
    // Two limits run out in turn: first the search time, after which the engine is told to stop,
    // then the grace time for its answer. Only then is the error reported.
    env.timing.search = 200ms;
    env.timing.stop_grace = 300ms;
    auto r = bounded([&] { return run_review(env, "q", {kStart}); });
    EXPECT_EQ(r->error, "复盘引擎未响应停止指令");
  }
  {
    auto env = env_for((fake.dir() / "missing").string(), sink);
    auto r = bounded([&] { return run_review(env, "q", {kStart}); });
    // Only the start of the message is compared, as the part in brackets gives the cause.
    EXPECT_EQ(r->error->rfind("无法启动复盘引擎（", 0), 0u) << *r->error;
  }
  {
    // A path of blanks counts as not set and does not fall back to the default engine; that is
    // asked only once the whole setting is erased.
    auto env = env_for("   ", sink);
    auto r = run_review(env, "q", {kStart});
    EXPECT_EQ(r->error, "当前引擎未设置可执行路径");
    store.values.erase("engine_config");
    r = run_review(env, "q", {kStart});
    EXPECT_EQ(r->error, "no default");
  }
  {
    // Not a position the engine may see: it stays null and the note says so.
    auto env = env_for("/nonexistent", sink);
    auto r = run_review(env, "q", {"9/9/9/9/9/9/9/9/9/9 w"});
    // The message is the count of unsuitable positions and not a failed start of /nonexistent, so
    // no engine is started when nothing is left to search.
    EXPECT_EQ(r->error, "1 个局面不适合引擎分析，已保留数据库命中结果");
  }
}

TEST_F(ReviewTest, DamagedDatabaseFailsTheReview) {
  // The bytes are no SQLite header. Unlike an engine failure, an unreadable database makes the
  // whole call fail, and nothing is searched.
  std::ofstream(fake.dir() / "eval.db") << std::string(4096, 'q');
  auto env = env_for("/nonexistent", sink);
  auto r = run_review(env, "q", {kStart});
  ASSERT_FALSE(r.ok());
  // Two texts are accepted because the damage may be noticed on opening the file or only when its
  // tables are first read.
  EXPECT_TRUE(r.error().rfind("只读打开局面库失败: ", 0) == 0 || r.error().rfind("读取局面库结构失败: ", 0) == 0)
      << r.error();
}

}  // namespace
}  // namespace zentho::engine
