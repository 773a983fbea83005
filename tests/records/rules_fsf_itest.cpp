// Legal move sets against fairy-stockfish's xiangqi move generator.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <random>
#include <set>
#include <string>

#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"
#include "support/uci_child.h"

using namespace zentho::records;

namespace {

constexpr const char* kEngine = "/usr/games/fairy-stockfish";

// Moves of `go perft 1` in the engine's notation (ranks 1..10).
std::set<std::string> perft1(zentho::testing::UciChild& engine, const std::string& fen) {
  // The suffix supplies the last four FEN fields, so fen must hold just the placement and the side
  // to move. No earlier moves are sent, so the engine judges the position without a game history.
  engine.send("position fen " + fen + " - - 0 1");
  engine.send("go perft 1");
  std::set<std::string> moves;
  std::string line;
  while (engine.read_line(line)) {
    // This summary line must be caught before the colon test below, which would otherwise store
    // its text as a move.
    if (line.rfind("Nodes searched", 0) == 0) break;
    const auto colon = line.find(':');
    if (colon != std::string::npos && colon >= 4) moves.insert(line.substr(0, colon));
  }
  return moves;
}

std::string to_engine_move(BoardMove m) {
  // Square 0 becomes a1, 70 becomes h8 (70 = 7 * 9 + 7) and 89 becomes i10.
  auto point = [](int sq) { return std::string(1, static_cast<char>('a' + sq % 9)) + std::to_string(sq / 9 + 1); };
  return point(m.first) + point(m.second);
}

}  // namespace

TEST(RulesAgainstFairyStockfish, RandomGamePositions) {
  // tools/setup.sh installs the engine (tools/apt-packages.txt): without it this fails.
  ASSERT_EQ(access(kEngine, X_OK), 0) << kEngine << " is not installed: run tools/setup.sh";
  // Writing to an engine that has exited then fails with an error instead of killing the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  zentho::testing::UciChild engine;
  ASSERT_TRUE(engine.start(kEngine));
  engine.send("uci");
  ASSERT_TRUE(engine.wait_for("uciok"));
  engine.send("setoption name UCI_Variant value xiangqi");
  engine.send("isready");
  ASSERT_TRUE(engine.wait_for("readyok"));

  // The fixed seed repeats the same random sequence on each run.
  std::mt19937_64 rng(20240611);
  Board board = *parse_fen_board(START_FEN);
  int compared = 0;
  int ply = 0;
  while (compared < 400) {
    const MoveList moves = legal_moves(board);
    std::set<std::string> ours;
    for (const auto& m : moves) ours.insert(to_engine_move(m));
    const std::string fen = board_to_fen(board);
    ASSERT_EQ(ours, perft1(engine, fen)) << fen;
    ++compared;
    ++ply;
    // Checked after the comparison, so final positions without moves are compared too. It also
    // keeps the modulo below from dividing by zero.
    if (moves.empty() || ply >= 120) {
      board = *parse_fen_board(START_FEN);
      ply = 0;
      continue;
    }
    board = board_after_move(board, moves[rng() % moves.size()]);
  }
}
