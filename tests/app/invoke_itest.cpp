#include "support/run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/real_files.h"

using zentho::testing::run_process;

TEST(ZenthoInvoke, UnknownCommandAndGuard) {
  auto r = run_process({ZENTHO_INVOKE, "no_such_command", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Command no_such_command not found\n");
  r = run_process({ZENTHO_INVOKE, "--label", "browser-download-1", "stop", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "下载网页不能调用Zentho命令\n");
  r = run_process({ZENTHO_INVOKE, "stop"}, "not json");
  EXPECT_EQ(r.status, 2);
}

TEST(ZenthoInvoke, RecordsCommandsEndToEnd) {
  auto r = run_process({ZENTHO_INVOKE, "mate_check",
                        R"({"fen":"3k5/9/9/9/9/9/9/9/4R4/3K5 w","maxMoves":1})"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["mate_in"], 1);
  r = run_process({ZENTHO_INVOKE, "mate_check", R"({"fen":"bad"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "FEN 解析失败（或缺少将/帅）\n");
  r = run_process({ZENTHO_INVOKE, "mate_check", R"({"fen":"x","maxMoves":300})"});
  EXPECT_EQ(r.err, "invalid args `maxMoves` for command `mate_check`: invalid value: integer `300`, expected u8\n");
  r = run_process({ZENTHO_INVOKE, "get_point_and_eats",
                   R"({"pieces":[{"x":4,"y":9,"square":"w","piece_type":"k"}],"selected":{"x":4,"y":9,"square":"w","piece_type":"k"}})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(nlohmann::json::parse(r.out).contains("points"));
  r = run_process({ZENTHO_INVOKE, "ecco_lookup", "{}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["available"], false);
}

TEST(ZenthoInvoke, ParseFileContentAnswersGames) {
  ZENTHO_NEED_REAL_FILES();
  const std::string xqf = std::string(ZENTHO_FIXTURES_DIR) + "/xqf/wk-test1.xqf";
  auto r = run_process({ZENTHO_INVOKE, "parse_file_content", nlohmann::json{{"paths", {xqf}}}.dump()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto games = nlohmann::json::parse(r.out);
  ASSERT_EQ(games.size(), 1u);
  ASSERT_EQ(games[0].size(), 22u);            // the 22 fields of a game record
  EXPECT_GT(games[0][1].size(), 100u);        // 110 moves plus the root
  EXPECT_EQ(games[0][1][0][0], "root");
  r = run_process({ZENTHO_INVOKE, "parse_file_content", R"({"paths":["/nonexistent/a.xqf"]})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
}
