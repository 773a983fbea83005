/*
 * Times move generation and mate search on fixed positions. The perft and move list cases parse
 * their board before the timed loop; the mate cases pass FEN text on every pass. Results go
 * through DoNotOptimize so the compiler cannot drop the calls.
 */
#include <benchmark/benchmark.h>

#include "records/chess_board.h"
#include "records/chess_mate.h"
#include "records/chess_rules.h"

using namespace zentho::records;

// Perft of the start position on one thread; items = leaves.
static void BM_PerftStart(benchmark::State& state) {
  const Board b = *parse_fen_board(START_FEN);
  const int depth = static_cast<int>(state.range(0));
  std::uint64_t leaves = 0;
  for (auto _ : state) {
    leaves = perft(b, depth);
    benchmark::DoNotOptimize(leaves);
  }
  // leaves is the count of one perft call, not a running sum, so the total is that count times the
  // iterations.
  state.SetItemsProcessed(static_cast<std::int64_t>(leaves) * state.iterations());
  state.counters["leaves"] = static_cast<double>(leaves);
}
// One iteration per depth: each row is a single timed perft, at depth 4 and then 5.
BENCHMARK(BM_PerftStart)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);

static void BM_LegalMovesStart(benchmark::State& state) {
  const Board b = *parse_fen_board(START_FEN);
  for (auto _ : state) benchmark::DoNotOptimize(legal_moves(b));
}
BENCHMARK(BM_LegalMovesStart);

// A search that spends the whole node budget without finding a mate.
static void BM_MateCheckBudget(benchmark::State& state) {
  const bool exact = state.range(0) != 0;
  for (auto _ : state) {
    auto r = mate_check_report(std::string(START_FEN), std::nullopt, 10, exact);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MateCheckBudget)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

static void BM_MateCheckBudgetMiddle(benchmark::State& state) {
  const bool exact = state.range(0) != 0;
  for (auto _ : state) {
    auto r = mate_check_report("r1ba1a3/4kn3/2n1b4/pNp1p1p1p/4c4/6P2/P1P2R2P/1CcC5/9/2BAKAB2 w", std::nullopt, 20,
                               exact);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MateCheckBudgetMiddle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
