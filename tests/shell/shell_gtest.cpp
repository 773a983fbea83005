// The program and its shell with real windows (run under xvfb-run): the hand-over of a
// second start, a whole start and end of the program, a start without a display, and the
// windows the geometry file leaves out.
#include "app/commands.h"
#include "app/program/app_setup.h"
#include "config/capabilities.h"
#include "gui_harness.h"
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

extern char** environ;

namespace zentho::app {
namespace {

namespace fs = std::filesystem;
using platform::testing::fresh_dir;
using platform::testing::pump_until;

// A started program and the read end of the pipe on its standard error. wait_program reaps the one
// and closes the other, so a Child can be waited for once.
struct Child {
  pid_t pid = -1;
  int err_fd = -1;
};

// Starts the program with `args` in `cwd`; `env` entries replace (or, with an empty value,
// remove) variables of this process's environment.
Child start_program(const std::vector<std::string>& args, const fs::path& cwd,
                    const std::map<std::string, std::string>& env) {
  int pipefd[2];
  // Close-on-exec drops both pipe ends in the new program, but the copy dup2 makes on descriptor 2
  // does not inherit the flag and stays open.
  EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  // The child leaves through execv or _exit, so it never returns into the test framework or runs
  // its exit handlers. The codes 126 (folder) and 127 (program) reach the test as exit statuses.
  if (pid == 0) {
    ::dup2(pipefd[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Changed after the fork, so the test process keeps its own environment.
    for (auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZENTHO_PROGRAM));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null. The pointers before it refer into args, which is left
    // unchanged until the call.
    argv.push_back(nullptr);
    ::execv(ZENTHO_PROGRAM, argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  // The read end is non-blocking, so wait_program can empty it between turns of the main loop
  // without stalling.
  return {pid, pipefd[0]};
}

// Waits (pumping the main loop) for the child to end; -1 on time-out (the child is killed).
int wait_program(Child& c, std::string* err, std::chrono::seconds limit = std::chrono::seconds(30)) {
  int status = 0;
  // The main loop has to keep turning here: in the hand-over test this process is the running
  // instance and must serve the child while waiting for it.
  bool ended = pump_until(
      [&] {
        char buf[4096];
        ssize_t n;
        // Emptied on each turn, even when err is null, because a child that fills the pipe would
        // block on its next write and never end.
        while ((n = ::read(c.err_fd, buf, sizeof buf)) > 0)
          if (err) err->append(buf, n);
        // With WNOHANG the call gives 0 while the child still runs and its pid once it has ended
        // and been reaped.
        return ::waitpid(c.pid, &status, WNOHANG) == c.pid;
      },
      limit);
  // The second waitpid may block, since the kill is certain to end the child, and it leaves no
  // zombie behind.
  if (!ended) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
  }
  ::close(c.err_fd);
  if (!ended) return -1;
  // A death by signal is reported the way shells do it: SIGKILL (9) gives 137, SIGTERM (15) gives
  // 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The mode is set explicitly because create_directories depends on the umask, while a runtime
// folder has to be accessible to its owner alone.
fs::path private_runtime_dir(const fs::path& base) {
  fs::path rt = base / "runtime";
  fs::create_directories(rt);
  ::chmod(rt.c_str(), 0700);
  return rt;
}

// The page subscribes before it reports "ready", so an event sent after that finds its listener.
// Each payload comes back to the test through "report".
const char* kListenPage = R"HTML(<!doctype html><meta charset="utf-8"><body><script>
  const Z = window.__ZENTHO__;
  Z.listen('open-file', (e) => Z.invoke('report', e.payload));
  Z.invoke('ready', {});
</script>)HTML";

class ShellGui : public ::testing::Test {
 protected:
  // GTK is initialised once, before the first test of the suite creates a window.
  static void SetUpTestSuite() { ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)"; }
};

// The test process plays the running instance and starts the real program twice. The arguments
// travel from the child to the claim's callback, on to the main thread and on_second_instance,
// then as an event to the page, which reports them back.
TEST_F(ShellGui, SecondStartHandsItsFilesToTheRunningInstance) {
  auto dir = fresh_dir("handover");
  ::setenv("XDG_RUNTIME_DIR", private_runtime_dir(dir).c_str(), 1);
  fs::create_directories(dir / "work" / "games");
  std::ofstream(dir / "work" / "games" / "a.zt") << "zt";
  std::ofstream(dir / "work" / "note.txt") << "text";
  // Resolved to the absolute form without links, which is how the paths are expected to arrive.
  const std::string game = fs::canonical(dir / "work" / "games" / "a.zt").string();

  ShellApp app;
  auto assets = std::make_shared<platform::MapAssetSource>();
  assets->add("/index.html", kListenPage);
  platform::PlatformConfig cfg;
  cfg.config_dir = dir / "config";
  cfg.assets = assets;
  cfg.window_state_filter = window_state_filter;
  auto made = platform::Platform::create(cfg);
  ASSERT_TRUE(made.ok()) << made.error();
  app.platform = std::move(*made);
  // A plain pointer into app.platform, set once that owns the platform; it is valid only as long
  // as app.platform is.
  app.handle.events = app.platform.get();
  std::vector<nlohmann::json> reports;
  bool ready = false;
  // Every call gets an answer, so no promise in the page is left pending.
  app.platform->set_invoke_handler([&](platform::Invocation call) {
    if (call.name == "report") reports.push_back(std::get<nlohmann::json>(call.payload));
    if (call.name == "ready") ready = true;
    call.reply(platform::InvokeReply::ok());
  });
  auto main = app.platform->create_window(main_window_options());
  ASSERT_TRUE(main.ok());
  // Without this wait, the event could be sent before the page listens.
  ASSERT_TRUE(pump_until([&] { return ready; }));

  // This process is the running instance.
  auto claim = platform::claim_single_instance(
      kAppIdentifier, {"zentho"}, dir.string(), [&app](std::vector<std::string> args, std::string cwd) {
        // The work is passed to the main thread and may run after the callback has returned, hence
        // the copies of args and cwd.
        app.platform->run_on_main([&app, args, cwd] { on_second_instance(app, args, cwd); });
      });
  ASSERT_EQ(claim.outcome, platform::InstanceClaim::Outcome::Primary) << claim.warning;

  // A relative path counts from the later start's own folder, not from ours.
  std::string err;
  // The empty map lets the child inherit XDG_RUNTIME_DIR and so find this instance. Of the four
  // arguments, note.txt has no game extension and gone.xqf does not exist, so both are dropped;
  // the relative and the absolute path name the same file and are both kept, which gives [game,
  // game].
  auto second = start_program({"games/a.zt", "note.txt", game, "gone.xqf"}, dir / "work", {});
  // Exit code 0 shows that the second start handed over and ended by itself instead of staying
  // open until the time-out.
  EXPECT_EQ(wait_program(second, &err), 0) << err;
  ASSERT_TRUE(pump_until([&] { return !reports.empty(); }));
  EXPECT_EQ(reports[0], nlohmann::json({game, game}));

  // A bare second start sends nothing but brings the main window back.
  (*main)->hide();
  auto bare = start_program({"note.txt"}, dir / "work", {});
  EXPECT_EQ(wait_program(bare, &err), 0) << err;
  ASSERT_TRUE(pump_until([&] { return (*main)->is_visible(); }));
  // Leaves time for an unwanted event to arrive before the count is checked.
  platform::testing::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reports.size(), 1u);
  // Ended while app, which the callback refers to, still exists.
  claim.server.reset();
}

TEST_F(ShellGui, ProgramStartsShowsItsWindowAndEndsOnRequest) {
  auto dir = fresh_dir("program");
  fs::create_directories(dir / "work");
  std::ofstream(dir / "work" / "a.XQF") << "xqf";
  // Every folder the program is told to use lies inside the test's own, so the run neither reads
  // nor changes the user's settings and data.
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", private_runtime_dir(dir).string()},
                                         {"XDG_CONFIG_HOME", (dir / "config").string()},
                                         {"XDG_DATA_HOME", (dir / "data").string()},
                                         {"XDG_STATE_HOME", (dir / "state").string()},
                                         {"ZENTHO_RESOURCE_DIR", (dir / "res").string()}};
  auto child = start_program({"a.XQF"}, dir / "work", env);
  // The file association is the last step of the set-up.
  bool set_up = pump_until([&] { return fs::exists(dir / "data" / "applications" / "zentho.desktop"); },
                           std::chrono::seconds(30));
  // The game index start-up runs beside it.
  bool indexed = pump_until([&] { return fs::exists(dir / "res" / "resources" / "棋谱库" / "search_index" / "games" / "games.db"); },
                            std::chrono::seconds(30));
  ::kill(child.pid, SIGTERM);
  std::string err;
  // An unhandled SIGTERM would show up as 143; 0 means that the program caught it and closed down
  // in order.
  EXPECT_EQ(wait_program(child, &err), 0) << err;
  // Checked only now, so that a failed set-up does not leave the child running and its error
  // output can be shown.
  ASSERT_TRUE(set_up) << err;
  EXPECT_TRUE(indexed) << err;
  std::ifstream in(dir / "config" / "com.zentho.app" / ".window-state.json");
  // Parsing without exceptions turns a missing or broken file into a discarded value, which the
  // is_object check then reports.
  auto states = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(states.is_object());
  EXPECT_EQ(states["main"]["width"], 1200);
  EXPECT_EQ(states["main"]["height"], 700);
  EXPECT_EQ(states["main"]["visible"], true);
  // The log lies beside the executable, not in one of the redirected folders.
  EXPECT_TRUE(fs::exists(fs::path(ZENTHO_PROGRAM).parent_path() / "zentho.log"));
}

TEST_F(ShellGui, WithoutDisplayTheProgramSaysSoAndEndsWithOne) {
  auto dir = fresh_dir("nodisplay");
  // start_program removes variables with an empty value, so the child has no display while this
  // process keeps its own.
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", private_runtime_dir(dir).string()},
                                         {"DISPLAY", ""},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"XDG_CONFIG_HOME", (dir / "config").string()},
                                         {"XDG_DATA_HOME", (dir / "data").string()}};
  auto child = start_program({}, dir, env);
  std::string err;
  // Code 1 is the program's own answer; 126 or 127 would mean that it never started.
  EXPECT_EQ(wait_program(child, &err), 1) << err;
  EXPECT_NE(err.find("主窗口创建失败，程序无法启动。"), std::string::npos) << err;
}

