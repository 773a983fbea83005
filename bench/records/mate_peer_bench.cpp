// mate_check against fairy-stockfish's `go mate N` on the same positions, one thread each,
// alternating ours and theirs for several rounds; prints each position's median times, the
// ratio ours / theirs and both mate lengths, then the slowest of ours against the goal of
// 600 ms.
//
//   mate_peer_bench [--rounds N] [--cap-ms MS] [--max-moves N] [--engine PATH]
//
// Ours runs `mate_check` with `maxMoves` 30 (or --max-moves), exact. Theirs gets `go mate M`
// with M our mate length (or the move limit where we found none) and a time cap, and reports
// the mate it found. Without the engine the bench says so and times ours alone.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "records/chess_mate.h"
#include "support/uci_child.h"

using namespace zentho::records;

namespace {

struct Position {
  const char* fen;
  const char* where;
};

// Main-line positions of the real fixtures (../shared/fixtures/real), each a few plies
// before the end of its game where the winner has a forced mate (the game ends in that mate
// or in a resignation), then positions of the same games two plies earlier where no mate
// is found within the node budget; last the endgames of mate_bench.cpp.
const Position POSITIONS[] = {
    {"2baka3/3cn1P2/3N5/9/9/9/9/9/4K4/9 w", "pgn/wk-endgame_test.pgn, 9 plies before the mate"},
    {"2b1k2C1/3na2N1/5c3/p4P2p/9/3r5/P3R3P/8B/4A4/3AK4 w", "dhtmlxq/wukong-59.html, last position (resigned)"},
    {"1Rc1kab1C/4a4/4R3n/p5p2/9/2N6/2P5P/C5r2/4K4/2Bc1A3 w", "dhtmlxq/wukong-80.html, 3 plies before the mate"},
    {"5aC2/3k5/3a1P3/4c4/2b1N1n1p/9/P8/B8/4A4/3A1K3 w", "dhtmlxq/wukong-85.html, 1 ply before the end (resigned)"},
    {"3k1a3/5RN2/b3b4/9/1C1r4C/9/9/9/c5p2/c3K4 w", "xqf/wk-v11-shiqing357.xqf, 5 plies before the mate"},
    {"3ak1b1r/4aR3/4bc1Cn/p1C5p/2pn5/6P2/P3P3P/5r3/9/2BAKAB1R w", "xqf/wk-v13-zichudong-zi3.xqf, 3 plies before the mate"},
    {"2b2kbn1/9/3N1a3/5N3/4P4/4P4/6Pr1/6n2/3pAC3/4K3c w", "xqf/wk-ucci_test1.xqf, 7 plies before the mate"},
    {"3k5/4aR3/2c1b4/2p1R4/2b1N4/4P4/9/3CB4/1r1p5/4K4 w", "xqf/wk-v11-shiqing-pima.xqf, 5 plies before the mate"},
    {"c1b1kab2/4a4/4c1n2/p3C3p/2p6/PN2P1r2/2P5P/1C7/3RA4/2BK1AB2 w", "xqf/wk-1956-069.xqf, 3 plies before the end (resigned)"},
    {"5k3/4P4/9/3PP1p2/3P5/4P1p2/6p2/5p3/6p2/4K4 w", "xqf/wk-pawn_move.xqf, 10 plies before the end"},
    {"3c1a3/4ak2r/6R2/8p/9/6N2/9/B7B/4K4/9 w", "xqf/hbsxcjp-01.xqf, 5 plies before the mate"},
    {"3aka3/3cnP3/b2N5/9/9/9/9/9/4K4/9 w", "pgn/wk-endgame_test.pgn, 11 plies before the mate"},
    {"4ka3/5RN2/b3b4/9/1C1r4C/9/9/9/c5p2/c2K5 w", "xqf/wk-v11-shiqing357.xqf, 7 plies before the mate"},
    {"2b2kbn1/4a1N2/3N5/9/4P4/4P4/6Pr1/6n2/3pAC3/4K3c w", "xqf/wk-ucci_test1.xqf, 9 plies before the mate"},
    {"5a3/4ak2r/6R2/8p/9/9/9/B4N2B/4K4/3c5 w", "xqf/hbsxcjp-01.xqf, 7 plies before the mate"},
    {"5k3/4a4/3a5/9/9/9/9/3K5/4C4/5C3 w", "two cannons against two advisors"},
    {"9/3k3c1/1C7/R8/9/9/9/9/9/5K2N w", "chariot, cannon and horse against a cannon"},
};

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Theirs {
  double ms = 0;
  std::optional<int> mate;  // moves of the mating side, when the engine reported a mate for it
};

class Peer {
 public:
  bool start(const char* path) {
    if (access(path, X_OK) != 0 || !engine_.start(path)) return false;
    engine_.send("uci");
    if (!engine_.wait_for("uciok")) return false;
    engine_.send("setoption name UCI_Variant value xiangqi");
    engine_.send("setoption name Threads value 1");
    engine_.send("setoption name Hash value 16");
    return ready();
  }

