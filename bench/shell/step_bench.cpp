// One step in the move list of a long game, in the real program (run under a virtual display:
// xvfb-run -a -s "-screen 0 1280x800x24" build/bench/shell/step_bench [record file ...] [--steps N]
// [--no-step] [--changes] [--analyse] [--split] [--worst N] [--rest N] [--before script] [--shot file.png]).
//
// The program starts with a record file on its command line (by default, one after the other, a
// game of 300 plies made here from random legal moves with a note on about every fifth move, and
// the 546 KB DhtmlXQ game of the real fixtures: 53 plies in its main line, 107,002 moves in all),
// goes to the end of the main line and then steps back and forth
// through its last moves by arrow keys, as a user holding a key would: each key is sent from a
// task after an animation frame. Per step the page times, from the key:
//   key     the key's listeners (the step in the store), without what they leave to microtasks;
//   update  up to the end of the microtasks queued by then (Vue's update of the page);
//   rAF     up to the next animation frame's callbacks (the wait for the frame included);
//   render  from those callbacks to the first task after them: the frame's style, layout and
//           paint;
//   script  the key's handling, Vue's update and everything run in its microtasks (forced
//           layouts included), up to the next task (a frame the browser draws before that
//           task is included);
//   frame   the first animation frame after the key and its style, layout and paint, up to the
//           first task after that frame (the frame that shows the step);
//   render2 the next frame's style, layout and paint, from its animation frame callbacks to the
//           first task after them (the frame that shows the reading panel's change);
//   with --split, render2 in two:
//     script, style, layout  the part of render2 up to the end of that frame's layout (the
//           page's own animation frame callbacks, where the reading panel's change runs, included);
//     paint   the rest of render2: the frame's paint, up to the first task after it;
//   frame2  from the key to the first task after that second frame;
//   larger  the larger of the two frames' render, per step: every frame of a step is within
//           16.7 ms when this is.
// The next key follows the task after the second frame, so a key comes every second frame (a
// key held down repeats at about that rate).
// With --no-step the same keys are F13, which nothing handles: the figures of frames without a
// step, for comparison. --changes also counts, per part of the page, the changes to the page
// (elements, attributes, texts) that each of the two frames shows. --shot writes a picture of
// the window after the last step. --worst N lists the N steps whose larger render was the
// longest, with their number (0 is the first) and both frames' figures. --rest N waits a second
// before every Nth step, so that it is a step taken alone, as the first one is. --before runs a script in the page before the steps (to take a
// part out of the page for a measurement). --analyse starts the analysis with the program's
// default engine (Debian's fairy-stockfish behind our adapter) before the steps and waits for
// its first lines, so every step restarts it on the new position while the page steps on.
// Prints the median, 90th percentile and worst of each, and the load average.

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
#include "support/game_gen.h"
#include "load_average.h"

