// The record manager in the program as it starts (run under xvfb-run): a generated record
// folder (3 folders, 2 libraries of 500 games, 200 loose files in every writable format) is
// listed, a game opened, a folder converted to a library, a library entry renamed and
// another deleted; the disk is checked for exactly these changes. Screenshots of the list,
// icon and tree views go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "app/program/app_setup.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "files/file_ztl.h"
#include "files/save_game.h"
#include "files/support/library_fixtures.h"
#include "gui_page.h"
#include "gui_program.h"
#include "platform/gui_harness.h"
#include "records/file_zt.h"
#include "support/game_gen.h"
#include "support/real_files.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

// Put in front of every script this file runs. `row` matches the exact text of a name and `tab` a
// part of a title; both give undefined when nothing matches, so scripts poll them through `wait`.
// `mouse` aims 12 px inside the left edge at half height, with coordinates taken from the
// element's current box, and spreads `extra` last, so a caller can override the button and the
// position.
constexpr const char* kHelpers = R"JS(
  const active = () => (document.querySelector('.modern-tab.active .modern-tab-title') || {}).textContent || '';
  const row = (name) => [...document.querySelectorAll('.fm-row, .fm-icon')].find((r) => (r.querySelector('.fm-name, span') || {}).textContent === name);
  const mouse = (el, type, extra = {}) => { const b = el.getBoundingClientRect(); el.dispatchEvent(new MouseEvent(type, { bubbles: true, button: extra.button || 0, clientX: b.left + 12, clientY: b.top + b.height / 2, ...extra })); };
  const menuItem = (action) => document.querySelector(`.fm-menu [data-action="${action}"]`);
  const messages = () => [...document.querySelectorAll('.el-message, .el-notification')].map((e) => e.textContent.trim());
  const tab = (title) => [...document.querySelectorAll('.modern-tab')].find((t) => t.textContent.includes(title));
  const rowCount = () => document.querySelectorAll('.fm-row').length;
)JS";
std::string script(const std::string& body) { return page_script(kHelpers, body); }

// Direct entries only, files and folders alike: a change inside a subfolder does not show here,
// which is why the test looks into 甲组 separately. The set makes two listings comparable, since
// directory_iterator promises no order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

