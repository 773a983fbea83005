// Opening a PGN file of many games: the first game for the board (parse_file_content, which
// runs on the main thread) and the count of the games for the question about the others
// (count_file_games, a task). The file holds the GBK game of the real fixtures
// pgn/eleeye-ccgc-01.pgn 1,125 times (854 KB), as a collector's collection does.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/load_games.h"

namespace {

namespace fs = std::filesystem;
using namespace zentho;

constexpr int kGames = 1125;

const fs::path& many_games_file() {
  static const fs::path path = [] {
    std::ifstream in(fs::path(ZENTHO_FIXTURES_DIR) / "pgn" / "eleeye-ccgc-01.pgn", std::ios::binary);
    const std::string game((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (game.empty()) {
      std::fprintf(stderr, "no fixture pgn/eleeye-ccgc-01.pgn below %s\n", ZENTHO_FIXTURES_DIR);
      std::exit(1);
    }
    const fs::path dir = fs::temp_directory_path() / ("zentho-pgn-open-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path p = dir / "大全.pgn";
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < kGames; i++) out << game;
    std::atexit([] { fs::remove_all(many_games_file().parent_path()); });
    return p;
  }();
  return path;
}

void BM_OpenFirstGameOfManyGamePgn(benchmark::State& state) {
  const std::vector<std::string> paths{many_games_file().string()};
  for (auto _ : state) {
    auto r = files::parse_file_content(paths);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(many_games_file())));
}
BENCHMARK(BM_OpenFirstGameOfManyGamePgn)->Unit(benchmark::kMillisecond);

void BM_CountGamesOfManyGamePgn(benchmark::State& state) {
  for (auto _ : state) {
    auto r = files::count_file_games(many_games_file());
    if (!r || *r != kGames) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(many_games_file())));
}
BENCHMARK(BM_CountGamesOfManyGamePgn)->Unit(benchmark::kMillisecond);

}  // namespace
