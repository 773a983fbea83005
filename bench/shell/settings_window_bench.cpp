// Wall time from a click on the toolbar's settings button to the settings window's first
// usable input: the window is created, its page loads, and a click on its "系统设置" tab has
// taken effect (the tab is active and its first switch is on the page). Then the same for the
// "主题设置" tab (skin lists and thumbnails). The program starts once, before the runs; the
// window is closed after each run, as a user would.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "ui/gui_program.h"
#include "platform/gui_harness.h"

namespace {

using namespace zentho;
using namespace zentho::platform::testing;
using Clock = std::chrono::steady_clock;

// Clicks the tab and answers true once the click took effect.
std::string click_tab(const char* key, const char* ready) {
  return std::string(R"JS(
    const tab = document.querySelector('[data-testid="tab-)JS") +
         key + R"JS("]');
    if (!tab) return false;
    if (!tab.classList.contains('active')) tab.click();
    const done = tab.classList.contains('active') && !!document.querySelector(')JS" +
         ready + R"JS(');
    return done ? performance.now() : false;)JS";
}

void BM_SettingsWindowFirstInput(benchmark::State& state) {
  if (!platform::init_gtk()) {
    state.SkipWithError("no display (run under xvfb-run -a)");
    return;
  }
  const auto dir = fresh_dir("settings-window-bench");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  MainProgram p;
  if (auto e = start_main(p, {"zentho"}, dir.string()); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  double theme_ms = 0, open_ms = 0, page_usable_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    platform::Window* setting = open_settings_window(p.app, p.main);
    if (!setting) {
      state.SkipWithError("the settings window did not open");
      return;
    }
    WebKitWebView* view = setting->web_view();
    const auto system = click_tab("system", "[data-testid=\"engine-arrows-switch\"]");
    const auto opened = Clock::now();
    std::string page_ms;
    if (!pump_until(
            [&] {
              page_ms = call_script(view, system, std::chrono::seconds(60)).value_or("false");
              return page_ms != "false";
            },
            std::chrono::seconds(120))) {
      state.SkipWithError("the settings window never took the click");
      return;
    }
    const auto usable = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(usable - start).count());
    open_ms += std::chrono::duration<double, std::milli>(opened - start).count();
    page_usable_ms += std::strtod(page_ms.c_str(), nullptr);
    const auto theme = click_tab("theme", "[data-testid=\"picker-board\"]");
    pump_until([&] { return call_script(view, theme, std::chrono::seconds(60)).value_or("false") != "false"; },
               std::chrono::seconds(120));
    theme_ms += std::chrono::duration<double, std::milli>(Clock::now() - usable).count();
    setting->close();
    pump_until([&] { return p.app.platform->find_window("setting") == nullptr; }, std::chrono::seconds(10));
    pump_for(std::chrono::milliseconds(200));
  }
  // Click to the loaded page; the page's own time from its navigation start to the usable tab.
  state.counters["page_loaded_ms"] = benchmark::Counter(open_ms, benchmark::Counter::kAvgIterations);
  state.counters["page_usable_ms"] = benchmark::Counter(page_usable_ms, benchmark::Counter::kAvgIterations);
  state.counters["theme_tab_ms"] = benchmark::Counter(theme_ms, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_SettingsWindowFirstInput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
