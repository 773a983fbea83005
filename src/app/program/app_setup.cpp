#include "app/program/app_setup.h"
#include "app/index_setup.h"

#include "app/app_states.h"
#include "app/commands.h"
#include "app/context_start.h"
#include "app/crash_report.h"
#include "app/file_association.h"
#include "app/shell_log.h"
#include "common/kv_store.h"
#include "config/app_context.h"
#include "config/app_paths.h"
#include "config/capabilities.h"
#include "engine/engine_start.h"
#include "engine/request.h"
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

#ifdef ZENTHO_HAVE_EMBEDDED_ASSETS
const config::AssetTable& front_end_table() { return config::embedded_assets(); }
#else
const config::AssetTable& front_end_table() {
  static const config::AssetTable empty{};
  return empty;
}
#endif

}  // namespace

std::shared_ptr<const platform::AssetSource> front_end_assets() {
#ifdef ZENTHO_HAVE_EMBEDDED_ASSETS
  return std::make_shared<config::TableAssetSource<platform::AssetSource, platform::Asset>>(front_end_table());
#else
  return stand_in_assets();
#endif
}

platform::PlatformConfig platform_config(const config::AppContext& ctx) {
  platform::PlatformConfig cfg;
  cfg.identifier = ctx.config.identifier;
  cfg.product_name = ctx.config.product_name;
  cfg.version = ctx.config.version.to_string();
  cfg.scheme = std::string(config::kAppScheme);
  cfg.file_scheme = ctx.config.asset_protocol.enabled ? std::string(config::kAssetScheme) : std::string();
  cfg.content_security_policy = ctx.config.content_security_policy;
  cfg.config_dir = user_config_dir();
  cfg.web_data_dir = user_data_dir() / "webview";
  // The pages read skins, sounds and backgrounds from the resource folder and the data folders:
  // the same resource folder the commands use (get_resource_root), so also under
  // $ZENTHO_RESOURCE_DIR.
  if (auto dir = resource_dir()) cfg.file_roots.push_back(*dir / "resources");
  cfg.file_roots.push_back(user_config_dir());
  cfg.file_roots.push_back(user_data_dir());
  cfg.assets = front_end_assets();
  cfg.window_icon = {ctx.default_window_icon, config::kIconSize, config::kIconSize};
  cfg.window_state_filter = window_state_filter;
  return cfg;
}

platform::WindowOptions window_options(const config::WindowConfig& w) {
  platform::WindowOptions o;
  o.label = w.label;
  o.url = w.url.empty() ? "/" : (w.url[0] == '/' ? w.url : "/" + w.url);
  o.title = w.title;
  o.width = static_cast<int>(w.width);
  o.height = static_cast<int>(w.height);
  o.min_width = static_cast<int>(w.min_width);
  o.min_height = static_cast<int>(w.min_height);
  o.visible = w.visible;
  o.center = w.center;
  o.resizable = w.resizable;
  o.maximizable = w.maximizable;
  o.minimizable = w.minimizable;
  o.decorations = w.decorations;
  o.always_on_top = w.always_on_top;
  o.focus = w.focus;
  return o;
}

