/*
 * Runs KvStore against real files and compares what it holds in memory with what reaches the disk.
 * Changes go into memory first and get to the file through the delayed autosave, an explicit save
 * or flush_all. Opening or reloading brings file content in, and a file that is not a JSON object
 * is refused without being altered.
 */
#include "common/kv_store.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using zentho::KvStore;

namespace {

// Waits (bounded) until `pred` holds.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the limit, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

}  // namespace

TEST(KvStore, SharedInstanceAutosavesPrettyJson) {
  auto dir = zentho::testing::fresh_test_dir("zentho-kv", "autosave");
  auto file = dir / "store.json";
  auto a = KvStore::open(file);
  ASSERT_TRUE(a.ok()) << a.error();
  // The same file spelled differently must not give a second store, or the two could overwrite
  // each other's changes.
  auto b = KvStore::open(dir / "." / "store.json");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());  // one instance per file

  (*a)->set("font_size_config", {{"size", 14}});
  (*a)->set("board_configs", nlohmann::json::array({1}));
  EXPECT_TRUE((*b)->has("board_configs"));
  EXPECT_FALSE(fs::exists(file));  // not before the debounce delay
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
  EXPECT_EQ(zentho::testing::read_file_bytes(file),
            "{\n  \"board_configs\": [\n    1\n  ],\n  \"font_size_config\": {\n    \"size\": 14\n  }\n}");
  // No temporary file stays behind.
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  EXPECT_EQ(n, 1);
}

TEST(KvStore, MalformedFileFailsAndStaysUntouched) {
  auto dir = zentho::testing::fresh_test_dir("zentho-kv", "malformed");
  for (std::string text : {"{\"a\": 1", "[1,2]", "\"text\""}) {
    // The text lengths 7, 5 and 6 give three different file names, so no case meets a file left by
    // another.
    auto file = dir / ("s" + std::to_string(text.size()) + ".json");
    { std::ofstream(file) << text; }
    auto s = KvStore::open(file);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_NE(s.error().find(file.string()), std::string::npos);
    EXPECT_EQ(zentho::testing::read_file_bytes(file), text);
  }
  // An empty file is an empty store.
  auto empty = dir / "empty.json";
  { std::ofstream(empty) << ""; }
  auto s = KvStore::open(empty);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->length(), 0u);
}

TEST(KvStore, ReloadAddsFileKeysAndSaveIsExplicit) {
  auto dir = zentho::testing::fresh_test_dir("zentho-kv", "reload");
  auto file = dir / "plugins.json";
  { std::ofstream(file) << R"({"disabled": ["a.js"], "keep": 1})"; }
  auto s = KvStore::open(file);
  ASSERT_TRUE(s.ok());
  (*s)->set("mine", true);
  // Saving first leaves no pending change that an autosave could write over the file content put
  // there next.
  ASSERT_TRUE((*s)->save().ok());
  { std::ofstream(file) << R"({"disabled": [], "other": 2})"; }
  ASSERT_TRUE((*s)->reload().ok());
  auto snap = (*s)->snapshot();
  // Reload merges: keys in the file win, so disabled becomes empty and other appears, while keep
  // and mine stay although the file lacks them.
  EXPECT_EQ(snap, nlohmann::json::parse(R"({"disabled": [], "keep": 1, "mine": true, "other": 2})"));
  EXPECT_TRUE((*s)->erase("keep"));
  EXPECT_FALSE((*s)->erase("keep"));
  // Writes the erase out now instead of waiting for the autosave, so the file can be checked at
  // once.
  KvStore::flush_all();
  EXPECT_EQ(nlohmann::json::parse(zentho::testing::read_file_bytes(file)).count("keep"), 0u);
}
