// The engine service against the scripted fake engine: the exact dialogue, results, events,
// and the failures (missing program, dead engine, silent engine, hung engine).
#include "engine/request.h"
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <sys/wait.h>

namespace zentho::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FakeEngineDir;
using testing::RecordingSink;
using testing::request_for;

// Two fields only, so the position command can be compared as this exact text.
constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";
// The line the engine is to print, without the script's own keyword. A scenario therefore reads
// info info: the first word is the instruction to the fake engine, the second belongs to the line.
const std::string kInfo =
    "info depth 12 seldepth 18 multipv 1 score cp 35 wdl 120 860 20 nps 900000 time 1534 pv h2e2 h9g7";

// Each test gets its own scripted engine directory, service and event sink. Starting an engine
// only launches the process; the handshake and the options wait for the first request, which is
// why many tests start an engine and then look at what one request wrote.
class EngineServiceTest : public ::testing::Test {
 protected:
  // Either slot may be empty, and a test may already have ended the process, so the pointers are
  // checked and the result of the kill is ignored.
  void TearDown() override {
    for (const auto& p : {service.engine_slot(), service.all_engine()})
      if (p && p->live().child) (void)p->live().child->kill();
  }
  // Runs fn on a thread and waits at most 20 s for it.
  template <class F>
  auto bounded(F fn) {
    // The launch policy is needed: a deferred task would not start during wait_for, which would
    // return at once with another status.
    auto fut = std::async(std::launch::async, fn);
    EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
    return fut.get();
  }
  std::vector<std::string> without_transcript_noise(std::vector<std::string> v) { return v; }

  // Members are destroyed in reverse order, so the service goes before the directory that holds
  // its engine programs.
  FakeEngineDir fake;
  EngineService service;
  RecordingSink sink;
};

// The first isready closes the handshake and the second closes the option block. Both parts belong
// to the process and not to the request, so a later request on the same process must skip them.
TEST_F(EngineServiceTest, FirstRequestDoesHandshakeAndOptionsOnce) {
  auto path = fake.make("id_lines 3\ninfo " + kInfo + "\nbestmove bestmove h2e2 ponder h9g7");
  ASSERT_TRUE(service.start_default_engine(path).ok());
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_TRUE(r.ok()) << r.error();
  // The result combines the last info line with the best move: 35 and the win numbers are in Red's
  // view, and the ponder move is left out.
  EXPECT_EQ(*r, (json{{"score", 35}, {"red", 120}, {"black", 20}, {"bestmove", "h2e2"}}));
  EXPECT_EQ(fake.received(), (std::vector<std::string>{
                                 "uci", "isready", "setoption name Threads value 2", "setoption name Hash value 200",
                                 "setoption name Skill Level value 20", "setoption name MultiPV value 1", "isready",
                                 std::string("position fen ") + kStart, "go depth 20"}));
  auto started = sink.named("engine_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, (json{{"requestId", "r1"}, {"multiPv", 1}}));
  auto msgs = sink.named("engine_message");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].payload["boardId"], "chess_0");
  EXPECT_EQ(msgs[0].payload["fen"], kStart);
  EXPECT_EQ(msgs[0].payload["data"]["depth"], 12);
  auto scores = sink.named("analysis_score");
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0].payload["data"], (json{{"score", 35}, {"red", 120}, {"black", 20}, {"mate", false}}));

  // The first request wrote nine lines: uci, isready, four options, isready, position and go. The
  // second adds only position and go, which makes eleven.
  auto again = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_TRUE(again.ok());
  auto lines = fake.received();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9], std::string("position fen ") + kStart);
  EXPECT_EQ(lines[10], "go depth 20");
  // The flag must be cleared when a request ends, or each later engine request would be refused as
  // busy.
  EXPECT_FALSE(service.engine_busy.load());
}

