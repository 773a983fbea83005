// The script host: a runtime with its context, a whole trivial run, and the host's reading of
// 1,000 selected games (library entries and single game files).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "files/file_ztl.h"
#include "records/file_zt.h"
#include "scripts/js_engine.h"
#include "scripts/script_host.h"
#include "scripts/script_run.h"
#include "support/game_gen.h"

namespace {

using namespace zentho;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void BM_RuntimeAndContext(benchmark::State& state) {
  for (auto _ : state) {
    // cx is declared after rt, so it is destroyed first, while the runtime it was created on still
    // exists. Both go at the end of the pass, which puts their teardown in the measured time too.
    auto rt = scripts::new_script_runtime(30s);
    auto cx = scripts::ScriptContext::create(**rt);
    benchmark::DoNotOptimize(cx.ok());
  }
}
BENCHMARK(BM_RuntimeAndContext)->Unit(benchmark::kMillisecond);

void BM_TrivialRun(benchmark::State& state) {
  for (auto _ : state) {
    // Built anew on each pass because the inputs are moved into run_script.
    scripts::ScriptRunInputs in;
    in.source = "return zentho.version";
    in.version = "1.0.0";
    auto r = scripts::run_script(std::move(in));
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_TrivialRun)->Unit(benchmark::kMillisecond);

// The memory watchdog's poll (every 5 ms during a run).
void BM_MallocAccounting(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mallinfo2().uordblks);
}
BENCHMARK(BM_MallocAccounting);

const fs::path& bench_dir() {
  // Built once, on the first call, and shared by both variants of the benchmark; the old directory
  // is removed first so that files of an earlier run cannot mix in.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "zentho-bench-script-host";
    fs::remove_all(d);
    fs::create_directories(d);
    files::ZtlInfo info;
    info.name = "bench";
    auto lib = files::create_ztl_file(d / "games.ztl", info);
    // The fixed seed starts the generator from the same state on each run, which keeps timings
    // comparable.
    std::mt19937 rng(5);
    for (int i = 0; i < 1000; ++i) {
      testing::GenOptions opt;
      opt.plies = 60;
      auto g = testing::random_game(rng, opt, static_cast<std::size_t>(i));
      // These titles must stay in step with the entry names that BM_ReadSelectedGames1000 builds.
      g.title = "第" + std::to_string(i) + "局";
      auto record = records::chess_info_to_zt(std::move(g));
      auto bytes = records::encode_zt_bytes(record);
      std::ofstream(d / ("g" + std::to_string(i) + ".zt"), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      (void)files::ztl_push_game(*lib, record);
    }
    (void)files::write_ztl_file(*lib, d / "games.ztl");
    return d;
  }();
  return dir;
}

void BM_ReadSelectedGames1000(benchmark::State& state) {
  const bool from_library = state.range(0) == 1;
  std::vector<std::string> paths;
  // For i = 7 the library path ends in games.ztl\第7局.zt and the file path in g7.zt. The
  // bench_dir() call here writes the fixtures if they are not there yet, outside the timed loop.
  for (int i = 0; i < 1000; ++i)
    paths.push_back(from_library ? (bench_dir() / "games.ztl").string() + "\\第" + std::to_string(i) + "局.zt"
                                 : (bench_dir() / ("g" + std::to_string(i) + ".zt")).string());
  for (auto _ : state) {
    // The deadline is taken anew on each pass, so every read gets its own 30 s.
    auto r = scripts::read_selected_games(paths, std::chrono::steady_clock::now() + 30s);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetLabel(from_library ? "library entries" : "zt files");
}
BENCHMARK(BM_ReadSelectedGames1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
