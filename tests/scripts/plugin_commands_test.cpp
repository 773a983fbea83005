/*
 * Checks the decisions made before a plug-in runs and the list shown to the user. The version and
 * entry checks are tried alone through tables; prepare_plugin_run then combines them with size
 * limits, catalogue lookup and the on/off switch. Catalogues are built in memory, while the
 * switches come from a real JSON file. A successful preparation holds state.running through the
 * slot in its result, so another run can succeed only after that slot is let go.
 */
#include "scripts/plugin_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/kv_store.h"
#include "support/test_files.h"

using namespace zentho::scripts;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// By default the plug-in allows both entries and has no version bounds, so a test states only the
// property it is about.
ScriptPlugin plugin(std::string id, std::vector<std::string> entries = {kEntryBoardContext, kEntryLibraryContext},
                    std::optional<std::string> min = std::nullopt, std::optional<std::string> max = std::nullopt) {
  ScriptPlugin p{std::move(id), "return 1;", {}};
  // Reads p.id because `id` has already been moved from. The name therefore keeps its ".js" ending
  // here.
  p.manifest.name = p.id;
  p.manifest.entries = std::move(entries);
  p.manifest.min_version = std::move(min);
  p.manifest.max_version = std::move(max);
  return p;
}

// Success becomes an empty string, so a table row can hold either outcome in one field.
std::string error_of(const zentho::Status& s) { return s ? "" : s.error(); }

}  // namespace

TEST(PluginChecks, AppCompatibility) {
  struct Row {
    const char* app;
    std::optional<std::string> min, max;
    std::string error;
  };
  // Both bounds are inclusive, as the first row shows. Numbers compare as numbers: 1.10.0 is above
  // 1.2.6, though as text it would sort below. A release is above its own pre-release, so a
  // maximum of 1.2.6-rc.1 shuts out 1.2.6. Unreadable bounds are ignored, but an unreadable app
  // version is refused even without bounds.
  const std::vector<Row> rows = {
      {"1.2.6", "1.2.6", "1.2.6", ""},
      {"1.2.6", "1.2.6-rc.1", std::nullopt, ""},  // a pre-release is lower
      {"1.2.6", "1.2.6+build", std::nullopt, "需要Zentho 1.2.6+build 或更新版本"},  // build metadata ranks higher
      {"1.2.6", "1.10.0", std::nullopt, "需要Zentho 1.10.0 或更新版本"},
      {"1.2.6", std::nullopt, "1.2.5", "仅适用Zentho 1.2.5 及更早版本"},
      {"1.2.6", std::nullopt, "1.2.6-rc.1", "仅适用Zentho 1.2.6-rc.1 及更早版本"},
      {"1.2.6", "bad", "1.0", ""},  // unreadable bounds are skipped
      {"1.2", std::nullopt, std::nullopt, "无法确认软件版本"},
  };
  for (const auto& r : rows) {
    PluginManifest m;
    m.min_version = r.min;
    m.max_version = r.max;
    EXPECT_EQ(error_of(check_app_compatibility(m, r.app)), r.error) << r.app << " " << r.min.value_or("-");
  }
}