// In time mode the configured 3 seconds become 3000 milliseconds for the engine, and a depth of 0
// is accepted because it is not used.
TEST_F(EngineServiceTest, TimeModeScoresOfOtherVariationsAndNoWinNumbers) {
  auto path = fake.make("info info depth 5 multipv 1 score cp 40 nps 10 pv h2e2\n"
                        "info info depth 5 multipv 2 score cp -80 nps 10 pv b2e2\n"
                        "bestmove bestmove");
  json entry{{"path", path}, {"thinkModel", "time"}, {"depth", 0}, {"time", 3}, {"slide", "all"},
             {"thread", 4}, {"hash", 256}, {"level", 20}, {"multi_pv", 3}};
  ASSERT_TRUE(service.start_configured_engine(entry).ok());
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_TRUE(r.ok()) << r.error();
  // The second variation's -80 comes later but does not replace the first variation's 40. Missing
  // win numbers are returned as 0, and a best-move line without a move as an empty string.
  EXPECT_EQ(*r, (json{{"score", 40}, {"red", 0}, {"black", 0}, {"bestmove", ""}}));
  auto lines = fake.received();
  EXPECT_EQ(lines.back(), "go movetime 3000");
  EXPECT_EQ(lines[2], "setoption name Threads value 4");
  EXPECT_EQ(lines[5], "setoption name MultiPV value 3");
  // Without readable win numbers no score event is sent, although the result still has a score.
  EXPECT_TRUE(sink.named("analysis_score").empty());
  EXPECT_EQ(sink.named("engine_started")[0].payload["multiPv"], 3);
}

