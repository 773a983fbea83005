// Saving from the board in the program as it starts (run under xvfb-run): a real XQF gets a
// variation and a note, is saved in place, then through the save dialog into a new library
// and as DhtmlXQ, XQF and (its main line) PGN beside it; every file reads back with the
// game. Screenshots go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include "app/program/app_setup.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "files/game_index.h"
#include "files/library_commands.h"
#include "files/load_games.h"
#include "gui_program.h"
#include "index/game_index_state.h"
#include "platform/gui_harness.h"
#include "support/real_files.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

const fs::path kReal = ZENTHO_FIXTURES_DIR;

constexpr const char* kHelpers = R"JS(
  const active = () => (document.querySelector('.modern-tab.active .modern-tab-title') || {}).textContent || '';
  const key = (k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  const point = (p) => document.querySelector(`[data-point="${p}"]`);
  const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  const messages = () => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim());
  // The chess store of the page (pinia), for the one state no control reaches.
  const store = () => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('chess');
  const boardId = () => 'chess_' + location.pathname.split('/').pop();
  const setInput = async (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); await sleep(50); };
  // Through the dialog: pick the node, type the name, choose the format, confirm.
  const saveThroughDialog = async (node, name, format) => {
    store().gameRecords[boardId()].filePath = '';
    // The dialog of the save before closes first (a click while it is still on its way out, as on
    // a loaded machine, opens nothing).
    const open = () => [...document.querySelectorAll('[data-testid="save-confirm"]')].some((e) => e.offsetParent !== null);
    if (!(await wait(() => !open()))) return 'the last dialog stayed open';
    document.querySelector('[data-guide="tool-save"]').click();
    const n = await wait(() => [...document.querySelectorAll('.save-node')].find((e) => e.textContent.trim() === node), 800);
    if (!n)
      return `no node ${node} (nodes: ${[...document.querySelectorAll('.save-node')].map((e) => e.textContent.trim()).join(', ')}; ` +
        `dialog ${open() ? 'open' : 'closed'}; messages: ${messages().join(' | ')})`;
    click(n);
    await sleep(100);
    await setInput(document.querySelector('input[data-testid="save-name"]'), name);
    if (format) {
      document.querySelector('.save-form .el-select__wrapper').click();
      const opt = await wait(() => [...document.querySelectorAll('.el-select-dropdown__item')].find((e) => e.offsetParent && e.textContent.trim() === format));
      if (!opt) return 'no format ' + format;
      opt.click();
      await sleep(150);
    }
    // The message this save shows: the first one that was not there before.
    const seen = new Set(document.querySelectorAll('.el-message'));
    document.querySelector('[data-testid="save-confirm"]').click();
    const shown = await wait(() => [...document.querySelectorAll('.el-message')].find((e) => !seen.has(e)));
    return shown ? shown.textContent.trim() : 'no message';
  };
)JS";

std::string script(const std::string& body) { return page_script(kHelpers, body); }

// Root continuations, notes and main-line length of the first game of a file.
struct Read {
  std::size_t root_next = 0;
  std::string notes;
  std::size_t nodes = 0;
};
Read read_game(const std::string& path) {
  Read r;
  auto games = files::load_games_from_paths({path}, true);
  EXPECT_TRUE(games.ok()) << path << ": " << games.error();
  if (!games.ok() || games->empty()) return r;
  for (const auto& m : (*games)[0].moves) {
    if (m.id == "root") r.root_next = records::next_ids(m).size();
    r.notes += m.note;
  }
  r.nodes = (*games)[0].moves.size();
  return r;
}

}  // namespace

