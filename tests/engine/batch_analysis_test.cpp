// The batch-analysis loop and its commands against the scripted fake engine: handshake,
// score scan, lines owed to an earlier search, exclusivity, slices, cancel, mate lists.
#include "engine/batch_analysis.h"
#include "engine_test_util.h"
#include "support/pawn_fens.h"

#include <gtest/gtest.h>

#include <future>

namespace zentho::engine {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeEngineDir;
using testing::RecordingSink;
namespace fs = std::filesystem;

constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";
// kStart after h2e2: the cannon has gone from file h to file e and black is to move.
constexpr const char* kBlackToMove = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b";
// Red is mated: a chariot on e1 guarded by a pawn, a chariot on file f, the kings facing on d.
constexpr const char* kRedMated = "3k1r3/9/9/9/9/9/9/4p4/4r4/4K4 w";

// Distinct positions: two red pawns on ranks 1..8.
std::vector<std::string> pawn_pairs(std::size_t n) { return zentho::testing::pawn_fens(2, n, false); }

// Records events like its base and raises the cancel flag on the progress event whose current
// equals at_, so a test stops a run at a known position without relying on timing.
class CancelAt : public RecordingSink {
 public:
  explicit CancelAt(int at) : at_(at) {}
  void emit_all(const std::string& e, const nlohmann::json& p) override {
    RecordingSink::emit_all(e, p);
    if (p.value("phase", "") == "progress" && p["current"] == at_) position_build_cancel_flag() = true;
  }

 private:
  int at_;
};

class BatchTest : public ::testing::Test {
 protected:
  // The flag is reached through a free function and outlives the fixture, so a cancel from one
  // test would carry over to the next.
  void SetUp() override { position_build_cancel_flag() = false; }
  void TearDown() override {
    for (const auto& p : {service.engine_slot(), service.all_engine()})
      if (p && p->live().child) (void)p->live().child->kill();
  }
  void start(const std::string& scenario) { ASSERT_TRUE(service.start_default_engine(fake.make(scenario)).ok()); }
  void open_db() {
    char t[] = "/tmp/zentho-batch-db-XXXXXX";
    db_dir = ::mkdtemp(t);
    auto c = open_position_db_file(db_dir / "eval.db");
    ASSERT_TRUE(c.ok());
    // Until this call db is an empty slot; tests use that state as the closed database.
    db.fill(std::move(*c));
  }
  ~BatchTest() override {
    std::error_code ec;
    if (!db_dir.empty()) fs::remove_all(db_dir, ec);
  }
  template <class F>
  auto bounded(F fn) {
    // Runs fn on its own thread and records a failure when it takes over 60 seconds. EXPECT is
    // needed because ASSERT returns without a value, which does not compile in a function that
    // returns one.
    auto fut = std::async(std::launch::async, fn);
    EXPECT_EQ(fut.wait_for(60s), std::future_status::ready);
    return fut.get();
  }
  BatchEnv env() { return BatchEnv{&service, &sink, &db}; }