TEST_F(EngineServiceTest, ScoreAndWinNumbersOfTheResult) {
  // score: the last first-variation score (a line without score clears it); red and black:
  // the last readable win numbers, 0 where there were none
  struct Case { std::string infos; json want; };
  const std::string wdl = "info depth 4 seldepth 6 multipv 1 score cp 12 wdl 300 400 300 nps 9 pv h2e2";
  // The second case drops the score while keeping 300 and 300. In the third, the second variation
  // leaves the score at 12 but its win numbers 1000 and 0 are taken: the score follows the first
  // variation only, the win numbers any variation.
  std::vector<Case> cases = {
      {"info info depth 1 nps 5 pv h2e2", json{{"score", nullptr}, {"red", 0}, {"black", 0}, {"bestmove", "h2e2"}}},
      {"info " + wdl + "\ninfo info depth 5 nps 9 pv h2e2",
       json{{"score", nullptr}, {"red", 300}, {"black", 300}, {"bestmove", "h2e2"}}},
      {"info " + wdl + "\ninfo info depth 5 seldepth 6 multipv 2 score mate 2 wdl 1000 0 0 nps 9 pv b2e2",
       json{{"score", 12}, {"red", 1000}, {"black", 0}, {"bestmove", "h2e2"}}},
      {"info info depth 5 seldepth 6 multipv 1 score mate -2 wdl 0 0 1000 nps 9 pv b2e2",
       json{{"score", "被2步杀"}, {"red", 0}, {"black", 1000}, {"bestmove", "h2e2"}}},
  };
  for (const auto& c : cases) {
    // A fresh service and directory for each case keep numbers from the previous one out. The
    // fixture's cleanup knows only its own service, so the loop ends this process itself.
    FakeEngineDir dir;
    EngineService s;
    ASSERT_TRUE(s.start_default_engine(dir.make(c.infos)).ok());
    auto r = bounded([&] { return s.run_engine(request_for(kStart), sink); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want) << c.infos;
    (void)s.engine_slot()->live().child->kill();
  }
}

// A request can still hold the record of an engine that has since been replaced. Restarting that
// record would bring up a process that no slot refers to.
TEST_F(EngineServiceTest, ReplacedEngineIsNeverRestarted) {
  ASSERT_TRUE(service.start_default_engine(fake.make("", "one")).ok());
  auto old = service.engine_slot();
  ASSERT_TRUE(service.start_default_engine(fake.make("", "two")).ok());
  // a request that picked the old record before the start finds its process ended
  EXPECT_TRUE(engine_process_ended(*old));
  auto pid = old->live().child->pid();
  // The refusal uses the retry text, since a retry picks the current record from the slot. The
  // unchanged pid confirms that nothing was launched.
  EXPECT_EQ(restart_engine(*old).error(), "引擎输出已断开，请重试以重启引擎");
  EXPECT_EQ(old->live().child->pid(), pid);
  // the retry uses the new engine
  ASSERT_TRUE(bounded([&] { return service.run_engine(request_for(kStart), sink); }).ok());
  // Empty because the first engine was replaced before any request, and starting alone writes
  // nothing.
  EXPECT_TRUE(fake.received("one").empty());
  EXPECT_EQ(fake.received("two").back(), "go depth 20");
}

// A prepared request keeps the child, input and receiver of the process it was prepared for, while
// the ready flags live in the shared record. If its late writes set those flags, the new process
// would be taken as prepared without having had a handshake.
TEST_F(EngineServiceTest, RequestOfARestartedProcessWritesNothingToTheNewOne) {
  ASSERT_TRUE(service.start_default_engine(fake.make("info " + kInfo)).ok());
  // Preparing runs the handshake and writes the options, so both flags are set for the first
  // process before it is killed.
  auto stale = service.prepare_engine("stale", request_for(kStart), false);
  ASSERT_TRUE(stale.ok()) << stale.error();
  // the process dies and another request restarts it before the first one goes on
  (void)stale->child->kill();
  // counted once the killed process is reaped: it may or may not have read the option block,
  // which goes out without waiting for an answer
  const auto before = fake.received().size();
  ASSERT_TRUE(restart_engine(*stale->process).ok());
  EXPECT_FALSE(stale->process->options_sent);
  // The old input was closed by the restart, so the write fails. The flag must stay false, because
  // it now describes the new process.
  EXPECT_EQ(send_engine_options(*stale->process, stale->input).error(), std::string("Bad file descriptor (os error 9)"));
  EXPECT_FALSE(stale->process->options_sent);
  EXPECT_FALSE(ensure_uci_ready(*stale->process, stale->receiver, service.timing, stale->input).ok());
  EXPECT_FALSE(stale->process->uci_ready);
  // Nothing from the old request got through to the new process.
  EXPECT_EQ(fake.received().size(), before);
  // the next request prepares the new process from the start
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_TRUE(r.ok()) << r.error();
  // The lines after the earlier count come from the new process alone, and they start with the
  // full handshake.
  auto lines = fake.received();
  ASSERT_GT(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "uci");
  EXPECT_EQ(lines[before + 1], "isready");
  EXPECT_EQ(lines[before + 2], "setoption name Threads value 2");
}

// The script asks for carriage returns, padding around uciok and readyok, and a line with bytes
// that are not valid UTF-8. None of these may end the reading or hide an answer.
TEST_F(EngineServiceTest, HandshakeVariantsAccepted) {
  auto path = fake.make("crlf\nid_lines 2\nuciok uciok   \nreadyok  readyok\ninfo info nps 1 score cp 1\n"
                        "raw \\xff\\xfe bad line\\n");
  ASSERT_TRUE(service.start_default_engine(path).ok());
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["bestmove"], "h2e2");
  // The info line has neither depth nor multipv. Without a multipv it counts as the first
  // variation, so its score is used.
  EXPECT_EQ((*r)["score"], 1);
}

// The wait is cut to 300 ms to keep the test short. A failed handshake must leave no busy flag and
// no registered receiver, or the next request could not run normally.
TEST_F(EngineServiceTest, NoUciokTimesOutAndNextRequestTriesAgain) {
  service.timing.uci_timeout = 300ms;
  auto path = fake.make("uciok never");
  ASSERT_TRUE(service.start_default_engine(path).ok());
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "引擎 UCI 初始化失败：timed out waiting on channel");
  EXPECT_FALSE(service.engine_busy.load());
  EXPECT_EQ(service.dispatcher()->size(), 0u);
  // An analysis goes through the same handshake and gives the same text. The process is still
  // alive, so it is asked again and not restarted, which gives two uci lines and no isready.
  auto again = bounded([&] { return service.analysis(request_for(kStart), sink); });
  EXPECT_EQ(again.error(), "引擎 UCI 初始化失败：timed out waiting on channel");
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"uci", "uci"}));
}