namespace {

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

constexpr const char* kSteps = R"JS(
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  // The next task is a timer: a MessageChannel message in WebKit often comes only after the next
  // frame has been drawn, which would count two frames as one.
  const task = () => new Promise((r) => setTimeout(() => r(performance.now()), 0));
  const key = (k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  const cell = () => document.querySelector('.move-list .move-cell.active');
  // What a change belongs to, the first selector that holds it.
  const PARTS = [['.engine-arrows', 'engine arrows'], ['.chess-board', 'board'], ['.move-list', 'move list'], ['.manual-variations', 'variations'], ['.manual-note', 'note'],
    ['.operation', 'navigation bar'], ['.score-bar', 'score bar'], ['.rule-badge', 'rule badge'], ['.bw-manual', 'reading panel, other'],
    ['.pane.cloud', 'cloud panel'], ['.pane.engine', 'engine panel'], ['.bw-analysis', 'analysis area, other'], ['.board-toolbar', 'toolbar'],
    ['.modern-tabs', 'tabs'], ['.immersive-summary', 'summary'], ['.bw-board-col', 'board column, other']];
  const partOf = (n) => {
    const el = n.nodeType === 1 ? n : n.parentElement;
    if (!el || !el.isConnected) return 'detached';
    for (const [sel, name] of PARTS) if (el.closest(sel)) return name;
    return el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.split(' ')[0] : '');
  };
  const changes = [{}, {}];
  let seen = [];
  const observer = CHANGES ? new MutationObserver((list) => seen.push(...list)) : null;
  const tally = (i) => {
    if (!observer) return;
    for (const m of [...seen, ...observer.takeRecords()]) { const p = partOf(m.target); changes[i][p] = (changes[i][p] || 0) + 1; }
    seen = [];
  };
  if (!(await wait(() => document.querySelector('.move-list .move-cell'), 2400))) return { error: 'the game did not open' };
  await sleep(500);
  key('End');
  if (!(await wait(cell, 400))) return { error: 'End did not mark the last move' };
  BEFORE;
  if (ANALYSE) {
    const toggle = await wait(() => document.querySelector('[data-testid="analysis-toggle"]'), 400);
    if (!toggle) return { error: 'no analysis button' };
    toggle.click();
    if (!(await wait(() => document.querySelector('[data-testid="engine-row"]'), 800))) return { error: 'the analysis showed no lines' };
  }
  await sleep(1500);
  observer?.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  // A resize observer's callback runs after the frame's style and layout, before its paint: a
  // pixel outside the window that changes width in every second frame of a step tells when that
  // was (its own cost, a callback and a layout more per frame, stays out of the other figures
  // when it is not asked for).
  const probe = SPLIT ? document.createElement('div') : null;
  let laidOut = 0, width = 1;
  const observer2 = probe ? new ResizeObserver(() => { laidOut = performance.now(); }) : null;
  if (probe) {
    probe.style.cssText = 'position: fixed; left: -10px; top: 0; height: 1px; width: 1px; contain: strict';
    document.body.append(probe);
    observer2.observe(probe);
  }
  const poke = () => { if (probe) probe.style.width = (width = 3 - width) + 'px'; };
  const sync = [], vue = [], raf = [], render = [], script = [], shown = [], render2 = [], shown2 = [], worst = [], layout2 = [], paint2 = [];
  let lost = 0, late = 0;
  // A second without keys, every frame of it timed as the second frame of a step is (the note and
  // the cloud answer that follow a step show in these frames).
  const between = [];
  const rest = async () => {
    const end = performance.now() + 1000;
    while (performance.now() < end) {
      await frame();
      const a = performance.now();
      between.push((await task()) - a);
    }
  };
  await frame();
  await task();
  for (let i = 0; i < STEPS; i++) {
    if (i && i % REST_EVERY === 0) await rest();
    const before = cell()?.dataset.moveId;
    observer?.takeRecords();
    seen = [];
    const t0 = performance.now();
    key(NOOP ? 'F13' : Math.floor(i / 20) % 2 ? 'ArrowRight' : 'ArrowLeft');
    const ts = performance.now();
    const flushed = new Promise((r) => queueMicrotask(() => r(performance.now())));
    let tr = 0, tr2 = 0, tl2 = 0, next = null;
    // The second frame's callback is asked for first thing in the first one, so that it runs
    // before the page's own callbacks of that frame and its task before theirs.
    const shownAt = frame().then(() => {
      tr = performance.now();
      next = frame().then(() => { tr2 = performance.now(); poke(); return task().then((t) => { tally(1); tl2 = laidOut; return t; }); });
      return task().then((t) => { tally(0); return t; });
    });
    const t1 = await task();
    const t2 = await shownAt;
    const t3 = await next;
    vue.push((await flushed) - t0);
    raf.push(tr - t0);
    render.push(t2 - tr);
    sync.push(ts - t0);
    script.push(t1 - t0);
    shown.push(t2 - t0);
    render2.push(t3 - tr2);
    layout2.push(tl2 - tr2);
    paint2.push(t3 - tl2);
    shown2.push(t3 - t0);
    worst.push(Math.max(t2 - tr, t3 - tr2));
    if (cell()?.dataset.moveId === before) lost++;
    if (tr2 < t2) late++;
  }
  if (REST_EVERY !== Infinity) await rest();
  observer?.disconnect();
  observer2?.disconnect();
  probe?.remove();
  // The last move's animation ends before a picture is taken.
  await sleep(600);
  const analysing = document.querySelector('[data-testid="analysis-toggle"]')?.textContent.trim() === '停止';
  const engineRows = document.querySelectorAll('[data-testid="engine-row"]').length;
  return { between, sync, vue, raf, render, script, shown, render2, layout2, paint2, shown2, worst, changes, lost, late, analysing, engineRows, rows: document.querySelectorAll('.move-list .move-row').length };
)JS";

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