  FakeEngineDir fake;
  EngineService service;
  RecordingSink sink;
  PositionDbSlot db;
  fs::path db_dir;
};

TEST(BatchInfo, ScanTable) {
  // An engine score is for the side to move; black flips it to red's view. Mate in n becomes 30000
  // - n: "mate 3" gives 29997, and "mate -3" with black to move gives -(-29997) = 29997. "mate
  // 2000" gives 29001, the value for n = 999, and centipawns stop at 19999, below that band.
  struct Case {
    const char* line;
    bool black;
    std::optional<int> depth, score;
    bool ignored;
  } cases[] = {
      {"info depth 12 score cp 35", false, 12, 35, false},
      {"info depth 12 score cp 35", true, 12, -35, false},
      {"info depth 12 multipv 2 score cp 80", false, 12, 80, true},
      {"info depth 12 multipv 1 score cp 80", false, 12, 80, false},
      {"info depth 12 score mate 3", false, 12, 29997, false},
      {"info depth 12 score mate -3", true, 12, 29997, false},
      {"info depth 12 score mate 2000", false, 12, 29001, false},
      {"info depth 12 score mate 3", true, 12, -29997, false},
      // Ordinary scores never reach the mate band.
      {"info depth 12 score cp 40000", false, 12, 19999, false},
      {"info depth 12 score cp 40000", true, 12, -19999, false},
      {"info depth 12 score wdl 1", false, 12, std::nullopt, true},
      {"info depth 12 score cp", false, 12, std::nullopt, true},
      {"info depth x score cp 5", false, std::nullopt, 5, false},
      {"readyok", false, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto s = scan_batch_info(c.line, c.black);
    EXPECT_EQ(s.ignored, c.ignored) << c.line;
    if (c.ignored) continue;
    EXPECT_EQ(s.depth, c.depth) << c.line;
    EXPECT_EQ(s.score, c.score) << c.line;
  }
}

TEST(BatchRules, NoLegalMoveAndEngineText) {
  // The answers are 0 when the side to move has a move, 1 when it has none, and 2 for the third
  // board, which has no red king.
  EXPECT_EQ(fen_has_no_legal_move(kStart), 0);
  EXPECT_EQ(fen_has_no_legal_move(kRedMated), 1);
  EXPECT_EQ(fen_has_no_legal_move("3k5/9/9/9/9/9/9/9/9/9 w"), 2);
  EXPECT_EQ(*engine_fen_text(std::string(kStart) + "   -  - 0 1"), std::string(kStart) + " - - 0 1");
  // A line feed would end the position command and let the rest reach the engine as a command of
  // its own.
  EXPECT_FALSE(engine_fen_text(std::string(kStart) + "\ngo infinite").ok());
  EXPECT_FALSE(engine_fen_text(std::string(kStart) + "\x1b").ok());
}

TEST_F(BatchTest, FirstRunDoesTheFullHandshake) {
  start("info info depth 12 score cp 35\nbestmove bestmove h2e2");
  EvalParams p;
  p.depth = 9;
  auto r = bounded([&] { return engine_eval_positions(service, sink, {kStart, kBlackToMove}, p); });
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->rows.size(), 2u);
  // The fake gives cp 35 for both positions. Rows hold red's view, so with black to move it
  // becomes -35.
  EXPECT_EQ(r->rows[0].cp, 35);
  EXPECT_EQ(r->rows[1].cp, -35);
  EXPECT_EQ(r->rows[0].best, "h2e2");
  auto lines = fake.received();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "uci");
  EXPECT_EQ(lines[1], "isready");
  EXPECT_EQ(lines[2], "setoption name Threads value 2");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "go depth 9"), lines.end());
  EXPECT_TRUE(service.all_engine() == nullptr && service.engine_slot()->uci_ready);
  auto ev = sink.named("app_event");
  // current counts from 0 while the message counts from 1, so the first of two positions reads
  // （1/2）.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["current"], 0);
  EXPECT_EQ(ev[0].payload["message"], "（1/2）");
  EXPECT_FALSE(service.engine_busy);
}

TEST_F(BatchTest, LinesOwedToAnEarlierSearchAreNotCredited) {
  start("hang_on_go");
  EvalParams p;
  // The fake leaves go unanswered. The first position uses up its 600 ms, gets 30 ms more to stop,
  // and the run moves on with one bestmove still owed.
  p.per_position = 600ms;
  p.stop_wait = 30ms;
  auto fut = std::async(std::launch::async,
                        [&] { return engine_eval_positions(service, sink, {kStart, kBlackToMove}, p); });
  // The event with current 1 marks the start of the second position; lines sent before it would
  // still belong to the first search.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : sink.named("app_event"))
      if (e.payload["current"] == 1) return true;
    return false;
  }));
  auto d = service.engine_slot()->live().dispatcher;
  // The first search's late answer, then the second's own.
  for (const char* l : {"info depth 12 score cp 777", "bestmove h2e2", "info depth 10 score cp 5", "bestmove a0a1"})
    dispatcher_broadcast(*d, l);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error();
  // The first bestmove settles the owed search, so cp 777 and h2e2 are dropped and the first
  // position counts as failed. The second pair belongs to kBlackToMove: cp 5 for black is stored
  // as -5.
  EXPECT_EQ(r->failed, 1u);
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].fen, kBlackToMove);
  EXPECT_EQ(r->rows[0].cp, -5);
  EXPECT_EQ(r->rows[0].depth, 10);
  EXPECT_EQ(r->rows[0].best, "a0a1");
}

