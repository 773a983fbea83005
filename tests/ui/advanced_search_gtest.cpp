// The advanced-search window in the program as it starts (run under xvfb-run): a generated
// record folder is indexed by the real program, the window is opened from the record manager,
// searched by player and year and by the start position, and a result is opened into a tab of
// the main window. Screenshots go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <random>

#include "files/save_game.h"
#include "gui_page.h"
#include "gui_program.h"
#include "platform/gui_harness.h"
#include "support/game_gen.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

// Put before each page script below. Setting an input's value from a script fires no event, so
// `type` sends the input event itself for the page to notice the change. `idle` takes the enabled
// search button as the sign that no search is running.
constexpr const char* kHelpers = R"JS(
  const rows = () => [...document.querySelectorAll('.fm-row .fm-name')].map((e) => e.textContent);
  const text = (sel) => (document.querySelector(sel) || {}).textContent || '';
  const type = async (field, v) => { const el = document.querySelector(`input[data-field="${field}"]`); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); await sleep(50); };
  const idle = () => !document.querySelector('[data-testid="search-button"]').disabled;
)JS";
std::string script(const std::string& body) { return page_script(kHelpers, body); }

}  // namespace

TEST(AdvancedSearchGui, SearchesTheIndexOfARecordFolderAndOpensAResult) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  // The config, data and resource folders are all set to this test's own before the program
  // starts, so the index covers just the games written below.
  const auto dir = fresh_dir("advsearch");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  const fs::path root = dir / "resources" / "棋谱";
  fs::create_directories(root / "对局");

  // Twelve games; two of 许银川 in 2019 and one of his in 2024.
  std::mt19937 rng(11);
  // The generator's seed is fixed, and the games are short main lines without variations, enough
  // for a search by header and by start position.
  zentho::testing::GenOptions opt;
  opt.plies = 12;
  opt.variations = 0;
  const char* formats[] = {"xqf", "pgn", "zt"};
  for (int i = 0; i < 12; ++i) {
    auto game = zentho::testing::random_game(rng, opt, i);
    std::string name = "局" + std::to_string(i);
    // Games 5 and 8 get the dates 2019-05-05 and 2019-05-08, game 9 gets 2024-03-01. With the
    // format taken from i % 3 they become 许5.zt, 许8.zt and 许9.xqf, so a search for the player and
    // 2019 must leave out the last. The other nine are named 局0.xqf and so on.
    if (i == 5 || i == 8 || i == 9) {
      game.red_player = "许银川";
      game.date = i == 9 ? "2024-03-01" : "2019-05-0" + std::to_string(i % 9);
      name = "许" + std::to_string(i);
    }
    name += std::string(".") + formats[i % 3];
    ASSERT_TRUE(files::save_chess_file(root / "对局" / name, game, true).ok()) << name;
  }

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;

  // Index the folder, then open the window from the record manager.
  auto synced = call_script(main->web_view(), script(R"JS(
    let last = '';
    for (let i = 0; i < 100; i++) {
      try {
        await window.__ZENTHO__.invoke('sync_chess_files', { rebuild: true });
        last = 'ok';
        break;
      } catch (e) {
        last = String(e);
        await sleep(100);
      }
    }
    const tab = await wait(() => [...document.querySelectorAll('.modern-tab')].find((t) => t.textContent.includes('棋谱管理')));
    tab.click();
    const button = await wait(() => [...document.querySelectorAll('.fm-btn')].find((b) => b.textContent === '高级搜索'));
    button.click();
    return { sync: last };
  )JS"), std::chrono::seconds(60));
  // The script tries the indexing up to 100 times, 100 ms apart, since the command can fail at
  // first. It then clicks through to the advanced search whether or not the indexing worked, so
  // the result is checked here before the window is looked for.
  ASSERT_TRUE(synced.has_value()) << "no report from the main page";
  // Holds "ok" or the text of the last error, which the failure message then shows.
  ASSERT_EQ(nlohmann::json::parse(*synced)["sync"], "ok") << *synced;

  platform::Window* search = nullptr;
  // The click only asks for the window; events must be pumped until it exists, and then until its
  // page has loaded, before a script can run in it.
  ASSERT_TRUE(pump_until([&] { return (search = program.app.platform->find_window("advancedSearch")) != nullptr; }))
      << "the advanced-search window was not created";
  ASSERT_TRUE(pump_until([&] { return page_loaded(search->web_view()); }));

  // Waits for two rows and an idle button together, so that the list is not read in the middle of
  // a search. The rows are sorted because their order is not what is tested.
  auto by_player = call_script(search->web_view(), script(R"JS(
    await wait(() => document.querySelector('[data-testid="advanced-search"]'));
    await type('redPlayer', '许银川');
    await type('year', '2019');
    document.querySelector('[data-testid="search-button"]').click();
    await wait(() => rows().length === 2 && idle());
    return { rows: rows().sort(), head: text('.as-results-head b'), error: text('[data-testid="search-error"]') };
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(by_player.has_value()) << "no report from the search window";
  // The names show that both filters applied: the player alone would also match 许9.xqf.
  auto r1 = nlohmann::json::parse(*by_player);
  EXPECT_EQ(r1["rows"], nlohmann::json::array({"许5.zt", "许8.zt"})) << r1.dump();
  EXPECT_EQ(r1["head"], "匹配棋谱 · 2 局") << r1.dump();
  EXPECT_EQ(r1["error"], "") << r1.dump();

  // The start position: every game, with the first moves played.
  auto start = call_script(search->web_view(), script(R"JS(
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '重置').click();
    await sleep(100);
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '初始局面').click();
    await wait(() => document.querySelector('[data-testid="next-moves"]') && idle());
    const moves = [...document.querySelectorAll('[data-testid="next-moves"] tbody tr')].map((r) => Number(r.children[1].textContent.replace(/,/g, '')));
    await sleep(300);
    return { head: text('.ss-total'), rows: rows().length, total: text('.as-results-head b'), games: moves.reduce((a, b) => a + b, 0), moves: moves.length };
  )JS"), std::chrono::seconds(40));
  // The script resets the form first; with the player and year still set, only two games could
  // match. It then adds up the game counts in the second column of the next-moves table, dropping
  // thousands commas, as Number() cannot read "1,234".
  ASSERT_TRUE(start.has_value());
  auto r2 = nlohmann::json::parse(*start);
  EXPECT_EQ(r2["head"], "命中 12 局") << r2.dump();
  EXPECT_EQ(r2["total"], "匹配棋谱 · 12 局") << r2.dump();
  // The heading gives the number found, this the rows really in the list; they must agree.
  EXPECT_EQ(r2["rows"], 12) << r2.dump();
  // Each game's main line plays a first move from the start (a game that comes back to it
  // counts again).
  EXPECT_GE(r2["games"].get<int>(), 12) << r2.dump();
  EXPECT_GT(r2["moves"].get<int>(), 0) << r2.dump();
  // Taken while all twelve results are showing. The next step needs that list as well, since it
  // looks for the row of 许8.zt in it.
  snapshot(search, "advanced-search", 8000);

  // A double-clicked result opens in the main window.
  auto opened = call_script(search->web_view(), script(R"JS(
    const row = [...document.querySelectorAll('.fm-row')].find((r) => r.querySelector('.fm-name').textContent === '许8.zt');
    row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await sleep(200);
    return { messages: [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim()) };
  )JS"), std::chrono::seconds(20));
  // Messages shown by the search page are collected only to explain a failure of the tab check
  // below.
  ASSERT_TRUE(opened.has_value());
  // Looks in the main window's page, not the search window's. If no active tab gets the title
  // 许8.zt, the script reports the title of the tab that is active, so the failure names it.
  auto tab = call_script(main->web_view(), script(R"JS(
    const t = await wait(() => [...document.querySelectorAll('.modern-tab.active .modern-tab-title')].find((e) => e.textContent === '许8.zt'));
    return { active: t ? t.textContent : (document.querySelector('.modern-tab.active .modern-tab-title') || {}).textContent || '', moves: !!(await wait(() => document.querySelector('.move-cell'))) };
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(tab.has_value());
  auto r3 = nlohmann::json::parse(*tab);
  EXPECT_EQ(r3["active"], "许8.zt") << r3.dump() << " " << *opened;
  // The title alone could belong to an empty tab; a move cell shows that the game's moves were
  // loaded.
  EXPECT_EQ(r3["moves"], true) << r3.dump();
}
