// A review in the program as it starts (run under xvfb-run): two moves played on the board,
// 工具 → 复盘分析 opens the review page, which has the three positions evaluated by its own
// engine process (the UCI wrapper of Debian's fairy-stockfish, configured in store.json) and
// grades both moves. Screenshots go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "config/app_paths.h"
#include "gui_program.h"
#include "platform/gui_harness.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

// `text` gives an empty string for an element that is not there, so a condition polled with it
// stays false instead of throwing. `play` waits for a move marker before the second click and
// reports success only when the board shows a piece at the target and none at the origin.
constexpr const char* kHelpers = R"JS(
  const text = (id) => ($(`[data-testid="${id}"]`) || {}).textContent || '';
  const pieces = () => Object.fromEntries([...document.querySelectorAll('[data-testid="board"] img.piece')].map((e) => [e.dataset.at, e.dataset.piece]));
  const play = async (from, to) => {
    $(`[data-point="${from}"]`).click();
    await wait(() => $('.target-dot, .eat-ring'));
    $(`[data-point="${to}"]`).click();
    return !!(await wait(() => pieces()[to] && !pieces()[from]));
  };
)JS";
// Each body that uses `text`, `pieces` or `play` goes through here, since the helpers have to be
// part of the same script.
std::string script(const std::string& body) { return page_script(kHelpers, body); }

}  // namespace

// Each stage runs one script in the main window's page and parses the JSON it returns. ASSERT
// guards what later steps depend on, EXPECT lets the remaining checks still report, and a failed
// check prints the whole object.
TEST(ReviewGui, ReviewsTwoMovesWithItsOwnEngine) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  // Checked first, so that a missing engine fails here by name and not as a long wait for the
  // review to finish.
  ASSERT_TRUE(fs::exists("/usr/games/fairy-stockfish")) << "apt package fairy-stockfish (tools/setup.sh)";
  const auto dir = fresh_dir("review");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const fs::path wrapper = fs::path(ZENTHO_SOURCE_DIR) / "tests" / "support" / "fairy_uci.sh";
  // The directory has to exist before the settings are written, as an ofstream creates no
  // directories.
  fs::create_directories(config::roaming_data_dir());
  {
    nlohmann::json engines = nlohmann::json::array({{
      {"name", "fairy"}, {"path", wrapper.string()}, {"slide", "all"}, {"thinkModel", "depth"}, {"depth", 10},
      {"time", 0}, {"level", 20}, {"thread", 1}, {"hash", 16}, {"multi_pv", 1},
    }});
    // The temporary stream closes at the end of this statement, so the settings are complete on
    // disk before the program starts.
    std::ofstream(config::settings_file_path()) << nlohmann::json{{"engine_config", engines}}.dump();
  }

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;

  auto played = call_script(main->web_view(), script(R"JS(
    await wait(() => $('[data-point="7,7"]'));
    const red = await play('7,7', '4,7');
    const black = await play('7,0', '6,2');
    $('[data-testid="tool-tool"]').click();
    await wait(() => $('[data-action="review"]'));
    $('[data-action="review"]').click();
    const page = !!(await wait(() => $('[data-testid="review-page"]')));
    return { red, black, page, path: location.pathname + location.search };
  )JS"), std::chrono::seconds(20));
  ASSERT_TRUE(played.has_value());
  auto rp = nlohmann::json::parse(*played);
  ASSERT_EQ(rp["page"], true) << rp.dump();
  EXPECT_EQ(rp["red"], true) << rp.dump();
  EXPECT_EQ(rp["black"], true) << rp.dump();
  EXPECT_EQ(rp["path"], "/review?board=chess_0") << rp.dump();

  // Nothing is in the position database: all three positions go to the review's engine.
  auto reviewed = call_script(main->web_view(), script(R"JS(
    const done = !!(await wait(() => text('review-statusbar').includes('引擎：fairy_uci'), 4800));
    await sleep(300);
    return {
      done, counts: text('review-counts'), sources: text('review-sources'), warning: text('review-warning'),
      accRed: text('accuracy-red'), accBlack: text('accuracy-black'),
      scores: [...document.querySelectorAll('.rv-cell[data-ply] .rv-cp')].map((e) => e.textContent.trim()),
    };
  )JS"), std::chrono::seconds(150));
  ASSERT_TRUE(reviewed.has_value());
  auto rr = nlohmann::json::parse(*reviewed);
  ASSERT_EQ(rr["done"], true) << rr.dump();
  // Two moves give three positions: the start, after red's move and after black's.
  EXPECT_EQ(rr["counts"], "数据库 0 局面 · 本次分析 3 局面 · 未评估 0 局面") << rr.dump();
  EXPECT_EQ(rr["sources"], "走库 0 步 · 引擎分析 2 步") << rr.dump();
  EXPECT_EQ(rr["warning"], "") << rr.dump();
  // Both moves have a score after them and an accuracy figure.
  ASSERT_EQ(rr["scores"].size(), 2u) << rr.dump();
  // An empty list would pass this loop unchecked, which is why the size is asserted first.
  for (const auto& g : rr["scores"]) EXPECT_NE(g.get<std::string>(), "—") << rr.dump();
  EXPECT_NE(rr["accRed"].get<std::string>().find('%'), std::string::npos) << rr.dump();
  EXPECT_NE(rr["accBlack"].get<std::string>().find('%'), std::string::npos) << rr.dump();
  auto stepped = call_script(main->web_view(), script(R"JS(
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'End' }));
    await sleep(300);
    return { pos: text('review-pos'), source: text('review-source') };
  )JS"));
  ASSERT_TRUE(stepped.has_value());
  auto rs = nlohmann::json::parse(*stepped);
  // Columns count from 0 in `data-point`, while the notation counts from 1 on black's side: 7,0 to
  // 6,2 leaves file 8 for file 7 and goes forward, hence 马８进７.
  EXPECT_EQ(rs["pos"], "2 / 2 · 黑 马８进７") << rs.dump();
  // The engine appears under the wrapper's file name without its extension, not the configured
  // name "fairy", and with depth 18 rather than the 10 in its settings entry.
  EXPECT_EQ(rs["source"], "fairy_uci · 18 层（本次）") << rs.dump();
  snapshot(main, "review-fairy-stockfish");

  program.stop();
  std::error_code ec;
  // Removed only after the program has stopped, as its config and data live in here; with the
  // error code a failed removal does not throw.
  fs::remove_all(dir, ec);
}
