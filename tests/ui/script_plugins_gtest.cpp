// Script plug-ins in the program as it starts (run under xvfb-run): the manager page lists a
// sample plug-in, which then runs on the selected games of a library converted from real record
// files. The script reads the games, calls one command through the page's bridge and copies a
// text; the page shows the result. Screenshots go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <fstream>

#include "app/program/app_setup.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "files/library_commands.h"
#include "gui_page.h"
#include "gui_program.h"
#include "platform/gui_harness.h"
#include "support/real_files.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSample = R"(// @name 局面清单
// @version 1.0.0
// @description 列出选中棋谱的标题与起始局面
// @entry library-context
const games = await zentho.getSelectedGames();
const sides = [];
for (const g of games) {
  const r = await zentho.invoke('mate_check', { fen: g.initialFen, maxMoves: 1 });
  sides.push(r.side);
}
await zentho.clipboard.writeText(games.map(g => g.title + '\t' + g.initialFen).join('\n'));
return games.length + ' 局，先行方 ' + sides.join(',');
)";

constexpr const char* kHelpers = R"JS(
  const app = () => document.querySelector('#app').__vue_app__;
  const messages = () => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim());
)JS";

}  // namespace

TEST(ScriptPluginsGui, ManagerListsASampleThatRunsOnTheSelectedGamesOfARealLibrary) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("script-plugins");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  const fs::path scripts = dir / "script";
  fs::create_directories(scripts);
  ::setenv("ZENTHO_SCRIPT_DIR", scripts.c_str(), 1);
  std::ofstream(scripts / "sample.js") << kSample;

  // A library made by our own writers from a real XQF and a real PGN.
  const fs::path folder = dir / "resources" / "棋谱" / "实战";
  fs::create_directories(folder);
  for (const char* name : {"xqf/wk-test1.xqf", "pgn/wk-endgame_test.pgn"})
    fs::copy_file(zentho::testing::real_files_dir() / name, folder / fs::path(name).filename());
  files::NullGameIndex index;
  ASSERT_TRUE(files::folder_to_ztl_worker(folder.string(), index, [](const auto&) { return ok_status(); }).ok());
  const std::string library = files::folder_library_path(folder).string();
  auto listed = files::expand_ztl(library);
  ASSERT_TRUE(listed.ok()) << listed.error();
  nlohmann::json selection = nlohmann::json::array();
  for (const auto& row : nlohmann::json::from_msgpack(*listed)) selection.push_back(library + "\\" + row["name"].get<std::string>() + ".zt");
  ASSERT_EQ(selection.size(), 2u);

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;

  // The manager page, opened from the toolbar's tools menu.
  auto listing = call_script(main->web_view(), page_script(kHelpers, R"JS(
    await wait(() => document.querySelector('[data-guide="tool-tool"]'));
    document.querySelector('[data-guide="tool-tool"]').click();
    const item = await wait(() => document.querySelector('.tb-dropdown [data-action="script_plugins"]'));
    if (!item) return { error: 'no menu item' };
    item.click();
    const card = await wait(() => document.querySelector('.pm-card'));
    return { card: card ? card.innerText : '', detail: (document.querySelector('[data-testid="plugin-detail"]') || {}).innerText || '' };
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(listing.has_value()) << "no report from the main page";
  auto l = nlohmann::json::parse(*listing);
  EXPECT_NE(l.value("card", "").find("局面清单"), std::string::npos) << l.dump();
  EXPECT_NE(l.value("detail", "").find("棋谱管理页 · 选中棋谱 → 右键 → 数据插件 → 局面清单"), std::string::npos) << l.dump();
  snapshot(main, "script-plugins-manager", 10000);

  // The run of the record manager's menu, with the manager page active.
  auto ran = call_script(main->web_view(), page_script(kHelpers, "const selection = " + selection.dump() + ";" + R"JS(
    try {
    await app().config.globalProperties.$router.push('/manualList');
    await sleep(200);
    document.querySelector('#app')._vnode.component.provides.runSelectionPlugin('sample.js', selection);
    const box = await wait(() => document.querySelector('.plugin-quick-result'));
    const out = { messages: messages(), title: '', text: '' };
    if (box) {
      out.title = box.querySelector('.el-message-box__title').textContent.trim();
      out.text = box.querySelector('.el-message-box__message').textContent.trim();
    }
    out.clipboard = await window.__ZENTHO__.invoke('plugin:clipboard-manager|read_text');
    return out;
    } catch (e) { return { error: String(e && e.message || e) + ' ' + String(e) }; }
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(ran.has_value()) << "no report from the main page";
  auto r = nlohmann::json::parse(*ran);
  EXPECT_EQ(r["title"], "局面清单 · 处理结果") << r.dump();
  EXPECT_EQ(r["text"], "2 局，先行方 w,w") << r.dump();
  EXPECT_NE(r["messages"].dump().find("脚本执行完成，已复制到剪贴板"), std::string::npos) << r.dump();
  const std::string copied = r.value("clipboard", "");
  EXPECT_NE(copied.find("rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR"), std::string::npos) << copied;
  EXPECT_NE(copied.find("3aka3/2c1n4/4bP3/9/4N4/9/9/9/9/4K4 w"), std::string::npos) << copied;
  // The box stays open until dismissed. The test's window gets no animation frames, so the
  // box's fade-in would never start: end it before the picture.
  auto shown = call_script(main->web_view(), R"JS(
    const box = document.querySelector('.plugin-quick-result');
    if (!box) return false;
    box.closest('.el-overlay').classList.remove('fade-in-linear-enter-from', 'fade-in-linear-enter-active');
    return box.offsetParent !== null;
  )JS");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, "true");
  snapshot(main, "script-plugins-result", 10000);
}