// The steps build on one another in one window and one folder, so their order matters: `before` is
// the baseline for the conversion, and the listing after the conversion is the baseline for the
// rename and the delete. A step that leaves the page in another state breaks the scripts after it.
TEST(ManagerGui, ListsOpensConvertsRenamesAndDeletesOnARecordFolder) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  // The three variables below must be set before start_main, so that configuration, data and
  // resources are looked up under this test's own directory and not in the user's home.
  const auto dir = fresh_dir("manager");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  const fs::path root = dir / "resources" / "棋谱";

  // The record folder, written with our own writers.
  std::mt19937 rng(7);
  // The constant seed gives the same generator sequence on every run, so a failure can be repeated
  // on the same games.
  zentho::testing::GenOptions opt;
  opt.plies = 16;
  opt.variations = 1;
  // Only 甲组 gets games, three of them, and that number comes back in the conversion message and in
  // the new library. The other two folders stay empty and just add entries to the list.
  for (const char* f : {"甲组", "乙组", "丙组"}) fs::create_directories(root / f);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(files::save_chess_file(root / "甲组" / ("甲" + std::to_string(i) + ".xqf"), zentho::testing::random_game(rng, opt, i), true).ok());
  // Both libraries get this same vector, 第0局 to 第499局. 大库一 is edited later while 大库二 is left
  // alone, so the vector still describes 大库二 at the end.
  std::vector<std::string> titles;
  for (int i = 0; i < 500; ++i) titles.push_back("第" + std::to_string(i) + "局");
  zentho::testing::make_library(root / "大库一.ztl", titles);
  zentho::testing::make_library(root / "大库二.ztl", titles);
  const char* formats[] = {"zt", "xqf", "pgn", "dxq"};
  // The format follows from i % 4, which gives 50 files of each: i = 0 is 散1000.zt, i = 1 is
  // 散1001.xqf, i = 199 is 散1199.dxq. The first script looks for 散1000.zt and 散1001.xqf by name, so
  // a change to the order of `formats` or to the start number has to be carried over there.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "散" + std::to_string(1000 + i) + "." + formats[i % 4];
    ASSERT_TRUE(files::save_chess_file(root / name, zentho::testing::random_game(rng, opt, i), true).ok()) << name;
  }
  // Taken before the program starts, so whatever it adds to the folder later counts as a change. 3
  // folders + 2 libraries + 200 loose files = 205 names.
  const auto before = names_in(root);
  ASSERT_EQ(before.size(), 205u);

  MainProgram program;
  // start_main answers with a text, and an empty one means the start succeeded. The test stops on
  // anything else, because program.main is used from here on.
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;

  // List the root, open a loose game, come back.
  auto listed = call_script(main->web_view(), script(R"JS(
    const out = {};
    await wait(() => tab('棋谱管理'));
    tab('棋谱管理').click();
    out.listed = !!(await wait(() => row('散1000.zt')));
    out.metadata = !!(await wait(() => [...row('散1000.zt').querySelectorAll('.fm-text')].some((c) => c.textContent.startsWith('红方'))));
    out.rendered = rowCount();
    const m = performance.getEntriesByName('zentho:manager-list-shown').pop(), s = performance.getEntriesByName('zentho:manager-list-start').pop();
    out.listMs = m && s ? Math.round(m.startTime - s.startTime) : -1;
    row('散1001.xqf').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    out.opened = !!(await wait(() => active() === '散1001.xqf' && document.querySelector('.move-cell')));
    tab('棋谱管理').click();
    await wait(() => row('甲组'));
    await sleep(300);
    return out;
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(listed.has_value()) << "no report from the main page";
  auto r1 = nlohmann::json::parse(*listed);
  // Each flag is the outcome of a wait turned into a boolean, so a timeout arrives as false and
  // not as a missing report. The row and its 红方 cell are waited for one after the other, which
  // tells a list that never came from one whose details never came.
  EXPECT_EQ(r1["listed"], true) << r1.dump();
  EXPECT_EQ(r1["metadata"], true) << r1.dump();
  EXPECT_EQ(r1["opened"], true) << r1.dump();
  // `rendered` counts the row elements in the page, not the entries of the folder: with 205
  // entries, a list that put them all into the page would fail here. It also means that `row`
  // finds only entries that are rendered at the moment, so scripts should name ones near the top
  // of the view.
  EXPECT_LT(r1["rendered"].get<int>(), 60) << "the list renders only the rows on screen: " << r1.dump();
  // Printed for information, without a limit. The script sends -1 when one of the two performance
  // marks is absent.
  std::printf("manager: 205 rows listed in %d ms\n", r1["listMs"].get<int>());
  snapshot(main, "manager-list", 8000);

  // Folder 甲组 becomes a library beside it.
  auto converted = call_script(main->web_view(), script(R"JS(
    mouse(row('甲组'), 'contextmenu', { button: 2 });
    const item = await wait(() => menuItem('allToZtl'));
    if (!item) return { error: 'no menu entry' };
    item.click();
    return { shown: await wait(() => messages().find((m) => m.includes('转换'))) };
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(converted.has_value());
  // Compares the whole message, so the library name and the game count are checked along with the
  // success. If the script left early with an error object, `shown` is null, the comparison fails
  // and the raw report is printed.
  EXPECT_EQ(nlohmann::json::parse(*converted)["shown"], "转换成功！生成棋库「甲组.ztl」，共 3 局") << *converted;
  const auto after_convert = names_in(root);
  // The names present now but not before. Exactly one is accepted, so a temporary file left beside
  // the library would fail the test.
  std::set<std::string> added;
  for (const auto& n : after_convert)
    if (!before.count(n)) added.insert(n);
  ASSERT_EQ(added, (std::set<std::string>{"甲组.ztl"}));
  // Counts the games in the file itself, independently of the number the message claims.
  EXPECT_EQ(zentho::testing::library_titles(root / "甲组.ztl").size(), 3u);

  // In library 大库一: rename the first entry, then delete the second.
  auto renamed = call_script(main->web_view(), script(R"JS(
    row('大库一.ztl').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    if (!(await wait(() => row('第1局')))) return { error: 'library not listed' };
    const count = (document.querySelector('[data-testid="fm-library-count"]') || {}).textContent || '';
    if (count !== '共 500 局') return { error: 'game count: ' + count };
    mouse(row('第0局'), 'contextmenu', { button: 2 });
    (await wait(() => menuItem('ztlRename'))).click();
    const input = await wait(() => document.querySelector('.el-message-box input'));
    if (!input) return { error: 'no prompt' };
    input.value = '改名局';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await sleep(100);
    document.querySelector('.el-message-box .el-button--primary').click();
    const done = await wait(() => row('改名局'));
    return { renamed: !!done, shown: messages().find((m) => m.includes('重命名')) || '' };
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(renamed.has_value());
  // The script checks its way with early returns (library listed, 500 games, prompt open), and
  // each returns an object without `renamed`. That reads as null here, and the printed report says
  // which check stopped it.
  EXPECT_EQ(nlohmann::json::parse(*renamed)["renamed"], true) << *renamed;
  snapshot(main, "manager-library", 8000);

  // The delete question is the system's dialog: the script asks, the test answers yes.
  ASSERT_TRUE(call_script(main->web_view(), script(R"JS(
    await sleep(300);
    mouse(row('第1局'), 'contextmenu', { button: 2 });
    (await wait(() => menuItem('deleteFile'))).click();
    return {};
  )JS")).has_value());
  // The question is a GTK dialog outside the page, so the script above returns right after its
  // click. If it waited for the deletion instead, the test would sit in call_script while nobody
  // answered the dialog.
  GtkDialog* question = nullptr;
  // The lambda stores the dialog and tests it in one go; once the assertion passes, `question` is
  // not null and can be answered.
  ASSERT_TRUE(pump_until([&] { return (question = find_message_dialog()) != nullptr; }));
  gtk_dialog_response(question, GTK_RESPONSE_YES);
  auto deleted = call_script(main->web_view(), script(R"JS(
    return { shown: await wait(() => messages().find((m) => m.startsWith('删除'))), gone: !!(await wait(() => !row('第1局'))) };
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(nlohmann::json::parse(*deleted)["shown"], "删除成功！") << *deleted;

  auto lib1 = zentho::testing::library_titles(root / "大库一.ztl");
  // 500 games less the deleted one. This has to be an ASSERT, as the fixed indices below rely on
  // the size.
  ASSERT_EQ(lib1.size(), 499u);
  EXPECT_EQ(lib1[0], "改名局");
  // 第1局 stood at index 1 and is gone, so 第2局 moves up to it, and the last title, 第499局, moves from
  // index 499 to 498. Together with the renamed first title this shows that the right entry was
  // removed and the order kept.
  EXPECT_EQ(lib1[1], "第2局");
  EXPECT_EQ(lib1[498], "第499局");
  EXPECT_EQ(zentho::testing::library_titles(root / "大库二.ztl"), titles);
  // Renaming and deleting happen inside 大库一.ztl, so the names in the folder must equal those after
  // the conversion; `before` would not fit, as it lacks 甲组.ztl.
  EXPECT_EQ(names_in(root), after_convert);
  // The conversion reads the folder and leaves its three source files in place.
  EXPECT_EQ(names_in(root / "甲组").size(), 3u);

  // One picture per view.
  for (const char* v : {"icon", "tree"}) {
    // The view's name is spliced into the button's selector, and each view is recognised by its
    // own element: .fm-icon for icon, .custom-tree-node for tree. `v` is wrapped in std::string
    // because == on two char pointers would compare addresses.
    ASSERT_TRUE(call_script(main->web_view(), script(std::string(R"JS(
      document.querySelector('[data-view=")JS") + v + R"JS("]').click();
      await wait(() => document.querySelector(')JS" + (std::string(v) == "icon" ? ".fm-icon" : ".custom-tree-node") + R"JS('));
      await sleep(300);
      return {};
    )JS")).has_value());
    snapshot(main, std::string("manager-") + v, 8000);
  }
  ASSERT_TRUE(call_script(main->web_view(), script("document.querySelector('[data-view=\"list\"]').click(); return {};")).has_value());
}

// Real record files with an unreadable one among them, in the program: converting the folder
// tells what was written and what was not and why; making it a library tells the games that
// went in and the file left out; a CBL whose titles repeat lists every game with its count.
TEST(ManagerGui, RealFilesWithAnUnreadableOneAndACblWithRepeatedTitles) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("manager-real");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  const fs::path root = dir / "resources" / "棋谱";
  const fs::path real = zentho::testing::real_files_dir();
  fs::create_directories(root / "实战");
  // Three readable records and, below, one broken file in the same folder. The counts expected
  // later (3 written, 1 not converted, 6 games in the library) all follow from this set.
  for (const char* f : {"wk-test1.xqf", "wk-hsa-00.xqf", "eleeye-SAMPLE.xqf"})
    zentho::testing::copy_real_files(real / "xqf" / f, root / "实战" / f);
  zentho::testing::write_real_xqf_with_illegal_move(root / "实战" / "broken.xqf");
  zentho::testing::copy_real_files(real / "cbl" / "wk-he-shunan.cbl", root / "何顺安.cbl");

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;
  auto converted = call_script(main->web_view(), script(R"JS(
    await wait(() => tab('棋谱管理'));
    tab('棋谱管理').click();
    await wait(() => row('实战'));
    mouse(row('实战'), 'contextmenu', { button: 2 });
    (await wait(() => menuItem('allToZt'))).click();
    const zt = await wait(() => messages().find((m) => m.includes('未转换')));
    await sleep(300);
    return { zt: zt || '' };
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(converted.has_value());
  // The script sends '' when no message came, because converting a JSON null to std::string would
  // throw. An empty text fails the searches below instead, with readable output.
  const std::string zt = nlohmann::json::parse(*converted)["zt"];
  EXPECT_NE(zt.find("已写入 3 个文件，1 个棋谱未转换"), std::string::npos) << zt;
  // The failed file must be named by its full path and followed by the reason, so the user can
  // tell which record was left out.
  EXPECT_NE(zt.find((root / "实战" / "broken.xqf").string() + "：棋谱数据转换失败"), std::string::npos) << zt;
  EXPECT_NE(zt.find("数据错误！"), std::string::npos) << zt;
  snapshot(main, "manager-real-convert", 8000);
  // The converted files are written beside their sources, so the folder now holds three .xqf,
  // three .zt and broken.xqf. The next step depends on that.
  for (const char* f : {"wk-test1.zt", "wk-hsa-00.zt", "eleeye-SAMPLE.zt"}) EXPECT_TRUE(fs::exists(root / "实战" / f)) << f;

  auto library = call_script(main->web_view(), script(R"JS(
    document.querySelectorAll('.el-notification__closeBtn').forEach((b) => b.click());
    await sleep(300);
    mouse(row('实战'), 'contextmenu', { button: 2 });
    (await wait(() => menuItem('allToZtl'))).click();
    const shown = await wait(() => messages().find((m) => m.includes('生成棋库')));
    await sleep(300);
    return { shown: shown || '' };
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(library.has_value());
  const std::string made = nlohmann::json::parse(*library)["shown"];
  // 6 games = the 3 .xqf files plus the 3 .zt files the previous step wrote next to them. Run
  // before that step, the same command would find only 3.
  EXPECT_NE(made.find("转换成功！生成棋库「实战.ztl」，共 6 局"), std::string::npos) << made;
  EXPECT_NE(made.find("跳过 1 个无法读取的文件："), std::string::npos) << made;
  EXPECT_NE(made.find((root / "实战" / "broken.xqf").string()), std::string::npos) << made;
  snapshot(main, "manager-real-library", 8000);

  auto cbl = call_script(main->web_view(), script(R"JS(
    document.querySelectorAll('.el-notification__closeBtn').forEach((b) => b.click());
    await wait(() => row('何顺安.cbl'));
    row('何顺安.cbl').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await wait(() => row('李义庭 先胜 何顺安 (3)'));
    await sleep(300);
    return { rows: rowCount(), count: (document.querySelector('[data-testid="fm-library-count"]') || {}).textContent || '' };
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(cbl.has_value());
  auto c = nlohmann::json::parse(*cbl);
  // `rows` counts rendered elements and so equals the number of games only because 13 rows are few
  // enough to be rendered together. The label checked next gives the library's own count.
  EXPECT_EQ(c["rows"], 13) << *cbl;
  EXPECT_EQ(c["count"], "共 13 局") << *cbl;
  snapshot(main, "manager-real-cbl", 8000);

  // The index notice's sync: its result stays with the file it could not read until closed,
  // and that file is then counted apart from the files to sync.
  auto synced = call_script(main->web_view(), script(R"JS(
    const notice = await wait(() => document.querySelector('[data-testid="index-drift"]'));
    if (!notice) return { error: 'no index notice' };
    notice.click();
    const list = await wait(() => document.querySelector('[data-testid="progress-errors"]'), 30000);
    if (!list) return { error: 'no sync result' };
    await sleep(3500);
    const kept = !!document.querySelector('[data-testid="progress-errors"]');
    return { errors: list.textContent, kept };
  )JS"), std::chrono::seconds(60));
  ASSERT_TRUE(synced.has_value());
  auto sy = nlohmann::json::parse(*synced);
  // value() falls back to an empty string when the script returned its error object, so a missing
  // notice shows up as a failed expectation and not as an exception.
  EXPECT_NE(sy.value("errors", std::string()).find("broken.xqf"), std::string::npos) << *synced;
  // Sampled 3.5 s after the error list appeared: a result that closed itself within that time
  // would give false.
  EXPECT_EQ(sy["kept"], true) << *synced;
  snapshot(main, "manager-real-sync", 8000);
  auto closed = call_script(main->web_view(), script(R"JS(
    document.querySelector('[data-testid="progress-close"]').click();
    const gone = !!(await wait(() => !document.querySelector('[data-testid="progress-overlay"]')));
    const bad = await wait(() => document.querySelector('[data-testid="index-unreadable"]'));
    return { gone, unreadable: bad ? bad.textContent.trim() : '', drift: !!document.querySelector('[data-testid="index-drift"]') };
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(closed.has_value());
  auto cl = nlohmann::json::parse(*closed);
  EXPECT_EQ(cl["gone"], true) << *closed;
  EXPECT_EQ(cl["unreadable"], "1 个文件无法读取") << *closed;
  // Read only after the script has waited for the unreadable count, so it reflects the state once
  // the sync result was closed: the broken file is no longer among those to sync.
  EXPECT_EQ(cl["drift"], false) << *closed;
}