// A game of `plies` random legal moves from the start position (the first seed whose game is not
// over before), written as a zt file in `dir`.
fs::path long_game(const fs::path& dir, int plies) {
  for (unsigned seed = 1;; seed++) {
    std::mt19937 rng(seed);
    auto game = zentho::testing::random_game(rng, {.plies = plies, .variations = 0, .variation_plies = 0, .notes = true});
    if (game.moves.size() < static_cast<std::size_t>(plies) + 1) continue;
    const fs::path path = dir / ("long-" + std::to_string(plies) + ".zt");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || !records::save_zt_file(f, std::move(game)).ok()) return {};
    return path;
  }
}

struct Options {
  int steps = 120;
  bool noop = false;
  bool changes = false;
  bool analyse = false;
  bool split = false;
  int worst = 0;
  int rest = 0;
  std::string before;
  std::string shot;
};

// Runs the steps in a program started with `file` and prints their figures.
int run(const fs::path& file, const Options& o, const std::string& name) {
  const int steps = o.steps;
  const bool noop = o.noop, changes = o.changes, analyse = o.analyse;
  const std::string& before = o.before;
  const std::string& shot = o.shot;
  const auto dir = fresh_dir("step-bench-" + name);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // A .txt record opens as a .dxq does.
  const fs::path copy = dir / (file.extension() == ".txt" ? file.stem().string() + ".dxq" : file.filename().string());
  std::error_code ec;
  fs::copy_file(file, copy, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy %s: %s\n", file.c_str(), ec.message().c_str());
    return 1;
  }
  const std::string load_before = load_average();
  MainProgram p;
  if (auto e = start_main(p, {"zentho", copy.string()}, dir.string()); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  std::string body = kSteps;
  body.replace(body.find("STEPS"), 5, std::to_string(steps));
  body.replace(body.find("NOOP"), 4, noop ? "true" : "false");
  body.replace(body.find("CHANGES"), 7, changes ? "true" : "false");
  body.replace(body.find("ANALYSE"), 7, analyse ? "true" : "false");
  body.replace(body.find("SPLIT"), 5, o.split ? "true" : "false");
  for (std::size_t at = body.find("REST_EVERY"); at != std::string::npos; at = body.find("REST_EVERY", at))
    body.replace(at, 10, o.rest > 0 ? std::to_string(o.rest) : "Infinity");
  body.replace(body.find("BEFORE"), 6, before.empty() ? "void 0" : "await (async () => { " + before + " })()");
  const auto out = call_script(p.main->web_view(), page_script("", body), std::chrono::seconds(300));
  if (!out) {
    std::fprintf(stderr, "no answer from the page\n");
    return 1;
  }
  const auto r = nlohmann::json::parse(*out);
  if (r.contains("error")) {
    std::fprintf(stderr, "%s\n", r["error"].get<std::string>().c_str());
    return 1;
  }
  const auto sync = r["sync"].get<std::vector<double>>();
  const auto vue = r["vue"].get<std::vector<double>>();
  const auto raf = r["raf"].get<std::vector<double>>();
  const auto render = r["render"].get<std::vector<double>>();
  const auto script = r["script"].get<std::vector<double>>();
  const auto shown = r["shown"].get<std::vector<double>>();
  const auto render2 = r["render2"].get<std::vector<double>>();
  const auto shown2 = r["shown2"].get<std::vector<double>>();
  const auto layout2 = r["layout2"].get<std::vector<double>>();
  const auto paint2 = r["paint2"].get<std::vector<double>>();
  const auto worst = r["worst"].get<std::vector<double>>();
  const auto between = r["between"].get<std::vector<double>>();
  std::printf("%s, %d steps, %d rows in the list, %d steps without a new active move, load %s / %s\n",
              copy.filename().c_str(), steps, r["rows"].get<int>(), r["lost"].get<int>(), load_before.c_str(),
              load_average().c_str());
  if (analyse)
    std::printf("analysis %s at the end, %d engine rows shown\n", r["analysing"].get<bool>() ? "running" : "stopped",
                r["engineRows"].get<int>());
  if (r["late"].get<int>())
    std::printf("warning: in %d steps the second frame came before the task after the first\n", r["late"].get<int>());
  std::printf("key     median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(sync, 0.5), at(sync, 0.9), at(sync, 1));
  std::printf("update  median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(vue, 0.5), at(vue, 0.9), at(vue, 1));
  std::printf("rAF     median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(raf, 0.5), at(raf, 0.9), at(raf, 1));
  std::printf("render  median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(render, 0.5), at(render, 0.9), at(render, 1));
  std::printf("script  median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(script, 0.5), at(script, 0.9), at(script, 1));
  std::printf("frame   median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(shown, 0.5), at(shown, 0.9), at(shown, 1));
  std::printf("render2 median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(render2, 0.5), at(render2, 0.9), at(render2, 1));
  if (o.split) {
    std::printf(" script, style, layout  median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(layout2, 0.5), at(layout2, 0.9), at(layout2, 1));
    std::printf(" paint   median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(paint2, 0.5), at(paint2, 0.9), at(paint2, 1));
  }
  std::printf("frame2  median %6.1f  90%% %6.1f  worst %6.1f ms\n", at(shown2, 0.5), at(shown2, 0.9), at(shown2, 1));
  std::printf("larger  median %6.1f  90%% %6.1f  worst %6.1f ms  (the larger render of the two frames)\n", at(worst, 0.5),
              at(worst, 0.9), at(worst, 1));
  if (!between.empty())
    std::printf("between steps, %zu frames: median %6.1f  90%% %6.1f  worst %6.1f ms (each frame's render)\n", between.size(),
                at(between, 0.5), at(between, 0.9), at(between, 1));
  if (o.worst > 0) {
    std::vector<std::size_t> order(worst.size());
    for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return worst[a] > worst[b]; });
    for (std::size_t k = 0; k < order.size() && k < static_cast<std::size_t>(o.worst); k++) {
      const std::size_t i = order[k];
      std::printf("step %3zu: larger %5.1f  script %5.1f  render %5.1f  render2 %5.1f (to layout %5.1f, paint %5.1f) ms\n", i,
                  worst[i], script[i], render[i], render2[i], layout2[i], paint2[i]);
    }
  }
  if (changes) {
    for (int f = 0; f < 2; f++) {
      std::printf("changed in frame %d:", f + 1);
      for (const auto& [part, n] : r["changes"][f].items()) std::printf("  %s %d", part.c_str(), n.get<int>());
      std::printf("\n");
    }
  }
  if (!shot.empty() && !p.main->snapshot_png(shot)) std::fprintf(stderr, "cannot write %s\n", shot.c_str());
  p.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--steps") && i + 1 < argc) o.steps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-step")) o.noop = true;
    else if (!std::strcmp(argv[i], "--changes")) o.changes = true;
    else if (!std::strcmp(argv[i], "--analyse")) o.analyse = true;
    else if (!std::strcmp(argv[i], "--split")) o.split = true;
    else if (!std::strcmp(argv[i], "--worst") && i + 1 < argc) o.worst = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--rest") && i + 1 < argc) o.rest = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--before") && i + 1 < argc) o.before = argv[++i];
    else if (!std::strcmp(argv[i], "--shot") && i + 1 < argc) o.shot = argv[++i];
    else files.emplace_back(argv[i]);
  }
  if (!platform::init_gtk()) {
    std::fprintf(stderr, "no display (run under xvfb-run -a)\n");
    return 1;
  }
  if (files.empty()) {
    const auto dir = fresh_dir("step-bench-games");
    const auto long_file = long_game(dir, 300);
    if (long_file.empty()) {
      std::fprintf(stderr, "cannot write the 300-ply game\n");
      return 1;
    }
    files = {long_file, fs::path(ZENTHO_FIXTURES_DIR) / "dhtmlxq" / "vschess-dhtmlxq.txt"};
  }
  int rc = 0;
  for (std::size_t i = 0; i < files.size(); i++) {
    Options each = o;
    // One picture per game: the name given, with the game's number before its extension.
    if (!o.shot.empty() && files.size() > 1) {
      const fs::path s = o.shot;
      each.shot = (s.parent_path() / (s.stem().string() + "-" + std::to_string(i + 1) + s.extension().string())).string();
    }
    if (i) std::printf("\n");
    rc |= run(files[i], each, std::to_string(i + 1));
    std::fflush(stdout);
  }
  return rc;
}
