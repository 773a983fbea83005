// The board page's frame in the program as it starts (run under xvfb-run, real keys and clicks
// through XTest): record files of the command line and of a later start (the real program
// started again) open in tabs whatever their kind, a paste keeps a tab's unsaved moves, a tab
// names the record it was saved to, and the current tab of many stays in view and clickable.
// Screenshots go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <map>

#include "app/program/app_setup.h"
#include "files/library_commands.h"
#include "files/load_games.h"
#include "gui_input.h"
#include "gui_program.h"
#include "platform/gui_harness.h"
#include "platform/single_instance.h"
#include "support/real_files.h"
#include "support/run_process.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

const fs::path kReal = ZENTHO_FIXTURES_DIR;
constexpr std::uintmax_t kMinShotBytes = 5000;

// Point "x,y" -> piece code ("wr", "bk", ...) of a FEN, as the board's pieces are marked.
nlohmann::json fen_pieces(const std::string& fen) {
  nlohmann::json out = nlohmann::json::object();
  int x = 0, y = 0;
  for (char c : fen) {
    if (c == ' ') break;
    if (c == '/') {
      ++y;
      x = 0;
    } else if (c >= '1' && c <= '9') {
      x += c - '0';
    } else {
      const bool red = c >= 'A' && c <= 'Z';
      out[std::to_string(x) + "," + std::to_string(y)] = std::string(red ? "w" : "b") + static_cast<char>(red ? c - 'A' + 'a' : c);
      ++x;
    }
  }
  return out;
}

// The start position and the number of nodes of the first game of a record file.
struct Game {
  std::string start;
  std::size_t nodes = 0;
};
Game read_game(const fs::path& file) {
  Game g;
  auto games = files::load_games_from_paths({file.string()}, true);
  EXPECT_TRUE(games.ok() && !games->empty()) << file << ": " << (games.ok() ? "no game" : games.error());
  if (!games.ok() || games->empty()) return g;
  for (const auto& m : (*games)[0].moves)
    if (m.id == "root") g.start = m.fen;
  g.nodes = (*games)[0].moves.size();
  return g;
}

constexpr const char* kHelpers = R"JS(
  const tabs = () => [...document.querySelectorAll('.modern-tab-title')].map((e) => e.textContent);
  const active = () => (document.querySelector('.modern-tab.active .modern-tab-title') || {}).textContent || '';
  const store = () => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('chess');
  const boardId = () => 'chess_' + location.pathname.split('/').pop();
  const pieces = () => Object.fromEntries([...document.querySelectorAll('[data-testid="board"] img.piece')].map((e) => [e.dataset.at, e.dataset.piece]));
  const messages = () => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim());
  const point = (p) => document.querySelector(`[data-point="${p}"]`);
  const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  // The tab of a title: its board's node count and start, and its tooltip.
  const tabOf = (title) => {
    const el = [...document.querySelectorAll('.modern-tab')].find((e) => (e.querySelector('.modern-tab-title') || {}).textContent === title);
    if (!el) return null;
    const rec = store().gameRecords[el.dataset.tab.replace(/^tab-/, 'chess_')];
    return { tip: el.title, nodes: rec ? Object.keys(rec.moves).length : 0, start: rec ? rec.moves.root.fen : '' };
  };
  // Plays from -> to on the shown board, waiting for the piece to be taken up first.
  const play = async (from, to) => {
    for (let i = 0; i < 3; i++) {
      click(point(from));
      if (await wait(() => document.querySelector('.target-dot, .eat-ring'), 40)) break;
    }
    const before = Object.keys(store().gameRecords[boardId()].moves).length;
    click(point(to));
    return !!(await wait(() => Object.keys(store().gameRecords[boardId()].moves).length > before));
  };
)JS";

std::string script(const std::string& body) { return page_script(kHelpers, body); }

nlohmann::json run(platform::Window* w, const std::string& body, int seconds = 30) {
  auto r = call_script(w->web_view(), script(body), std::chrono::seconds(seconds));
  EXPECT_TRUE(r.has_value()) << "no report from the page";
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

void private_folders(const fs::path& dir) {
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
}

}  // namespace

