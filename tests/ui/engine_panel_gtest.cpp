// The engine in the program as it starts (run under xvfb-run). Out of the box: a fresh profile
// with no engine configured and no Pikafish analyses and plays with Debian's fairy-stockfish
// behind our adapter. Configured: the engine is set up through
// the settings window's engine tab (the real file chooser picks the UCI wrapper of Debian's
// fairy-stockfish), closing the window restarts the engines, the analysis of the start
// position shows lines and a score, stopping stops, and the engine plays black against a
// move made on the board. Screenshots go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <fstream>

#include "app/program/app_setup.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "engine/request.h"
#include "engine/uci_adapter.h"
#include "gui_page.h"
#include "gui_program.h"
#include "platform/gui_harness.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHelpers = R"JS(
  const rows = () => [...document.querySelectorAll('[data-testid="engine-row"]')].map((e) => e.innerText.replace(/\s+/g, ' ').trim());
  const pieces = () => Object.fromEntries([...document.querySelectorAll('[data-testid="board"] img.piece')].map((e) => [e.dataset.at, e.dataset.piece]));
  const setNumber = (sel, v) => { const i = $(sel + ' input'); i.value = String(v); i.dispatchEvent(new Event('input', { bubbles: true })); i.dispatchEvent(new Event('change', { bubbles: true })); i.blur(); };
)JS";
std::string script(const std::string& body) { return page_script(kHelpers, body); }

