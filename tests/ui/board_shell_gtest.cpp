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
#include "real_input.h"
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

// The start position and the number of nodes of the first game of a record file.
struct Game {
  std::string start;
  // Counts the root as well as the moves, so a line of four moves gives 5. The page's node counts
  // include the root too, which lets the tests compare the two directly.
  std::size_t nodes = 0;
};
// The expected values come straight from the record file, read apart from the page. A file that
// fails to load, or holds no game, marks the test as failed and yields an empty Game, so the
// caller goes on and its own comparisons fail too. The early return is what keeps (*games)[0] from
// being reached without a game.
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

// Put before each script's body. tabOf matches the whole title, so the ✏️ of an unsaved tab is
// part of the name to pass, and it gives null when no tab has that title. The tab "dp" belongs to
// record chess_0 and "tab-3" to chess_3; boardId builds the same key from the last part of the
// page's path. play answers true only once the record has gained a node, so it cannot confirm a
// move that adds none.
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
    const rec = store().gameRecords[el.dataset.tab === 'dp' ? 'chess_0' : el.dataset.tab.replace(/^tab-/, 'chess_')];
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

// Runs a body in the page and gives back what it returned. When no report comes, the test is
// marked as failed and the result is a null JSON value: reading a key of it gives null again, so
// the callers' comparisons fail with a dump and do not crash.
nlohmann::json run(platform::Window* w, const std::string& body, int seconds = 30) {
  auto r = call_script(w->web_view(), script(body), std::chrono::seconds(seconds));
  EXPECT_TRUE(r.has_value()) << "no report from the page";
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

// Points settings, data and records at the test's own folder, so that a run neither reads nor
// changes the user's. Each test calls it before start_main. The variables stay set for the whole
// process, and the next test's call overwrites them.
void private_folders(const fs::path& dir) {
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  fs::create_directories(dir / "runtime");
  // The XDG rules want the runtime folder open to its owner alone. fs::permissions replaces the
  // mode by default, so this gives exactly 0700 whatever the umask left.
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
  // Both records share the stem "game", so their tabs can only be told apart if the titles keep
  // the extension.
  fs::copy_file(kReal / "pgn" / "wk-test.pgn", first / "game.pgn");
  fs::copy_file(kReal / "cbr" / "wk-test2.cbr", first / "game.cbr");
  fs::copy_file(kReal / "pgn" / "wk-endgame_test.pgn", later / "other.pgn");
  fs::copy_file(kReal / "cbr" / "wk-test2-nocomments.cbr", later / "other.cbr");
  std::ofstream(later / "broken.cbr") << "not a CBR record";

  MainProgram program;
  // One file is given by its bare name and one by its full path. The bare name can only be found
  // through the folder passed as the working directory, so both ways of naming a file are covered.
  ASSERT_EQ(start_main(program, {"zentho", "game.pgn", (first / "game.cbr").string()}, first.string()), "");
  platform::Window* main = program.main;
  // The last file named is the one that ends up in front. The script waits for that before reading
  // pieces(), which sees only the board on show.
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
  // The shown board is the CBR's, so the drawn pieces are compared with its start; the PGN's start
  // is checked from the page's store above.
  EXPECT_EQ(r1["pieces"], nlohmann::json(fen_pieces(cbr.start)));
  // Equal counts would also hold if both sides had read next to nothing. These lower bounds make
  // sure that real games were loaded.
  EXPECT_GT(pgn.nodes, 20u);
  EXPECT_GT(cbr.nodes, 2u);
  snapshot(main, "command-line-pgn-cbr", kMinShotBytes);

  // This process is the running instance; the real program started again hands over.
  auto claim = platform::claim_single_instance(app::kAppIdentifier, {"zentho"}, first.string(),
                                               [&program](std::vector<std::string> args, std::string cwd) {
                                                 // The arguments and the folder are copied into the
                                                 // inner closure because it may run after this
                                                 // callback has returned. The program is held by
                                                 // reference, so it must outlive the server that
                                                 // calls back.
                                                 program.app.platform->run_on_main([&program, args, cwd] {
                                                   app::on_second_instance(program.app, args, cwd);
                                                 });
                                               });
  // If this process did not hold the claim, the program started below would have nobody to hand
  // its files to, and the rest of the test would mean nothing.
  ASSERT_EQ(claim.outcome, platform::InstanceClaim::Outcome::Primary) << claim.warning;
  // Starts the real program again in `later` with the arguments; its exit status.
  auto start_again = [&](const std::string& args) {
    // Waiting for the child blocks its thread, so it happens on a second one. Meanwhile this
    // thread keeps the main loop turning, which the handed-over files need in order to open.
    auto again = std::async(std::launch::async, [&] {
      // After -c, the shell takes the next words as $0 (the folder), $1 (the program) and $2 (the
      // full path of other.cbr). The args text is part of the command itself, so a "$2" in it is
      // expanded there. With exec the program replaces the shell, and the status returned is the
      // program's own; a failed cd gives a non-zero one.
      return zentho::testing::run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" " + args, later.string(), ZENTHO_PROGRAM,
                                           (later / "other.cbr").string()},
                                          "", 30);
    });
    EXPECT_TRUE(pump_until([&] { return again.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                           std::chrono::seconds(40)));
    auto ended = again.get();
    EXPECT_EQ(ended.status, 0) << ended.err;
  };
  // Becomes `exec "$1" other.pgn "$2"`: a name relative to the second start's folder, then an
  // absolute path. The first only opens if that start's own working directory is handed over with
  // it, since the running instance was started in another folder.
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
  // The four tabs from before and one for each of the two new files.
  EXPECT_EQ(r2["tabs"].size(), 6u) << r2.dump();
  EXPECT_EQ(r2["pgn"]["nodes"], other_pgn.nodes);
  EXPECT_EQ(r2["pgn"]["start"], other_pgn.start);
  EXPECT_EQ(r2["cbr"]["nodes"], other_cbr.nodes);
  EXPECT_EQ(r2["pieces"], nlohmann::json(fen_pieces(other_cbr.start)));
  snapshot(main, "handed-over-pgn-cbr", kMinShotBytes);

  // A file that does not read gets what the open dialog says of it.
  start_again("broken.cbr");
  auto r3 = run(main, R"JS(
    return { message: await wait(() => messages().find((m) => m.startsWith('打开棋谱失败'))), tabs: tabs().length };
  )JS");
  ASSERT_TRUE(r3["message"].is_string()) << r3.dump();
  // The failed file must not leave an empty tab behind, so the count stays at six.
  EXPECT_EQ(r3["tabs"], 6) << r3.dump();
  snapshot(main, "handed-over-broken", kMinShotBytes);
  // Ends the hand-over before the program goes out of scope, as the server's callback refers to
  // it.
  claim.server.reset();
}