TEST_F(BatchTest, BusyNoEngineAndLiveAnalysisAreRefused) {
  EvalParams p;
  EXPECT_EQ(engine_eval_positions(service, sink, {kStart}, p).error(), kBatchNoEngineText);
  EXPECT_FALSE(service.engine_busy);
  // An empty list succeeds even though no engine has been started.
  auto empty = engine_eval_positions(service, sink, {}, p);
  EXPECT_TRUE(empty.ok() && empty->rows.empty());
  start("info info depth 12 score cp 35");
  // The flag belongs to another run here, so a refusal must leave it set; clearing it would let
  // two searches share the engine.
  service.engine_busy = true;
  EXPECT_EQ(engine_eval_positions(service, sink, {kStart}, p).error(), kBatchBusyText);
  EXPECT_TRUE(service.engine_busy);
  service.engine_busy = false;
  auto [tx, rx] = make_line_channel();
  auto d = service.engine_slot()->live().dispatcher;
  // A listener under this "req_" key stands for a live analysis: the batch is refused although
  // engine_busy is false.
  dispatcher_register(*d, "req_rnbakabnr", std::move(tx));
  EXPECT_EQ(engine_eval_positions(service, sink, {kStart}, p).error(), kBatchBusyText);
  dispatcher_unregister(*d, "req_rnbakabnr");
  EXPECT_FALSE(service.batch_run_active);
}

TEST_F(BatchTest, MatedSideAndUnscoredPositions) {
  start("info info depth 0 score mate 0\nbestmove bestmove (none)");
  EvalParams p;
  // The fake answers mate 0 and no best move. The mated position is still scored from the rules,
  // -30000 at depth 30; kStart gets no usable score, and the FEN with a line feed is refused
  // before it is sent. That leaves one row and two failures.
  auto r = bounded([&] { return engine_eval_positions(service, sink, {kRedMated, kStart, "bad\nfen w"}, p); });
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].cp, -30000);
  EXPECT_EQ(r->rows[0].depth, 30);
  EXPECT_EQ(r->failed, 2u);
  for (auto& l : fake.received()) EXPECT_EQ(l.find("bad"), std::string::npos) << l;
}

