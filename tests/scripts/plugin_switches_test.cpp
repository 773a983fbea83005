/*
 * Checks how switching plug-ins off is stored under "disabled" in a JSON file. The tests change a
 * switch with set_plugin_enabled, then look at the outcome through load_disabled_plugins and, in
 * places, in the file itself, since the two can differ when a save fails. The catalogue passed in
 * decides which ids may be switched.
 */
#include "scripts/plugin_switches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/kv_store.h"
#include "support/test_files.h"

using namespace zentho::scripts;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Also adds broken.js as an error only, so a test can show that a refused script cannot be
// switched.
PluginCatalog catalog_of(std::initializer_list<std::string> ids) {
  PluginCatalog c;
  for (const auto& id : ids) c.plugins.push_back({id, "return 1;", {}});
  c.errors.push_back({"broken.js", "Error: x"});
  return c;
}

// Parses the file directly, to see what was really written rather than what the loader reports.
Json stored(const fs::path& file) { return Json::parse(zentho::testing::read_file_bytes(file))["disabled"]; }

}  // namespace

TEST(PluginSwitches, OffOnAndTheStoredList) {
  auto file = zentho::testing::fresh_test_dir("switches", "basic") / "plugins.json";
  auto catalog = catalog_of({"a.js", "b.js"});
  EXPECT_TRUE(load_disabled_plugins(file)->empty());  // no file: none is off
  ASSERT_TRUE(set_plugin_enabled(file, catalog, "a.js", false));
  ASSERT_TRUE(set_plugin_enabled(file, catalog, "a.js", false));  // again: same list
  EXPECT_EQ(stored(file), Json::parse(R"(["a.js"])"));
  EXPECT_EQ(*load_disabled_plugins(file), DisabledSet{"a.js"});
  ASSERT_TRUE(set_plugin_enabled(file, catalog, "a.js", true));
  EXPECT_EQ(stored(file), Json::array());  // an empty list, not a missing key

  // In turn: wrong case, an id listed only among the errors, and an id that is unknown.
  for (const char* id : {"A.js", "broken.js", "c.js"}) {
    auto r = set_plugin_enabled(file, catalog, id, false);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "脚本不存在，请重启软件重新加载");
  }
}

TEST(PluginSwitches, BrokenStoredValueIsRefusedAndLeftAlone) {
  auto dir = zentho::testing::fresh_test_dir("switches", "broken");
  auto catalog = catalog_of({"a.js"});
  int n = 0;
  // One element that is not a string spoils the whole list, as the second text shows.
  for (const char* text : {R"({"disabled":"a.js"})", R"({"disabled":["a.js",1]})", R"({"disabled":{}})"}) {
    auto file = dir / ("p" + std::to_string(n++) + ".json");
    { std::ofstream(file) << text; }
    auto listed = load_disabled_plugins(file);
    ASSERT_FALSE(listed) << text;
    EXPECT_EQ(listed.error(), "脚本启用配置损坏，请检查 plugins.json");
    // Even switching on is refused, since saving a new list would overwrite the damaged value.
    auto r = set_plugin_enabled(file, catalog, "a.js", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "脚本启用配置损坏，请检查 plugins.json");
    EXPECT_EQ(zentho::testing::read_file_bytes(file), text);
  }
}

TEST(PluginSwitches, FailedSaveKeepsTheOldSwitch) {
  auto dir = zentho::testing::fresh_test_dir("switches", "save") / "config";
  fs::create_directories(dir);
  auto file = dir / "plugins.json";
  auto catalog = catalog_of({"a.js", "b.js"});
  // Gives the store an earlier state that the failed save must not disturb.
  ASSERT_TRUE(set_plugin_enabled(file, catalog, "a.js", false));
  // The store's folder becomes a file: no write can succeed, whoever runs the test.
  fs::remove_all(dir);
  { std::ofstream(dir) << "x"; }
  auto r = set_plugin_enabled(file, catalog, "b.js", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("保存脚本状态失败：", 0), 0u) << r.error();
  // The file is gone from the disk, so this answer comes from memory. It must not contain b.js,
  // whose change was never saved.
  EXPECT_EQ(*load_disabled_plugins(file), DisabledSet{"a.js"});
  fs::remove(dir);
}

// Every call reads, changes and writes the whole list: calls at once must not lose changes.
TEST(PluginSwitches, ConcurrentSwitchesLoseNothing) {
  auto file = zentho::testing::fresh_test_dir("switches", "race") / "plugins.json";
  PluginCatalog catalog;
  for (int i = 0; i < 24; ++i) catalog.plugins.push_back({"p" + std::to_string(i) + ".js", "", {}});
  std::vector<std::thread> threads;
  for (const auto& p : catalog.plugins)
    threads.emplace_back([&, id = p.id] { EXPECT_TRUE(set_plugin_enabled(file, catalog, id, false)); });
  for (auto& t : threads) t.join();
  // Checks both the loaded set and the file: a lost update could show in either.
  EXPECT_EQ(load_disabled_plugins(file)->size(), 24u);
  EXPECT_EQ(stored(file).size(), 24u);
}
