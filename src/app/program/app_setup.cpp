#include "app/program/app_setup.h"

#include "app/app_states.h"
#include "app/commands.h"
#include "app/crash_report.h"
#include "app/file_association.h"
#include "app/shell_log.h"
#include "common/kv_store.h"
#include "platform/single_instance.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <climits>
#include <cstdlib>
#include <exception>

namespace zentho::app {

namespace fs = std::filesystem;

namespace {

ShellApp* g_app = nullptr;

// Runs `fn` on a thread of its own with an 8 MiB stack and waits for it.
void run_on_large_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  auto* boxed = new std::function<void()>(std::move(fn));
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return nullptr;
      },
      boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete boxed;
    fatal_error("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
}

platform::PlatformConfig build_platform_config() {
  platform::PlatformConfig cfg;
  cfg.identifier = kAppIdentifier;
  cfg.product_name = "Zentho";
  cfg.version = ZENTHO_VERSION;
  cfg.scheme = "zentho";
  cfg.config_dir = user_config_dir();
  cfg.web_data_dir = user_data_dir() / "webview";
  cfg.assets = stand_in_assets();
  cfg.window_state_filter = window_state_filter;
  return cfg;
}

Payload to_payload(std::variant<platform::Json, platform::Bytes>&& p) {
  if (auto* j = std::get_if<platform::Json>(&p)) return Payload(std::move(*j));
  return Payload(std::move(std::get<platform::Bytes>(p)));
}

platform::InvokeReply to_invoke_reply(Reply&& r) {
  switch (r.kind) {
    case Reply::Kind::Json: return platform::InvokeReply::ok(std::move(r.json));
    case Reply::Kind::Bytes: return platform::InvokeReply::binary(std::move(r.bytes));
    case Reply::Kind::Error: break;
  }
  return platform::InvokeReply::fail(std::move(r.error));
}

[[noreturn]] void end_process(int code) {
  spdlog::default_logger()->flush();
  KvStore::flush_all();
  std::_Exit(code);
}

}  // namespace

bool window_state_filter(const std::string& label) {
  if (label == "advancedSearch") return false;
  return !platform::is_download_label(label);
}

fs::path user_config_dir() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return fs::path(c) / kAppIdentifier;
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".config" / kAppIdentifier;
  return fs::path(".config") / kAppIdentifier;
}

fs::path user_data_dir() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return fs::path(d) / kAppIdentifier;
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".local" / "share" / kAppIdentifier;
  return fs::path(".local") / "share" / kAppIdentifier;
}

platform::WindowOptions main_window_options() {
  platform::WindowOptions o;
  o.label = "main";
  o.url = "/";
  o.title = "Zentho";
  o.width = 1200;
  o.height = 700;
  o.min_width = 1200;
  o.min_height = 700;
  o.center = true;
  o.visible = false;
  return o;
}

void on_second_instance(ShellApp& app, const std::vector<std::string>& args, const std::string& cwd) {
  // Relative arguments belong to the folder the later start was run in.
  auto files = collect_openable_files(args, cwd);
  if (!files.empty() && app.handle.events) app.handle.events->emit_all("open-file", files);
  if (!app.platform) return;
  if (platform::Window* main = app.platform->find_window("main")) {
    main->unminimize();
    main->show();
    main->focus();
  }
}

void setup_app(ShellApp& app) {
  // 1. Program directory.
  auto dir = program_dir();
  if (!dir) fatal_error(dir.error());
  // 2. Log and crash-log path.
  configure_log(*dir, log_fallback_dir());
  // 3, 4. The script plug-ins and board recognition states join here once they exist.
  // 5. Main window.
  platform::Window* main = app.platform ? app.platform->find_window("main") : nullptr;
  if (!main) {
    SPDLOG_ERROR("{}", kMainWindowMissingRecord);
    show_fatal_message_box(kMainWindowMissingBox);
    end_process(1);
  }
  main->show();
  // 6, 7. The game index and the store/engine start-up tasks join here once they exist.
  // 8. Command-line files (the program path first; it never qualifies).
  auto pending = std::make_shared<PendingFiles>();
  pending->files = collect_openable_files(app.args, app.cwd);
  app.handle.states.manage(pending);
  // 9. File association.
  register_file_association();
}

