// Engine service speed against the scripted fake engine: latency from an analysis request to
// its first score event, and event throughput with five variations.
#include "engine/request.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace zentho;
using namespace zentho::engine;
using Clock = std::chrono::steady_clock;

// The opening position with red to move. Both benchmarks send it through request(), so the fake
// engine is asked about the same board each time.
constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";

// The analysis runs on a std::async thread while the benchmark thread sleeps in wait(), so the
// counters are guarded by mu. Waking on each event instead of polling keeps a poll interval out of
// the event timing.
class CountingSink : public EventSink {
 public:
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    benchmark::DoNotOptimize(payload.size());
    std::lock_guard lock(mu);
    ++events;
    // Only the first score since reset() is stamped. Scores that arrive before the waiting thread
    // wakes leave the stamp alone, so they cannot lengthen the latency.
    if (event == "analysis_score" && !first_score) first_score = Clock::now();
    cv.notify_all();
  }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
  // Has to run before a search starts: a stamp left from the last iteration would satisfy the wait
  // at once and lie before the new start time.
  void reset() {
    std::lock_guard lock(mu);
    events = 0;
    first_score.reset();
  }
  // The predicate runs with mu held, so it may read the fields directly but must not call reset()
  // or emit_all(), which lock mu again. The result is false if it does not hold within 30 seconds.
  template <class P>
  bool wait(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return pred(*this); });
  }
  std::mutex mu;
  std::condition_variable cv;
  long events = 0;
  std::optional<Clock::time_point> first_score;
};

// A fake engine whose every search prints `lines` (repeated `repeat` times).
std::string make_engine(const std::string& name, const std::string& lines, int repeat) {
  // The process id in the folder name keeps two runs at the same time from overwriting each
  // other's scripts.
  auto dir = std::filesystem::temp_directory_path() / ("zentho-engine-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto scn = dir / (name + ".scn");
  std::ofstream(scn) << lines << "repeat " << repeat << "\n";
  auto script = dir / (name + ".sh");
  // The start functions take one path, so a script supplies the scenario argument. exec replaces
  // the shell, which makes the child process the fake engine itself: kill() then reaches it and
  // not a shell in front of it.
  std::ofstream(script) << "#!/bin/sh\nexec '" << FAKE_ENGINE << "' '" << scn.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  return script.string();
}

SendEngine request() {
  SendEngine r;
  r.fen = kStart;
  r.request_id = "bench";
  r.board_id = "chess_0";
  return r;
}

void BM_AnalysisToFirstScore(benchmark::State& state) {
  EngineService service;
  CountingSink sink;
  auto path = make_engine("first", "info info depth 12 seldepth 18 multipv 1 score cp 35 wdl 120 860 20 nps 900000 "
                                   "time 1534 pv h2e2 h9g7 b0c2\n", 1);
  if (!service.start_default_engine(path).ok()) return state.SkipWithError("no fake engine");
  for (auto _ : state) {
    sink.reset();
    // Taken before std::async, so starting the thread is part of the measured latency.
    auto t0 = Clock::now();
    auto fut = std::async(std::launch::async, [&] { return service.analysis(request(), sink); });
    if (!sink.wait([](CountingSink& s) { return s.first_score.has_value(); })) return state.SkipWithError("no score");
    // Uses the sink's stamp, so neither this thread's wake-up nor the stop() below is counted.
    state.SetIterationTime(std::chrono::duration<double>(*sink.first_score - t0).count());
    (void)service.stop();
    if (!fut.get().ok()) return state.SkipWithError("analysis failed");
  }
  // One engine serves all iterations, so its process is killed only after the last.
  if (auto p = service.engine_slot()) (void)p->live().child->kill();
}
BENCHMARK(BM_AnalysisToFirstScore)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EventsMultiPv5(benchmark::State& state) {
  EngineService service;
  CountingSink sink;
  std::string lines;
  for (int k = 1; k <= 5; ++k)
    lines += "info info depth 20 seldepth 30 multipv " + std::to_string(k) + " score cp " + std::to_string(30 - k) +
             " wdl 150 800 50 nps 1200000 time 2500 pv h2e2 h9g7 h0g2 i9h9 i0h0 b9c7 b0c2 h7h3 g3g4 c6c5\n";
  const int repeat = 2000;
  auto path = make_engine("multipv5", lines, repeat);
  nlohmann::json entry{{"path", path}, {"thinkModel", "depth"}, {"depth", 20}, {"time", 0}, {"multi_pv", 5}};
  if (!service.start_configured_engine(entry).ok()) return state.SkipWithError("no fake engine");
  const long expected = 1 + repeat * 6;  // engine_started, 5 messages and 1 score per round
  long total = 0;
  for (auto _ : state) {
    sink.reset();
    auto fut = std::async(std::launch::async, [&] { return service.analysis(request(), sink); });
    // At least, not exactly: several events can be counted before this thread gets the lock and
    // looks. The target is 1 + 2000 * 6 = 12,001.
    if (!sink.wait([&](CountingSink& s) { return s.events >= expected; })) return state.SkipWithError("too few events");
    (void)service.stop();
    if (!fut.get().ok()) return state.SkipWithError("analysis failed");
    total += expected;
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  if (auto p = service.all_engine()) (void)p->live().child->kill();
}
// This thread mostly sleeps, so its CPU time would be tiny and events_per_s far too high; wall
// time is the divisor instead.
BENCHMARK(BM_EventsMultiPv5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
