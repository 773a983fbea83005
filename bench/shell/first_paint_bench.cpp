// Start to first paint and memory of the program against a bare WebKitGTK window.
//
// One run starts, alternately, the program (a fresh process that builds and sets up the app
// over the compiled-in front end, as `zentho` does) and a bare window (a fresh process with
// one GTK window of the main window's size holding a WebKitGTK view of a new web context and
// an empty page). Each child reports the first animation frame of its page through a script
// message; the time is taken from spawning the child to that report (the program's page also
// reports when its app has taken the document's first frame over). Eight seconds after the
// start the resident (RSS) and proportional (PSS) memory of the child's process tree (its web
// and network processes included) is summed from /proc. The medians and their ratios are
// printed, and the median and the largest ratio of the first paints of one round's pair. Run
// under a virtual display: tools/bench-first-paint.sh [build dir] [--rounds N] [--probe].

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program/app_setup.h"
#include "config/assets.h"
#include "platform/gui_harness.h"

extern char** environ;

namespace {

using namespace zentho;
using Clock = std::chrono::steady_clock;
constexpr const char* kHandler = "zenthoBenchPaint";
constexpr const char* kMountedHandler = "zenthoBenchMounted";
constexpr int kWidth = 1200, kHeight = 700;  // the main window's declared size
constexpr auto kMemoryAt = std::chrono::seconds(8);

// ---- children ----

void on_paint_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  static bool told = false;
  if (told) return;
  told = true;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_string(value)) {  // the probe's timeline (--probe)
    char* text = jsc_value_to_string(value);
    std::printf("probe %s\n", text);
    g_free(text);
  }
  std::fputs("painted\n", stdout);
  std::fflush(stdout);
}

void listen_for_paint(WebKitUserContentManager* ucm) {
  webkit_user_content_manager_register_script_message_handler(ucm, kHandler);
  g_signal_connect(ucm, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(on_paint_message),
                   nullptr);
}

void listen_for_mount(WebKitUserContentManager* ucm) {
  webkit_user_content_manager_register_script_message_handler(ucm, kMountedHandler);
  g_signal_connect(ucm, (std::string("script-message-received::") + kMountedHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     std::fputs("mounted\n", stdout);
                     std::fflush(stdout);
                   }),
                   nullptr);
}

// The program's page marks "zentho:first-paint" in the first animation frame of its document
// (the board page's outline, drawn before its scripts run) and "zentho:mounted" in the frame
// in which the app has taken that over.
constexpr const char* kMarkWatcher = R"JS(
new PerformanceObserver((list) => {
  const mark = list.getEntries().find((e) => e.name === 'zentho:first-paint');
  if (!mark) return;
  let report = 0;
  if (window.zenthoBenchProbe) {
    // What the page did before its first frame: its start on the wall clock, the document's
    // own times, its marks and every fetch that began before the frame (times in ms from the page's start).
    const r = (x) => Math.round(x);
    const nav = performance.getEntriesByType('navigation')[0] || {};
    const fetched = performance.getEntriesByType('resource').filter((e) => e.startTime < mark.startTime)
      .map((e) => `${e.name.replace(/^.*\/\/[^/]*/, '')} ${r(e.startTime)}-${r(e.responseEnd)}`);
    const marks = performance.getEntriesByType('mark').map((e) => `${e.name} ${r(e.startTime)}`);
    report = JSON.stringify({ origin: performance.timeOrigin, mark: r(mark.startTime), response: r(nav.responseEnd || 0),
      interactive: r(nav.domInteractive || 0), loaded: r(nav.domContentLoadedEventEnd || 0), marks, fetched });
  }
  window.webkit.messageHandlers.zenthoBenchPaint.postMessage(report);
}).observe({ type: 'mark', buffered: true });
new PerformanceObserver((list, observer) => {
  if (!list.getEntries().some((e) => e.name === 'zentho:mounted')) return;
  observer.disconnect();
  window.webkit.messageHandlers.zenthoBenchMounted.postMessage(0);
}).observe({ type: 'mark', buffered: true });
)JS";