// Here uciok arrives and only the second half of the handshake fails, so the text names the ready
// step.
TEST_F(EngineServiceTest, NoReadyokTimesOut) {
  service.timing.ready_timeout = 300ms;
  ASSERT_TRUE(service.start_default_engine(fake.make("readyok never")).ok());
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  EXPECT_EQ(r.error(), "引擎就绪失败：timed out waiting on channel");
}

// Three processes are used in turn: one dies in the handshake, one during the search, one
// finishes. Each request after a death starts the next process itself.
TEST_F(EngineServiceTest, EngineDyingDuringHandshakeOrSearchThenRestart) {
  ASSERT_TRUE(service.start_default_engine(fake.make("die_after 0")).ok());
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  // A closed channel is told apart from a timeout, so a dead engine is reported without waiting
  // for the limit.
  EXPECT_EQ(r.error(), "引擎 UCI 初始化失败：channel is empty and sending half is closed");

  // The new script applies to the next process; the one before has already ended.
  fake.write_scenario("info " + kInfo + "\ndie_on_go");
  auto pid_before = service.engine_slot()->live().child->pid();
  auto died = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  EXPECT_EQ(died.error(), "引擎输出已断开，请重试以重启引擎");
  EXPECT_FALSE(service.engine_busy.load());
  // the lines read before the end were still delivered
  EXPECT_EQ(sink.named("engine_message").size(), 1u);

  fake.write_scenario("info " + kInfo);
  auto ok = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_NE(service.engine_slot()->live().child->pid(), pid_before);
  auto lines = fake.received();
  // the restarted process got the handshake and the options again, with the same settings
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "uci"), 3);
  // Three processes received uci, but the first died before the options were due, so only two saw
  // them.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "setoption name Hash value 200"), 2);
}

// An engine can close its output a while before it exits (on a loaded machine the gap is
// long): the request after the one that saw the output end starts a new engine.
TEST_F(EngineServiceTest, EngineWhoseOutputEndedIsRestartedWhileItStillRuns) {
  ASSERT_TRUE(service.start_default_engine(fake.make("info " + kInfo + "\nclose_on_go")).ok());
  auto pid_before = service.engine_slot()->live().child->pid();
  auto ended = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  EXPECT_EQ(ended.error(), kOutputEndedText);
  // This must hold for the test to mean anything: if the process had already exited, the next
  // request would restart it as an ordinary dead engine.
  ASSERT_FALSE(service.engine_slot()->live().child->has_ended());  // closed its output, still running

  fake.write_scenario("info " + kInfo);
  auto ok = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_NE(service.engine_slot()->live().child->pid(), pid_before);
}

// A failed start must leave the slot as it was. The two failures differ in the system's reason:
// the file is absent, or it exists without permission to execute.
TEST_F(EngineServiceTest, MissingOrNonExecutableProgram) {
  auto good = fake.make("");
  ASSERT_TRUE(service.start_default_engine(good).ok());
  auto missing = (fake.dir() / "nothing-here").string();
  EXPECT_EQ(service.start_default_engine(missing).error(),
            "无法启动引擎「" + missing + "」：No such file or directory (os error 2)");
  auto plain = fake.dir() / "plain.txt";
  std::ofstream(plain) << "x";
  EXPECT_EQ(service.start_default_engine(plain.string()).error(),
            "无法启动引擎「" + plain.string() + "」：Permission denied (os error 13)");
  // the engine already running keeps answering
  EXPECT_EQ(service.engine_slot()->path(), good);
  EXPECT_TRUE(bounded([&] { return service.run_engine(request_for(kStart), sink); }).ok());

  // the program vanishes while the engine is down: the restart fails, and works again later
  (void)service.engine_slot()->live().child->kill();
  // Renaming keeps the file's execute permission, so moving it back restores the same program. A
  // failed restart is not remembered: the next request tries again.
  std::filesystem::rename(good, good + ".away");
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  EXPECT_EQ(r.error(), "引擎重启失败：No such file or directory (os error 2)");
  std::filesystem::rename(good + ".away", good);
  EXPECT_TRUE(bounded([&] { return service.run_engine(request_for(kStart), sink); }).ok());
}

