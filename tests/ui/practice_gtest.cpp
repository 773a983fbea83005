// The manual and the guided practice in the program as it starts (run under xvfb-run): F1
// opens the manual window, its hand-off starts a board lesson in the main window, which is
// performed to its end; two library lessons run on the practice manager while the record
// folder on disk stays byte for byte the same. Then 上一局 / 下一局 walk a folder of real
// record files and a library. Screenshots go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "files/support/library_fixtures.h"
#include "gui_page.h"
#include "gui_program.h"
#include "platform/gui_harness.h"
#include "support/real_files.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

// `next` waits for the step with the given id, then for its button to be enabled, and throws
// otherwise; scripts using it catch that and return the text as `error`. `move` waits for a target
// mark between its two clicks, so the second click falls on a piece already picked up. `item`
// compares the end of the path after a slash, so '古谱/a.xqf' works as well as a bare name. `fill`
// sends an input event itself, because setting `value` from a script fires none.
constexpr const char* kHelpers = R"JS(
  const active = () => (document.querySelector('.modern-tab.active .modern-tab-title') || {}).textContent || '';
  const step = () => (document.querySelector('[data-testid="practice-step"]') || { dataset: {} }).dataset.step || '';
  const next = async (id) => {
    if (!(await wait(() => step() === id))) throw new Error('step ' + id + ' not shown, at ' + step());
    const b = await wait(() => { const e = document.querySelector('[data-testid="practice-next"]'); return e && !e.disabled && e; });
    if (!b) throw new Error('step ' + id + ' not passed');
    b.click();
  };
  const point = async (p) => { (await wait(() => document.querySelector(`[data-testid="board"] [data-point="${p}"]`))).click(); await sleep(150); };
  const move = async (a, b) => { await point(a); await wait(() => document.querySelector('.target-dot, .eat-ring')); await point(b); };
  const mouse = (el, type, extra = {}) => { const r = el.getBoundingClientRect(); el.dispatchEvent(new MouseEvent(type, { bubbles: true, button: extra.button || 0, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, ...extra })); };
  const item = (name) => [...document.querySelectorAll('.fm-icon, .fm-row')].find((r) => (r.dataset.path || '').endsWith('/' + name));
  const fill = async (sel, v) => { const el = await wait(() => document.querySelector(sel)); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); await sleep(50); };
  const click = async (sel) => (await wait(() => document.querySelector(sel))).click();
  const menu = async (el, action) => { mouse(el, 'contextmenu', { button: 2 }); await click(`.fm-menu [data-action="${action}"]`); };
  const finished = async () => { await wait(() => document.querySelector('[data-testid="practice-finished"]')); [...document.querySelectorAll('.practice-coach button')].find((b) => b.textContent === '完成并退出').click(); return !!(await wait(() => !document.querySelector('[data-testid="practice-coach"]'))); };
  const messages = () => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim());
)JS";
std::string script(const std::string& body) { return page_script(kHelpers, body); }

// Every file and folder below `dir` with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  // Keys are paths relative to `dir`, and the map sorts them, so two snapshots compare equal
  // whatever order the iterator delivers.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      // A folder is entered with a trailing slash and no content. An added or removed empty folder
      // therefore changes the result, and a folder cannot be mistaken for an empty file of the
      // same name.
      out[rel + "/"] = "";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[rel] = bytes.str();
  }
  return out;
}

// A page that does not report becomes an object with only `error`, so callers can index the result
// without checking it first: a missing key reads as null, fails the comparison, and dump() shows
// the reason.
nlohmann::json run(platform::Window* w, const std::string& body, int seconds = 40) {
  auto r = call_script(w->web_view(), script(body), std::chrono::seconds(seconds));
  if (!r) return {{"error", "no report from the page"}};
  return nlohmann::json::parse(*r);
}

}  // namespace

