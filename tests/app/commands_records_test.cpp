// count_file_games through the command channel: the argument is checked, the games of a PGN
// text are counted, and a file that cannot be read answers the reader's text.
#include "support/command_harness.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace zentho;
using namespace zentho::app;

TEST(CountFileGamesCommand, CountsThePgnGamesOfAPath) {
  const auto dir = zentho::testing::fresh_test_dir("zentho-count-games", "base");
  std::ofstream(dir / "three.pgn") << "[Event \"a\"]\n1. 炮二平五 *\n\n[Event \"b\"]\n1. 炮二平五 *\n\n[Event \"c\"]\n1. 炮二平五 *\n";
  CommandHarness h(register_records_commands);
  struct Case {
    Json args;
    Json answer;
    std::string error;
  };
  const Case cases[] = {
      {{{"path", (dir / "three.pgn").string()}}, 3, ""},
      {{{"path", (dir / "g.xqf").string()}}, 1, ""},
      {{{"path", (dir / "missing.pgn").string()}}, nullptr, "读取 PGN 失败: "},
      {Json::object(), nullptr, "invalid args `path` for command `count_file_games`: command count_file_games missing required key path"},
  };
  for (const Case& c : cases) {
    Reply r = h.call("count_file_games", c.args);
    if (c.error.empty()) {
      ASSERT_EQ(r.kind, Reply::Kind::Json) << c.args.dump() << ": " << r.error;
      EXPECT_EQ(r.json, c.answer) << c.args.dump();
    } else {
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.args.dump() << ": " << r.error;
    }
  }
}
