/*
 * Runs the zentho-invoke program as a child process and checks what a script would see: exit
 * status, standard output and standard error. Single calls pass a command name with its JSON as an
 * argument or on standard input, and the result or the error text comes back. The last test sends
 * several lines to the batch form and expects one JSON line for each, in order, with failures
 * inside the lines while the exit status stays 0.
 */
#include "support/run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "support/real_files.h"
#include "support/test_files.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

using zentho::testing::run_process;

TEST(ZenthoInvoke, UnknownCommandAndGuard) {
  auto r = run_process({ZENTHO_INVOKE, "no_such_command", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Command no_such_command not found\n");
  r = run_process({ZENTHO_INVOKE, "--label", "browser-download-1", "stop", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "下载网页不能调用Zentho命令\n");
  // Without a JSON argument the text is taken from standard input. Status 2 means that this text
  // could not be parsed; status 1 means that the command was refused or failed.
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
  // The fen is bad too, but the error is about maxMoves: all arguments are read before the command
  // looks at the position.
  r = run_process({ZENTHO_INVOKE, "mate_check", R"({"fen":"x","maxMoves":300})"});
  EXPECT_EQ(r.err, "invalid args `maxMoves` for command `mate_check`: invalid value: integer `300`, expected u8\n");
  r = run_process({ZENTHO_INVOKE, "get_point_and_eats",
                   R"({"pieces":[{"x":4,"y":9,"square":"w","piece_type":"k"}],"selected":{"x":4,"y":9,"square":"w","piece_type":"k"}})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(nlohmann::json::parse(r.out).contains("points"));
  // Having no opening data is a normal answer with status 0, not an error.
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
  // A game is a positional array, not an object: element 1 is the move list, and its first entry
  // is the root before any move.
  ASSERT_EQ(games[0].size(), 22u);            // the 22 fields of a game record
  EXPECT_GT(games[0][1].size(), 100u);        // 110 moves plus the root
  EXPECT_EQ(games[0][1][0][0], "root");
  r = run_process({ZENTHO_INVOKE, "parse_file_content", R"({"paths":["/nonexistent/a.xqf"]})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
}

// The batch form answers every line with one line of JSON on standard output: lines that are
// no UTF-8 or no JSON, commands that log, and index commands, for which it opens the index
// beside the program as the single-command form does (no ZENTHO_RESOURCE_DIR).
TEST(ZenthoInvoke, BatchAnswersEveryLineWithJson) {
  namespace fs = std::filesystem;
  fs::path dir = zentho::testing::fresh_test_dir("zentho-invoke-batch", "program");
  // The program is copied so that the folder beside it is this test's own; the index it opens
  // there cannot touch that of the build.
  fs::copy_file(ZENTHO_INVOKE, dir / "zentho-invoke");
  fs::create_directories(dir / "resources" / "棋谱");
  // The first line would be valid JSON but for two bytes that are not UTF-8, the second is
  // neither. The other three are proper calls, and they show that a bad line does not end the
  // batch.
  std::string input = std::string("{\"cmd\":\"stop\",\"x\":\"\xff\xfe\"}\n") + "\xc3\x28 not json\n" +
                      R"({"cmd":"get_files_meta","args":{"paths":[")" + (dir / "missing.xqf").string() + "\"]}}\n" +
                      R"({"cmd":"search_files","args":{"currentPath":"","conditions":{"query":"a"}}})" + "\n" +
                      R"({"cmd":"sync_chess_files","args":{"rebuild":false}})" + "\n";
  const char* saved = std::getenv("ZENTHO_RESOURCE_DIR");
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is removed.
  std::string saved_value = saved ? saved : "";
  ::unsetenv("ZENTHO_RESOURCE_DIR");
  auto r = run_process({(dir / "zentho-invoke").string(), "--batch"}, input);
  // Restored before the first ASSERT, which would leave the test early and keep the variable unset
  // for the tests after it.
  if (saved) ::setenv("ZENTHO_RESOURCE_DIR", saved_value.c_str(), 1);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    // With exceptions off, a bad line gives a discarded value, so the failure message can show the
    // line itself.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "not JSON: " << line;
    lines.push_back(j);
  }
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_TRUE(lines[0]["error"].get<std::string>().starts_with("line is not JSON: ")) << lines[0];
  EXPECT_TRUE(lines[1]["error"].get<std::string>().starts_with("line is not JSON: ")) << lines[1];
  // The path asked about does not exist, and the command still answers ok.
  EXPECT_TRUE(lines[2].contains("ok")) << lines[2];
  EXPECT_TRUE(lines[3].contains("ok")) << lines[3];
  EXPECT_TRUE(lines[4].contains("ok")) << lines[4];
  EXPECT_TRUE(fs::exists(dir / "resources" / "棋谱库" / "search_index" / "games"));
  fs::remove_all(dir.parent_path());
}
