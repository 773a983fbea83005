/*
 * Runs manage_config_at against a store file in a fresh test directory. One test saves while a
 * KvStore on the same file is open with an unwritten change, and checks both that instance and the
 * bytes on disk. The other starts from text that is not valid JSON, which must be readable as it
 * is and replaceable.
 */
#include <gtest/gtest.h>

#include "support/test_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "common/kv_store.h"

using namespace zentho;
using namespace zentho::app;
namespace fs = std::filesystem;

namespace {

}  // namespace

TEST(ManageConfigCommand, SavedEditIsWhatTheSharedStoreHoldsAndWrites) {
  const auto file = zentho::testing::fresh_test_dir("zentho-cc", "shared") / "store.json";
  std::ofstream(file) << R"({"engine_config": [], "select_board": "清新.jfif"})";
  auto kv = KvStore::open(file);
  ASSERT_TRUE(kv.ok());
  (*kv)->set("list_columns", nlohmann::json::array({"ext"}));  // a pending autosave

  // The saved object names only select_board, so the later checks of engine_config and
  // list_columns show that a save merges into the store and keeps the pending change.
  Reply r = manage_config_at(file, "save", std::string(R"({"select_board":"竹排.png"})"));
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  EXPECT_EQ(r.json, "Success");
  EXPECT_EQ(*(*kv)->get("select_board"), "竹排.png");
  // The instance saved at once and later autosaves write the same content.
  KvStore::flush_all();
  const auto saved = nlohmann::json::parse(zentho::testing::read_file_bytes(file));
  EXPECT_EQ(saved["select_board"], "竹排.png");
  EXPECT_EQ(saved["engine_config"], nlohmann::json::array());
  EXPECT_EQ(saved["list_columns"], nlohmann::json::array({"ext"}));

  Reply read = manage_config_at(file, "read", std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(read.json.get<std::string>())["select_board"], "竹排.png");
  EXPECT_EQ(manage_config_at(file, "load", std::nullopt).error, "未知的操作指令");
}

TEST(ManageConfigCommand, ABrokenFileIsShownAndCanBeReplaced) {
  const auto file = zentho::testing::fresh_test_dir("zentho-cc", "broken") / "store.json";
  std::ofstream(file) << "[1, 2";
  Reply read = manage_config_at(file, "read", std::nullopt);
  ASSERT_EQ(read.kind, Reply::Kind::Json);
  EXPECT_EQ(read.json, "[1, 2");
  Reply saved = manage_config_at(file, "save", std::string(R"({"a":1})"));
  EXPECT_EQ(saved.json, "Success");
  // Compares exact bytes: two-space indentation and no newline at the end.
  EXPECT_EQ(zentho::testing::read_file_bytes(file), "{\n  \"a\": 1\n}");
}
