// The plug-in commands through zentho-invoke, which stands in for the main window's page: a
// run's bridged command calls go through the real dispatcher and come back through
// script_plugin_reply.
#include "support/invoke_batch.h"
#include "support/real_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using nlohmann::json;
using zentho::testing::batch_call;
using zentho::testing::InvokeBatch;

namespace {

// zentho-invoke with a script folder of its own and no switches stored yet.
struct ScriptBatch : InvokeBatch {
  // Default member initializers run after the InvokeBatch base is constructed, so base already has
  // its value here and the constructor body can use the finished path.
  std::filesystem::path scripts = base / "script";
  explicit ScriptBatch(const std::string& prefix) : InvokeBatch(prefix) {
    std::filesystem::create_directories(scripts);
    ::setenv("ZENTHO_SCRIPT_DIR", scripts.c_str(), 1);
    // The null check matters because building a path from a null pointer is undefined. Removing a
    // file that does not exist is no error, so this also works when nothing has been stored yet.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::remove(std::filesystem::path(config ? config : "") / "com.zentho.app" / "plugins.json");
  }
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // later b.run. A second call with the same name replaces the content.
  void script(const std::string& name, const std::string& text) { std::ofstream(scripts / name) << text; }
};

// The default supplies an empty game, which makes the call a run from the board. A caller's extra
// replaces that default whole instead of merging with it, so a call that passes only selection
// carries no game.
json run_call(const std::string& id, json extra = {{"game", json::object()}}) {
  extra["id"] = id;
  extra["bridge"] = "__CHANNEL__:1";
  return batch_call("script_plugin_run", extra);
}

}  // namespace

TEST(ScriptCommandsInvoke, ListSwitchAndWindowChecks) {
  ScriptBatch b("scripts-list-");
  b.script("a.js", "// @name 甲\n// @version 2.0.0\n// @entry library-context\nreturn 1;");
  // This text does not parse, so b.js is reported under errors and not under plugins, and
  // switching it is answered as if the script did not exist.
  b.script("b.js", "return (;");
  // Replies are read by position, out[0] for the first call. The order matters: a.js is disabled
  // before the first list and enabled again before the second, so the two lists show both states
  // of the switch.
  auto out = b.run({
      batch_call("script_plugin_enable", {{"id", "a.js"}, {"enabled", false}}),
      batch_call("script_plugin_list", json::object()),
      batch_call("script_plugin_enable", {{"id", "b.js"}, {"enabled", false}}),
      batch_call("script_plugin_enable", {{"id", "a.js"}, {"enabled", true}}),
      batch_call("script_plugin_list", json::object()),
      {{"cmd", "script_plugin_list"}, {"args", json::object()}, {"label", "main "}},
      {{"cmd", "script_plugin_enable"}, {"args", {{"id", "a.js"}, {"enabled", true}}}, {"label", "Main"}},
      {{"cmd", "script_plugin_reply"}, {"args", {{"requestId", "x"}}}, {"label", "search"}},
      batch_call("script_plugin_reply", {{"requestId", "never-sent"}, {"value", 1}}),
      batch_call("script_plugin_reply", json::object()),
      batch_call("script_plugin_run", {{"id", "a.js"}}),
  });
  ASSERT_EQ(out.size(), 11u);
  EXPECT_EQ(out[0], (json{{"ok", nullptr}}));
  const auto& list = out[1]["ok"];
  EXPECT_EQ(list["directory"], b.scripts.string());
  // A wrong size must stop the test here: list is const, and indexing past the end of a const JSON
  // array is undefined.
  ASSERT_EQ(list["plugins"].size(), 1u);
  EXPECT_EQ(list["plugins"][0]["id"], "a.js");
  EXPECT_EQ(list["plugins"][0]["enabled"], false);
  EXPECT_EQ(list["plugins"][0]["manifest"]["name"], "甲");
  EXPECT_EQ(list["errors"][0]["file"], "b.js");
  EXPECT_EQ(out[2], (json{{"error", "脚本不存在，请重启软件重新加载"}}));
  EXPECT_EQ(out[4]["ok"]["plugins"][0]["enabled"], true);
  // The label has to match exactly: "main " with a trailing space, "Main" and "search" are refused
  // alike, whether the command is list, enable or reply.
  for (int i : {5, 6, 7}) EXPECT_EQ(out[i], (json{{"error", "脚本只能在主窗口使用"}})) << i;
  EXPECT_EQ(out[8], (json{{"ok", nullptr}}));  // an unknown request is dropped quietly
  EXPECT_EQ(out[9]["error"], "invalid args `requestId` for command `script_plugin_reply`: command script_plugin_reply missing required key requestId");
  EXPECT_EQ(out[10]["error"], "invalid args `bridge` for command `script_plugin_run`: command script_plugin_run missing required key bridge");
}

