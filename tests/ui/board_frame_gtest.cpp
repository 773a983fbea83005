// The main window's frame in the program as it starts (run under xvfb-run): a record file of
// the command line opens in a board tab and steps to its final position, a later start's file
// opens in another tab of the same window, a dropped PGN shows its game and the edit window
// sends its result back to the board's tab. Screenshots of each state go to
// build/artifacts/ui/.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/program/app_setup.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "files/load_games.h"
#include "gui_page.h"
#include "platform/gui_harness.h"
#include "support/real_files.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

const fs::path kReal = ZENTHO_FIXTURES_DIR;

std::map<std::string, std::string> as_map(const nlohmann::json& j) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : j.items()) out[k] = v.get<std::string>();
  return out;
}

// FENs of the start and of the end of the main line of a record file.
std::pair<std::string, std::string> main_line_ends(const fs::path& file) {
  auto games = files::load_games_from_paths({file.string()}, true);
  EXPECT_TRUE(games.ok()) << games.error();
  std::map<std::string, const records::Move*> by_id;
  for (const auto& m : (*games)[0].moves) by_id[m.id] = &m;
  const records::Move* cur = by_id.at("root");
  const std::string start = cur->fen;
  for (;;) {
    auto next = records::next_ids(*cur);
    if (next.empty() || !by_id.count(next[0])) break;
    cur = by_id.at(next[0]);
  }
  return {start, cur->fen};
}

constexpr const char* kHelpers = R"JS(
  const tabs = () => [...document.querySelectorAll('.modern-tab-title')].map((e) => e.textContent);
  const active = () => (document.querySelector('.modern-tab.active .modern-tab-title') || {}).textContent || '';
  const pieces = () => Object.fromEntries([...document.querySelectorAll('[data-testid="board"] img.piece')].map((e) => [e.dataset.at, e.dataset.piece]));
  const key = (k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  const activeMove = () => { const e = document.querySelector('.move-list .active'); return e ? e.firstChild.textContent.trim() : ''; };
)JS";

std::string script(const std::string& body) { return page_script(kHelpers, body); }

// A screenshot of the page must be more than an empty window.
constexpr std::uintmax_t kMinShotBytes = 5000;

}  // namespace