TEST(PluginChecks, RunEntry) {
  const std::vector<std::string> both{kEntryBoardContext, kEntryLibraryContext}, board{kEntryBoardContext},
      library{kEntryLibraryContext};
  struct Row {
    // Points at the vectors above, which have to outlive the rows.
    const std::vector<std::string>* entries;
    bool game, selection;
    std::string error;
  };
  // Two inputs at once are a fault of their own. Without a selection the run is judged as a board
  // run, so a library-only plug-in gets the same text with or without a game. With neither input,
  // a plug-in that does allow the board gets the hint on where to start it.
  const std::vector<Row> rows = {
      {&both, true, false, ""},
      {&both, false, true, ""},
      {&both, true, true, "一次运行只能使用一个入口的数据"},
      {&both, false, false, "请在普通打谱标签中通过「棋盘右键 → 数据插件」运行此脚本"},
      {&library, false, false, "此脚本未声明棋盘右键入口，请按脚本的运行入口操作"},
      {&library, true, false, "此脚本未声明棋盘右键入口，请按脚本的运行入口操作"},
      {&board, false, true, "此脚本未声明棋谱管理页右键入口"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(error_of(check_run_entry(*r.entries, r.game, r.selection)), r.error) << r.game << r.selection;
}

TEST(PluginList, KeysInOrderWithSwitchesAndVersions) {
  PluginCatalog catalog;
  catalog.directory = "/opt/zentho/script";
  catalog.plugins = {plugin("a.js"), plugin("b.js", {kEntryLibraryContext}, "9.0.0")};
  catalog.errors = {{"c.js", "JS 文件需使用 UTF-8 编码"}};
  // "gone.js" is switched off but not in the catalogue, and it must leave no trace in the list.
  auto list = plugin_list_json(catalog, {"a.js", "gone.js"}, "1.2.6");
  // Pins the key order and the nulls for absent bounds. Being enabled and being compatible are
  // separate: b.js is switched on although its minimum version is not met.
  EXPECT_EQ(list.dump(),
            R"({"directory":"/opt/zentho/script","plugins":[)"
            R"({"id":"a.js","enabled":false,"compatible":true,"incompatibility":null,"manifest":{"name":"a.js","version":"1.0.0","description":"","author":"","minVersion":null,"maxVersion":null,"entries":["board-context","library-context"]}},)"
            R"({"id":"b.js","enabled":true,"compatible":false,"incompatibility":"需要Zentho 9.0.0 或更新版本","manifest":{"name":"b.js","version":"1.0.0","description":"","author":"","minVersion":"9.0.0","maxVersion":null,"entries":["library-context"]}}],)"
            R"("errors":[{"file":"c.js","message":"JS 文件需使用 UTF-8 编码"}]})");
}

// The checks of a run in their order: sizes, plug-in, switch, version, entry, and the run
// slot last.
TEST(PluginRunChecks, OrderAndLimits) {
  auto dir = zentho::testing::fresh_test_dir("runchecks", "order");
  auto store = dir / "plugins.json";
  { std::ofstream(store) << R"({"disabled":["off.js"]})"; }
  PluginCatalog catalog;
  // Apart from a.js, each plug-in fails one particular check: off.js the switch, old.js the
  // version, since its maximum is 1.0.0, and lib.js the entry for a game.
  catalog.plugins = {plugin("a.js"), plugin("off.js"), plugin("old.js", {kEntryBoardContext}, std::nullopt, "1.0.0"),
                     plugin("lib.js", {kEntryLibraryContext})};
  PluginState state;
  auto check = [&](std::string id, std::optional<Json> game, std::optional<std::vector<std::string>> selection) {
    // The result is local, so a slot it holds is released on return and the next check starts with
    // the slot free.
    auto r = prepare_plugin_run(state, catalog, store, "1.2.6", {std::move(id), std::move(game), std::move(selection)});
    return r ? std::string() : r.error();
  };
  const Json game = {{"moves", Json::array()}};
  // 33,554,432 is 32 × 1,048,576; two bytes are left for the quotes that JSON puts around the
  // string.
  std::string big(33'554'432 - 2, 'g');  // a string of exactly 32 MiB as JSON text
  EXPECT_EQ(check("a.js", Json(big), std::nullopt), "");
  EXPECT_FALSE(state.running->load());  // the slot went with the inputs
  big.push_back('g');
  // "none.js" is not in the catalogue, so getting the size text proves that sizes are checked
  // before the lookup. The selection checks below use the same trick.
  EXPECT_EQ(check("none.js", Json(big), std::nullopt), "当前棋谱 内容超过长度限制");
  EXPECT_EQ(check("a.js", Json(nullptr), std::nullopt),  // null is no game
            "请在普通打谱标签中通过「棋盘右键 → 数据插件」运行此脚本");
  EXPECT_EQ(check("none.js", std::nullopt, std::vector<std::string>{}), "请选择 1–10000 份棋谱");
  EXPECT_EQ(check("a.js", std::nullopt, std::vector<std::string>(10'000, "p.zt")), "");
  EXPECT_EQ(check("none.js", std::nullopt, std::vector<std::string>(10'001, "p.zt")), "请选择 1–10000 份棋谱");
  // A path may have up to 8192 bytes. In the next call only the second path is too long, so
  // checking the first one would not be enough.
  EXPECT_EQ(check("a.js", std::nullopt, std::vector<std::string>{std::string(8192, 'p')}), "");
  EXPECT_EQ(check("none.js", std::nullopt, std::vector<std::string>{"a", std::string(8193, 'p')}),
            "棋谱路径 内容超过长度限制");
  // Ids are compared with their case.
  EXPECT_EQ(check("A.js", game, std::nullopt), "脚本不存在，请重启软件重新加载");
  // Two inputs would also break the entry rule, but the version text comes first.
  EXPECT_EQ(check("old.js", game, std::vector<std::string>{"x"}), "仅适用Zentho 1.0.0 及更早版本");
  EXPECT_EQ(check("a.js", game, std::vector<std::string>{"x"}), "一次运行只能使用一个入口的数据");
  EXPECT_EQ(check("lib.js", game, std::nullopt), "此脚本未声明棋盘右键入口，请按脚本的运行入口操作");

  // While a run holds the slot: a switched-off plug-in still gets its own text first.
  auto held = prepare_plugin_run(state, catalog, store, "1.2.6", {"a.js", game, std::nullopt});
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(state.running->load());
  EXPECT_EQ(held->source, "return 1;");
  EXPECT_EQ(held->version, "1.2.6");
  // The slot is busy here, yet the switch is reported, because the slot is tried only after the
  // other checks have passed.
  EXPECT_EQ(check("off.js", game, std::nullopt), "脚本已停用");
  EXPECT_EQ(check("a.js", game, std::nullopt), "已有脚本正在运行，请稍候");
  // Frees the slot while the rest of `held` stays alive; the next call shows that this is enough.
  held->slot.reset();
  EXPECT_EQ(check("a.js", game, std::nullopt), "");

  { std::ofstream(store) << R"({"disabled":"off.js"})"; }
  (void)zentho::KvStore::open(store).value()->reload();
  // The file was rewritten directly, so the store is reloaded before this check. A damaged list
  // stops even a.js, which was never switched off.
  EXPECT_EQ(check("a.js", game, std::nullopt), "脚本启用配置损坏，请检查 plugins.json");
}

TEST(PluginRunChecks, TwoRunsAtOnceGiveExactlyOneBusyText) {
  auto store = zentho::testing::fresh_test_dir("runchecks", "busy") / "plugins.json";
  PluginCatalog catalog;
  catalog.plugins = {plugin("a.js")};
  PluginState state;
  // Repeated because a single round might not bring the two threads into the slot at the same
  // moment.
  for (int round = 0; round < 20; ++round) {
    std::promise<void> go;
    auto start = go.get_future().share();
    // Declared outside the threads so that the winner's slot lives on after its thread ends. If it
    // were released there, the other thread could succeed as well.
    zentho::Result<ScriptRunInputs> r1 = zentho::Err{""}, r2 = zentho::Err{""};
    auto run = [&](zentho::Result<ScriptRunInputs>* out) {
      start.wait();
      *out = prepare_plugin_run(state, catalog, store, "1.2.6", {"a.js", Json::object(), std::nullopt});
    };
    std::thread t1(run, &r1), t2(run, &r2);
    go.set_value();
    t1.join();
    t2.join();
    ASSERT_NE(r1.ok(), r2.ok());
    // Picks the loser, whichever thread that was.
    EXPECT_EQ((r1 ? r2 : r1).error(), "已有脚本正在运行，请稍候");
    r1 = zentho::Err{""};  // drops the winner's slot
    r2 = zentho::Err{""};
    EXPECT_FALSE(state.running->load());
  }
}
