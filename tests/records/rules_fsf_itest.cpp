// Legal move sets against fairy-stockfish's xiangqi move generator.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"

extern char** environ;

using namespace zentho::records;

namespace {

constexpr const char* kEngine = "/usr/games/fairy-stockfish";

// The engine as a child process with piped standard input and output.
class Engine {
 public:
  bool start() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return false;
    if (pipe(from_child) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    char* argv[] = {const_cast<char*>(kEngine), nullptr};
    const int rc = posix_spawn(&pid_, kEngine, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
      close(to_child[1]);
      close(from_child[0]);
      pid_ = -1;
      return false;
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    return in_ && out_;
  }

  ~Engine() {
    if (in_) {
      std::fputs("quit\n", in_);
      std::fclose(in_);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_) std::fclose(out_);
  }

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }

  bool read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(out_)) != EOF) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
      if (line.size() > 4096) return false;
    }
    return !line.empty();
  }

  bool wait_for(const std::string& token) {
    std::string line;
    while (read_line(line))
      if (line.rfind(token, 0) == 0) return true;
    return false;
  }

  // Moves of `go perft 1` in the engine's notation (ranks 1..10).
  std::set<std::string> perft1(const std::string& fen) {
    send("position fen " + fen + " - - 0 1");
    send("go perft 1");
    std::set<std::string> moves;
    std::string line;
    while (read_line(line)) {
      if (line.rfind("Nodes searched", 0) == 0) break;
      const auto colon = line.find(':');
      if (colon != std::string::npos && colon >= 4) moves.insert(line.substr(0, colon));
    }
    return moves;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

std::string to_engine_move(BoardMove m) {
  auto point = [](int sq) { return std::string(1, static_cast<char>('a' + sq % 9)) + std::to_string(sq / 9 + 1); };
  return point(m.first) + point(m.second);
}

}  // namespace

TEST(RulesAgainstFairyStockfish, RandomGamePositions) {
  // tools/setup.sh installs the engine (tools/apt-packages.txt): without it this fails.
  ASSERT_EQ(access(kEngine, X_OK), 0) << kEngine << " is not installed: run tools/setup.sh";
  signal(SIGPIPE, SIG_IGN);
  Engine engine;
  ASSERT_TRUE(engine.start());
  engine.send("uci");
  ASSERT_TRUE(engine.wait_for("uciok"));
  engine.send("setoption name UCI_Variant value xiangqi");
  engine.send("isready");
  ASSERT_TRUE(engine.wait_for("readyok"));

  std::mt19937_64 rng(20240611);
  Board board = *parse_fen_board(START_FEN);
  int compared = 0;
  int ply = 0;
  while (compared < 400) {
    const MoveList moves = legal_moves(board);
    std::set<std::string> ours;
    for (const auto& m : moves) ours.insert(to_engine_move(m));
    const std::string fen = board_to_fen(board);
    ASSERT_EQ(ours, engine.perft1(fen)) << fen;
    ++compared;
    ++ply;
    if (moves.empty() || ply >= 120) {
      board = *parse_fen_board(START_FEN);
      ply = 0;
      continue;
    }
    board = board_after_move(board, moves[rng() % moves.size()]);
  }
}