int child_program() {
  if (!platform::init_gtk()) return 2;
  auto context = config::generate_app_context(config::embedded_assets());
  if (!context) return 3;
  static app::ShellApp app;
  if (auto built = app::build_app(app, **context, app::platform_config(**context)); !built) return 4;
  WebKitWebView* view = app.platform->find_window("main")->web_view();
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  listen_for_paint(ucm);
  listen_for_mount(ucm);
  const std::string watch = std::string(std::getenv("ZENTHO_BENCH_PROBE") ? "window.zenthoBenchProbe = true;\n" : "") + kMarkWatcher;
  WebKitUserScript* watcher = webkit_user_script_new(watch.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, watcher);
  webkit_user_script_unref(watcher);
  g_idle_add(
      [](gpointer) -> gboolean {
        app::setup_app(app);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}

int child_bare() {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  WebKitWebContext* context = webkit_web_context_new();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  listen_for_paint(ucm);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), view);
  const char* report = std::getenv("ZENTHO_BENCH_PROBE")
                           ? "JSON.stringify({origin: performance.timeOrigin, mark: Math.round(performance.now())})"
                           : "0";
  const std::string page = std::string("<!doctype html><html><body><script>requestAnimationFrame(() => "
                                       "window.webkit.messageHandlers.zenthoBenchPaint.postMessage(") +
                           report + "))</script></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- the driver ----

struct Memory {
  double rss_mib = 0, pss_mib = 0;
  std::map<std::string, int> processes;  // by name
  std::map<std::string, std::pair<double, double>> by_name;  // RSS and PSS in MiB
};

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (GDir* proc = g_dir_open("/proc", 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(name, &end, 10);
      if (*end || pid <= 0) continue;
      children[parent_of(pid_t(pid))].push_back(pid_t(pid));
    }
    g_dir_close(proc);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (pid_t c : children[tree[i]]) tree.push_back(c);
  return tree;
}

// ---- what a run leaves behind ----

// Every process the bench starts, directly or not, inherits this variable: a bus daemon that a
// child's GLib autolaunched, the accessibility bus and its registry, which leave the child's
// process group. The bench is their subreaper (main), so once ended they are reaped here and
// leave no zombies either.
constexpr const char* kMarkVariable = "ZENTHO_SHELL_BENCH_RUN";

std::string run_mark() { return std::string(kMarkVariable) + "=" + std::to_string(::getpid()); }

std::vector<pid_t> marked_processes() {
  const std::string mark = run_mark();
  std::vector<pid_t> found;
  if (GDir* proc = g_dir_open("/proc", 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(name, &end, 10);
      if (*end || pid <= 0 || pid == ::getpid()) continue;
      std::ifstream in(std::string("/proc/") + name + "/environ", std::ios::binary);
      std::string entry;
      while (std::getline(in, entry, '\0'))
        if (entry == mark) {
          found.push_back(pid_t(pid));
          break;
        }
    }
    g_dir_close(proc);
  }
  return found;
}

// Ends whatever of the bench still runs besides itself; waits up to two seconds for it to go.
// Answers what is still there after that (nothing, normally).
std::vector<pid_t> end_leftovers() {
  auto left = marked_processes();
  for (int i = 0; i < 20 && !left.empty(); ++i) {
    for (pid_t p : left) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    left = marked_processes();
  }
  return left;
}

Memory memory_of(const std::vector<pid_t>& tree) {
  Memory m;
  for (pid_t pid : tree) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream rollup(dir + "/smaps_rollup");
    std::string key;
    std::getline(rollup, key);  // the range line
    long kib = 0;
    std::string unit;
    bool any = false;
    double rss = 0, pss = 0;
    while (rollup >> key >> kib >> unit) {
      if (key == "Rss:") rss += kib / 1024.0, any = true;
      if (key == "Pss:") pss += kib / 1024.0;
    }
    m.rss_mib += rss;
    m.pss_mib += pss;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (any && std::getline(comm, name)) {
      ++m.processes[name];
      m.by_name[name].first += rss;
      m.by_name[name].second += pss;
    }
  }
  return m;
}

struct Run {
  double paint_ms = -1;
  double mounted_ms = -1;  // the app took the first frame over (a page that reports it)
  Memory memory;
  std::string probe;  // the page's timeline (--probe), its start made relative to the spawn
};

// "origin" (the page's start on the wall clock, ms since the epoch) becomes "start": ms after
// the spawn. The rest is passed on as the page wrote it.
std::string relative_probe(const std::string& json, double spawn_epoch_ms) {
  const auto at = json.find("\"origin\":");
  if (at == std::string::npos) return json;
  char* end = nullptr;
  const double origin = std::strtod(json.c_str() + at + 9, &end);
  char start[48];
  std::snprintf(start, sizeof start, "\"start\":%.0f", origin - spawn_epoch_ms);
  return json.substr(0, at) + start + json.substr(size_t(end - json.c_str()));
}