// Wires the real front end to the real command table in this process, then checks that the page
// reaches its first route and can be drawn to a picture.
TEST_F(ShellGui, MainWindowShowsTheFrontEnd) {
  auto dir = fresh_dir("frontend");
  std::ofstream(dir / "开局.zt") << "zt";
  ShellApp app;
  app.runtime = std::make_unique<TaskRuntime>(2, 1);
  platform::PlatformConfig cfg;
  cfg.config_dir = dir / "config";
  cfg.assets = front_end_assets();
  cfg.window_state_filter = window_state_filter;
  auto made = platform::Platform::create(cfg);
  ASSERT_TRUE(made.ok()) << made.error();
  app.platform = std::move(*made);
  app.handle.runtime = app.runtime.get();
  app.handle.events = app.platform.get();
  auto pending = std::make_shared<PendingFiles>();
  // The first argument stands for the program's name, as in a real command line.
  pending->files = collect_openable_files({"zentho", (dir / "开局.zt").string()}, dir);
  app.handle.states.manage(pending);
  CommandTable table = build_command_table();
  // Added only when the table lacks it, so the command is not registered twice.
  if (!table.find("get_pending_files")) table.add(get_pending_files_command());
  Dispatcher dispatcher(app.handle, std::move(table));
  std::vector<std::string> calls;
  // Translates between the two layers: a platform call becomes a CommandCall, and the dispatcher's
  // Reply goes back as JSON, bytes or an error.
  app.platform->set_invoke_handler([&](platform::Invocation inv) {
    calls.push_back(inv.name);
    // Copied so that the callback can still answer after this handler has returned and inv is
    // gone.
    auto reply = inv.reply;
    Payload payload = std::holds_alternative<nlohmann::json>(inv.payload)
                          ? Payload(std::get<nlohmann::json>(inv.payload))
                          : Payload(std::get<platform::Bytes>(inv.payload));
    dispatcher.handle(CommandCall{inv.name, payload, inv.label, [reply](Reply r) {
                                    if (r.kind == Reply::Kind::Json) reply(platform::InvokeReply::ok(r.json));
                                    else if (r.kind == Reply::Kind::Bytes) reply(platform::InvokeReply::binary(r.bytes));
                                    else reply(platform::InvokeReply::fail(r.error));
                                  }});
  });
  auto main = app.platform->create_window(main_window_options());
  ASSERT_TRUE(main.ok());
  WebKitWebView* view = (*main)->web_view();
  // A view whose load has not begun is not loading either, so the progress is checked as well.
  ASSERT_TRUE(pump_until([&] {
    return !webkit_web_view_is_loading(view) && webkit_web_view_get_estimated_load_progress(view) >= 1.0;
  }));
  // The page mounts and its router sends "/" to the first board tab (slow under load).
  auto uri_now = [&] {
    // The view has no address until a load begins, and a std::string must not be built from null.
    const char* u = webkit_web_view_get_uri(view);
    return std::string(u ? u : "");
  };
  // The result is ignored because the comparison after it fails with the address actually reached,
  // which says more than a time-out.
  pump_until([&] { return uri_now() == "zentho://localhost/chess/0"; }, std::chrono::seconds(20));
  EXPECT_EQ(uri_now(), "zentho://localhost/chess/0");
  platform::testing::pump_for(std::chrono::milliseconds(800));  // the board is drawn
  auto shot = fs::path(ZENTHO_BINARY_DIR) / "artifacts" / "main-window.png";
  // A picture left by an earlier run could otherwise satisfy the size check.
  fs::remove(shot);
  ASSERT_TRUE((*main)->snapshot_png(shot));
  EXPECT_GT(fs::file_size(shot), 2000u);
  // The platform goes first: its handler refers to the dispatcher and so to the runtime, and no
  // page call may arrive while the runtime shuts down.
  app.platform.reset();
  app.runtime->shutdown();
}

