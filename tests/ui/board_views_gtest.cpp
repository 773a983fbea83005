// The board views in the program as it starts (run under xvfb-run): the standard view, the
// immersive view entered by F11 and left by Escape, and a free view laid out in the view
// studio and shown on the board page. Screenshots go to build/artifacts/ui/view-*.png.

#include <gtest/gtest.h>

#include "gui_program.h"
#include "platform/gui_harness.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

// These helpers are put in front of each script by script(). view falls back to an empty dataset,
// so while the chess page is not in the document it gives undefined instead of throwing, and a
// wait can go on polling it. visible is false both for an element that is absent and for one
// without an offsetParent, such as one under display: none.
constexpr const char* kHelpers = R"JS(
  const key = (k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  const view = () => (document.querySelector('[data-testid="chess-page"]') || { dataset: {} }).dataset.view;
  const messages = () => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim());
  const visible = (sel) => { const e = document.querySelector(sel); return !!e && e.offsetParent !== null; };
)JS";

std::string script(const std::string& body) { return page_script(kHelpers, body); }

// A missing report is recorded as a failure but does not stop the test. The caller then gets a
// null value, on which operator[] yields null, so its own checks fail too and print the dump
// instead of crashing.
nlohmann::json run(platform::Window* main, const std::string& body) {
  auto r = call_script(main->web_view(), script(body), std::chrono::seconds(30));
  EXPECT_TRUE(r.has_value()) << "no report from the main page";
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

}  // namespace

// The stages share one page and build on each other: F11 needs the standard view, and the studio
// is opened from a button that is looked up after Escape has brought that view back. A failure in
// an early stage therefore tends to show up again in the later ones.
TEST(BoardViewsGui, ShowsTheStandardImmersiveAndFreeViews) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  // The environment belongs to the whole process, so the folders are set before start_main, for
  // the program to start on an empty profile of its own.
  const auto dir = fresh_dir("board-views");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  fs::create_directories(dir / "resources" / "棋谱");

  MainProgram program;
  // start_main reports failure as text, and an empty string means success. The assert ends the
  // test before program.main is used.
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;

  // The piece image is waited for first; the view name and the toolbar are then read once, without
  // polling, so they rely on the board having been drawn.
  auto standard = run(main, R"JS(
    const out = {};
    out.board = !!(await wait(() => document.querySelector('[data-testid="board"] img.piece')));
    out.view = view();
    out.toolbar = visible('[data-testid="toolbar"]');
    return out;
  )JS");
  EXPECT_EQ(standard["board"], true) << standard.dump();
  EXPECT_EQ(standard["view"], "standard") << standard.dump();
  EXPECT_EQ(standard["toolbar"], true) << standard.dump();
  snapshot(main, "view-standard", 20000);

  // F11 is sent at once, while the script still counts as the user's gesture.
  auto immersive = run(main, R"JS(
    key('F11');
    const out = {};
    out.entered = !!(await wait(() => view() === 'immersive'));
    // the switch is over when its button back is usable again
    out.settled = !!(await wait(() => { const b = document.querySelector('[data-testid="leave-view"]'); return b && !b.disabled; }));
    await sleep(300);
    out.fullscreen = !!document.fullscreenElement;
    out.toolbar = visible('[data-testid="toolbar"]');
    out.summary = visible('[data-testid="immersive-summary"]');
    out.messages = messages();
    return out;
  )JS");
  EXPECT_EQ(immersive["entered"], true) << immersive.dump();
  EXPECT_EQ(immersive["settled"], true) << immersive.dump();
  // The view name and the browser's fullscreen state are checked separately, since the page could
  // switch its layout while the fullscreen request is refused.
  EXPECT_EQ(immersive["fullscreen"], true) << immersive.dump();
  // False here means hidden or removed; either one is accepted.
  EXPECT_EQ(immersive["toolbar"], false) << immersive.dump();
  EXPECT_EQ(immersive["summary"], true) << immersive.dump();
  snapshot(main, "view-immersive", 20000);

  // WebKitGTK can drop a request to leave while its window is still becoming fullscreen; the
  // page then asks again, so this may take a few seconds.
  auto left = run(main, R"JS(
    await sleep(1500);
    key('Escape');
    const out = {};
    const slow = async (f) => { for (let i = 0; i < 40; i++) { const v = f(); if (v) return v; await sleep(250); } return null; };
    out.left = !!(await slow(() => view() === 'standard'));
    out.messages = messages();
    await wait(() => !document.fullscreenElement);
    out.fullscreen = !!document.fullscreenElement;
    return out;
  )JS");
  // slow polls 40 times at 250 ms, about 10 seconds, after the first pause of 1.5 seconds. A
  // longer poll must still fit, with the wait that follows, into the 30 seconds that run allows.
  EXPECT_EQ(left["left"], true) << left.dump();
  EXPECT_EQ(left["fullscreen"], false) << left.dump();

  // The studio starts a first view from the standard template; saving shows it on the page.
  auto free = run(main, R"JS(
    const out = {};
    document.querySelector('[data-guide="tool-view"]').click();
    (await wait(() => document.querySelector('.tb-dropdown [data-action="manage_free_views"]'))).click();
    const save = await wait(() => [...document.querySelectorAll('button')].find((b) => b.offsetParent && b.textContent.trim() === '保存全部视图'));
    if (!save) return { error: 'no studio' };
    save.click();
    out.saved = await wait(() => messages().find((m) => m.includes('视图')));
    out.view = await wait(() => (view() || '').startsWith('free-') && view());
    const close = await wait(() => [...document.querySelectorAll('button')].find((b) => b.offsetParent && !b.disabled && b.textContent.trim() === '关闭'));
    if (close) close.click();
    out.closed = !!(await wait(() => ![...document.querySelectorAll('.el-dialog')].some((d) => d.offsetParent && d.textContent.includes('自由视图工作室'))));
    out.box = (document.querySelector('.el-message-box') || {}).textContent || '';
    await sleep(400);
    out.board = !!document.querySelector('[data-body="board"] [data-testid="board"] img.piece');
    out.moves = !!document.querySelector('[data-body="moves"] [data-testid="move-list"]');
    out.engine = !!document.querySelector('[data-body="engine"] [data-testid="free-engine"]');
    return out;
  )JS");
  // If the save button never appears, the script returns only an error field; the checks below
  // then compare against null and the dump shows the reason. Otherwise this is the full text of
  // the first message that contains 视图.
  EXPECT_EQ(free["saved"], "视图已保存") << free.dump();
  // The wait ends with the view name itself rather than true, so the exact number can be checked:
  // the profile is fresh, and the first saved view is free-1.
  EXPECT_EQ(free["view"], "free-1") << free.dump();
  EXPECT_EQ(free["closed"], true) << free.dump();
  // Each selector asks for the content inside its own panel, so a board drawn elsewhere on the
  // page would not count. These three test presence, not visibility.
  EXPECT_EQ(free["board"], true) << free.dump();
  EXPECT_EQ(free["moves"], true) << free.dump();
  EXPECT_EQ(free["engine"], true) << free.dump();
  snapshot(main, "view-free", 20000);

  // The program is stopped before its profile folder is removed. The error_code overload keeps a
  // failed removal from throwing out of the test.
  program.stop();
  ::unsetenv("ZENTHO_RESOURCE_DIR");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