// Control passes between two windows: the main window opens the manual, the manual hands a lesson
// back, and the rest runs in the main window. The record folder is compared with one snapshot
// twice, after the lessons and after the browsing, so the first comparison tells which half caused
// a change.
TEST(PracticeGui, ManualLessonsAndTheUntouchedRecordFolder) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  ZENTHO_NEED_REAL_FILES();
  // The variables below have to be in place before start_main, so that the program works on this
  // directory and not on the user's own files.
  const auto dir = fresh_dir("practice");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  const fs::path root = dir / "resources" / "棋谱";
  fs::create_directories(root / "古谱");
  // The copies are named a, b and c to give the folder a known order. The walk at the end relies
  // on it: a, then b, then c, then the message that there is no further game.
  zentho::testing::copy_real_files(zentho::testing::real_files_dir() / "xqf" / "wk-test1.xqf", root / "古谱" / "a.xqf");
  zentho::testing::copy_real_files(zentho::testing::real_files_dir() / "xqf" / "eleeye-SAMPLE.xqf", root / "古谱" / "b.xqf");
  zentho::testing::copy_real_files(zentho::testing::real_files_dir() / "xqf" / "hbsxcjp-01.xqf", root / "古谱" / "c.xqf");
  zentho::testing::make_library(root / "对局.ztl", {"第一局", "第二局"});
  // Taken before the program starts, so a write during the start counts as a change too.
  const auto before = tree_of(root);

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;

  // F1 opens the manual window.
  auto f1 = run(main, R"JS(
    await wait(() => document.querySelector('[data-testid="board"] img.piece'));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F1', bubbles: true }));
    return { ok: true };
  )JS");
  // Stops here if the key was not sent, since no manual window could be expected then. The script
  // first waits for a piece on the board before it sends F1.
  ASSERT_EQ(f1["ok"], true) << f1.dump();
  platform::Window* guide = nullptr;
  ASSERT_TRUE(pump_until([&] { return (guide = program.app.platform->find_window("helpGuide")) != nullptr; })) << "no manual window";
  // The window can be found before its page has loaded, and the scripts below need the loaded
  // page, so the two are waited for separately.
  ASSERT_TRUE(pump_until([&] { return page_loaded(guide->web_view()); }));
  auto manual = run(guide, R"JS(
    await wait(() => document.querySelector('[data-testid="help-guide"]'));
    const topics = document.querySelectorAll('.hg-topic').length;
    document.querySelector('.hg-topic[data-topic="first-game"]').click();
    await wait(() => document.querySelector('.hg-article[data-current="first-game"]'));
    return { topics, title: document.querySelector('[data-testid="guide-title"]').textContent };
  )JS");
  // Counts the topic entries in the manual's page; adding or removing a topic means changing this
  // number.
  EXPECT_EQ(manual["topics"], 35) << manual.dump();
  EXPECT_EQ(manual["title"], "五分钟：录入并保存第一盘棋") << manual.dump();
  snapshot(guide, "guide-manual", 8000);

  // 带我操作 starts the lesson in the main window; it is done there to its end.
  auto handed = run(guide, R"JS(
    document.querySelector('[data-testid="guide-practice"]').click();
    await wait(() => !document.querySelector('[data-testid="guide-practice"]').disabled && document.querySelector('[data-testid="guide-practice"]').textContent === '带我操作');
    return { error: (document.querySelector('[data-testid="guide-error"]') || {}).textContent || '' };
  )JS");
  // The script reads the error text only after the button is enabled again and carries its
  // original label, so an empty text means the hand-off has ended without an error, not that it is
  // still running.
  EXPECT_EQ(handed["error"], "") << handed.dump();
  auto record = run(main, R"JS(
    if (!(await wait(() => active() === '练习 · 亲手录入两着棋'))) return { error: 'no practice tab: ' + active() };
    await move('7,7', '4,7');
    await sleep(300);
    return { step: step() };
  )JS");
  // Playing the move does not advance the lesson: it stays at red-move until the button is
  // pressed, which the next script does first. The test stops on any other step, because that
  // script continues from this very position.
  ASSERT_EQ(record["step"], "red-move") << record.dump();
  snapshot(main, "practice-coach", 8000);
  // Each `next` confirms one step, so the order of actions is fixed: the red move already played
  // is confirmed, then the black reply, one step back, and the way forward again. A step that is
  // not passed throws with its id, and the catch hands that text back.
  auto done = run(main, R"JS(
    try {
      await next('red-move');
      await move('7,0', '6,2'); await next('black-move');
      document.querySelector('[data-guide="op-2"]').click(); await next('back-one');
      document.querySelector('[data-guide="op-3"]').click(); await next('forward-two');
      return { finished: await finished(), tabs: [...document.querySelectorAll('.modern-tab')].map((t) => t.textContent.trim()) };
    } catch (e) { return { error: String(e) }; }
  )JS", 60);
  EXPECT_EQ(done["finished"], true) << done.dump();
  // A finished lesson must take its tab with it, so no remaining title may contain 练习.
  for (const auto& t : done["tabs"]) EXPECT_EQ(t.get<std::string>().find("练习"), std::string::npos) << done.dump();

  // Two library lessons on the practice manager: new folder, renames, a library, a delete.
  auto library = run(main, R"JS(
    try {
      window.__zentho_event('guide-practice-request', { task: 'manager-create' });
      await wait(() => item('练习甲.zt'));
      mouse(document.querySelector('.fm-content'), 'contextmenu', { button: 2 });
      await click('.fm-menu [data-action="newFolder"]');
      await fill('input[data-testid="new-folder-name"]', '我的分类'); await click('[data-testid="new-folder-create"]');
      await next('m-create-folder');
      await menu(await wait(() => item('我的分类')), 'reName');
      await fill('input[data-testid="rename-input"]', '开局分类'); await click('[data-testid="rename-confirm"]');
      await next('m-rename-folder');
      await wait(() => !document.querySelector('.manager-dialog') || getComputedStyle(document.querySelector('.manager-dialog').closest('.el-overlay')).display === 'none');
      mouse(document.querySelector('.fm-content'), 'contextmenu', { button: 2 });
      await click('.fm-menu [data-action="newZtl"]');
      await fill('input[data-testid="new-ztl-name"]', '我的棋库'); await click('[data-testid="new-ztl-create"]');
      await next('m-create-ztl');
      const first = await finished();
      window.__zentho_event('guide-practice-request', { task: 'manager-delete' });
      const victim = await wait(() => item('练习丙.zt'));
      // Delete asks only once no other dialog is on screen (the last lesson's may still fade).
      const shown = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el.closest('.el-overlay') || el).display !== 'none';
      let box = null;
      for (let i = 0; i < 25 && !box; i++) {
        mouse(victim, 'mousedown'); window.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
        await sleep(100);
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true }));
        box = await wait(() => [...document.querySelectorAll('.el-message-box')].find(shown), 8);
      }
      box.querySelector('.el-button--primary').click();
      await next('m-delete');
      return { first, second: await finished(), banner: !document.querySelector('.mp-banner') };
    } catch (e) { return { error: String(e), step: step(), messages: messages() }; }
  )JS", 90);
  // `first` is settled before the second lesson is requested, so the two results are independent.
  // In the delete lesson the script selects the entry and presses Delete up to 25 times, until a
  // visible message box appears, because a dialog still fading out from the first lesson holds the
  // question back. After an exception the report has the error, the current step and the messages
  // on screen, but neither flag.
  EXPECT_EQ(library["first"], true) << library.dump();
  EXPECT_EQ(library["second"], true) << library.dump();
  // The lessons created a folder and a library and deleted 练习丙.zt, and none of this may reach the
  // real folder. EXPECT_TRUE on == is used because EXPECT_EQ would print both maps, with the bytes
  // of every file, on a mismatch.
  EXPECT_TRUE(tree_of(root) == before) << "the record folder changed during the lessons";

  // 上一局 / 下一局 over the real files of a folder and over a library.
  auto folder = run(main, R"JS(
    const out = {};
    [...document.querySelectorAll('.modern-tab')].find((t) => t.textContent.includes('棋谱管理')).click();
    const dbl = async (name) => (await wait(() => item(name))).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await dbl('古谱'); await dbl('古谱/a.xqf');
    out.opened = !!(await wait(() => active() === 'a.xqf'));
    for (const want of ['b', 'c']) {
      await click('[data-testid="next-game"]');
      out[want] = !!(await wait(() => active() === want && document.querySelector('.move-cell')));
    }
    await click('[data-testid="next-game"]');
    out.last = !!(await wait(() => messages().includes('已经是最后一局了')));
    await click('[data-testid="previous-game"]');
    out.back = !!(await wait(() => active() === 'b'));
    [...document.querySelectorAll('.modern-tab')].find((t) => t.textContent.includes('棋谱管理')).click();
    await click('.fm-crumb');
    await dbl('对局.ztl'); await dbl('对局.ztl\\第一局.zt');
    out.entry = !!(await wait(() => active() === '第一局'));
    await click('[data-testid="next-game"]');
    out.second = !!(await wait(() => active() === '第二局'));
    await click('[data-testid="next-game"]');
    out.libraryEnd = !!(await wait(() => messages().filter((m) => m === '已经是最后一局了').length > 0 && active() === '第二局'));
    return out;
  )JS", 60);
  // The keys follow the walk: a.xqf is opened, two steps forward reach b and c, a third gives the
  // end message, and one back returns to b; then the library's two entries are walked the same
  // way. A file opened from the list shows its full name on the tab, while one reached by stepping
  // shows 'b' without the extension. The failing key is printed with the whole report.
  for (const char* k : {"opened", "b", "c", "last", "back", "entry", "second", "libraryEnd"}) EXPECT_EQ(folder[k], true) << k << " " << folder.dump();
  // Uses the same snapshot as before the start. Since contents are compared as well as names,
  // opening a record or a library entry must not alter the file it came from.
  EXPECT_TRUE(tree_of(root) == before) << "browsing changed the record folder";
}