void on_app_exit(ShellApp& app) {
  // The engine slots end with the states that started them.
  teardown_headless_states(app.handle);
}

int run(int argc, char** argv) {
  install_crash_hook();
  guard_standard_descriptors();

  auto* app = new ShellApp();  // lives until the process ends
  g_app = app;
  for (int i = 0; i < argc; ++i) app->args.push_back(platform::to_valid_utf8(argv[i] ? argv[i] : ""));
  {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) app->cwd = buf;
  }

  // Single instance: a later start hands over and ends before any window exists.
  auto claim = platform::claim_single_instance(
      kAppIdentifier, app->args, app->cwd, [](std::vector<std::string> args, std::string cwd) {
        struct HandOver {
          std::vector<std::string> args;
          std::string cwd;
        };
        auto* h = new HandOver{std::move(args), std::move(cwd)};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto* ho = static_cast<HandOver*>(data);
              if (g_app) on_second_instance(*g_app, ho->args, ho->cwd);
              return G_SOURCE_REMOVE;
            },
            h, [](gpointer data) { delete static_cast<HandOver*>(data); });
      });
  if (claim.outcome == platform::InstanceClaim::Outcome::HandedOver) return 0;
  static std::unique_ptr<platform::InstanceServer> server = std::move(claim.server);

  // The configuration on a thread with a large stack.
  platform::PlatformConfig config;
  run_on_large_stack([&config] {
    try {
      config = build_platform_config();
    } catch (const std::exception& e) {
      std::string line = std::string("failed to build the application context: ") + e.what() + "\n";
      (void)!::write(2, line.data(), line.size());
      std::_Exit(101);
    }
  });

  if (!platform::init_gtk()) {
    // No display: no window can be made.
    if (auto dir = program_dir()) configure_log(*dir, log_fallback_dir());
    SPDLOG_ERROR("{}", kMainWindowMissingRecord);
    show_fatal_message_box(kMainWindowMissingBox);
    end_process(1);
  }
  set_fatal_box_handler([](const std::string& text) { platform::show_error_box(kFatalBoxCaption, text); });
  {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) set_fatal_box_program(exe.string());
  }

  auto made = platform::Platform::create(std::move(config));
  if (!made) fatal_error("ChessApp run error: " + made.error());
  app->platform = std::move(*made);
  app->runtime = std::make_unique<TaskRuntime>();
  app->handle.runtime = app->runtime.get();
  app->handle.events = app->platform.get();
  app->handle.dialogs = app->platform.get();
  app->handle.clipboard = app->platform.get();
  app->handle.exit_app = [](int code) {
    if (g_app && g_app->platform) g_app->platform->quit(code);
    else end_process(code);
  };
  if (!claim.warning.empty()) app->handle.states.manage(std::make_shared<std::string>(claim.warning));
  setup_headless_states(app->handle);

  CommandTable table = build_command_table();
  if (!table.find("get_pending_files")) table.add(get_pending_files_command());
  app->dispatcher = std::make_unique<Dispatcher>(app->handle, std::move(table));
  app->platform->set_invoke_handler([app](platform::Invocation inv) {
    auto reply = inv.reply;
    CommandCall call{std::move(inv.name), to_payload(std::move(inv.payload)), std::move(inv.label),
                     [reply](Reply r) { reply(to_invoke_reply(std::move(r))); }};
    app->dispatcher->handle(std::move(call));
  });
  app->platform->set_exit_handler([app] { on_app_exit(*app); });

  auto main = app->platform->create_window(main_window_options());
  if (!main) fatal_error("Failed to setup app: " + main.error());

  // The set-up step runs once the loop is running.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* a = static_cast<ShellApp*>(data);
        setup_app(*a);
        if (auto w = a->handle.states.get<std::string>()) SPDLOG_WARN("单实例: {}", *w);
        return G_SOURCE_REMOVE;
      },
      app);
  // A request to end from the session or a terminal ends the loop like closing the window.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<ShellApp*>(data)->platform->quit(0);
          return G_SOURCE_CONTINUE;
        },
        app);

  int code = app->platform->run();
  server.reset();
  return code;
}

}  // namespace zentho::app
