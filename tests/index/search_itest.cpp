// The search commands through zentho-invoke on an index the program itself builds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "index_fixture.h"
#include "support/run_process.h"

namespace zt = zentho::testing;
using zentho::testing::IndexEnv;

TEST(SearchCommands, FilesPagingAndNameSearch) {
  IndexEnv env("search-invoke");
  for (int i = 0; i < 3; ++i) zt::write_zt(env.records / "sub" / ("g" + std::to_string(i) + ".zt"), zt::small_game(i));
  std::string var = "ZENTHO_RESOURCE_DIR=" + env.resources.string();
  // Each call is a new process that gets the resource folder through its environment and its
  // arguments as one JSON string. Nothing but the files on disk passes from the sync to the
  // searches after it.
  auto call = [&](const char* cmd, const nlohmann::json& args) {
    return zt::run_process({"/usr/bin/env", var, ZENTHO_INVOKE, cmd, args.dump()});
  };
  auto r = call("sync_chess_files", {{"rebuild", true}});
  ASSERT_EQ(r.status, 0) << r.err;

  // The index search: a page of one, the total and statistics of all, keys in their order.
  r = call("search_files", {{"currentPath", ""}, {"conditions", {{"query", "g"}}}, {"pageSize", 0}, {"indexedOnly", true}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto page = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(page["files"].size(), 0u) << r.out;  // "g" is no word of any title or player
  r = call("search_files", {{"currentPath", ""}, {"conditions", {{"result", 9}}}, {"page", 2}, {"pageSize", 2},
                            {"indexedOnly", true}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Result 9 sets no filter, so all three games count; page 2 of size 2 holds the one left over.
  // The ordered parse keeps the key order of the output: a plain json would sort and put "ext"
  // before "id".
  page = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(page["files"].size(), 1u);
  EXPECT_EQ(page["total_count"], 3);
  EXPECT_EQ(page.begin().key(), "files");
  EXPECT_EQ(page["files"][0].begin().key(), "id");
  EXPECT_EQ(page["statistics"]["results"].size(), 4u);

  // Only a query: file names below the folder, no statistics.
  r = call("search_files", {{"currentPath", (env.records / "sub").string()}, {"conditions", {{"query", "g1"}}}});
  ASSERT_EQ(r.status, 0) << r.err;
  page = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(page["files"].size(), 1u) << r.out;
  EXPECT_EQ(page["files"][0]["name"], "g1.zt");
  EXPECT_TRUE(page["statistics"].is_null());
  // Without conditions and without indexedOnly the answer is empty, not the whole index. The text
  // itself is compared after its trailing newlines are cut, which pins the key order too.
  r = call("search_files", {{"currentPath", ""}, {"conditions", nlohmann::json::object()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find_last_not_of("\n") + 1), R"({"files":[],"total_count":0,"statistics":null})");

  // Errors: the texts, never a crash.
  r = call("search_files", {{"currentPath", "rel"}, {"conditions", {{"query", "x"}}}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("Search path must be absolute"), std::string::npos) << r.out << r.err;
  r = call("search_files", {{"currentPath", ""}, {"conditions", {{"year", "2020年"}}}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("SQLite 搜索失败: An invalid argument was passed: '年份必须是数字'"), std::string::npos)
      << r.out << r.err;
  // 2^60 pages of 1000 is about 1.15e21, more than 64 bits hold, so the request has to end in the
  // error for a too large page.
  r = call("search_files", {{"currentPath", ""}, {"conditions", {{"result", 9}}}, {"page", std::uint64_t{1} << 60},
                            {"pageSize", 1000}, {"indexedOnly", true}});
  EXPECT_NE((r.out + r.err).find("搜索页码过大"), std::string::npos) << r.out << r.err;
  // The result is a number in the conditions; the text "1" is refused.
  r = call("search_all_files", {{"conditions", {{"result", "1"}}}});
  EXPECT_NE(r.status, 0);
  r = call("search_all_files", {{"conditions", {{"redPlayer", "红方"}}}});
  EXPECT_EQ(r.status, 0) << r.err;
}
