#include <benchmark/benchmark.h>

#include <string>

#include "records/chess_mate.h"

using namespace zentho::records;

namespace {

// Endgames whose mate search spends the whole node budget (or nearly), the
// slowest seen: the two first measured, then the slowest main-line positions
// of the real record fixtures.
struct Case {
  const char* fen;
  int max_moves;
  bool exact;
};

const Case CASES[] = {
    {"5k3/4a4/3a5/9/9/9/9/3K5/4C4/5C3 w", 10, true},
    {"9/3k3c1/1C7/R8/9/9/9/9/9/5K2N w", 30, false},
};

}  // namespace

static void BM_MateCheckEndgame(benchmark::State& state) {
  const Case& c = CASES[state.range(0)];
  for (auto _ : state) {
    auto r = mate_check_report(c.fen, std::nullopt, static_cast<std::uint8_t>(c.max_moves), c.exact);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(c.fen) + " max " + std::to_string(c.max_moves) + (c.exact ? " exact" : ""));
}
BENCHMARK(BM_MateCheckEndgame)
    ->DenseRange(0, static_cast<int>(std::size(CASES)) - 1)
    ->Unit(benchmark::kMillisecond);