// The delay holds the first request open long enough for the second to meet it.
TEST_F(EngineServiceTest, BusyFlagRefusesSecondEngineRequest) {
  ASSERT_TRUE(service.start_default_engine(fake.make("info " + kInfo + "\ndelay_ms 400")).ok());
  auto first = std::async(std::launch::async, [&] { return service.run_engine(request_for(kStart), sink); });
  // Waiting for this event shows that the first request has the engine. Without it, the second
  // could get there first and the roles would change.
  ASSERT_TRUE(sink.wait_for("engine_started"));
  // Called directly on the test's thread, as a refused request returns at once and does not queue.
  auto second = service.run_engine(request_for(kStart, "r2"), sink);
  EXPECT_EQ(second.error(), "引擎正忙（可能正在跑库），请稍后再试");
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  // The refusal must not disturb the running request, which still ends with its own best move.
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["bestmove"], "h2e2");
}

// The limit applies to silence from a living process. It cannot be trusted to stop when asked, so
// the process is ended, and the next request starts another.
TEST_F(EngineServiceTest, HungEngineEndsWithErrorAndIsRestarted) {
  service.timing.engine_idle_timeout = 300ms;
  ASSERT_TRUE(service.start_default_engine(fake.make("hang_on_go")).ok());
  // Read before the request, because a restart puts a new child in the record.
  auto hung_pid = service.engine_slot()->live().child->pid();
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  EXPECT_EQ(r.error(), "引擎长时间没有响应，已结束引擎进程，请重试以重启引擎");
  EXPECT_FALSE(service.engine_busy.load());
  // Signal 0 sends nothing and only asks whether the process exists. An ended process that nobody
  // waited for would still be found, so a failure here shows that it was also reaped.
  EXPECT_NE(::kill(hung_pid, 0), 0);  // gone and reaped
  fake.write_scenario("");
  EXPECT_TRUE(bounded([&] { return service.run_engine(request_for(kStart), sink); }).ok());
}

// The engine reads commands line by line, so a line break inside a position would begin a command
// of its own. Both request types refuse such a position, and an excluded move is held to the same
// rule.
TEST_F(EngineServiceTest, ControlCharactersNeverReachTheEngine) {
  ASSERT_TRUE(service.start_default_engine(fake.make("")).ok());
  auto req = request_for(std::string(kStart) + "\nquit");
  auto r = bounded([&] { return service.run_engine(req, sink); });
  EXPECT_EQ(r.error(), "局面含有控制字符，无法分析。");
  auto a = bounded([&] { return service.analysis(req, sink); });
  EXPECT_EQ(a.error(), "局面含有控制字符，无法分析。");
  for (const auto& l : fake.received()) EXPECT_EQ(l.find("quit"), std::string::npos) << l;
  auto bad_ex = request_for(kStart);
  bad_ex.excluded_moves = {"h2e2\nquit"};
  EXPECT_EQ(service.analysis(bad_ex, sink).error(), "变招参数包含无效着法");
}