TEST_F(BatchTest, AnalyzeWritesInSlicesAndReportsWriteFailures) {
  start("info info depth 12 score cp 35\nbestmove bestmove h2e2");
  auto fens = pawn_pairs(1200);
  // Closed database: the counts stand, and the answer says that nothing was stored.
  auto closed = bounded([&] { return position_analyze(env(), fens, 3, std::nullopt, std::nullopt); });
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ((*closed)["analyzed"], 1200);
  // Requested depths are limited to 6..40: 3 becomes 6 here and 60 becomes 40 below.
  EXPECT_EQ((*closed)["target_depth"], 6);
  EXPECT_EQ((*closed)["write_failed"], 1200);
  EXPECT_EQ((*closed)["write_error"], kPosDbNotOpenText);
  open_db();
  // The default per-position time: a loaded machine can take longer than the least one (50 ms)
  // to start the fake's answer, and a position that times out is not written.
  auto r = bounded([&] { return position_analyze(env(), fens, 60, std::nullopt, std::nullopt); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["target_depth"], 40);
  EXPECT_EQ((*r)["write_failed"], 0);
  EXPECT_EQ((*r)["write_error"], nullptr);
  // pawn_pairs gives distinct positions, so 1200 rows show that none was lost between slices or
  // written over another.
  EXPECT_EQ((*position_db_stats(db))["count"], 1200);
  auto ev = sink.named("app_event");
  EXPECT_EQ(ev.back().payload["phase"], "done");
  EXPECT_EQ(ev.back().payload["message"], "跑库结束");
  // With nothing to analyze, the write_failed and write_error keys are absent instead of 0 and
  // null. Comparing the dump also fixes the key order.
  EXPECT_EQ(position_analyze(env(), {}, std::nullopt, std::nullopt, std::nullopt)->dump(),
            R"({"total":0,"analyzed":0,"failed":0,"skipped":0,"cancelled":false,"budget_exhausted":false})");
}

TEST_F(BatchTest, CancelKeepsGatheredRows) {
  start("info info depth 12 score cp 35\nbestmove bestmove h2e2");
  open_db();
  // current 3 is the fourth position. Its event comes before its search, which still completes: 4
  // are analyzed and stored, and 10 - 4 = 6 are skipped.
  CancelAt cs(3);
  position_build_cancel_flag() = true;  // an old cancel never stops a new run
  auto fens = pawn_pairs(10);
  auto r = bounded([&] { return position_analyze(BatchEnv{&service, &cs, &db}, fens, 20, std::nullopt, std::nullopt); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["cancelled"], true);
  EXPECT_EQ((*r)["analyzed"], 4);
  EXPECT_EQ((*r)["skipped"], 6);
  EXPECT_EQ((*position_db_stats(db))["count"], 4);
  EXPECT_EQ(cs.named("app_event").back().payload["phase"], "cancelled");
}

TEST(KillFens, ListParserTable) {
  FakeEngineDir dir;
  fs::path f = dir.dir() / "list.txt";
  std::string board = "3k5/9/9/9/9/9/9/9/4r4/3rK4";
  std::ofstream(f) << "# header\n"
                   << "\xEF\xBB\xBF" << "12步杀, " << board << " w - - 0 1\n"   // 1: N 12, four fields
                   << "3 步杀 3k5/9/9/9/9/9/9/9/4r4/3R1K3 b\n"                   // 2: blank before: default
                   << "0步杀 3k5/9/9/9/9/9/9/9/4r4/4K4 w\n"                      // 3: default
                   << "5步杀 " << board << " w 0 1\n"                            // duplicate of 1
                   << "bad " << board << " r\n"                                  // side r
                   << "no board here\n"
                   << "2步杀 3k5/9/9/9/9/9/9/9/9/3KK4 w\n"                       // refused: two red kings
                   << "\n"
                   << "x 3k5/9/9/9/9/9/9/9/4r4/4K3R b 1 2 3 4 5\n";             // fifth field not taken
  auto r = kill_fen_import_task({f.string(), (dir.dir() / "missing.txt").string()}, default_mate_moves(std::nullopt));
  ASSERT_EQ(r.puzzles.size(), 4u);
  // The later duplicate is recognised by board and side although its other fields differ, and this
  // first entry keeps its N of 12.
  EXPECT_EQ(r.puzzles[0].fen, board + " w - - 0 1");
  EXPECT_EQ(r.puzzles[0].n, 12);
  EXPECT_EQ(r.puzzles[1].n, 2);
  EXPECT_EQ(r.puzzles[2].n, 2);
  EXPECT_EQ(r.puzzles[3].fen, "3k5/9/9/9/9/9/9/9/4r4/4K3R b 1 2 3 4");
  EXPECT_EQ(r.lines, 8u);
  EXPECT_EQ(r.bad, 3u);
  ASSERT_EQ(r.errors.size(), 4u);
  EXPECT_EQ(r.errors[0], "list.txt:6 找不到盘面：bad " + board + " r");
  EXPECT_EQ(r.errors[1], "list.txt:7 找不到盘面：no board here");
  EXPECT_EQ(r.errors[2].rfind("list.txt:8 ", 0), 0u);
  EXPECT_EQ(r.errors[3].rfind("missing.txt: ", 0), 0u);
  // The default is limited to 1..60; with no value given it is the 2 seen in the second and third
  // puzzles.
  EXPECT_EQ(default_mate_moves(0), 1);
  EXPECT_EQ(default_mate_moves(80), 60);
}

TEST_F(BatchTest, KillFenImportGroupsAndStatedScores) {
  start("info info depth 5 score mate 2\nbestmove bestmove d0e0");
  open_db();
  fs::path f = fake.dir() / "m.txt";
  // Positions are grouped by their stated N: one for 1 and two for 3, so 2 groups. The fake
  // answers mate 2 for each, which beats the stated 3 but not the stated 1.
  std::ofstream(f) << "1步杀 3k5/9/9/9/9/9/9/9/4r4/3R1K3 b\n3步杀 3k5/9/9/9/9/9/9/9/4r4/4K3R w\n"
                   << "3步杀 3k5/9/9/9/9/9/9/9/9/3rK4 b\n";
  auto r = bounded([&] { return position_import_kill_fens(env(), {f.string()}, std::nullopt); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["positions"], 3);
  EXPECT_EQ((*r)["groups"], 2);
  EXPECT_EQ((*r)["imported"], 3);
  EXPECT_EQ((*r)["confirmed"], 3);
  EXPECT_EQ((*r)["shorter_mate"], 2);  // mate in 2 found for the two 3-move problems
  EXPECT_EQ((*r)["engine_best"], 3);
  std::vector<nlohmann::json> engine_events;
  for (auto& e : sink.named("app_event"))
    if (e.payload["phase"] == "engine") engine_events.push_back(e.payload);
  ASSERT_EQ(engine_events.size(), 2u);
  EXPECT_EQ(engine_events[0]["current"], 0);
  EXPECT_EQ(engine_events[1]["current"], 1);
  EXPECT_EQ(engine_events[1]["message"], "3 手杀 · 补 best（2 个局面）");
  auto got = position_lookup(db, {"3k5/9/9/9/9/9/9/9/4r4/4K3R w"});
  ASSERT_TRUE(got[0]);
  // The mate found replaces the stated one: 30000 - 2 = 29998, where the stated 3 would give
  // 29997.
  EXPECT_EQ(got[0]->cp, 29998);
  EXPECT_EQ(got[0]->depth, 30);
  EXPECT_EQ(got[0]->src, 2);
  auto lines = fake.received();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "go mate 1"), lines.end());
}

TEST_F(BatchTest, KillFenImportWithoutEngineConfirmationOrDatabase) {
  fs::path f = fake.dir() / "m.txt";
  std::ofstream(f) << "3步杀 3k5/9/9/9/9/9/9/9/4r4/4K3R w\n";
  // No engine is started, so the group cannot run, and the database is still closed, so the write
  // fails too. Each gives its own error text while the call itself succeeds.
  auto r = bounded([&] { return position_import_kill_fens(env(), {f.string()}, std::nullopt); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["imported"], 0);
  auto errors = (*r)["errors"];
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], std::string("3 手杀那组没跑成：") + kBatchNoEngineText);
  EXPECT_EQ(errors[1], std::string("写库失败：") + kPosDbNotOpenText);
  open_db();
  r = bounded([&] { return position_import_kill_fens(env(), {f.string()}, std::nullopt); });
  EXPECT_EQ((*r)["imported"], 1);
  auto got = position_lookup(db, {"3k5/9/9/9/9/9/9/9/4r4/4K3R w"});
  ASSERT_TRUE(got[0]);
  // Without the engine the stated mate is stored as it stands: 30000 - 3 = 29997, at depth 1
  // instead of 30 and with no best move.
  EXPECT_EQ(*got[0], (PositionEntry{29997, 1, 2, ""}));
}

}  // namespace
}  // namespace zentho::engine
