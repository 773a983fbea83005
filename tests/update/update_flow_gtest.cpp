// The update flow in the program as it starts (run under xvfb-run), against the loopback
// release server with a key made at test time: the automatic check at start finds the
// release and the user declines; the manual entry finds it again, the user agrees, the page
// shows the download's progress, the program hands over to the real updater and ends, and
// the updater puts the release in place and starts it. The program's own path, the process
// the updater waits for and the end of the program come through the update library's test
// hook, so the test binary itself is never replaced. Screenshots go to build/artifacts/update/.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "app/program/app_setup.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "platform/gui_harness.h"
#include "support/run_process.h"
#include "update/update.h"

extern char** environ;

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

const std::string kSignRelease = std::string(ZENTHO_SOURCE_DIR) + "/tools/sign-release";

pid_t spawn(std::vector<std::string> args, int out_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0) << args[0];
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// tests/support/release_server.py on 127.0.0.1; gives its base address. The server ends with
// the test; its own time limit only bounds one left behind by a crash, and must outlast the
// test's waits on a loaded machine (the download starts only after the page has loaded and
// two checks have answered).
struct ReleaseServer {
  pid_t pid = -1;
  std::string base;
  fs::path log;
  ReleaseServer(const fs::path& root, const std::string& plan, const fs::path& log_file) : log(log_file) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid = spawn({"/usr/bin/python3", std::string(ZENTHO_SOURCE_DIR) + "/tests/support/release_server.py", root,
                 plan, log_file, "300"},
                out[1]);
    close(out[1]);
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    base = "http://127.0.0.1:" + port;
  }
  ~ReleaseServer() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) {
      auto j = nlohmann::json::parse(l);
      out.push_back(j["line"].get<std::string>() + " " + j["file"].get<std::string>());
    }
    return out;
  }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_program(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0755);
}

std::string unhex(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

bool page_loaded(WebKitWebView* view) {
  return !webkit_web_view_is_loading(view) && webkit_web_view_get_estimated_load_progress(view) >= 1.0;
}

void snapshot(platform::Window* w, const std::string& name) {
  pump_for(std::chrono::milliseconds(400));  // the fade-in ends, the last frame is drawn
  const auto shot = fs::path(ZENTHO_BINARY_DIR) / "artifacts" / "update" / (name + ".png");
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  ASSERT_TRUE(w->snapshot_png(shot));
  EXPECT_GT(fs::file_size(shot), 5000u);
}

// Answers the native message boxes as they open, in order, from inside their own loop.
struct BoxAnswers {
  std::vector<int> responses;        // one per box
  std::vector<std::string> shown;    // "title|text" of each box answered
  guint source = 0;
  void start() {
    source = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<BoxAnswers*>(data);
          GtkDialog* d = find_message_dialog();
          if (!d || self->shown.size() >= self->responses.size()) return G_SOURCE_CONTINUE;
          gchar* text = nullptr;
          g_object_get(d, "text", &text, nullptr);
          self->shown.push_back(std::string(gtk_window_get_title(GTK_WINDOW(d))) + "|" + (text ? text : ""));
          g_free(text);
          gtk_dialog_response(d, self->responses[self->shown.size() - 1]);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  ~BoxAnswers() {
    if (source) g_source_remove(source);
  }
};

constexpr const char* kHelpers = R"JS(
  const overlay = () => { const o = document.querySelector('[data-testid="progress-overlay"]'); return o ? o.innerText.replace(/\s+/g, ' ').trim() : ''; };
)JS";

std::string script(const std::string& body) { return page_script(kHelpers, body); }

}  // namespace