// Ctrl+V typed on a tab with four unsaved moves: the moves stay and the pasted position opens in
// a new tab; on a clean tab the paste replaces its game in place.
TEST(BoardShellGui, PasteKeepsTheUnsavedMovesOfATab) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("board-shell-paste");
  private_folders(dir);
  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;
  // Points are column,row counted from 0 with black's back rank as row 0. The four moves are red's
  // cannon to the centre, a black horse, a red horse and a black chariot, alternating sides as the
  // rules demand. The title is awaited because the ✏️ mark is what shows the tab as unsaved.
  auto played = run(main, R"JS(
    await wait(() => active() === '打谱' && point('7,7'));
    await sleep(300);
    const out = { moves: [] };
    for (const [a, b] of [['7,7', '4,7'], ['7,0', '6,2'], ['7,9', '6,7'], ['8,0', '8,1']]) out.moves.push(await play(a, b));
    out.title = await wait(() => active().startsWith('✏️') && active());
    out.nodes = Object.keys(store().gameRecords[boardId()].moves).length;
    return out;
  )JS");
  ASSERT_EQ(played["moves"], nlohmann::json::parse("[true,true,true,true]")) << played.dump();
  ASSERT_EQ(played["title"], "✏️打谱");
  // The root and the four moves. The same number is looked for after the paste to show that
  // nothing was lost.
  ASSERT_EQ(played["nodes"], 5);

  // Just the two kings, on neighbouring columns so that they do not face each other. With two
  // pieces on the board it cannot be mistaken for the opening position or for the game played
  // above.
  const std::string fen = "3k5/9/9/9/9/9/9/9/9/4K4 w - - 0 1";
  // printf adds no newline to the text. xclip stays in the background to serve the selection, so
  // the second paste below finds the same FEN; its output is sent away so that it does not hold
  // the test's own output open.
  ASSERT_EQ(std::system(("printf '%s' '" + fen + "' | xclip -selection clipboard -i >/dev/null 2>&1").c_str()), 0);
  // XTest keys go to whichever window has the focus, so the page must have it before Ctrl+V is
  // typed.
  ASSERT_TRUE(focus_window(main->web_view()));
  press_keys({XK_Control_L, XK_v});
  auto aside = run(main, R"JS(
    const out = {};
    out.message = await wait(() => messages().find((m) => m.startsWith('已粘贴')));
    out.opened = !!(await wait(() => tabs().length === 3 && active() !== '✏️打谱'));
    await sleep(300);
    out.tabs = tabs();
    out.kept = tabOf('✏️打谱');
    out.pieces = pieces();
    return out;
  )JS");
  EXPECT_EQ(aside["opened"], true) << aside.dump();
  // The pasted position is itself unsaved, hence the ✏️ on the new tab as well as on the old one.
  EXPECT_EQ(aside["tabs"], nlohmann::json::parse(R"(["✏️打谱","棋谱管理","✏️局面棋谱"])")) << aside.dump();
  EXPECT_EQ(aside["kept"]["nodes"], 5) << aside.dump();
  EXPECT_EQ(aside["pieces"], nlohmann::json(fen_pieces(fen)));
  EXPECT_EQ(aside["message"], "已粘贴：FEN 局面（当前棋谱有未保存的修改，已在新标签页打开）") << aside.dump();
  snapshot(main, "paste-beside-unsaved-moves", kMinShotBytes);

  // A clean new tab (the + of the tab bar, clicked) takes the paste itself.
  auto add = run(main, R"JS(
    await wait(() => messages().length === 0);  // the message over the tab bar has gone
    const r = document.querySelector('.modern-tab.add').getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  )JS");
  // The centre of the + button, measured in the page and rounded to whole pixels for the pointer.
  click_at(main->web_view(), add[0], add[1]);
  auto fresh = run(main, R"JS(
    return await wait(() => active() === '新象棋1' && point('7,7') && active());
  )JS");
  ASSERT_EQ(fresh, "新象棋1");
  ASSERT_TRUE(focus_window(main->web_view()));
  press_keys({XK_Control_L, XK_v});
  // The message is compared whole here: the one for a paste beside unsaved moves begins the same
  // way and would pass a check of its start.
  auto replaced = run(main, R"JS(
    const out = {};
    out.message = await wait(() => messages().find((m) => m === '已粘贴：FEN 局面'));
    out.title = await wait(() => active() === '✏️新象棋1' && active());
    await sleep(300);
    out.tabs = tabs().length;
    out.pieces = pieces();
    return out;
  )JS");
  EXPECT_EQ(replaced["title"], "✏️新象棋1") << replaced.dump();
  // The three earlier tabs and the one added with +. A fifth would mean that the paste had opened
  // a tab of its own.
  EXPECT_EQ(replaced["tabs"], 4) << replaced.dump();
  EXPECT_EQ(replaced["pieces"], nlohmann::json(fen_pieces(fen)));
}