// An analysis runs until it is stopped: stop only writes the command, and the request itself ends
// when the best move arrives.
TEST_F(EngineServiceTest, AnalysisStreamsUntilStop) {
  auto path = fake.make("info " + kInfo + "\n"
                        "info info depth 13 multipv 1 score cp 20 lowerbound wdl 1 2 3 nps 5 pv h2e2\n"
                        "info info depth 13 currmove h2e2\n"
                        "bestmove bestmove b0c2");
  ASSERT_TRUE(service.start_default_engine(path).ok());
  auto fut = std::async(std::launch::async, [&] { return service.analysis(request_for(kStart), sink); });
  // Waits for the first score, so the stop comes after the search has begun.
  ASSERT_TRUE(sink.wait_for("analysis_score"));
  EXPECT_EQ(*service.stop(), "ok!");
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (json{{"bestmove", "b0c2"}}));
  auto lines = fake.received();
  EXPECT_EQ(lines[lines.size() - 3], std::string("position fen ") + kStart);
  EXPECT_EQ(lines[lines.size() - 2], "go infinite");
  EXPECT_EQ(lines.back(), "stop");
  auto msgs = sink.named("engine_message");
  ASSERT_EQ(msgs.size(), 2u);  // the cp line, then the final best move; the bound line is skipped
  // The closing message carries only the move and the type. It has no depth or score, so receivers
  // must not expect those fields.
  EXPECT_EQ(msgs[1].payload["data"], (json{{"moveStr", "b0c2"}, {"showType", "analysis"}}));
  EXPECT_EQ(sink.named("analysis_score").size(), 1u);
  // The receiver is taken out when the analysis ends; one left behind would collect output of
  // later requests.
  EXPECT_EQ(service.dispatcher()->size(), 0u);
}

// The counterpart of the analysis rule: here a line with lowerbound is delivered as a message and
// its 20 becomes the score.
TEST_F(EngineServiceTest, BoundLinesCountInEngineRequests) {
  ASSERT_TRUE(service.start_default_engine(
                  fake.make("info info depth 13 multipv 1 score cp 20 lowerbound wdl 1 2 3 nps 5 pv h2e2")).ok());
  auto r = bounded([&] { return service.run_engine(request_for(kStart), sink); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sink.named("engine_message").size(), 1u);
  EXPECT_EQ((*r)["score"], 20);
}

// One line for each depth, both ends included, so 126 to 245 gives 120 lines. All carry the same
// mate in 3.
std::string mate_lines(int from, int to, int multipv) {
  std::string s;
  for (int d = from; d <= to; ++d)
    s += "info info depth " + std::to_string(d) + " seldepth 9 multipv " + std::to_string(multipv) +
         " score mate 3 wdl 1000 0 0 nps 100 pv h2e2\n";
  return s;
}

// With one variation, mate lines are collected and sent as arrays of up to 50. The 120 lines give
// 50, 50 and 20, and the last 20 go out when the centipawn line arrives, before that line, so the
// order of depths is kept.
TEST_F(EngineServiceTest, MateLinesBatchedWithSingleVariation) {
  ASSERT_TRUE(service.start_default_engine(fake.make(mate_lines(126, 245, 1) +
                                                     "info info depth 30 multipv 1 score cp 7 wdl 1 2 3 nps 5 pv h2e2\n"
                                                     "bestmove bestmove"))
                  .ok());
  auto fut = std::async(std::launch::async, [&] { return service.analysis(request_for(kStart), sink); });
  // The count is reached before stopping, so the sizes do not depend on when the stop arrives.
  ASSERT_TRUE(eventually([&] { return sink.named("engine_message").size() >= 4; }));
  EXPECT_EQ(*service.stop(), "ok!");
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  // A best move without text gives an empty result and no closing message, which is why the count
  // stays at four.
  EXPECT_EQ(*fut.get(), (json{{"bestmove", ""}}));
  auto msgs = sink.named("engine_message");
  ASSERT_EQ(msgs.size(), 4u);  // 50, 50, 20 mate records, then the centipawn line alone
  EXPECT_EQ(msgs[0].payload["data"].size(), 50u);
  EXPECT_EQ(msgs[1].payload["data"].size(), 50u);
  EXPECT_EQ(msgs[2].payload["data"].size(), 20u);
  EXPECT_EQ(msgs[2].payload["data"].back()["depth"], 245);
  // A batch is an array and a single line is an object, so receivers have to handle both forms.
  EXPECT_TRUE(msgs[3].payload["data"].is_object());
  // one score event for the repeated mate text, one for the centipawn line
  auto scores = sink.named("analysis_score");
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].payload["data"], (json{{"score", "3步杀"}, {"red", 1000}, {"black", 0}, {"mate", true}}));
  EXPECT_EQ(scores[1].payload["data"]["score"], 7);
}

