// Against a real engine: Debian's fairy-stockfish behind the UCI wrapper script.
#include "engine/request.h"
#include "engine_test_util.h"
#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <unistd.h>

namespace zentho::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingSink;
using testing::request_for;

constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";

class FairyEngine : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, which is why it checks for
  // an empty slot.
  void SetUp() override {
    // tools/setup.sh installs the engine (tools/apt-packages.txt): without it this fails.
    ASSERT_EQ(::access("/usr/games/fairy-stockfish", X_OK), 0) << "fairy-stockfish is not installed: run tools/setup.sh";
    // Slide "all" puts the engine where all_engine() finds it, and depth 8 is the limit that the
    // first test expects in the last message.
    json entry{{"path", std::string(ZENTHO_SOURCE_DIR) + "/tests/support/fairy_uci.sh"},
               {"thinkModel", "depth"}, {"depth", 8}, {"time", 0}, {"thread", 1}, {"hash", 16},
               {"multi_pv", 1}, {"slide", "all"}};
    ASSERT_TRUE(service.start_configured_engine(entry).ok());
  }
  void TearDown() override {
    // ends the wrapper's whole process group: the shell, both sed and the engine
    if (auto p = service.all_engine()) (void)p->live().child->kill();
  }
  // An ASSERT in here leaves only this helper, not the calling test. The move is checked by
  // turning each legal move of the board into coordinates and comparing the texts.
  void expect_legal(const std::string& fen, const std::string& move) {
    ASSERT_TRUE(is_coordinate_move(move)) << move;
    auto board = records::parse_fen_board(fen);
    ASSERT_TRUE(board);
    bool found = false;
    for (auto [from, to] : records::legal_moves(*board)) found |= records::move_to_iccs(from, to) == move;
    EXPECT_TRUE(found) << move << " in " << fen;
  }
  EngineService service;
  RecordingSink sink;
};

TEST_F(FairyEngine, EnginePlaysLegalMovesAndFindsAMate) {
  auto fut = std::async(std::launch::async, [&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error();
  expect_legal(kStart, (*r)["bestmove"]);
  EXPECT_TRUE((*r)["score"].is_number_integer());
  auto msgs = sink.named("engine_message");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().payload["data"]["depth"], 8);

  // The rook goes from e1 to d1 and checks the king on d9. d8 lies on the same file, and on e9 the
  // king would face the red king on e0 along the file the rook has just left, so it is mate in
  // one.
  const std::string mate = "3k5/9/9/9/9/9/9/9/4R4/4K4 w";
  auto m = std::async(std::launch::async, [&] { return service.run_engine(request_for(mate, "m"), sink); });
  ASSERT_EQ(m.wait_for(60s), std::future_status::ready);
  auto mr = m.get();
  ASSERT_TRUE(mr.ok()) << mr.error();
  EXPECT_EQ((*mr)["bestmove"], "e1d1");
  // A forced mate is reported as text, while an ordinary score is an integer.
  EXPECT_EQ((*mr)["score"], "1步杀");
}

TEST_F(FairyEngine, AnalysisStreamsUntilStop) {
  // This is kStart after h2e2 with black to move, so it has to agree with root_fen and moves
  // below.
  SendEngine req = request_for("rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b");
  req.root_fen = kStart;
  req.moves = {"h2e2"};
  // The analysis runs until stop() is called, so it needs a thread of its own while this one
  // watches the events.
  auto fut = std::async(std::launch::async, [&] { return service.analysis(req, sink); });
  // Waiting for the start event makes sure that stop() meets a running search.
  ASSERT_TRUE(sink.wait_for("engine_started", 20s));
  ASSERT_TRUE(testing::eventually([&] { return sink.named("engine_message").size() >= 5; }, 30s));
  EXPECT_EQ(*service.stop(), "ok!");
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error();
  expect_legal(req.fen, (*r)["bestmove"]);
  auto msgs = sink.named("engine_message");
  EXPECT_EQ(msgs.back().payload["data"]["moveStr"], (*r)["bestmove"]);
  // The last message is left out because it carries the final best move, checked above. Writing i
  // + 1 < size also avoids the unsigned wrap of size - 1 on an empty list.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
    const auto& d = msgs[i].payload["data"];
    EXPECT_TRUE(d["depth"].is_number_integer());
    // One central cannon into the opening: an even game, from red's side, in centipawns.
    ASSERT_TRUE(d["redScore"].is_number_integer()) << d.dump();
    EXPECT_LE(std::abs(d["redScore"].get<int>()), 300) << d.dump();
    ASSERT_TRUE(d["moveStr"].is_string()) << d.dump();
    expect_legal(req.fen, d["moveStr"]);
    EXPECT_EQ(msgs[i].payload["requestId"], "r1");
  }
  EXPECT_FALSE(sink.named("analysis_score").empty());
}

TEST_F(FairyEngine, ExcludedMovesLimitTheSearch) {
  SendEngine req = request_for(kStart);
  // Both moves bring a cannon to the centre file, one from each side.
  req.excluded_moves = {"h2e2", "b2e2"};
  // The go line is built first and can fail on its own, so its error shows up before a search is
  // started.
  auto go = service.analysis_go_line(req);
  ASSERT_TRUE(go.ok()) << go.error();
  auto fut = std::async(std::launch::async, [&] { return service.run_analysis(req, *go, sink); });
  // One message proves that the search is under way, so stopping now still yields a best move.
  ASSERT_TRUE(sink.wait_for("engine_message", 30s));
  EXPECT_EQ(*service.stop(), "ok!");
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE((*r)["bestmove"], "h2e2");
  EXPECT_NE((*r)["bestmove"], "b2e2");
  expect_legal(kStart, (*r)["bestmove"]);
}

}  // namespace
}  // namespace zentho::engine