// 新局 on a tab that held a real XQF asks nothing (no change to lose) and the tab names the new
// game; 保存 into a folder and then into a library: the tab and its tooltip name what was saved.
TEST(BoardShellGui, ATabNamesTheRecordItWasSavedTo) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("board-shell-save");
  private_folders(dir);
  const fs::path root = dir / "resources" / "棋谱";
  fs::create_directories(root / "对局");
  files::ZtlInfo library;
  library.name = "新棋库";
  // The library is made before the program starts, so that the save dialog has it to offer, as
  // 新棋库.ztl, next to the folder 对局.
  ASSERT_TRUE(files::create_ztl(root.string(), library).ok());
  const fs::path xqf = dir / "in" / "eleeye-SAMPLE.xqf";
  fs::create_directories(xqf.parent_path());
  fs::copy_file(kReal / "xqf" / "eleeye-SAMPLE.xqf", xqf);

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho", xqf.string()}, dir.string()), "");
  platform::Window* main = program.main;
  // newGame tells whether a question came up. It waits a fixed time, since the absence of a box
  // cannot be waited for, and counts only visible boxes that were not there before. saveAs sends
  // an input event after setting the value, because the page does not notice a value set by script
  // alone. It returns the message shown, or what was missing, so a failed comparison names the
  // step.
  const std::string helpers = R"JS(
    const newGame = async () => {
      const seen = new Set(document.querySelectorAll('.el-message-box'));
      document.querySelector('[data-guide="tool-new"]').click();
      await sleep(600);
      return [...document.querySelectorAll('.el-message-box')].some((e) => !seen.has(e) && e.offsetParent);
    };
    // The tab's tooltip: the page moves every title into data-tip and draws it itself.
    const tip = (el) => el.getAttribute('data-tip') || el.title;
    const saveAs = async (node, name) => {
      document.querySelector('[data-guide="tool-save"]').click();
      const n = await wait(() => [...document.querySelectorAll('.save-node')].find((e) => e.textContent.trim() === node));
      if (!n) return 'no node ' + node;
      click(n);
      await sleep(100);
      const field = document.querySelector('[data-testid="save-name"]');
      const input = field.tagName === 'INPUT' ? field : field.querySelector('input');
      input.value = name;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await sleep(50);
      const seen = new Set(document.querySelectorAll('.el-message'));
      document.querySelector('[data-testid="save-confirm"]').click();
      const shown = await wait(() => [...document.querySelectorAll('.el-message')].find((e) => !seen.has(e)));
      return shown ? shown.textContent.trim() : 'no message';
    };
  )JS";
  // The wait for the title falls back to active(), so that on a timeout the report holds the title
  // the tab really had.
  auto folder = run(main, helpers + R"JS(
    const out = {};
    out.opened = !!(await wait(() => active() === 'eleeye-SAMPLE.xqf' && document.querySelector('.move-cell')));
    await sleep(300);
    out.asked = await newGame();
    out.fresh = active();
    out.moved = await play('7,7', '4,7');
    out.saved = await saveAs('对局', '新对局');
    out.title = await wait(() => active() === '新对局.zt' && active()) || active();
    out.tip = tip(document.querySelector('.modern-tab.active'));
    return out;
  )JS", 60);
  EXPECT_EQ(folder["opened"], true) << folder.dump();
  EXPECT_EQ(folder["asked"], false) << folder.dump();
  // The new game takes over the XQF's tab, whose old name must not stay on it.
  EXPECT_EQ(folder["fresh"], "新象棋1") << folder.dump();
  EXPECT_EQ(folder["moved"], true) << folder.dump();
  EXPECT_EQ(folder["saved"], "保存成功！") << folder.dump();
  EXPECT_EQ(folder["title"], "新对局.zt") << folder.dump();
  EXPECT_EQ(folder["tip"], "新对局.zt") << folder.dump();
  // The success message is only the page's word; this checks that the record reached the disk,
  // with .zt added to the typed name.
  EXPECT_TRUE(fs::exists(root / "对局" / "新对局.zt"));
  snapshot(main, "saved-new-game-in-folder", kMinShotBytes);

  // Follows directly on the save above: the move played there is no longer a change to lose, so 新局
  // must again ask nothing.
  auto in_library = run(main, helpers + R"JS(
    const out = {};
    out.asked = await newGame();
    out.moved = await play('7,7', '4,7');
    out.saved = await saveAs('新棋库.ztl', '库中对局');
    out.title = await wait(() => active() === '库中对局.zt' && active()) || active();
    out.tip = tip(document.querySelector('.modern-tab.active'));
    return out;
  )JS", 60);
  EXPECT_EQ(in_library["asked"], false) << in_library.dump();
  EXPECT_EQ(in_library["saved"], "保存成功！") << in_library.dump();
  // A record in a library gives the tab its own name, not that of the .ztl holding it.
  EXPECT_EQ(in_library["title"], "库中对局.zt") << in_library.dump();
  EXPECT_EQ(in_library["tip"], "库中对局.zt") << in_library.dump();

  // With a change, 新局 still asks first.
  auto dirty = run(main, helpers + R"JS(
    const moved = await play('7,0', '6,2');
    const asked = await newGame();
    const cancel = [...document.querySelectorAll('.el-message-box__headerbtn')].find((e) => e.offsetParent);
    if (cancel) cancel.click();
    await sleep(400);
    return { moved, asked, title: active() };
  )JS");
  EXPECT_EQ(dirty["moved"], true) << dirty.dump();
  EXPECT_EQ(dirty["asked"], true) << dirty.dump();
  EXPECT_EQ(dirty["title"], "✏️库中对局.zt") << dirty.dump();
}