// Batching depends on the configured number of variations, here 3, and not on the lines
// themselves.
TEST_F(EngineServiceTest, MateTextsWithSeveralVariations) {
  std::string scn = mate_lines(10, 12, 1) + mate_lines(10, 12, 3) +
                    "info info depth 13 seldepth 9 multipv 12 score cp 99 wdl 1 2 3 nps 100 pv h2e2\n"
                    "info info depth 14 seldepth 9 multipv 1 score cp 5 wdl 1 2 3 nps 100 pv h2e2\n" +
                    mate_lines(15, 15, 1) + "bestmove bestmove h2e2";
  json entry{{"path", fake.make(scn)}, {"thinkModel", "depth"}, {"depth", 5}, {"time", 0}, {"multi_pv", 3}};
  ASSERT_TRUE(service.start_configured_engine(entry).ok());
  auto fut = std::async(std::launch::async, [&] { return service.analysis(request_for(kStart), sink); });
  // Nine is the number of lines in the script, 3 + 3 + 1 mate and 2 centipawn. The tenth message
  // is the best move and comes only after the stop.
  ASSERT_TRUE(eventually([&] { return sink.named("engine_message").size() >= 9; }));
  EXPECT_EQ(*service.stop(), "ok!");
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get().ok());
  // with three variations every mate line goes out alone: 7 mate lines, 2 cp lines, the best move
  EXPECT_EQ(sink.named("engine_message").size(), 10u);
  auto scores = sink.named("analysis_score");
  // The line with multipv 12 sends no score event, although its number begins with 1: the whole
  // number has to be 1. The remembered mate text outlives the centipawn line, so the mate at depth
  // 15 counts as a repeat.
  ASSERT_EQ(scores.size(), 2u);  // "3步杀" once, then cp 5; the later "3步杀" is not sent again
  EXPECT_EQ(scores[0].payload["data"]["score"], "3步杀");
  EXPECT_EQ(scores[1].payload["data"]["score"], 5);
}

// The key comes from the position and not from the request id, so a and b collide. The first
// analysis loses its receiver and ends with the output-ended text, although the engine is still
// running.
TEST_F(EngineServiceTest, SecondAnalysisOfSameKeyReplacesTheFirst) {
  ASSERT_TRUE(service.start_default_engine(fake.make("info " + kInfo)).ok());
  auto first = std::async(std::launch::async, [&] { return service.analysis(request_for(kStart, "a"), sink); });
  ASSERT_TRUE(sink.wait_for("engine_started"));
  // The start event alone is not enough: the first analysis must be registered before the second
  // can replace it.
  ASSERT_TRUE(eventually([&] { return service.analysis_registered(); }));
  // A sink of its own, so that waiting for the start event cannot be satisfied by the first
  // request's.
  RecordingSink sink2;
  auto second = std::async(std::launch::async, [&] { return service.analysis(request_for(kStart, "b"), sink2); });
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().error(), "引擎输出已断开，请重试以重启引擎");
  ASSERT_TRUE(sink2.wait_for("engine_started"));
  EXPECT_EQ(*service.stop(), "ok!");
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(second.get().ok());
}