// Analysis of the start position: lines (ending in Chinese notation) and a score within a
// few seconds, with arrows on the board.
void expect_analysis_lines(platform::Window* main) {
  auto analysed = call_script(main->web_view(), script(R"JS(
    const out = {};
    await wait(() => $('[data-testid="analysis-toggle"]'));
    $('[data-testid="analysis-toggle"]').click();
    const t0 = performance.now();
    out.lines = !!(await wait(() => rows().length >= 3 && $('[data-testid="score-label"]'), 320));
    out.ms = Math.round(performance.now() - t0);
    out.rows = rows().slice(0, 3);
    out.arrows = document.querySelectorAll('[data-testid="engine-arrow"]').length;
    out.score = ($('[data-testid="score-label"]') || {}).textContent;
    return out;
  )JS"), std::chrono::seconds(20));
  ASSERT_TRUE(analysed.has_value());
  auto ra = nlohmann::json::parse(*analysed);
  EXPECT_EQ(ra["lines"], true) << ra.dump();
  EXPECT_GT(ra["arrows"].get<int>(), 0) << ra.dump();
  // Each line ends with its moves in Chinese notation.
  ASSERT_FALSE(ra["rows"].empty()) << ra.dump();
  EXPECT_NE(ra["rows"][0].get<std::string>().find_first_of("进平退"), std::string::npos) << ra.dump();
}

// The engine plays black against 炮二平五 made on the board. Its answer is told by black's
// pieces leaving the start position: the board after the red move is no reference, since
// under load the answer can be on the board by the time the red move is first seen.
void expect_engine_plays_black(platform::Window* main) {
  auto played = call_script(main->web_view(), script(R"JS(
    const black = () => JSON.stringify(Object.entries(pieces()).filter(([, v]) => v[0] === 'b').sort());
    const start = black();
    $('[data-testid="engine-black"]').click();
    await sleep(100);
    document.querySelector('[data-point="7,7"]').click();
    await wait(() => document.querySelector('.target-dot'));
    document.querySelector('[data-point="4,7"]').click();
    const moved = !!(await wait(() => black() !== start, 1200));
    const p = pieces();
    return { moved, blackMoved: Object.entries(p).filter(([, v]) => v[0] === 'b').length === 16, red: p['4,7'] };
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(played.has_value());
  auto rp = nlohmann::json::parse(*played);
  EXPECT_EQ(rp["moved"], true) << rp.dump();
  EXPECT_EQ(rp["red"], "wc") << rp.dump();
}

}  // namespace

// First: the engine slots belong to the process, and the next test fills ALL_ENGINE.
TEST(EnginePanelGui, FreshProfileAnalysesAndPlaysWithTheDefaultEngine) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  ASSERT_TRUE(engine::find_fairy_stockfish()) << "apt package fairy-stockfish (tools/setup.sh)";
  const auto dir = fresh_dir("engine-default");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);  // no resources/引擎/pikafish-bmi2 there
  fs::create_directories(dir / "resources" / "棋谱");

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;
  ASSERT_TRUE(pump_until([&] { return engine::process_engines().engine_slot() != nullptr; }, std::chrono::seconds(20)))
      << "the default engine was not started";
  EXPECT_EQ(fs::path(engine::process_engines().engine_slot()->path()).filename(), engine::kFairyAdapterName);
  EXPECT_FALSE(engine::process_engines().all_engine());

  expect_analysis_lines(main);
  snapshot(main, "engine-default-analysis");
  auto stopped = call_script(main->web_view(), script(R"JS(
    $('[data-testid="analysis-toggle"]').click();
    return !!(await wait(() => $('[data-testid="analysis-toggle"]').textContent.trim() === '开始'));
  )JS"), std::chrono::seconds(20));
  ASSERT_EQ(stopped.value_or(""), "true");
  expect_engine_plays_black(main);
  snapshot(main, "engine-default-plays-black");

  program.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(EnginePanelGui, EngineFromTheSettingsWindowAnalysesStopsAndPlaysBlack) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  ASSERT_TRUE(fs::exists("/usr/games/fairy-stockfish")) << "apt package fairy-stockfish (tools/setup.sh)";
  const auto dir = fresh_dir("engine-panel");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // A resource folder of its own: the shared one beside the binary holds the game index that
  // the other gui tests open at the same time.
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  fs::create_directories(dir / "resources" / "棋谱");
  const fs::path wrapper = fs::path(ZENTHO_SOURCE_DIR) / "tests" / "support" / "fairy_uci.sh";

  auto context = config::generate_app_context(config::embedded_assets());
  ASSERT_TRUE(context.ok()) << context.error();
  app::ShellApp app;
  app.args = {"zentho"};
  app.cwd = dir.string();
  auto built = app::build_app(app, **context, app::platform_config(**context));
  ASSERT_TRUE(built.ok()) << built.error();
  app::setup_app(app);
  platform::Window* main = app.platform->find_window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(pump_until([&] { return page_loaded(main->web_view()); }));

  // 1. The settings window: add an engine, chosen in the file chooser.
  platform::Window* setting = open_settings_window(app, main);
  ASSERT_NE(setting, nullptr);
  auto opened = call_script(setting->web_view(), script(R"JS(
    await wait(() => $('[data-testid="engine-add"]'));
    $('[data-testid="engine-add"]').click();
    await wait(() => $('[data-testid="engine-path"]'));
    $('[data-testid="engine-path"]').click();
    return true;
  )JS"));
  ASSERT_TRUE(opened.has_value());
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(pump_until([&] { return (chooser = find_file_chooser()) != nullptr; }, std::chrono::seconds(10)));
  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, wrapper.c_str()));
  pump_for(std::chrono::milliseconds(300));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  auto saved = call_script(setting->web_view(), script(R"JS(
    const out = {};
    out.name = await wait(() => $('input[data-testid="engine-name"]').value);
    setNumber('[data-testid="engine-thread"]', 1);
    setNumber('[data-testid="engine-depth"]', 10);
    await sleep(100);
    $('.el-dialog [data-testid="engine-save"]').click();
    await wait(() => [...document.querySelectorAll('[data-testid="engine-table"] td')].some((t) => t.textContent.includes('fairy_uci.sh')));
    await sleep(400);
    out.cells = [...document.querySelectorAll('[data-testid="engine-table"] tbody td')].map((t) => t.textContent.trim());
    return out;
  )JS"));
  ASSERT_TRUE(saved.has_value());
  auto rs = nlohmann::json::parse(*saved);
  EXPECT_EQ(rs["name"], "fairy_uci.sh") << rs.dump();
  EXPECT_EQ(rs["cells"], nlohmann::json::array({"fairy_uci.sh", wrapper.string(), "UCI"})) << rs.dump();
  snapshot(setting, "settings-engine-tab");
  // Closing the window restarts the engines from the stored list: the analysis waits for the
  // new process in the slot (before it the slot is empty and the analysis would be refused).
  const auto engine_before = engine::process_engines().all_engine();
  setting->close();
  ASSERT_TRUE(pump_until([&] { return app.platform->find_window("setting") == nullptr; }, std::chrono::seconds(10)));
  if (!pump_until([&] {
        auto now = engine::process_engines().all_engine();
        return now && now != engine_before;
      }, std::chrono::seconds(30))) {
    auto shown = call_script(main->web_view(), script(R"JS(
      return [...document.querySelectorAll('.el-message')].map((e) => e.innerText.trim());
    )JS"));
    FAIL() << "the engines were not restarted; messages: " << shown.value_or("none");
  }

  // 2. Analysis of the start position: lines and a score within a few seconds; stop stops.
  expect_analysis_lines(main);
  snapshot(main, "engine-analysis-start");
  auto stopped = call_script(main->web_view(), script(R"JS(
    $('[data-testid="analysis-toggle"]').click();
    await wait(() => $('[data-testid="analysis-toggle"]').textContent.trim() === '开始');
    await sleep(800);
    const a = rows().length;
    await sleep(800);
    return { label: $('[data-testid="analysis-toggle"]').textContent.trim(), before: a, after: rows().length };
  )JS"), std::chrono::seconds(20));
  ASSERT_TRUE(stopped.has_value());
  auto rt = nlohmann::json::parse(*stopped);
  EXPECT_EQ(rt["label"], "开始") << rt.dump();
  EXPECT_EQ(rt["before"], rt["after"]) << rt.dump();  // no more lines after the stop

  // 3. The engine plays black against 炮二平五 made on the board. Its answer is told by black's
  // pieces leaving the start position: the board after the red move is no reference, since
  // under load the answer can be on the board by the time the red move is first seen.
  expect_engine_plays_black(main);
  snapshot(main, "engine-plays-black");

  app::on_app_exit(app);
  app.platform.reset();
  app.runtime->shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