TEST_F(ShellGui, SetUpWithoutMainWindowEndsWithOneAfterTheBox) {
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which matters once GTK has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells the ends apart: 9 when the platform could not be made, 0 when setup_app
  // returned, 1 when it ended the program as expected. The text is matched against the child's
  // standard error.
  EXPECT_EXIT(
      {
        ShellApp app;
        app.runtime = std::make_unique<TaskRuntime>(1, 1);
        app.handle.runtime = app.runtime.get();
        platform::PlatformConfig cfg;
        cfg.config_dir = fresh_dir("nomain");
        auto made = platform::Platform::create(cfg);
        if (!made) std::_Exit(9);
        app.platform = std::move(*made);
        setup_app(app);  // no window "main": the box (standard error here), then exit code 1
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "Zentho 启动失败: 主窗口创建失败，程序无法启动。");
}

// What the log and the box say of a missing main window fits this system: a display and
// WebKitGTK, never a Windows runtime, library or registry.
TEST(ShellTexts, MainWindowMissingNamesNoWindowsParts) {
  for (const std::string text : {kMainWindowMissingRecord, kMainWindowMissingBox}) {
    // The search is case-sensitive, which is why both "DLL" and ".dll" are listed.
    for (const char* word : {"WebView2", "Edge", "DLL", ".dll", ".exe", "注册表", "Registry"})
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
    EXPECT_NE(text.find("WebKitGTK"), std::string::npos) << text;
  }
}

TEST_F(ShellGui, WindowsCarryTheCompiledInIcon) {
  auto dir = fresh_dir("icon");
  // With no assets at all, the context must still bring an icon.
  static const config::AssetTable empty{};
  const config::AppContext ctx = config::build_app_context(empty);
  platform::PlatformConfig cfg = platform_config(ctx);
  EXPECT_EQ(cfg.window_icon.rgba, ctx.default_window_icon);
  cfg.config_dir = dir;
  // Cleared along with the changed config_dir, so the test does not use the web data folder of the
  // real configuration.
  cfg.web_data_dir.clear();
  auto p = platform::Platform::create(cfg);
  ASSERT_TRUE(p.ok()) << p.error();
  for (const auto& w : ctx.config.windows) {
    auto made = (*p)->create_window(window_options(w));
    ASSERT_TRUE(made.ok()) << made.error();
    // Borrowed from the window, so it must not be released here.
    GdkPixbuf* icon = gtk_window_get_icon((*made)->gtk_window());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    // The opaque centre of the emblem survives the way into the window.
    const guchar* px = gdk_pixbuf_read_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    // Four bytes per pixel with alpha last: row 16, column 16 has its alpha at 16 * stride + 67.
    // The stride is asked for because rows may be padded.
    EXPECT_EQ(px[16 * stride + 16 * 4 + 3], 255);
    // The alpha of the top left pixel: the corner stays transparent.
    EXPECT_EQ(px[3], 0);
  }
}

// The pages may read files of the resource folder the commands answer (get_resource_root),
// also when a test moves it with $ZENTHO_RESOURCE_DIR.
TEST(ShellConfig, PagesReadFilesOfTheCommandsResourceFolder) {
  static const config::AssetTable empty{};
  const config::AppContext ctx = config::build_app_context(empty);
  ::setenv("ZENTHO_RESOURCE_DIR", "/srv/zentho-elsewhere", 1);
  // The variable is read while the configuration is built, so it can be removed before the check
  // and does not leak into later tests.
  const auto roots = platform_config(ctx).file_roots;
  ::unsetenv("ZENTHO_RESOURCE_DIR");
  // The root is the "resources" folder below the one the variable names, not that folder itself.
  EXPECT_NE(std::find(roots.begin(), roots.end(), std::filesystem::path("/srv/zentho-elsewhere/resources")), roots.end());
}

// Opens the same page under several window labels, so differences in the answers can come only
// from the label. Afterwards it checks the windows made, the events delivered and a page of
// another origin.
TEST_F(ShellGui, FrameworkCommandsPassTheAccessControlOfTheWindow) {
  auto dir = fresh_dir("acl");
  auto assets = std::make_shared<platform::MapAssetSource>();
  // Each page calls the framework commands under the names the page side uses, then
  // subscribes to "ping" locally (as the page-side event module does after its check).
  assets->add("/index.html", R"HTML(<!doctype html><meta charset="utf-8"><script>
    const Z = window.__ZENTHO__;
    const out = {};
    const tryCall = (cmd, args) => Z.invoke(cmd, args).then(() => 'ok', (e) => e);
    (async () => {
      out.emit = await tryCall('plugin:event|emit', { event: 'x', payload: 1 });
      out.listen = await tryCall('plugin:event|listen', { event: 'ping' });
      out.store = await tryCall('plugin:store|get', { path: 'store.json', key: 'k' });
      out.write_text = await tryCall('plugin:clipboard-manager|write_text', { text: 'zentho ' + Z.label });
      out.read_text = await tryCall('plugin:clipboard-manager|read_text', {});
      out.create = await tryCall('plugin:webview|create_webview_window',
                                 { label: 'made-by-' + Z.label, url: '/blank.html', visible: false });
      out.own = await tryCall('manage_config', {});
      Z.listen('ping', () => Z.invoke('heard', {}));
      await Z.invoke('report', out);
    })();
  </script>)HTML");
  // For the windows the pages create: it makes no calls, so those windows add no entry to reports.
  assets->add("/blank.html", "<!doctype html><p>x</p>");
  platform::PlatformConfig cfg;
  cfg.config_dir = dir;
  cfg.assets = assets;
  auto p = platform::Platform::create(cfg);
  ASSERT_TRUE(p.ok());
  std::map<std::string, nlohmann::json> reports;
  std::set<std::string> heard;
  (*p)->set_permission_check([](const std::string& key, const std::string& label) {
    // The platform passes the command first and the label second; allowed takes them the other way
    // round.
    return config::app_access_control().allowed(label, key);
  });
  (*p)->set_invoke_handler([&](platform::Invocation call) {
    if (call.name == "report") reports[call.label] = std::get<nlohmann::json>(call.payload);
    if (call.name == "heard") heard.insert(call.label);
    // The handler accepts everything that reaches it, so a refusal seen by a page was made before
    // this point.
    call.reply(platform::InvokeReply::ok());
  });
  const std::vector<std::string> labels = {"main", "config-editor", "helpGuide", "advancedSearch"};
  for (const auto& label : labels) {
    platform::WindowOptions o;
    o.label = label;
    ASSERT_TRUE((*p)->create_window(o).ok());
  }
  // Each page subscribes to "ping" before it reports, so once all have reported, the events sent
  // below find their listeners.
  ASSERT_TRUE(pump_until([&] { return reports.size() == labels.size(); }));

  const std::string ok = "ok";
  auto refused = [](const char* key) { return "Command " + std::string(key) + " not allowed by ACL"; };
  // label -> command -> answer; the settings-file editor has no declaration and may only
  // call the program's own commands.
  const std::map<std::string, std::map<std::string, std::string>> expected = {
      {"main",
       {{"emit", ok}, {"listen", ok}, {"store", ok}, {"write_text", ok}, {"read_text", ok}, {"create", ok},
        {"own", ok}}},
      {"advancedSearch",
       {{"emit", ok}, {"listen", ok}, {"store", ok}, {"write_text", ok}, {"read_text", ok}, {"create", ok},
        {"own", ok}}},
      {"helpGuide",
       {{"emit", ok},
        {"listen", ok},
        {"store", refused("plugin:store|get")},
        {"write_text", refused("plugin:clipboard-manager|write_text")},
        {"read_text", refused("plugin:clipboard-manager|read_text")},
        {"create", refused("plugin:webview|create_webview_window")},
        {"own", ok}}},
      {"config-editor",
       {{"emit", refused("plugin:event|emit")},
        {"listen", refused("plugin:event|listen")},
        {"store", refused("plugin:store|get")},
        {"write_text", refused("plugin:clipboard-manager|write_text")},
        {"read_text", refused("plugin:clipboard-manager|read_text")},
        {"create", refused("plugin:webview|create_webview_window")},
        {"own", ok}}},
  };
  // A label or command missing from the reports reads as null and fails the comparison.
  for (const auto& [label, answers] : expected)
    for (const auto& [what, answer] : answers) EXPECT_EQ(reports[label][what], answer) << label << " " << what;
  // Windows the pages were allowed to make exist.
  EXPECT_NE((*p)->find_window("made-by-main"), nullptr);
  EXPECT_NE((*p)->find_window("made-by-advancedSearch"), nullptr);
  // The refused call must also have had no effect, not just an error as its answer.
  EXPECT_EQ((*p)->find_window("made-by-config-editor"), nullptr);

  // Events reach only the windows that may listen, broadcast or addressed.
  (*p)->emit_all("ping", nullptr);
  (*p)->emit_to("config-editor", "ping", nullptr);
  ASSERT_TRUE(pump_until([&] { return heard.size() == 3; }));
  // Time for a wrongly delivered event to config-editor, which was also addressed directly, to
  // show up in heard.
  platform::testing::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(heard, (std::set<std::string>{"main", "helpGuide", "advancedSearch"}));

  // An outside page in "showChess", whose window has grants: no grant covers a page of
  // another origin, and the program's own commands are refused to it as well.
  platform::WindowOptions o;
  o.label = "showChess";
  auto show = (*p)->create_window(o);
  ASSERT_TRUE(show.ok());
  // The window's own page must have finished first, or its load could get in the way of the
  // outside page.
  ASSERT_TRUE(pump_until([&] { return reports.count("showChess") == 1; }));
  // The outside page posts to the call address directly and leaves the answers in its title, where
  // the test can read them without relying on the calls under test.
  const std::string foreign = R"(<script>
    const text = (name) => fetch('zentho://localhost/__zentho_ipc/' + encodeURIComponent(name),
                                 {method:'POST', body:'{}'}).then(r => r.text(), e => 'failed');
    Promise.all([text('plugin:window|show'), text('plugin:event|listen'), text('manage_config')])
      .then((t) => document.title = 'done|' + t.join('|'));
  </script>)";
  // The base address passed here gives the page its foreign origin, although the text comes from
  // the test.
  webkit_web_view_load_html((*show)->web_view(), foreign.c_str(), "https://www.example.org/");
  std::string title;
  ASSERT_TRUE(pump_until([&] {
    const char* t = webkit_web_view_get_title((*show)->web_view());
    title = t ? t : "";
    // True when the title starts with "done|", that is, when all three answers are in.
    return title.rfind("done|", 0) == 0;
  }));
  // The two framework commands get the usual refusal, the program's own command the separate one
  // for remote pages.
  EXPECT_EQ(title, "done|" + refused("plugin:window|show") + "|" + refused("plugin:event|listen") + "|" +
                       std::string(config::kRemotePageRefusal));
}

