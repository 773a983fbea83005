// What reaches the engine and the pages from settings and requests of any size or shape:
// options and search limits kept in range, FENs sent as their validated fields only, and
// event payloads with their fixed key order.
#include "engine/request.h"
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>

namespace zentho::engine {
namespace {

using nlohmann::json;
using testing::FakeEngineDir;
using testing::request_for;

constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";
// kStart without the side to move, so that the tests can add the side and the blanks themselves.
constexpr const char* kPlacement = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR";

// Keeps each event as the JSON text a page receives.
class TextSink final : public EventSink {
 public:
  // json sorts its keys while ordered_json keeps insertion order, so the stored text shows which
  // of the two calls sent the event.
  void emit_all(const std::string& event, const json& payload) override { add(event, payload.dump()); }
  void emit_to(const std::string&, const std::string&, const json&) override {}
  void emit_all_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
    add(event, payload.dump());
  }
  // The lock is needed because run_engine emits from a thread other than the test's.
  std::vector<std::string> named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [n, t] : events_)
      if (n == name) out.push_back(t);
    return out;
  }

 private:
  void add(const std::string& event, std::string text) {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, std::move(text));
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace

TEST(EngineLimits, OptionsAndSearchLimitsStayInRange) {
  struct Case {
    std::int64_t thread, hash, level;
    std::uint8_t multi_pv;
    // Expected values in the order threads, hash, skill level, MultiPV. Out of range, -1 becomes
    // 1, 1 and 0, and a multi_pv of 0 becomes 1; 1000000 threads stop at 1024 and a hash of 2^40
    // at 33554432 (2^25). 255 is the top of uint8_t and passes unchanged.
    std::string block;
  };
  const Case cases[] = {
      {4, 256, 20, 3, "4 256 20 3"},
      {-1, -1, -1, 0, "1 1 0 1"},
      {0, 0, 21, 255, "1 1 20 255"},
      {1000000, std::int64_t{1} << 40, 1000, 1, "1024 33554432 20 1"},
  };
  for (const auto& c : cases) {
    EngineSettings s;
    s.thread = c.thread;
    s.hash = c.hash;
    s.level = c.level;
    s.multi_pv = c.multi_pv;
    std::istringstream want(c.block);
    std::string t, h, l, m;
    want >> t >> h >> l >> m;
    // isready closes the block, so the engine's readyok shows that it has worked through the
    // options before it.
    EXPECT_EQ(option_block(s), "setoption name Threads value " + t + "\nsetoption name Hash value " + h +
                                   "\nsetoption name Skill Level value " + l + "\nsetoption name MultiPV value " +
                                   m + "\nisready\n")
        << c.block;
  }

  struct Go {
    std::string model;
    // time is in seconds and goes out in milliseconds. It stops at 2147483 s, or 2147483000 ms,
    // the last whole second that fits a signed 32-bit integer; depth stops at 2147483647.
    std::uint64_t depth, time;
    std::string line;
  };
  const Go gos[] = {
      {"depth", 20, 0, "go depth 20\n"},
      {"depth", 18446744073709551615u, 0, "go depth 2147483647\n"},
      {"time", 0, 3, "go movetime 3000\n"},
      // 18446744073709551 s once wrapped to 18446744073709550616 ms.
      {"time", 0, 18446744073709551u, "go movetime 2147483000\n"},
      {"time", 0, 2147483u, "go movetime 2147483000\n"},
  };
  for (const auto& g : gos) {
    EngineSettings s;
    s.think_model = g.model;
    s.depth = g.depth;
    s.time = g.time;
    auto line = search_go_line(s);
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_EQ(*line, g.line);
  }
  EngineSettings odd;
  odd.think_model = "nodes";
  EXPECT_EQ(search_go_line(odd).error(), "引擎思考模式无效");
}