// 重新加载: scripts added since the last scan appear after script_plugin_reload, not before;
// only the main window may ask for it.
TEST(ScriptCommandsInvoke, ReloadScansTheFolderAgain) {
  ScriptBatch b("scripts-reload-");
  b.script("a.js", "return 1;");
  const std::string added = "// @name 新脚本\nreturn 2;";
  json bytes = json::array();
  // The loop variable is unsigned so that UTF-8 bytes become numbers from 0 to 255. The first byte
  // of 新 is 0xE6, pushed as 230; a signed char would give -26.
  for (unsigned char c : added) bytes.push_back(c);
  // b.js is saved by a command in the middle of the batch because it must appear after the first
  // list. Written with b.script beforehand, it would already be there for the first scan and the
  // test would show nothing.
  auto out = b.run({
      batch_call("script_plugin_list", json::object()),
      batch_call("save_file_to_disk", {{"path", (b.scripts / "b.js").string()}, {"bytes", bytes}}),
      batch_call("script_plugin_list", json::object()),
      batch_call("script_plugin_reload", json::object()),
      batch_call("script_plugin_list", json::object()),
      {{"cmd", "script_plugin_reload"}, {"args", json::object()}, {"label", "advancedSearch"}},
  });
  ASSERT_EQ(out.size(), 6u);
  auto ids = [](const json& reply) {
    std::vector<std::string> v;
    for (const auto& p : reply["ok"]["plugins"]) v.push_back(p["id"]);
    return v;
  };
  EXPECT_EQ(ids(out[0]), std::vector<std::string>{"a.js"});
  EXPECT_EQ(out[1], (json{{"ok", nullptr}}));
  // b.js is on disk by now, yet the list still gives the earlier scan. The reload reply carries
  // the new list itself, in the same shape, so ids can read both.
  EXPECT_EQ(ids(out[2]), std::vector<std::string>{"a.js"});
  EXPECT_EQ(ids(out[3]), (std::vector<std::string>{"a.js", "b.js"}));
  EXPECT_EQ(out[3]["ok"]["plugins"][1]["manifest"]["name"], "新脚本");
  EXPECT_EQ(ids(out[4]), (std::vector<std::string>{"a.js", "b.js"}));
  EXPECT_EQ(out[5], (json{{"error", "脚本只能在主窗口使用"}}));
}