TEST_F(ShellGui, GeometryFileLeavesOutAdvancedSearchAndDownloadWindows) {
  auto dir = fresh_dir("geometry");
  auto assets = std::make_shared<platform::MapAssetSource>();
  assets->add("/index.html", "<!doctype html><p>x</p>");
  platform::PlatformConfig cfg;
  cfg.config_dir = dir;
  cfg.assets = assets;
  cfg.window_state_filter = window_state_filter;
  auto p = platform::Platform::create(cfg);
  ASSERT_TRUE(p.ok());
  // A saved state is applied when the window is made; a malformed file is only a warning.
  std::ofstream(dir / ".window-state.json") << R"({"main": {"width": 520, "height": 330, "x": 15, "y": 25,
      "prev_x": 15, "prev_y": 25, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})";
  {
    // A new platform, made after the file was written, so that it can pick up the saved state.
    auto restored = platform::Platform::create(cfg);
    ASSERT_TRUE(restored.ok());
    platform::WindowOptions o;
    o.label = "main";
    // Asks for a hidden window so that the check further down can tell the saved visibility from
    // the requested one.
    o.visible = false;
    auto w = (*restored)->create_window(o);
    ASSERT_TRUE(w.ok());
    // The size is polled because GTK applies it while the main loop runs, not at once.
    ASSERT_TRUE(pump_until([&] {
      int width = 0, height = 0;
      gtk_window_get_size((*w)->gtk_window(), &width, &height);
      return width == 520 && height == 330;
    }));
    EXPECT_TRUE((*w)->is_visible());  // saved as visible
  }
  std::ofstream(dir / ".window-state.json") << "{not json";
  auto p2 = platform::Platform::create(cfg);
  ASSERT_TRUE(p2.ok());
  p2->reset();
  // Pairs around the edge of each rule: "advancedSearch" is matched whole, so "advancedSearch2" is
  // saved; "browser-download-" is a prefix with its hyphen, so "browser-download-7" is left out
  // while "browser-download" is saved.
  for (const char* label : {"main", "advancedSearch", "advancedSearch2", "browser-download-7", "browser-download"}) {
    platform::WindowOptions o;
    o.label = label;
    o.width = 300;
    o.height = 200;
    ASSERT_TRUE((*p)->create_window(o).ok()) << label;
  }
  // Lets the new windows settle before their geometry is saved.
  platform::testing::pump_for(std::chrono::milliseconds(200));
  (*p)->save_window_states();
  std::ifstream in(dir / ".window-state.json");
  auto states = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(states.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : states.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"advancedSearch2", "browser-download", "main"}));
  // Members in their order.
  std::vector<std::string> members;
  // Read again as ordered_json, which keeps the order of the file; the plain json type sorts its
  // keys and would hide it.
  auto ordered = nlohmann::ordered_json::parse(std::ifstream(dir / ".window-state.json"));
  for (auto& [k, v] : ordered["main"].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"width", "height", "x", "y", "prev_x", "prev_y", "maximized",
                                               "visible", "decorated", "fullscreen"}));
}

}  // namespace
}  // namespace zentho::app
