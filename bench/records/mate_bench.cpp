#include <benchmark/benchmark.h>

#include <iterator>
#include <string>

#include "records/chess_mate.h"

using namespace zentho::records;

namespace {

// Searches that spend the whole node budget (the last one finds a mate in five
// after 1,726,440 nodes): two endgames, then the slowest main-line positions
// of the real record fixtures, all searched for a mate in 10 with every move.
struct Case {
  const char* fen;
  int max_moves;
  bool exact;
};

const Case CASES[] = {
    {"5k3/4a4/3a5/9/9/9/9/3K5/4C4/5C3 w", 10, true},
    {"9/3k3c1/1C7/R8/9/9/9/9/9/5K2N w", 30, false},
    {"c1b1kabn1/4a4/4c4/p3C1p1p/2p4r1/6P2/P1P1P3P/4C4/3RA4/1NBK1AB2 w", 10, true},
    {"r3kab1r/4a4/c1c1b4/p3p3p/2p2R3/1R7/P3P3P/N3C1p2/9/2BAKAB2 w", 10, true},
    {"1rb1kab2/4a4/2n1c1c1n/pC2p1p1p/2p4r1/5NP2/P1P1P3P/2N1C4/3R5/1RBAKAB2 w", 10, true},
    {"r1bakabr1/9/1cn3nc1/p1p1p2Rp/6p2/9/P1P1P1P1P/1C2C1N2/9/RNBAKAB2 w", 10, true},
    {"r3kab2/1c2a4/2n1bc3/p1N1N3p/6p2/1CP6/P3P3P/4B4/R6r1/2BAKA3 w", 10, true},
    {"r3kab2/4a4/c1n1b3n/p5p1p/2p1C2r1/9/P1P1N1PcP/C5N2/9/1RBAKABR1 w", 10, true},
    {"2baka3/3cn1P2/3N5/9/9/9/9/9/4K4/9 w", 10, true},
    // The slowest of the record fixtures' positions near the end of a game and in the middle
    // (mate_answers.sh's positions), searched as mate_peer_bench does.
    {"2b2kbn1/4aN3/3N5/9/4P4/4P4/6Pr1/6n2/3pAC3/4K3c b", 30, true},
    {"2bak1br1/2c1a4/2n3nc1/p2Rp1p1p/2p6/4PNr2/P1P4RP/2N1CC3/9/2BAKAB2 w", 30, true},
};

}  // namespace

static void BM_MateCheckHeavy(benchmark::State& state) {
  const Case& c = CASES[state.range(0)];
  for (auto _ : state) {
    auto r = mate_check_report(c.fen, std::nullopt, static_cast<std::uint8_t>(c.max_moves), c.exact);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(c.fen) + " max " + std::to_string(c.max_moves) + (c.exact ? " exact" : ""));
}
BENCHMARK(BM_MateCheckHeavy)
    ->DenseRange(0, static_cast<int>(std::size(CASES)) - 1)
    ->Unit(benchmark::kMillisecond);