// `zentho game.pgn game.cbr` at the first start, then `zentho other.pgn /abs/other.cbr
// broken.cbr` started again while it runs: every file opens in a tab with its game, and the
// file that does not read gets the open dialog's message.
TEST(BoardShellGui, RecordFilesOfTheCommandLineOpenAtTheFirstStartAndHandedOver) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("board-shell-files");
  private_folders(dir);
  const fs::path first = dir / "first", later = dir / "later";
  fs::create_directories(first);
  fs::create_directories(later);
  fs::copy_file(kReal / "pgn" / "wk-test.pgn", first / "game.pgn");
  fs::copy_file(kReal / "cbr" / "wk-test2.cbr", first / "game.cbr");
  fs::copy_file(kReal / "pgn" / "wk-endgame_test.pgn", later / "other.pgn");
  fs::copy_file(kReal / "cbr" / "wk-test2-nocomments.cbr", later / "other.cbr");
  std::ofstream(later / "broken.cbr") << "not a CBR record";

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho", "game.pgn", (first / "game.cbr").string()}, first.string()), "");
  platform::Window* main = program.main;
  auto r1 = run(main, R"JS(
    const out = {};
    out.opened = !!(await wait(() => tabOf('game.pgn') && tabOf('game.cbr') && active() === 'game.cbr' && document.querySelector('.move-cell')));
    await sleep(300);
    out.tabs = tabs();
    out.pgn = tabOf('game.pgn');
    out.cbr = tabOf('game.cbr');
    out.pieces = pieces();
    return out;
  )JS");
  const Game pgn = read_game(first / "game.pgn"), cbr = read_game(first / "game.cbr");
  EXPECT_EQ(r1["opened"], true) << r1.dump();
  EXPECT_EQ(r1["tabs"], nlohmann::json::parse(R"(["打谱","棋谱管理","game.pgn","game.cbr"])")) << r1.dump();
  EXPECT_EQ(r1["pgn"]["nodes"], pgn.nodes);
  EXPECT_EQ(r1["pgn"]["start"], pgn.start);
  EXPECT_EQ(r1["cbr"]["nodes"], cbr.nodes);
  EXPECT_EQ(r1["pieces"], fen_pieces(cbr.start));
  EXPECT_GT(pgn.nodes, 20u);
  EXPECT_GT(cbr.nodes, 2u);
  snapshot(main, "command-line-pgn-cbr", kMinShotBytes);

  // This process is the running instance; the real program started again hands over.
  auto claim = platform::claim_single_instance(app::kAppIdentifier, {"zentho"}, first.string(),
                                               [&program](std::vector<std::string> args, std::string cwd) {
                                                 program.app.platform->run_on_main([&program, args, cwd] {
                                                   app::on_second_instance(program.app, args, cwd);
                                                 });
                                               });
  ASSERT_EQ(claim.outcome, platform::InstanceClaim::Outcome::Primary) << claim.warning;
  // Starts the real program again in `later` with the arguments; its exit status.
  auto start_again = [&](const std::string& args) {
    auto again = std::async(std::launch::async, [&] {
      return zentho::testing::run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" " + args, later.string(), ZENTHO_PROGRAM,
                                           (later / "other.cbr").string()},
                                          "", 30);
    });
    EXPECT_TRUE(pump_until([&] { return again.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                           std::chrono::seconds(40)));
    auto ended = again.get();
    EXPECT_EQ(ended.status, 0) << ended.err;
  };
  start_again("other.pgn \"$2\"");
  auto r2 = run(main, R"JS(
    const out = {};
    out.opened = !!(await wait(() => tabOf('other.pgn') && tabOf('other.cbr') && active() === 'other.cbr'));
    await sleep(300);
    out.tabs = tabs();
    out.pgn = tabOf('other.pgn');
    out.cbr = tabOf('other.cbr');
    out.pieces = pieces();
    return out;
  )JS");
  const Game other_pgn = read_game(later / "other.pgn"), other_cbr = read_game(later / "other.cbr");
  EXPECT_EQ(r2["opened"], true) << r2.dump();
  EXPECT_EQ(r2["tabs"].size(), 6u) << r2.dump();
  EXPECT_EQ(r2["pgn"]["nodes"], other_pgn.nodes);
  EXPECT_EQ(r2["pgn"]["start"], other_pgn.start);
  EXPECT_EQ(r2["cbr"]["nodes"], other_cbr.nodes);
  EXPECT_EQ(r2["pieces"], fen_pieces(other_cbr.start));
  snapshot(main, "handed-over-pgn-cbr", kMinShotBytes);

  // A file that does not read gets what the open dialog says of it.
  start_again("broken.cbr");
  auto r3 = run(main, R"JS(
    return { message: await wait(() => messages().find((m) => m.startsWith('打开棋谱失败'))), tabs: tabs().length };
  )JS");
  ASSERT_TRUE(r3["message"].is_string()) << r3.dump();
  EXPECT_EQ(r3["tabs"], 6) << r3.dump();
  snapshot(main, "handed-over-broken", kMinShotBytes);
  claim.server.reset();
}
