// A 10,000-game ztl library: opening its index, and opening one game from it.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "files/file_ztl.h"
#include "files/load_games.h"
#include "support/game_gen.h"

namespace {

using namespace zentho;
namespace fs = std::filesystem;

// The library is built on the first call and then shared. Each benchmark calls this before its
// loop, so building is not timed.
const fs::path& library() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "zentho-bench-10000.ztl";
    std::error_code ec;
    fs::remove(p, ec);
    auto lib = files::create_ztl_file(p, files::ZtlInfo{"bench"});
    std::mt19937 rng(77);
    for (std::size_t i = 0; i < 10000; ++i) {
      testing::GenOptions opt;
      opt.plies = 40 + static_cast<int>(i % 60);
      opt.variations = static_cast<int>(i % 3);
      // The index passes as the third argument and also numbers the title, so game 5000 can be
      // found by name below.
      auto g = testing::random_game(rng, opt, i);
      g.title = "第" + std::to_string(i) + "局";
      (void)files::ztl_push_game(*lib, records::chess_info_to_zt(std::move(g)));
    }
    (void)files::write_ztl_file(*lib, p);
    return p;
  }();
  return path;
}

void BM_ZtlOpenIndex(benchmark::State& state) {
  const fs::path& p = library();
  for (auto _ : state) {
    auto lib = files::load_ztl_library(p);
    benchmark::DoNotOptimize(lib);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(p));
}
BENCHMARK(BM_ZtlOpenIndex)->Unit(benchmark::kMillisecond);

void BM_ZtlOpenOneGame(benchmark::State& state) {
  const fs::path& p = library();
  std::size_t i = 0;
  for (auto _ : state) {
    auto lib = files::load_ztl_library(p);
    // 7919 shares no factor with 10000, so the indexes run 0, 7919, 5838, 3757 and cover all
    // 10,000 games before one repeats. The library is loaded again each time, so the figure
    // includes opening the index.
    auto g = files::read_ztl_game(*lib, (i++ * 7919) % 10000);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_ZtlOpenOneGame)->Unit(benchmark::kMillisecond);

void BM_ParseFileContentVirtualPath(benchmark::State& state) {
  const fs::path& p = library();
  // A path into the library: the file's own path, a backslash, then the title given to game 5000
  // with .zt added.
  const std::string path = p.string() + "\\第5000局.zt";
  for (auto _ : state) benchmark::DoNotOptimize(files::parse_file_content({path}));
}
BENCHMARK(BM_ParseFileContentVirtualPath)->Unit(benchmark::kMillisecond);

}  // namespace
