// The line mapping of the fairy-stockfish adapter, both ways, and the adapter program against
// the real engine (Debian's fairy-stockfish, installed by tools/setup.sh).
#include "engine/uci_adapter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace zentho::engine {
namespace {

using Lines = std::vector<std::string>;

TEST(UciAdapter, ProgramLinesToUcci) {
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"uci", {"ucci", "setoption UCI_Variant xiangqi"}},
      {"uci\r", {"ucci", "setoption UCI_Variant xiangqi"}},
      {"setoption name Threads value 2", {"setoption Threads 2"}},
      {"setoption name Skill Level value 20", {"setoption Skill_Level 20"}},
      {"setoption name Hash  value   200", {"setoption Hash 200"}},
      {"setoption name Debug Log File value /tmp/a b.log", {"setoption Debug_Log_File /tmp/a b.log"}},
      {"setoption name Clear Hash", {"setoption Clear_Hash"}},
      {"setoption name Ponder value", {"setoption Ponder"}},
      {"position fen rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w - - 0 1 moves h2e2",
       {"position fen rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w - - 0 1 moves h2e2"}},
      {"go depth 20", {"go depth 20"}},
      {"isready", {"isready"}},
      {"ucinewgame", {"ucinewgame"}},
      {"stop", {"stop"}},
      {"uci extra", {"uci extra"}},  // not the handshake
      {"setoption Threads 2", {"setoption Threads 2"}},
      {"", {""}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(uci_to_ucci(in), want) << in;
}

TEST(UciAdapter, EngineLinesToUci) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ucciok", "uciok"},
      {"ucciok\r", "uciok"},
      {"option Skill_Level type spin default 20 min -20 max 20", "option name Skill_Level type spin default 20 min -20 max 20"},
      {"option Clear_Hash type button", "option name Clear_Hash type button"},
      {"option name Hash type spin default 16", "option name Hash type spin default 16"},
      {"info depth 6 seldepth 6 multipv 1 score cp 120 nodes 2115 pv b9c7 e2g2",
       "info depth 6 seldepth 6 multipv 1 score cp 120 nodes 2115 pv b9c7 e2g2"},
      {"bestmove b9c7 ponder e2g2", "bestmove b9c7 ponder e2g2"},
      {"bestmove (none)", "bestmove (none)"},
      {"id name Fairy-Stockfish 11.1 LB 64", "id name Fairy-Stockfish 11.1 LB 64"},
      {"readyok", "readyok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ucci_to_uci(in), want) << in;
}

// The built adapter speaks UCI: the handshake ends in "uciok" and a search of the start
// position after 炮二平五 gives a best move in the program's coordinates (ranks 0-9).
TEST(UciAdapter, AdapterProgramPlaysXiangqiOverUci) {
  ASSERT_TRUE(find_fairy_stockfish()) << "apt package fairy-stockfish (tools/setup.sh)";
  const std::string cmd = std::string("printf 'uci\\nsetoption name Skill Level value 20\\nisready\\n"
                                      "position fen rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w - - 0 1 moves h2e2\\n"
                                      "go depth 5\\n' | (cat; sleep 3) | timeout 20 ") +
                          FAIRY_ADAPTER + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  EXPECT_NE(out.find("\nuciok\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("ucciok"), std::string::npos) << out;
  EXPECT_EQ(out.find("No such option"), std::string::npos) << out;
  EXPECT_NE(out.find("\nreadyok\n"), std::string::npos) << out;
  auto at = out.find("\nbestmove ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string best = out.substr(at + 10, 4);
  // A black reply: from ranks 6 to 9 (black's side of the board in the program's counting).
  EXPECT_GE(best[1], '6') << out;
  EXPECT_LE(best[1], '9') << out;
}

}  // namespace
}  // namespace zentho::engine