// With both slots filled, the configured engine takes the requests and the stop, and the default
// one receives nothing, not even a handshake.
TEST_F(EngineServiceTest, StopAndSlotChoice) {
  EXPECT_EQ(service.stop().error(), "Engine not initialized");
  EXPECT_EQ(service.run_engine(request_for(kStart), sink).error(), "Engine not initialized");
  EXPECT_EQ(service.analysis(request_for(kStart), sink).error(), "Engine not initialized");
  ASSERT_TRUE(service.start_default_engine(fake.make("", "default")).ok());
  json entry{{"path", fake.make("", "all")}, {"thinkModel", "depth"}, {"depth", 3}, {"time", 0}};
  ASSERT_TRUE(service.start_configured_engine(entry).ok());
  EXPECT_TRUE(bounded([&] { return service.run_engine(request_for(kStart), sink); }).ok());
  EXPECT_TRUE(fake.received("default").empty());
  EXPECT_EQ(fake.received("all").back(), "go depth 3");
  EXPECT_EQ(*service.stop(), "ok!");
  // The fake engine records the command in its own process, some time after stop has returned, so
  // the transcript is polled.
  ASSERT_TRUE(eventually([&] { return !fake.received("all").empty() && fake.received("all").back() == "stop"; }));
  auto pid = service.all_engine()->live().child->pid();
  (void)service.all_engine()->live().child->kill();
  // Stopping a dead engine is a normal result with its own text and not an error. It must not
  // restart the engine either, as there is no search left to stop.
  EXPECT_EQ(*service.stop(), "engine not running");
  EXPECT_EQ(service.all_engine()->live().child->pid(), pid);  // no restart
}

// When the second start returns, the first process is already gone and reaped, which the immediate
// pid check requires.
TEST_F(EngineServiceTest, StartReplacesTheSlotsProcess) {
  json a{{"path", fake.make("", "one")}, {"thinkModel", "depth"}, {"depth", 3}, {"time", 0}};
  json b{{"path", fake.make("", "two")}, {"thinkModel", "depth"}, {"depth", 4}, {"time", 0}};
  ASSERT_TRUE(service.start_configured_engine(a).ok());
  auto first_pid = service.all_engine()->live().child->pid();
  auto first_dispatcher = service.all_dispatcher();
  ASSERT_TRUE(service.start_configured_engine(b).ok());
  EXPECT_NE(::kill(first_pid, 0), 0);
  EXPECT_NE(service.all_dispatcher(), first_dispatcher);
  // Polled because the old dispatcher closes only once the end of the old output has been noticed,
  // which may be after the start has returned.
  EXPECT_TRUE(eventually([&] { return first_dispatcher->closed(); }));
  // Readiness belongs to a process, so the replacement starts without it and the first request
  // will do the handshake.
  EXPECT_FALSE(service.all_engine()->uci_ready);
}

// Both slots are handled, with one printed line for each engine ended.
TEST_F(EngineServiceTest, ExitHandlerEndsBothProcesses) {
  ASSERT_TRUE(service.start_default_engine(fake.make("", "default")).ok());
  json entry{{"path", fake.make("", "all")}, {"thinkModel", "depth"}, {"depth", 3}, {"time", 0}};
  ASSERT_TRUE(service.start_configured_engine(entry).ok());
  auto p1 = service.engine_slot()->live().child->pid();
  auto p2 = service.all_engine()->live().child->pid();
  ::testing::internal::CaptureStdout();
  // Output is captured just around this call. The pids were taken before it, and both processes
  // must be reaped by the time it returns.
  service.kill_engines_at_exit();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "成功关闭象棋引擎\n成功关闭象棋引擎\n");
  EXPECT_NE(::kill(p1, 0), 0);
  EXPECT_NE(::kill(p2, 0), 0);
}

// The standard allows 0 when the number is unknown, and the comparison holds in that case too.
TEST(GetThreads, MatchesTheSystem) { EXPECT_EQ(get_threads(), std::thread::hardware_concurrency()); }

}  // namespace
}  // namespace zentho::engine
