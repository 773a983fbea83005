// Opening a PGN file of many games in the real program (run under a virtual display:
// xvfb-run -a -s "-screen 0 1366x768x24" build/bench/shell/open_pgn_bench [pgn file] [--rounds N]).
//
// Without a file it writes one of 1,125 games (the GBK game of the real fixtures
// pgn/eleeye-ccgc-01.pgn again and again, 854 KB), as a collector's collection holds. Each round
// opens the file with the toolbar's 打开 and the real file chooser and times, from the chooser's
// answer:
//   board   until the tab of the file shows its first game on the board;
//   box     until the question "多局棋谱" (how many games, import into a library) is shown;
//   longest the longest the page was held meanwhile (a 10 ms timer's worst delay).
// The question is then answered "只看第一局" and the tab closed. Prints the median and the worst
// of each, and the load average.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/gui_program.h"
#include "platform/gui_harness.h"
#include "load_average.h"

namespace {

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

// Watches the page's tasks while the file opens: a timer every 10 ms, late by what held the
// page; the longest delay is kept in window.__heldMax.
constexpr const char* kWatch = R"JS(
  window.__heldMax = 0;
  window.__ticking = true;
  let last = performance.now();
  const tick = () => { const now = performance.now(); window.__heldMax = Math.max(window.__heldMax, now - last - 10); last = now; if (window.__ticking) setTimeout(tick, 10); };
  setTimeout(tick, 10);
  const open = await wait(() => document.querySelector('[data-testid="open-file"]'));
  open.click();
  return true;
)JS";

// What shows: 1 when the file's tab shows its board, 2 when the question is there too.
constexpr const char* kShown = R"JS(
  const name = NAME;
  const tab = [...document.querySelectorAll('.modern-tab.active .modern-tab-title')].some((t) => t.textContent.includes(name));
  const board = tab && document.querySelector('[data-testid="board"] img.piece');
  const box = [...document.querySelectorAll('.el-message-box')].some((e) => e.offsetParent && e.textContent.includes('多局棋谱'));
  return (board ? 1 : 0) + (box ? 2 : 0);
)JS";

// Ends the round: 只看第一局, the tab closed; answers the longest hold.
constexpr const char* kEnd = R"JS(
  window.__ticking = false;
  [...document.querySelectorAll('.el-message-box button')].find((b) => b.textContent.includes('只看第一局'))?.click();
  await sleep(400);
  document.querySelector('.modern-tab.active .modern-tab-close, .modern-tab.active [class*="close"]')?.click();
  await sleep(400);
  return window.__heldMax;
)JS";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path file;
  int rounds = 7;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else file = argv[i];
  }
  if (!platform::init_gtk()) {
    std::fprintf(stderr, "no display (run under xvfb-run -a)\n");
    return 1;
  }
  const auto dir = fresh_dir("open-pgn-bench");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  if (file.empty()) {
    std::ifstream in(fs::path(ZENTHO_FIXTURES_DIR) / "pgn" / "eleeye-ccgc-01.pgn", std::ios::binary);
    const std::string game((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (game.empty()) {
      std::fprintf(stderr, "no fixture pgn/eleeye-ccgc-01.pgn below %s\n", ZENTHO_FIXTURES_DIR);
      return 1;
    }
    file = dir / "大全.pgn";
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1125; i++) out << game;
  }
  const std::string load_before = load_average();
  MainProgram p;
  if (auto e = start_main(p, {"zentho"}, dir.string()); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  std::string shown = kShown;
  shown.replace(shown.find("NAME"), 4, nlohmann::json(file.filename().string()).dump());
  std::vector<double> board, box, longest;
  WebKitWebView* view = p.main->web_view();
  for (int r = 0; r < rounds; r++) {
    if (!call_script(view, page_script("", kWatch))) {
      std::fprintf(stderr, "the toolbar's 打开 was not found\n");
      return 1;
    }
    GtkFileChooser* chooser = nullptr;
    if (!pump_until([&] { return (chooser = find_file_chooser()) != nullptr; }, std::chrono::seconds(10)) ||
        !gtk_file_chooser_select_filename(chooser, file.c_str()) ||
        !pump_until([&] {
          char* f = gtk_file_chooser_get_filename(chooser);
          const bool same = f && file == f;
          g_free(f);
          return same;
        }, std::chrono::seconds(5))) {
      std::fprintf(stderr, "the file chooser did not take the file\n");
      return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    double at_board = 0, at_box = 0;
    const bool both = pump_until([&] {
      const auto v = call_script(view, page_script("", shown), std::chrono::seconds(30));
      const int s = v ? std::atoi(v->c_str()) : 0;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if ((s & 1) && at_board == 0) at_board = ms;
      if ((s & 2) && at_box == 0) at_box = ms;
      return at_board > 0 && at_box > 0;
    }, std::chrono::seconds(60));
    const auto held = call_script(view, page_script("", kEnd));
    if (!both || !held) {
      std::fprintf(stderr, "round %d: the game or the question did not show\n", r);
      return 1;
    }
    board.push_back(at_board);
    box.push_back(at_box);
    longest.push_back(std::atof(held->c_str()));
  }
  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("%-8s median %7.1f ms   worst %7.1f ms\n", what, median(v), *std::max_element(v.begin(), v.end()));
  };
  std::printf("%s: %d rounds\n", file.filename().c_str(), rounds);
  line("board", board);
  line("box", box);
  line("longest", longest);
  std::printf("load average before %s, after %s\n", load_before.c_str(), load_average().c_str());
  return 0;
}