Run run_child(const char* mode) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>("--child"), const_cast<char*>(mode), nullptr};
  const auto start = Clock::now();
  const double spawn_epoch_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  Run run;
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  std::string got;
  // The program also logs to its standard output: read until the report (`what`), up to `limit`.
  const auto read_until = [&](const char* what, std::chrono::steady_clock::duration limit) {
    while (got.find(what) == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      const auto left = limit - (Clock::now() - start);
      if (left <= std::chrono::seconds(0) ||
          ::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0)
        return false;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, size_t(n));
    }
    return true;
  };
  if (read_until("painted\n", std::chrono::seconds(60)))
    run.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (run.paint_ms >= 0 && std::strcmp(mode, "program") == 0 && read_until("mounted\n", kMemoryAt))
    run.mounted_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (const auto at = got.find("probe "); at != std::string::npos)
    run.probe = relative_probe(got.substr(at + 6, got.find('\n', at) - at - 6), spawn_epoch_ms);
  std::this_thread::sleep_until(start + kMemoryAt);
  const auto tree = tree_of(pid);
  if (run.paint_ms >= 0) run.memory = memory_of(tree);
  ::close(out[0]);
  ::kill(-pid, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);  // helpers that left the process group
  int status = 0;
  ::waitpid(pid, &status, 0);
  end_leftovers();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string names(const Memory& m) {
  std::string s;
  for (const auto& [name, n] : m.processes) {
    const auto& [rss, pss] = m.by_name.at(name);
    char figures[64];
    std::snprintf(figures, sizeof figures, " (RSS %.0f, PSS %.0f MiB)", rss, pss);
    s += (s.empty() ? "" : ", ") + std::to_string(n) + "× " + name + figures;
  }
  return s;
}

int drive(int rounds) {
  if (!std::getenv("DISPLAY")) {
    std::fputs("no display (run under xvfb-run -a)\n", stderr);
    return 1;
  }
  const auto dir = platform::testing::fresh_dir("first-paint-bench");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  // One start of each first: the user folders then exist, as at any later start.
  for (const char* mode : {"program", "bare"})
    if (run_child(mode).paint_ms < 0) {
      std::fprintf(stderr, "the %s window never painted\n", mode);
      return 1;
    }
  std::map<std::string, std::vector<double>> paint, rss, pss;
  std::vector<double> mounted, pair_ratios;
  std::map<std::string, Memory> last;
  for (int i = 0; i < rounds; ++i) {
    for (const char* mode : {"program", "bare"}) {
      const Run r = run_child(mode);
      if (r.paint_ms < 0) {
        std::fprintf(stderr, "the %s window never painted\n", mode);
        return 1;
      }
      paint[mode].push_back(r.paint_ms);
      rss[mode].push_back(r.memory.rss_mib);
      pss[mode].push_back(r.memory.pss_mib);
      last[mode] = r.memory;
      std::printf("round %d %-7s first paint %7.1f ms  RSS %6.1f MiB  PSS %6.1f MiB", i + 1, mode, r.paint_ms,
                  r.memory.rss_mib, r.memory.pss_mib);
      if (r.mounted_ms >= 0) {
        mounted.push_back(r.mounted_ms);
        std::printf("  taken over %7.1f ms", r.mounted_ms);
      }
      if (std::strcmp(mode, "bare") == 0) {
        pair_ratios.push_back(paint["program"].back() / r.paint_ms);
        std::printf("  pair %.2fx", pair_ratios.back());
      }
      std::printf("\n");
      if (!r.probe.empty()) std::printf("  page %s\n", r.probe.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\nmedians of %d alternating runs each\n", rounds);
  std::printf("%-13s %10s %10s %7s\n", "", "program", "bare", "ratio");
  const auto row = [](const char* what, double a, double b) { std::printf("%-13s %10.1f %10.1f %6.2fx\n", what, a, b, a / b); };
  row("first paint ms", median(paint["program"]), median(paint["bare"]));
  std::printf("first paint per pair: median %.2fx, largest %.2fx\n", median(pair_ratios),
              *std::max_element(pair_ratios.begin(), pair_ratios.end()));
  if (!mounted.empty()) std::printf("app took the first frame over: median %.1f ms after the spawn\n", median(mounted));
  row("RSS MiB", median(rss["program"]), median(rss["bare"]));
  row("PSS MiB", median(pss["program"]), median(pss["bare"]));
  std::printf("processes: program %s; bare %s\n", names(last["program"]).c_str(), names(last["bare"]).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
    if (std::strcmp(argv[2], "program") == 0) return child_program();
    if (std::strcmp(argv[2], "bare") == 0) return child_bare();
    return 2;
  }
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
    // Each page also reports when it started (ms after the spawn) and what it fetched before
    // its first frame.
    if (std::strcmp(argv[i], "--probe") == 0) ::setenv("ZENTHO_BENCH_PROBE", "1", 1);
  }
  ::setenv(kMarkVariable, std::to_string(::getpid()).c_str(), 1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int status = drive(rounds);
  // Checked after every run, failed or not: nothing the bench started may outlive it.
  if (const auto left = end_leftovers(); !left.empty()) {
    std::string pids;
    for (pid_t p : left) pids += " " + std::to_string(p);
    std::fprintf(stderr, "left behind after the run (could not be ended):%s\n", pids.c_str());
    status = 1;
  } else {
    std::printf("left behind after the run: nothing\n");
  }
  return status;
}