namespace {

Payload to_payload(std::variant<platform::Json, platform::Bytes>&& p) {
  if (auto* j = std::get_if<platform::Json>(&p)) return Payload(std::move(*j));
  return Payload(std::move(std::get<platform::Bytes>(p)));
}

platform::InvokeReply to_invoke_reply(Reply&& r) {
  switch (r.kind) {
    case Reply::Kind::Json: {
      auto out = platform::InvokeReply::ok(std::move(r.json));
      out.json_text = std::move(r.json_text);
      return out;
    }
    case Reply::Kind::Bytes: return platform::InvokeReply::binary(std::move(r.bytes));
    case Reply::Kind::Error: break;
    case Reply::Kind::Deferred: return platform::InvokeReply::fail("deferred reply reached the channel");
  }
  return platform::InvokeReply::fail(std::move(r.error));
}


// Starts the task that opens eval.db, writes the settings defaults and starts the engines.
void start_store_and_engine(ShellApp& app, const fs::path& program_folder) {
  auto start = prepare_engine_start(app.handle, program_folder);
  TaskRuntime* rt = app.handle.runtime;
  DialogHost* dialogs = app.handle.dialogs;
  app.handle.runtime->spawn([start, rt, dialogs] { run_startup_steps(start, rt, dialogs); });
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

fs::path user_config_dir() { return config::roaming_data_dir(); }

fs::path user_data_dir() { return config::local_data_dir(); }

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
  // 3. The script plug-ins: their state is registered with the headless states; the one scan
  // of the script folder starts now, detached.
  preload_plugin_catalog(app.handle);
  // 4. Board recognition: its state (registered with the headless states) and the warm-up.
  register_recognizer_state(app.handle);
  start_recognizer_warm_up(app.handle);
  // 5. Main window.
  platform::Window* main = app.platform ? app.platform->find_window("main") : nullptr;
  if (!main) {
    SPDLOG_ERROR("{}", kMainWindowMissingRecord);
    show_fatal_message_box(kMainWindowMissingBox);
    end_process(1);
  }
  main->show();
  // 6. The game index start-up task.
  setup_game_index(app.handle);
  // 7. Settings defaults and the engines.
  start_store_and_engine(app, *dir);
  // 8. Command-line files (the program path first; it never qualifies).
  auto pending = std::make_shared<PendingFiles>();
  pending->files = collect_openable_files(app.args, app.cwd);
  app.handle.states.manage(pending);
  // 9. File association.
  register_file_association();
}

void on_app_exit(ShellApp& app) {
  // ENGINE first, then ALL_ENGINE; nothing is waited for and no store is saved here.
  engine::process_engines().kill_engines_at_exit();
  teardown_headless_states(app.handle);
  if (app.events) app.events->detach();
}

Status build_app(ShellApp& app, const config::AppContext& ctx, platform::PlatformConfig config) {
  auto made = platform::Platform::create(std::move(config));
  if (!made) return Err{"ChessApp run error: " + made.error()};
  app.platform = std::move(*made);
  app.runtime = std::make_unique<TaskRuntime>();
  app.handle.runtime = app.runtime.get();
  app.events = std::make_unique<RelayEventSink>(app.platform.get());
  app.handle.events = app.events.get();
  app.handle.dialogs = app.platform.get();
  app.handle.clipboard = app.platform.get();
  app.handle.download_windows = app.platform.get();
  ShellApp* self = &app;
  app.handle.exit_app = [self](int code) {
    if (self->platform) self->platform->quit(code);
    else end_process(code);
  };
  setup_headless_states(app.handle);

  CommandTable table = build_command_table();
  if (!table.find("get_pending_files")) table.add(get_pending_files_command());
  app.dispatcher = std::make_unique<Dispatcher>(app.handle, std::move(table));
  app.platform->set_invoke_handler([self](platform::Invocation inv) {
    // The channel only hands over calls of our own pages; download windows are refused here too.
    if (auto allowed = config::check_command(inv.label, inv.name, config::PageOrigin::Local); !allowed)
      return inv.reply(platform::InvokeReply::fail(allowed.error()));
    auto reply = inv.reply;
    CommandCall call{std::move(inv.name), to_payload(std::move(inv.payload)), std::move(inv.label),
                     [reply](Reply r) { reply(to_invoke_reply(std::move(r))); }, std::move(inv.duplicate_keys)};
    self->dispatcher->handle(std::move(call));
  });
  app.platform->set_exit_handler([self] { on_app_exit(*self); });
  // The framework's own commands pass the compiled access-control tables.
  app.platform->set_permission_check([](const std::string& key, const std::string& label) {
    return config::app_access_control().allowed(label, key);
  });

  // The declared windows ("main").
  for (const auto& w : ctx.config.windows) {
    auto made_window = app.platform->create_window(window_options(w));
    if (!made_window) return Err{"Failed to setup app: " + made_window.error()};
  }
  return ok_status();
}

int run(int argc, char** argv) {
  install_crash_hook();
  guard_standard_descriptors();
  configure_stdout_log();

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
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto* ho = static_cast<HandOver*>(data);
              if (g_app) on_second_instance(*g_app, ho->args, ho->cwd);
              return G_SOURCE_REMOVE;
            },
            h, [](gpointer data) { delete static_cast<HandOver*>(data); });
      });
  if (claim.outcome == platform::InstanceClaim::Outcome::HandedOver) return 0;
  static std::unique_ptr<platform::InstanceServer> server = std::move(claim.server);

  // The compiled-in configuration, built on a thread with an 8 MiB stack.
  const std::unique_ptr<config::AppContext> context = generated_app_context_or_exit(front_end_table());
  const config::AppContext& ctx = *context;
  platform::PlatformConfig config = platform_config(ctx);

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

  if (auto built = build_app(*app, ctx, std::move(config)); !built) fatal_error(built.error());
  if (!claim.warning.empty()) app->handle.states.manage(std::make_shared<std::string>(claim.warning));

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