TEST(SaveBoardGui, SavesAGameWithAVariationAndANoteInEveryFormat) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("save-board");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  const fs::path root = dir / "resources" / "棋谱";
  fs::create_directories(root);
  files::ZtlInfo library;
  library.name = "新棋库";
  ASSERT_TRUE(files::create_ztl(root.string(), library).ok());
  const fs::path xqf = dir / "in" / "eleeye-SAMPLE.xqf";
  fs::create_directories(xqf.parent_path());
  fs::copy_file(kReal / "xqf" / "eleeye-SAMPLE.xqf", xqf);
  const Read original = read_game(xqf.string());

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho", xqf.string()}, dir.string()), "");
  auto& app = program.app;
  platform::Window* main = program.main;

  // The variation at the start (炮二平五 beside the game's 炮八平五) with a note, then the
  // direct save to the XQF itself.
  auto edited = call_script(main->web_view(), script(R"JS(
    const out = {};
    out.opened = !!(await wait(() => active() === 'eleeye-SAMPLE.xqf' && document.querySelector('.move-cell')));
    key('Home');
    await sleep(200);
    click(point('7,7'));
    await wait(() => document.querySelector('.target-dot, .eat-ring'));
    click(point('4,7'));
    out.dirty = !!(await wait(() => active().startsWith('✏️')));
    await sleep(200);
    document.querySelector('[data-testid="edit-note"]').click();
    await sleep(100);
    const ta = document.querySelector('[data-testid="note-input"]');
    await setInput(ta, '另一种中炮');
    document.querySelector('[data-testid="save-note"]').click();
    await sleep(200);
    document.querySelector('[data-guide="tool-save"]').click();
    out.saved = await wait(() => messages().find((m) => m.includes('保存')));
    out.clean = !!(await wait(() => !active().startsWith('✏️')));
    return out;
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(edited.has_value()) << "no report from the main page";
  auto r1 = nlohmann::json::parse(*edited);
  EXPECT_EQ(r1["opened"], true) << r1.dump();
  EXPECT_EQ(r1["dirty"], true) << r1.dump();
  EXPECT_EQ(r1["saved"], "保存成功！") << r1.dump();
  EXPECT_EQ(r1["clean"], true) << r1.dump();
  const Read in_place = read_game(xqf.string());
  EXPECT_EQ(in_place.root_next, original.root_next + 1);
  EXPECT_NE(in_place.notes.find("另一种中炮"), std::string::npos);

  // Through the dialog: into the new library, then beside it as DhtmlXQ and XQF; PGN is
  // refused while the game has a variation.
  auto dialog = call_script(main->web_view(), script(R"JS(
    const out = {};
    out.zt = await saveThroughDialog('新棋库.ztl', '带变着', null);
    out.dxq = await saveThroughDialog('棋谱', '带变着', 'dxq');
    out.xqf = await saveThroughDialog('棋谱', '带变着', 'xqf');
    out.pgn = await saveThroughDialog('棋谱', '主线', 'pgn');
    out.pgnOpen = !!document.querySelector('[data-testid="save-confirm"]') && document.querySelector('[data-testid="save-confirm"]').offsetParent !== null;
    document.querySelector('[data-guide="save-cancel"]').click();
    await sleep(300);
    return out;
  )JS"), std::chrono::seconds(60));
  ASSERT_TRUE(dialog.has_value());
  auto r2 = nlohmann::json::parse(*dialog);
  EXPECT_EQ(r2["zt"], "保存成功！") << r2.dump();
  EXPECT_EQ(r2["dxq"], "保存成功！") << r2.dump();
  EXPECT_EQ(r2["xqf"], "保存成功！") << r2.dump();
  EXPECT_EQ(r2["pgn"], "保存失败：PGN 格式不支持分支变招，请选择 ZT 或 XQF 等格式") << r2.dump();
  EXPECT_EQ(r2["pgnOpen"], true) << r2.dump();

  // Without the variation (deleted on the board) the main line goes to PGN.
  auto pgn = call_script(main->web_view(), script(R"JS(
    const s = store();
    const rec = s.gameRecords[boardId()];
    const root = rec.moves.root;
    s.goTo(boardId(), root.next[1]);
    await sleep(200);
    [...document.querySelectorAll('button, a, span')].find((e) => e.textContent.trim() === '删除此步及后续').click();
    const box = await wait(() => document.querySelector('.el-message-box .el-button--primary'));
    if (box) box.click();
    await sleep(300);
    return await saveThroughDialog('棋谱', '主线', 'pgn');
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(pgn.has_value());
  EXPECT_EQ(*pgn, "\"保存成功！\"");
  snapshot(main, "save-after-pgn");

  // Every file reads back with the game.
  const Read zt = read_game((root / "新棋库.ztl").string() + "\\带变着.zt");
  EXPECT_EQ(zt.root_next, original.root_next + 1);
  EXPECT_NE(zt.notes.find("另一种中炮"), std::string::npos);
  for (const char* name : {"带变着.dxq", "带变着.xqf"}) {
    const Read r = read_game((root / name).string());
    EXPECT_EQ(r.root_next, original.root_next + 1) << name;
    EXPECT_NE(r.notes.find("另一种中炮"), std::string::npos) << name;
  }
  const Read main_line = read_game((root / "主线.pgn").string());
  EXPECT_EQ(main_line.root_next, 1u);
  EXPECT_GT(main_line.nodes, 10u);

  // The library's game also opens from the command line of a later start.
  app::on_second_instance(app, {"zentho", (root / "带变着.xqf").string()}, dir.string());
  auto reopened = call_script(main->web_view(), script(R"JS(
    return !!(await wait(() => active() === '带变着.xqf' && document.querySelector('.move-cell')));
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(*reopened, "true");
  snapshot(main, "save-reopened");

  program.stop();
  ::unsetenv("ZENTHO_RESOURCE_DIR");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The index update after a save runs in the background and may end after the windows are
// gone: from the exit on it reaches no window, and one ending after the layer is destroyed
// touches nothing of it.
TEST(SaveBoardGui, AnIndexUpdateEndingAfterTheExitReachesNoWindow) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("save-then-exit");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  const fs::path root = dir / "resources" / "棋谱";
  fs::create_directories(root);
  const fs::path game = root / "已保存.xqf";
  fs::copy_file(kReal / "xqf" / "eleeye-SAMPLE.xqf", game);

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  auto& states = program.app.handle.states;
  ASSERT_TRUE(pump_until([&] { return states.get<index::GameIndexState>() != nullptr; }, std::chrono::seconds(30)));
  auto index = states.get<index::GameIndexState>();
  auto service = states.get<files::GameIndex>();
  ASSERT_TRUE(service);
  WebKitWebView* view = program.main->web_view();
  ASSERT_EQ(call_script(view, "window.__indexEvents = 0; window.__ZENTHO__.listen('app_event', (e) => "
                              "{ if (e.payload && e.payload.kind === 'saved_game_index') window.__indexEvents++ }); return true"),
            "true");
  const auto heard = [&] { return call_script(view, "return window.__indexEvents"); };

  // While the program runs, the update's report reaches the page.
  service->schedule_index_update_after_save(game.string(), {});
  index->update_chain.wait_idle();
  ASSERT_TRUE(pump_until([&] { return heard() == "1"; }, std::chrono::seconds(10)));

  // Saved, then closed at once: the update (held back until the exit handler has run) ends
  // after it, and its report is dropped.
  {
    std::unique_lock hold(index->update_lock);
    service->schedule_index_update_after_save(game.string(), {});
    app::on_app_exit(program.app);
  }
  index->update_chain.wait_idle();
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(heard(), "1");

  // And after the layer is gone (what the program's end and the tests' stop do).
  program.app.platform.reset();
  service->schedule_index_update_after_save(game.string(), {});
  index->update_chain.wait_idle();
  pump_for(std::chrono::milliseconds(300));

  program.stop();
  ::unsetenv("ZENTHO_RESOURCE_DIR");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