// Twelve tabs in the 1200-pixel window: the current one stays in view, and a real click on
// the lower part of another tab's title picks that tab (no scroll bar lies over the titles).
TEST(BoardShellGui, TheCurrentTabOfManyStaysInViewAndClickable) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("board-shell-tabs");
  private_folders(dir);
  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;
  // Each new tab is awaited by name before the next click, and a click that brings none ends the
  // script with its number. 新象棋10 is the tab to pick: it lies close to the current twelfth, and no
  // other title contains its name, whereas 新象棋1 is also part of 10, 11 and 12. The point to click
  // is 3 pixels above its lower edge, where a scroll bar drawn over the titles would catch it.
  auto many = run(main, R"JS(
    await wait(() => active() === '打谱' && point('7,7'));
    for (let i = 1; i <= 12; i++) {
      click(document.querySelector('.modern-tab.add'));
      if (!(await wait(() => active() === '新象棋' + i))) return { failed: i };
    }
    await sleep(500);
    const bar = document.querySelector('.modern-tabs').getBoundingClientRect();
    const barEl = document.querySelector('.modern-tabs');
    const cur = document.querySelector('.modern-tab.active').getBoundingClientRect();
    const other = [...document.querySelectorAll('.modern-tab')].find((e) => e.textContent.includes('新象棋10')).getBoundingClientRect();
    return {
      overflows: barEl.scrollWidth > barEl.clientWidth,
      inView: cur.left >= bar.left && cur.right <= bar.right,
      // The titles end where the bar's content box does (a scroll bar, if any, below them).
      titlesAbove: cur.bottom <= bar.top + barEl.clientTop + barEl.clientHeight + 0.5,
      other: [Math.round(other.left + other.width / 2), Math.round(other.bottom - 3)],
      otherInView: other.left >= bar.left && other.right <= bar.right,
    };
  )JS", 60);
  EXPECT_EQ(many["overflows"], true) << many.dump();
  EXPECT_EQ(many["inView"], true) << many.dump();
  EXPECT_EQ(many["titlesAbove"], true) << many.dump();
  // Stops here if the tab is out of view, since the click below would land on something else.
  ASSERT_EQ(many["otherInView"], true) << many.dump();
  snapshot(main, "twelve-tabs", kMinShotBytes);
  // A real pointer click goes to whatever lies on top at that point; an event sent to the element
  // by script would reach it even when covered.
  click_at(main->web_view(), many["other"][0], many["other"][1]);
  auto picked = run(main, "return await wait(() => active() === '新象棋10' && active()) || active();");
  EXPECT_EQ(picked, "新象棋10");
}

