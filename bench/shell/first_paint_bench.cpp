// Wall time from the program's start to the first paint of the main window's page: the
// compiled-in configuration, the layer, the commands, the declared window and the set-up as
// the process runs them, until the page has set its performance mark "zentho:first-paint".
// GTK is initialised once before the first run; every run makes a new layer (and so a new
// web process) over the same user folders, as a later start of the program would.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/program/app_setup.h"
#include "config/assets.h"
#include "platform/gui_harness.h"

namespace {

using namespace zentho;
using Clock = std::chrono::steady_clock;

constexpr const char* kMarkQuery = R"JS(
  const m = performance.getEntriesByName('zentho:first-paint');
  return location.href.startsWith('zentho://') && m.length ? m[0].startTime : -1;
)JS";

void BM_StartToFirstPaint(benchmark::State& state) {
  if (!platform::init_gtk()) {
    state.SkipWithError("no display (run under xvfb-run -a)");
    return;
  }
  const auto dir = platform::testing::fresh_dir("first-paint-bench");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  double page_mark_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto context = config::generate_app_context(config::embedded_assets());
    if (!context) {
      state.SkipWithError(context.error().c_str());
      return;
    }
    app::ShellApp app;
    if (auto built = app::build_app(app, **context, app::platform_config(**context)); !built) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    app::setup_app(app);
    WebKitWebView* view = app.platform->find_window("main")->web_view();
    double mark = -1;
    const bool painted = platform::testing::pump_until(
        [&] {
          auto r = platform::testing::call_script(view, kMarkQuery, std::chrono::seconds(5));
          if (r) mark = std::strtod(r->c_str(), nullptr);
          return mark >= 0;
        },
        std::chrono::seconds(60));
    const auto end = Clock::now();
    if (!painted) {
      state.SkipWithError("the main page never painted");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    page_mark_ms += mark;

    app::on_app_exit(app);
    app.platform.reset();
    app.runtime->shutdown();
    platform::testing::pump_for(std::chrono::milliseconds(100));
  }
  // The mark's own time: from the page's navigation start to its first paint.
  state.counters["page_mark_ms"] = benchmark::Counter(page_mark_ms, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