TEST(UpdateFlowGui, StartCheckThenManualEntryDownloadsInstallsAndRelaunches) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("update-flow");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  // The installed program (a stand-in that only runs) with the updater beside it (its test
  // build, which takes the release key made below from the environment).
  const fs::path installed = dir / "app" / "zentho";
  fs::create_directories(installed.parent_path() / "update");
  write_program(installed, "#!/bin/sh\nexit 0\n");
  fs::copy_file(ZENTHO_UPDATER_SEAMS, installed.parent_path() / "update" / "updater");
  ::chmod((installed.parent_path() / "update" / "updater").c_str(), 0755);

  // The release: a program that notes where and how it was started, padded to 3.5 MiB so
  // that the download reports its progress; signed with a key made now.
  const fs::path marker = dir / "relaunched";
  fs::create_directories(dir / "release");
  const std::string release = "#!/bin/sh\necho \"$(pwd) $#\" > '" + marker.string() + "'\nexit 0\n" +
                              std::string(3670016, '#') + "\n";
  write_program(dir / "release" / "zentho", release);
  auto key = zentho::testing::run_process({kSignRelease, "keygen", (dir / "key.pem").string()});
  ASSERT_EQ(key.status, 0) << key.err;
  auto signed_ = zentho::testing::run_process({kSignRelease, "sign", (dir / "key.pem").string(),
                                               (dir / "release" / "zentho").string()});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  ::setenv("ZENTHO_UPDATER_PUBLIC_KEY", key.out.substr(0, 64).c_str(), 1);
  const std::string md5 = read_text(dir / "release" / "update.txt").substr(0, 32);

  ReleaseServer server(dir / "release", R"({"direct/zentho": {"chunk_delay_ms": 120}})", dir / "requests.log");
  ASSERT_NE(server.base, "http://127.0.0.1:");

  // The process the updater waits for: the program's end is played by ending it.
  const pid_t main_stand_in = spawn({"/bin/sleep", "60"});
  std::atomic<int> exit_code{-1};
  update::set_update_env_hook_for_tests([&](update::UpdateEnv& env) {
    env.lines = {server.base + "/direct", server.base + "/m1/", server.base + "/m2/"};
    env.public_key = unhex(key.out.substr(0, 64));
    env.exe_path = installed;
    env.main_pid = main_stand_in;
    env.exit_app = [&, main_stand_in](int code) {
      exit_code = code;
      kill(main_stand_in, SIGKILL);
      waitpid(main_stand_in, nullptr, 0);
    };
  });

  BoxAnswers boxes;
  boxes.responses = {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK};
  boxes.start();

  auto context = config::generate_app_context(config::embedded_assets());
  ASSERT_TRUE(context.ok()) << context.error();
  app::ShellApp app;
  app.args = {"zentho"};
  app.cwd = dir.string();
  auto built = app::build_app(app, **context, app::platform_config(**context));
  ASSERT_TRUE(built.ok()) << built.error();
  app::setup_app(app);
  platform::Window* main = app.platform->find_window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(pump_until([&] { return page_loaded(main->web_view()); }));

  // 1. The automatic check at start finds the release and asks; the user declines.
  ASSERT_TRUE(pump_until([&] { return boxes.shown.size() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(boxes.shown[0],
            "软件更新|检测到可用更新，是否下载并更新？\n\n下载完成后将提醒处理未保存的棋谱，再重启Zentho完成更新。");
  ASSERT_TRUE(pump_until([] { return !update::UPDATE_BUSY.load(); }, std::chrono::seconds(10)));

  // 2. The manual entry (the toolbar's 工具 → 检查更新, or its stand-in button): the user agrees
  // and the download's progress shows in the overlay.
  auto clicked = call_script(main->web_view(), script(R"JS(
    window.__overlaySeen = [];
    const note = () => { const t = overlay(); if (t && window.__overlaySeen[window.__overlaySeen.length - 1] !== t) window.__overlaySeen.push(t); };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const find = () => document.querySelector('[data-testid="tool-check_update"]') ||
      [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent.trim() === '检查更新');
    if (!find()) document.querySelector('[data-testid="tool-tool"]')?.click();
    const entry = await wait(find);
    if (!entry) return 'no entry';
    const before = overlay();
    if (before !== '') return 'overlay before: ' + before;
    // The answer of the check at start may still be on its way: then the entry says so.
    const busy = () => [...document.querySelectorAll('.el-message')].some((e) => e.innerText.includes('正在检查或下载更新'));
    for (let i = 0; i < 20; i++) {
      entry.click();
      await sleep(300);
      if (!busy()) return 'clicked';
      await wait(() => !busy());
    }
    return 'busy';
  )JS"), std::chrono::seconds(60));  // its own waits may outlast the default limit under load
  ASSERT_TRUE(clicked.has_value());
  ASSERT_EQ(*clicked, "\"clicked\"");
  // The progress is taken from the states the observer noted: the overlay may have moved on by
  // the time this script looks. A failed download ends the wait at once.
  auto downloading = call_script(main->web_view(), script(R"JS(
    const seen = () => window.__overlaySeen.find((t) => /正在下载 \d/.test(t));
    const failed = () => document.querySelector('.update-failed-box');
    for (let i = 0; i < 1200 && !seen() && !failed(); i++) await sleep(25);
    return { seen: seen() ?? null, failed: failed()?.innerText ?? null, states: window.__overlaySeen };
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(downloading.has_value());
  auto rd = nlohmann::json::parse(*downloading);
  ASSERT_TRUE(rd["seen"].is_string()) << rd.dump();
  EXPECT_NE(rd["seen"].get<std::string>().find("下载新版本中"), std::string::npos) << rd.dump();
  snapshot(main, "update-downloading");
  EXPECT_EQ(boxes.shown.size(), 2u);

  // 3. Ready: nothing is unsaved, so the program hands over to the updater and ends.
  ASSERT_TRUE(pump_until([&] { return exit_code.load() != -1; }, std::chrono::seconds(30)));
  EXPECT_EQ(exit_code.load(), 0);
  auto seen = call_script(main->web_view(), script(R"JS(
    await wait(() => overlay().includes('程序即将重启'));
    return { now: overlay(), seen: window.__overlaySeen, failed: !!document.querySelector('.update-failed-box') };
  )JS"));
  ASSERT_TRUE(seen.has_value());
  auto r = nlohmann::json::parse(*seen);
  EXPECT_EQ(r["now"], "✅ 新版本下载完毕 100% 更新文件下载完成，程序即将重启...") << r.dump();
  EXPECT_EQ(r["failed"], false) << r.dump();
  pump_for(std::chrono::milliseconds(500));
  snapshot(main, "update-restarting");
  // The states the overlay went through, in order: the start (no size yet), the download by
  // percent, the checks, and the hand-over.
  std::vector<std::string> seen_list = r["seen"];
  ASSERT_FALSE(seen_list.empty());
  EXPECT_EQ(seen_list.front(), "🔄 开始下载 下载中… 开始下载新版本...");
  int last_percent = -1, percents = 0;
  bool checked = false;
  for (const auto& s : seen_list) {
    if (auto at = s.find("正在下载 "); at != std::string::npos) {
      int p = std::stoi(s.substr(at + std::string("正在下载 ").size()));
      EXPECT_GE(p, last_percent) << s;
      if (p > last_percent) ++percents;
      last_percent = p;
    }
    if (s.find("正在校验下载文件...") != std::string::npos) checked = true;
  }
  EXPECT_GE(percents, 3) << r.dump();
  EXPECT_TRUE(checked) << r.dump();
  EXPECT_EQ(seen_list.back(), r["now"]);

  // 4. The updater replaced the installed program with the release and started it, with no
  // arguments, in the program's folder.
  ASSERT_TRUE(pump_until([&] { return fs::exists(marker) && read_text(marker).find('\n') != std::string::npos; },
                         std::chrono::seconds(20)));
  EXPECT_EQ(read_text(marker), installed.parent_path().string() + " 0\n");
  EXPECT_EQ(read_text(installed), release);
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(dir / "data" / "com.zentho.app" / "update" / ("zentho-" + md5)));
  const auto requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "direct update.txt"), 2);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "direct zentho"), 1);

  update::set_update_env_hook_for_tests({});
  app::on_app_exit(app);
  app.platform.reset();
  app.runtime->shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