// A script calls commands through the page, copies a text and returns one; commands keep their
// own checks, and the plug-in commands are out of a script's reach.
TEST(ScriptCommandsInvoke, RunWithBridgedCommandsAndClipboard) {
  ScriptBatch b("scripts-run-");
  b.script("mate.js", R"(// @entry board-context
const game = await zentho.getCurrentGame();
const r = await zentho.invoke('mate_check', { fen: game.fen, maxMoves: 1 });
let refused = '';
try { await zentho.invoke('mate_check', { fen: 'bad' }); } catch (e) { refused = e.message; }
let manage = '';
try { await zentho.invoke('script_plugin_list'); } catch (e) { manage = e.message; }
await zentho.clipboard.writeText('杀着 ' + r.mate_in);
return [r.mate_in, refused, manage].join('|');
)");
  // Declares only the library entry, so running it with the default game must be refused with the
  // board message.
  b.script("lib.js", "// @entry library-context\nreturn 'x';");
  std::string err;
  auto out = b.run({run_call("mate.js", {{"game", {{"fen", "3k5/9/9/9/9/9/9/9/4R4/3K5 w"}}}}),
                    run_call("lib.js"), run_call("mate.js", {{"selection", json::array({"a.zt"})}})},
                   &err);
  ASSERT_EQ(out.size(), 3u);
  // The three parts joined by | are the mate length 1, the command's own message for the bad FEN,
  // and the refusal to manage scripts. Both failures reach the script as exceptions whose message
  // it can read, and the run still ends in ok.
  EXPECT_EQ(out[0], (json{{"ok", {{"text", "1|FEN 解析失败（或缺少将/帅）|不能从脚本调用脚本管理命令"}, {"copied", true}}}}))
      << out[0].dump();
  EXPECT_NE(err.find(R"({"event":"clipboard-text","payload":"杀着 1"})"), std::string::npos) << err;
  EXPECT_EQ(out[1], (json{{"error", "此脚本未声明棋盘右键入口，请按脚本的运行入口操作"}}));
  // A selection asks for the library entry, which mate.js does not declare. The entry error is
  // expected although the test creates no a.zt.
  EXPECT_EQ(out[2], (json{{"error", "此脚本未声明棋谱管理页右键入口"}}));
}

// The sample of a library plug-in: it reads the selected games of a library converted from real
// record files, calls one command through the page and copies a text.
TEST(ScriptCommandsInvoke, SampleReadsSelectedGamesOfARealLibrary) {
  ZENTHO_NEED_REAL_FILES();
  ScriptBatch b("scripts-sample-");
  const auto folder = b.root / "实战";
  std::filesystem::create_directories(folder);
  for (const char* name : {"xqf/wk-test1.xqf", "pgn/wk-endgame_test.pgn"})
    std::filesystem::copy_file(zentho::testing::real_files_dir() / name, folder / std::filesystem::path(name).filename());
  const auto library = (b.root / "实战.ztl").string();
  // Both calls share one batch because the second expands the library that the first writes next
  // to the folder, under the folder's name plus .ztl.
  auto made = b.run({batch_call("folder_to_ztl", {{"folderPath", folder.string()}}),
                     batch_call("expand_ztl", {{"ztlPath", library}})});
  ASSERT_EQ(made[0]["ok"]["games"], 2) << made[0].dump();
  json selection = json::array();
  // A game inside a library is addressed as the library path, a backslash and the game's name with
  // .zt. If the expand call failed, the loop finds no rows and the size check below prints its
  // reply.
  for (const auto& row : made[1]["ok"]) selection.push_back(library + "\\" + row["name"].get<std::string>() + ".zt");
  ASSERT_EQ(selection.size(), 2u) << made[1].dump();

  b.script("sample.js", R"(// @name 局面清单
// @entry library-context
const games = await zentho.getSelectedGames();
const checks = [];
for (const g of games) {
  const r = await zentho.invoke('mate_check', { fen: g.initialFen, maxMoves: 1 });
  checks.push(r.side);
}
await zentho.clipboard.writeText(games.map(g => g.title + '\t' + g.initialFen).join('\n'));
return games.length + ' 局，先行方 ' + checks.join(',');
)");
  std::string err;
  auto out = b.run({run_call("sample.js", {{"selection", selection}})}, &err);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].contains("ok")) << out[0].dump();
  EXPECT_EQ(out[0]["ok"]["copied"], true);
  const std::string text = out[0]["ok"]["text"];
  EXPECT_EQ(text, "2 局，先行方 w,w");
  // The copied text: one line per game, the title and its start position.
  auto at = err.find(R"("event":"clipboard-text","payload":")");
  ASSERT_NE(at, std::string::npos) << err;
  // Cuts the event out up to the end of its line. The newline the script puts between games is
  // escaped inside the JSON string, so it does not end the cut and both games stay in it.
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find("rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR"), std::string::npos) << line;
  EXPECT_NE(line.find("3aka3/2c1n4/4bP3/9/4N4/9/9/9/9/4K4 w"), std::string::npos) << line;
}