TEST(EngineLimits, FensReachTheEngineAsTheirFieldsJoinedByOneBlank) {
  const std::string p = kPlacement;
  struct Case {
    // sent is the board and side joined by single blanks, with the later fields added when they
    // form a valid FEN tail. One extra word spoils the whole tail: "w - - 0 1 x" goes out as "w".
    std::string fen, sent;
  };
  const Case cases[] = {
      {p + "\u3000w", p + " w"},         // an ideographic space before the side
      {p + " \u00a0 b", p + " b"},       // several blanks of any kind
      {"\u3000" + p + " w ", p + " w"},  // around the text
      {p + " w - - 0 1", p + " w - - 0 1"},
      {p + "\u3000w\u3000-\u3000-\u30000\u30001", p + " w - - 0 1"},
      // Anything after the side that is no FEN field is not sent.
      {p + " w moves h2e2", p + " w"},
      {p + " w - - 0 1 x", p + " w"},
  };
  for (const auto& c : cases) {
    auto sent = engine_fen(c.fen);
    ASSERT_TRUE(sent.ok()) << c.fen << ": " << sent.error();
    EXPECT_EQ(*sent, c.sent) << c.fen;
    SendEngine r;
    r.fen = c.fen;
    // The same text must come out when the FEN arrives inside a request.
    EXPECT_EQ(*build_position_command(r), "position fen " + c.sent);
  }
  // Side "r" is refused instead of being read as red.
  EXPECT_EQ(engine_fen(p + " r").error(), "FEN 缺少行棋方（应为 w 或 b），无法分析。");

  // The history form sends the root the same way.
  SendEngine h;
  h.fen = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b";
  // root_fen wins over fen, which is the board after h2e2; sending that one along with the move
  // would play the move twice.
  h.root_fen = p + "  w";
  h.moves = {"h2e2"};
  EXPECT_EQ(*build_position_command(h), "position fen " + p + " w moves h2e2");
}

TEST(EngineLimits, EventPayloadsKeepTheirKeyOrder) {
  AnalysisInfo info;
  info.depth = 12;
  info.red_score = Score(35);
  info.time = "1.5秒";
  info.details = {"炮二平五"};
  info.move_str = "h2e2";
  info.pv_moves = {"h2e2", "h9g7"};
  info.multipv = 1;
  EXPECT_EQ(analysis_info_to_json(info).dump(),
            R"({"depth":12,"redScore":35,"mate":false,"time":"1.5秒","details":["炮二平五"],"moveStr":"h2e2",)"
            R"("pvMoves":["h2e2","h9g7"],"multipv":1,"showType":"analysis"})");

  // The events of a whole request, as the engine's lines arrive; the odd settings are
  // limited on the way.
  FakeEngineDir fake;
  // The info line ends in pv with no moves, so details, moveStr and pvMoves are empty in the
  // expected event. Its time of 1534 ms becomes "1.5秒".
  auto path = fake.make(
      "info info depth 12 seldepth 18 multipv 1 score cp 35 wdl 120 860 20 nps 900000 time 1534 pv\n"
      "bestmove bestmove h2e2");
  EngineService service;
  EngineSettings settings;
  settings.think_model = "time";
  settings.time = 18446744073709551u;
  settings.thread = -1;
  ASSERT_TRUE(service.start_into(false, path, settings).ok());
  TextSink sink;
  auto request = request_for(std::string(kPlacement) + "\u3000w");
  auto fut = std::async(std::launch::async, [&] { return service.run_engine(request, sink); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error();
  auto lines = fake.received();
  ASSERT_GE(lines.size(), 2u);
  // position and go are the last two lines the engine received, with the ideographic space already
  // turned into one blank.
  EXPECT_EQ(lines[lines.size() - 2], std::string("position fen ") + kPlacement + " w");
  EXPECT_EQ(lines.back(), "go movetime 2147483000");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "setoption name Threads value 1"), lines.end());

  // Pages get the FEN as the request gave it, ideographic space included, while the engine got the
  // cleaned one.
  const std::string tags = R"({"boardId":"chess_0","requestId":"r1","fen":")" + request.fen + R"(","data":)";
  EXPECT_EQ(sink.named("engine_started"), (std::vector<std::string>{R"({"requestId":"r1","multiPv":1})"}));
  EXPECT_EQ(sink.named("engine_message"),
            (std::vector<std::string>{tags + R"({"depth":12,"redScore":35,"mate":false,"time":"1.5秒","details":[],)"
                                             R"("moveStr":"","pvMoves":[],"multipv":1,"showType":"analysis"}})"}));
  // red and black are the first and last numbers of wdl 120 860 20, as red is to move; the 860 in
  // the middle is not sent.
  EXPECT_EQ(sink.named("analysis_score"),
            (std::vector<std::string>{tags + R"({"score":35,"red":120,"black":20,"mate":false}})"}));
  (void)service.engine_slot()->live().child->kill();
}

TEST(EngineLimits, TheAnalysisBestMoveEventKeepsItsKeyOrder) {
  TextSink sink;
  // A missing board id is sent as null; the key stays in the payload.
  emit_analysis_bestmove(sink, EventTags{std::nullopt, std::string("r"), "f"}, "h2e2");
  EXPECT_EQ(sink.named("engine_message"),
            (std::vector<std::string>{R"({"boardId":null,"requestId":"r","fen":"f","data":{"moveStr":"h2e2","showType":"analysis"}})"}));
}

}  // namespace zentho::engine
