// Hostile JSON through zentho-invoke: deep nesting and repeated keys end in clear errors.
#include "support/run_process.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using zentho::testing::run_process;

namespace {

// Builds balanced brackets: depth 3 gives [[[]]]. The text is valid JSON, so only its depth can be
// the reason for a refusal.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// zentho-invoke with its settings below `dir`.
zentho::testing::ProcessResult invoke(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& stdin_text) {
  // The env program sets both variables for the child alone, so the test process keeps its own
  // environment.
  return run_process({"/usr/bin/env", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                      "XDG_DATA_HOME=" + (dir / "data").string(), ZENTHO_INVOKE, name},
                     stdin_text);
}

}  // namespace

TEST(ZenthoInvokeJson, DeepArgumentIsRefusedNotACrash) {
  auto dir = zentho::testing::fresh_test_dir("zentho-invoke-json", "deep");
  auto r = invoke(dir, "mate_check", "{\"fen\":" + nested(100000) + "}");
  EXPECT_EQ(r.status, 2);
  // The prefix {"fen": takes 7 columns, so column 134 is the 127th bracket. With the enclosing
  // object that is level 128, where the parser gives up long before the 100000 levels are read.
  EXPECT_EQ(r.err, "argument is not JSON: recursion limit exceeded at line 1 column 134\n");
  std::filesystem::remove_all(dir);
}

TEST(ZenthoInvokeJson, DeepSettingsContentLeavesTheStoreAsItWas) {
  auto dir = zentho::testing::fresh_test_dir("zentho-invoke-json", "settings");
  auto store = dir / "config" / "com.zentho.app" / "store.json";
  std::filesystem::create_directories(store.parent_path());
  std::ofstream(store) << "{\n  \"n\": 1\n}";
  // zentho-invoke runs the program's start-up steps first, which add the settings defaults:
  // let one harmless call write them, then the refused saves must change nothing.
  ASSERT_EQ(invoke(dir, "get_threads", "{}").status, 0);
  const std::string before = zentho::testing::read_file_bytes(store);
  for (std::size_t depth : {6000u, 100000u}) {
    // The deep text travels as a string inside the argument, so the outer JSON parses and the
    // command itself must refuse the content. That is why the status is 1 here and not 2. The
    // prefix is again 7 characters long, which gives column 134 for both depths.
    auto content = "{\"big\":" + nested(depth) + "}";
    auto r = invoke(dir, "manage_config", nlohmann::json{{"action", "save"}, {"content", content}}.dump());
    EXPECT_EQ(r.status, 1) << depth;
    EXPECT_EQ(r.err, "JSON 格式无效: recursion limit exceeded at line 1 column 134\n");
    EXPECT_EQ(zentho::testing::read_file_bytes(store), before);
  }
  auto ok = invoke(dir, "manage_config", R"({"action":"save","content":"{\"big\":[[1]]}"})");
  ASSERT_EQ(ok.status, 0) << ok.err;
  auto after = nlohmann::json::parse(zentho::testing::read_file_bytes(store));
  auto expected = nlohmann::json::parse(before);
  // A successful save merges: big is added, and the keys already in the store keep their values.
  expected["big"] = nlohmann::json::parse("[[1]]");
  EXPECT_EQ(after, expected);
  std::filesystem::remove_all(dir);
}

TEST(ZenthoInvokeJson, RepeatedPieceKeyIsRefused) {
  auto dir = zentho::testing::fresh_test_dir("zentho-invoke-json", "repeat");
  // With the last x winning, the piece would stand at 4,9 and match the selected one, so a parser
  // that let repeats pass would accept this call. The two literals join into one JSON text.
  auto r = invoke(dir, "get_point_and_eats",
                  R"({"pieces":[{"x":0,"x":4,"y":9,"square":"w","piece_type":"k"}],)"
                  R"("selected":{"x":4,"y":9,"square":"w","piece_type":"k"}})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "invalid args `pieces` for command `get_point_and_eats`: duplicate field `x`\n");
  std::filesystem::remove_all(dir);
}