// The file named in ZENTHO_START_FILE (else a real PGN) given to the program as it starts: its
// tab and its start position, and on the X screen itself (its frame buffer, not the page's own
// drawing) the board where the page has it. The screen's picture is kept for a person to look
// at, in ZENTHO_START_SHOT or build/artifacts/ui/start-screen.png.
TEST(BoardShellGui, TheStartFileOpensAndTheScreenShowsItsBoard) {
  fs::path file;
  // A variable that is set but empty counts as not given. With a file named, the real record files
  // are not needed.
  if (const char* given = std::getenv("ZENTHO_START_FILE"); given && *given) {
    file = given;
  } else {
    ZENTHO_NEED_REAL_FILES();
    file = kReal / "pgn" / "wk-test.pgn";
  }
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("board-shell-start");
  private_folders(dir);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  const Game game = read_game(file);

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho", file.filename().string()}, file.parent_path().string()), "");
  platform::Window* main = program.main;
  const std::string name = file.filename().string();
  // The name goes into the script as a JSON string, which is also a valid JavaScript literal, so
  // quotes or backslashes in a file name cannot break the script.
  auto shown = run(main, "const name = " + nlohmann::json(name).dump() + ";" + R"JS(
    const out = {};
    out.opened = !!(await wait(() => active() === name && document.querySelector('img.piece')));
    await sleep(500);
    out.tab = tabOf(name);
    out.pieces = pieces();
    const b = document.querySelector('[data-testid="board"]').getBoundingClientRect();
    out.board = [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)];
    out.scale = window.devicePixelRatio;
    return out;
  )JS");
  ASSERT_EQ(shown["opened"], true) << shown.dump();
  EXPECT_EQ(shown["tab"]["nodes"], game.nodes) << shown.dump();
  EXPECT_EQ(shown["tab"]["start"], game.start) << shown.dump();
  EXPECT_EQ(shown["pieces"], nlohmann::json(fen_pieces(game.start))) << shown.dump();

  // The page's own picture of itself, and the screen's.
  const auto page_shot = dir / "page.png";
  ASSERT_TRUE(main->snapshot_png(page_shot));
  GdkPixbuf* page = gdk_pixbuf_new_from_file(page_shot.c_str(), nullptr);
  ASSERT_TRUE(page);
  GdkWindow* root = gdk_get_default_root_window();
  // The root window covers the whole screen, so this reads what is really displayed, other windows
  // included. The pixbuf is a new one that must be released; the root window belongs to GDK and is
  // not.
  GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_TRUE(screen);
  const char* kept = std::getenv("ZENTHO_START_SHOT");
  const fs::path shot = kept && *kept ? fs::path(kept) : fs::path(ZENTHO_BINARY_DIR) / "artifacts" / "ui" / "start-screen.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(gdk_pixbuf_save(screen, shot.c_str(), "png", nullptr, nullptr)) << shot;

  // A grid of points over the board: on the screen each has the colour the page drew there,
  // and most are the board's wood (red above blue), not an empty or dark window.
  const auto origin = screen_point(main->web_view(), 0, 0);
  const int ox = origin.first, oy = origin.second;
  // Rows may be padded, so the row stride is used, not width times channels, and the channel count
  // covers pictures with and without alpha. It does not check bounds: callers must pass a point
  // inside the picture.
  auto px = [](GdkPixbuf* p, int x, int y) {
    const guchar* at = gdk_pixbuf_read_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
    return std::array<int, 3>{at[0], at[1], at[2]};
  };
  const int bx = shown["board"][0], by = shown["board"][1], bw = shown["board"][2], bh = shown["board"][3];
  int points = 0, same = 0, wood = 0;
  // 19 by 19 inner points, 361 in all, leaving out the board's edges. Multiplying before dividing
  // keeps the steps even: for a width of 600 the first point lies 30 pixels in.
  for (int i = 1; i < 20; ++i)
    for (int j = 1; j < 20; ++j) {
      const int x = bx + bw * i / 20, y = by + bh * j / 20;
      if (x >= gdk_pixbuf_get_width(page) || y >= gdk_pixbuf_get_height(page)) continue;
      if (ox + x >= gdk_pixbuf_get_width(screen) || oy + y >= gdk_pixbuf_get_height(screen)) continue;
      const auto p = px(page, x, y), s = px(screen, ox + x, oy + y);
      ++points;
      // The three channel differences together may reach 24, such as 8 in each, which leaves room
      // for small drawing differences. The comparison adds 1 or 0.
      same += std::abs(p[0] - s[0]) + std::abs(p[1] - s[1]) + std::abs(p[2] - s[2]) <= 24;
      // A colour like (200, 160, 100) counts as wood; a light grey of (200, 200, 200) does not, as
      // its red is no higher than its blue.
      wood += s[0] > 150 && s[0] - s[2] > 30;
    }
  // Points outside either picture were skipped, so this makes sure that enough remain for the two
  // shares below to mean something. With all 361, more than 324 must match and more than 180 be
  // wood.
  EXPECT_GT(points, 300);
  EXPECT_GT(same, points * 9 / 10) << same << " of " << points << " points as the page drew them; see " << shot;
  EXPECT_GT(wood, points / 2) << wood << " of " << points << " points of the board's wood; see " << shot;
  g_object_unref(page);
  g_object_unref(screen);
  // The program is stopped before its folders are removed from under it.
  program.stop();
  std::error_code ec;
  fs::remove_all(dir.parent_path(), ec);
}