TEST(BoardFrameGui, OpensRecordFilesFromTheCommandLineASecondStartAndADrop) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("board-frame");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // The record files, copied below the test's folder (the .dxq under the extension the
  // program opens).
  const fs::path xqf = dir / "eleeye-SAMPLE.xqf";
  const fs::path dxq = dir / "仙人指路.dxq";
  const fs::path pgn = dir / "wk-test2.pgn";
  fs::copy_file(kReal / "xqf" / "eleeye-SAMPLE.xqf", xqf);
  fs::copy_file(kReal / "dhtmlxq" / "vschess-dhtmlxq.txt", dxq);
  fs::copy_file(kReal / "pgn" / "wk-test2.pgn", pgn);

  auto context = config::generate_app_context(config::embedded_assets());
  ASSERT_TRUE(context.ok()) << context.error();
  app::ShellApp app;
  app.args = {"zentho", xqf.string()};
  app.cwd = dir.string();
  auto built = app::build_app(app, **context, app::platform_config(**context));
  ASSERT_TRUE(built.ok()) << built.error();
  app::setup_app(app);
  platform::Window* main = app.platform->find_window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(pump_until([&] { return page_loaded(main->web_view()); }));

  // 1. The command line's XQF: its tab, its start, and after End its final position.
  const auto [start, end] = main_line_ends(xqf);
  auto first = call_script(main->web_view(), script(R"JS(
    const out = {};
    out.opened = !!(await wait(() => active() === 'eleeye-SAMPLE.xqf' && document.querySelector('.move-cell')));
    await sleep(300);
    out.tabs = tabs();
    out.start = pieces();
    key('End');
    await wait(() => activeMove() === '车五平七');
    await sleep(500);
    out.end = pieces();
    out.move = activeMove();
    out.title = document.title;
    out.size = [window.innerWidth, window.innerHeight];
    return out;
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(first.has_value()) << "no report from the main page";
  auto r1 = nlohmann::json::parse(*first);
  EXPECT_EQ(r1["opened"], true) << r1.dump();
  EXPECT_EQ(r1["tabs"], nlohmann::json::parse(R"(["打谱","棋谱管理","eleeye-SAMPLE.xqf"])"));
  EXPECT_EQ(as_map(r1["start"]), fen_pieces(start));
  EXPECT_EQ(as_map(r1["end"]), fen_pieces(end));
  EXPECT_EQ(r1["move"], "车五平七");
  EXPECT_EQ(r1["size"], nlohmann::json::parse("[1200,700]"));
  snapshot(main, "xqf-final-1200x700", kMinShotBytes);

  // 2. A later start with a .dxq: a new tab of the same window.
  app::on_second_instance(app, {"zentho", dxq.string()}, dir.string());
  const auto [dxq_start, dxq_end] = main_line_ends(dxq);
  auto second = call_script(main->web_view(), script(R"JS(
    const out = {};
    out.opened = !!(await wait(() => active() === '仙人指路.dxq' && activeMove() === '=== 开局 ==='));
    await sleep(300);
    out.tabs = tabs();
    key('End');
    await wait(() => activeMove() !== '=== 开局 ===');
    await sleep(500);
    out.end = pieces();
    return out;
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(second.has_value());
  auto r2 = nlohmann::json::parse(*second);
  EXPECT_EQ(r2["opened"], true) << r2.dump();
  EXPECT_EQ(r2["tabs"].size(), 4u);
  EXPECT_EQ(as_map(r2["end"]), fen_pieces(dxq_end));
  snapshot(main, "dxq-second-start", kMinShotBytes);

  // 3. A PGN dropped on the window. Xvfb has no drag source, so the layer's drop event is
  // sent to the page directly; the page's drop handling is what runs after a real drop.
  app.platform->emit_to("main", "zentho://drag-drop",
                        {{"paths", {pgn.string(), (dir / "notes.txt").string()}}, {"position", {{"x", 300}, {"y", 300}}}});
  const auto [pgn_start, pgn_end] = main_line_ends(pgn);
  auto third = call_script(main->web_view(), script(R"JS(
    const out = {};
    out.opened = !!(await wait(() => active() === 'wk-test2.pgn' && document.querySelector('.move-cell')));
    await sleep(300);
    out.tabs = tabs();
    out.start = pieces();
    return out;
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(third.has_value());
  auto r3 = nlohmann::json::parse(*third);
  EXPECT_EQ(r3["opened"], true) << r3.dump();
  EXPECT_EQ(r3["tabs"].size(), 5u);  // the .txt was ignored
  EXPECT_EQ(as_map(r3["start"]), fen_pieces(pgn_start));

  // 4. The edit window: the toolbar's 编辑 opens it with the board's data; its confirmed
  // title comes back to the board's tab through the window events.
  auto asked = call_script(main->web_view(), script(R"JS(
    [...document.querySelectorAll('[data-testid="toolbar"] button')].find((b) => b.textContent === '编辑').click();
    return true;
  )JS"));
  ASSERT_TRUE(asked.has_value());
  platform::Window* edit = nullptr;
  ASSERT_TRUE(pump_until([&] { return (edit = app.platform->find_window("editPage")) != nullptr; }, std::chrono::seconds(10)));
  ASSERT_TRUE(pump_until([&] { return page_loaded(edit->web_view()); }));
  auto edited = call_script(edit->web_view(), script(R"JS(
    const out = {};
    out.bound = !!(await wait(() => document.querySelector('[data-field="red_player"]') && document.querySelector('[data-field="red_player"]').value !== ''));
    const title = document.querySelector('[data-field="title"]');
    title.value = '编辑后的标题';
    title.dispatchEvent(new Event('input'));
    await sleep(50);
    document.querySelector('[data-testid="edit-confirm"]').click();
    await sleep(300);
    return out;
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(nlohmann::json::parse(*edited)["bound"], true) << *edited;
  auto applied = call_script(main->web_view(), script(R"JS(
    return await wait(() => active().startsWith('✏️') && active());
  )JS"));
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, "\"✏️wk-test2.pgn\"");
  EXPECT_TRUE(pump_until([&] { return !edit->is_visible(); }, std::chrono::seconds(5)));

  // 5. The context menu at 1200 × 700, then the window at the size of the whole screen.
  auto menu = call_script(main->web_view(), script(R"JS(
    const b = document.querySelector('[data-guide="board"]').getBoundingClientRect();
    document.querySelector('[data-guide="board"]').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: b.left + 200, clientY: b.top + 200 }));
    return !!(await wait(() => document.querySelector('[data-testid="context-menu"]')));
  )JS"));
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(*menu, "true");
  snapshot(main, "context-menu", kMinShotBytes);
  call_script(main->web_view(), "document.querySelector('.right-menu-mask').click(); return true;");

  GdkRectangle area{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
  gtk_window_fullscreen(main->gtk_window());
  gtk_window_resize(main->gtk_window(), area.width, area.height);
  ASSERT_TRUE(pump_until([&] {
    auto s = call_script(main->web_view(), "return window.innerWidth;");
    return s && std::stoi(*s) >= area.width - 2;
  }, std::chrono::seconds(10)));
  auto big = call_script(main->web_view(), script(R"JS(
    const b = document.querySelector('[data-testid="board"]').getBoundingClientRect();
    return { w: window.innerWidth, h: window.innerHeight, board: [Math.round(b.width), Math.round(b.height)], bottom: Math.round(b.bottom) };
  )JS"));
  ASSERT_TRUE(big.has_value());
  auto rb = nlohmann::json::parse(*big);
  EXPECT_LE(rb["bottom"].get<int>(), rb["h"].get<int>()) << rb.dump();  // the board fits
  EXPECT_GT(rb["board"][1].get<int>(), 600) << rb.dump();
  snapshot(main, "full-screen", kMinShotBytes);

  app::on_app_exit(app);
  app.platform.reset();
  app.runtime->shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