  // `go mate moves`, stopped at `cap_ms`; a fresh hash for every search.
  Theirs mate(const std::string& fen, int moves, int cap_ms) {
    engine_.send("ucinewgame");
    ready();
    engine_.send("position fen " + fen + " - - 0 1");
    Theirs out;
    const double t0 = now_ms();
    engine_.send("go mate " + std::to_string(moves) + " movetime " + std::to_string(cap_ms));
    std::string line;
    int last_mate = 0;  // of the last score line; 0: none, or not a mate
    while (engine_.read_line(line)) {
      if (line.rfind("bestmove", 0) == 0) break;
      if (line.rfind("info", 0) != 0) continue;
      const auto at = line.find(" score ");
      if (at == std::string::npos) continue;
      last_mate = line.compare(at + 7, 5, "mate ") == 0 ? std::atoi(line.c_str() + at + 12) : 0;
    }
    out.ms = now_ms() - t0;
    if (last_mate > 0) out.mate = last_mate;
    return out;
  }

 private:
  bool ready() {
    engine_.send("isready");
    return engine_.wait_for("readyok");
  }
  zentho::testing::UciChild engine_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int cap_ms = 5000;
  int max_moves = 30;
  std::string engine_path = "/usr/games/fairy-stockfish";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--cap-ms")
      cap_ms = std::max(100, std::atoi(argv[i + 1]));
    else if (a == "--max-moves")
      max_moves = std::clamp(std::atoi(argv[i + 1]), 1, 255);
    else if (a == "--engine")
      engine_path = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  Peer peer;
  const bool have_peer = peer.start(engine_path.c_str());
  if (!have_peer)
    std::printf("fairy-stockfish is not installed at %s (or does not answer): timing mate_check alone\n",
                engine_path.c_str());
  std::printf("rounds %d, mate_check maxMoves %d exact, peer `go mate M` capped at %d ms\n\n", rounds, max_moves,
              cap_ms);
  std::printf("%-66s %9s %9s %7s %5s %6s\n", "position", "ours ms", "theirs ms", "ratio", "ours", "theirs");

  std::vector<double> ratios;
  double slowest = 0;
  const char* slowest_fen = "";
  for (const Position& p : POSITIONS) {
    std::vector<double> ours_ms, theirs_ms;
    std::optional<int> ours_mate, theirs_mate;
    for (int r = 0; r < rounds; ++r) {
      const double t0 = now_ms();
      const auto report = mate_check_report(p.fen, std::nullopt, static_cast<std::uint8_t>(max_moves), true);
      ours_ms.push_back(now_ms() - t0);
      if (report.ok() && !report.value()["mate_in"].is_null()) ours_mate = report.value()["mate_in"].get<int>();
      if (have_peer) {
        const Theirs t = peer.mate(p.fen, ours_mate.value_or(max_moves), cap_ms);
        theirs_ms.push_back(t.ms);
        theirs_mate = t.mate;
      }
    }
    auto mate_text = [](const std::optional<int>& m) { return m ? std::to_string(*m) : std::string("-"); };
    const double ours = median(ours_ms);
    if (ours > slowest) {
      slowest = ours;
      slowest_fen = p.fen;
    }
    if (have_peer) {
      const double theirs = median(theirs_ms);
      ratios.push_back(ours / theirs);
      std::printf("%-66s %9.1f %9.1f %6.2fx %5s %6s%s\n", p.fen, ours, theirs, ours / theirs,
                  mate_text(ours_mate).c_str(), mate_text(theirs_mate).c_str(),
                  ours_mate == theirs_mate ? "" : "  (lengths differ)");
    } else {
      std::printf("%-66s %9.1f %9s %7s %5s %6s\n", p.fen, ours, "-", "-", mate_text(ours_mate).c_str(), "-");
    }
    std::printf("    %s\n", p.where);
    std::fflush(stdout);
  }
  std::printf("\nslowest of ours: %.1f ms (%s; goal under 600 ms)\n", slowest, slowest_fen);
  if (!ratios.empty()) {
    std::printf("ratio ours / theirs: median %.2fx, worst %.2fx\n", median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  return 0;
}
