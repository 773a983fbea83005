// Folder conversion of 10,000 XQF files to zt, the listing's information columns for 1,000
// files, and the batch repair over a 10,000-game library.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "files/convert_files.h"
#include "files/file_ztl.h"
#include "files/game_index.h"
#include "files/game_properties.h"
#include "files/property_repair.h"
#include "files/save_game.h"
#include "support/game_gen.h"

namespace {

using namespace zentho;
namespace fs = std::filesystem;

// Gives an empty folder under the temporary directory. Whatever an earlier run left there is
// deleted first, and so is the result of an earlier call with the same name.
fs::path bench_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("zentho-bench-convert-" + name);
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

// The shape follows from i: 40 to 99 plies and 0 to 2 variations, so game 75 has 55 plies and
// none. The players repeat after 50 and 37 games. The moves also depend on the generator's state,
// so the same games come back only when made in the same order from the same seed.
records::ChessInfo game(std::mt19937& rng, std::size_t i) {
  testing::GenOptions opt;
  opt.plies = 40 + static_cast<int>(i % 60);
  opt.variations = static_cast<int>(i % 3);
  auto g = testing::random_game(rng, opt, i);
  g.title = "第" + std::to_string(i) + "局";
  g.red_player = "红" + std::to_string(i % 50);
  g.black_player = "黑" + std::to_string(i % 37);
  return g;
}

// Two folders of 5,000 XQF files each (one call converts at most 5,000).
const std::vector<fs::path>& xqf_folders() {
  // Made once and shared by the conversion and the listing benchmark. The generator runs on from
  // the first folder into the second, so g0.xqf in one is drawn separately from g0.xqf in the
  // other.
  static const std::vector<fs::path> dirs = [] {
    std::vector<fs::path> out;
    std::mt19937 rng(11);
    for (int half = 0; half < 2; ++half) {
      fs::path d = bench_dir("xqf" + std::to_string(half));
      for (std::size_t i = 0; i < 5000; ++i)
        (void)files::save_chess_file(d / ("g" + std::to_string(i) + ".xqf"), game(rng, i), true);
      out.push_back(d);
    }
    return out;
  }();
  return dirs;
}

void BM_TransformFolderXqfToZt(benchmark::State& state) {
  const auto& dirs = xqf_folders();
  files::NullGameIndex index;
  for (auto _ : state) {
    for (const auto& d : dirs) {
      // The .zt files of the run before are removed with the clock stopped; otherwise the second
      // iteration would convert into a folder that already holds its results.
      state.PauseTiming();
      for (const auto& e : fs::directory_iterator(d))
        if (e.path().extension() == ".zt") fs::remove(e.path());
      state.ResumeTiming();
      auto st = files::transform({}, {d.string()}, "zt", index);
      if (!st) state.SkipWithError(st.error().c_str());
    }
  }
  // Two folders of 5,000 files per iteration.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_TransformFolderXqfToZt)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_GetFilesMeta1000(benchmark::State& state) {
  const auto& dirs = xqf_folders();
  std::vector<std::string> paths;
  // The first 1,000 files of the first folder. The conversion only adds and removes .zt files
  // there, so the .xqf names asked for stay valid whichever benchmark runs first.
  for (std::size_t i = 0; i < 1000; ++i) paths.push_back((dirs[0] / ("g" + std::to_string(i) + ".xqf")).string());
  for (auto _ : state) {
    auto r = files::get_files_meta(paths);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GetFilesMeta1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RepairLibrary10000(benchmark::State& state) {
  fs::path dir = bench_dir("repair");
  fs::path lib_path = dir / "lib.ztl";
  {
    auto lib = files::create_ztl_file(lib_path, files::ZtlInfo{"bench", {}, {}, 0, files::kZtlVersion, 0, 0});
    std::mt19937 rng(5);
    // The games are gathered in memory and the library file is written once after the loop, not
    // once per game.
    for (std::size_t i = 0; i < 10000; ++i) (void)files::ztl_push_game(*lib, records::chess_info_to_zt(game(rng, i)));
    (void)files::write_ztl_file(*lib, lib_path);
  }
  files::NullGameIndex index;
  // Counts the runs to choose the event: run 0 writes 乙级联赛, run 1 甲级联赛, run 2 乙级联赛 again. A
  // constant event would leave later runs nothing to change, and the check for 10,000 updated
  // games relies on there being a change.
  int flip = 0;
  for (auto _ : state) {
    // Every game changes on every run (the event alternates).
    files::PropertyEditSpec spec{false, {{"event", flip++ % 2 ? "甲级联赛" : "乙级联赛"}}};
    auto r = files::repair_chess_properties({lib_path.string()}, spec, index);
    if (!r || r->updated != 10000) state.SkipWithError("repair did not update every game");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
// With the count fixed, the library is built once for the three runs and not again for each trial
// the benchmark library would make to choose a count.
BENCHMARK(BM_RepairLibrary10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
