#pragma once
// The program's spine: the process entry's `run`, the set-up step, the second-start
// callback and the exit handler.

#include "app/dispatcher.h"
#include "app/pending_files.h"
#include "config/app_context.h"
#include "platform/platform.h"

#include <memory>
#include <string>
#include <vector>

namespace zentho::app {

// The instance lock and socket are named after the configuration's application identifier.
inline constexpr const char* kAppIdentifier = config::kIdentifier.data();
inline constexpr const char* kMainWindowMissingRecord =
    "主窗口创建失败：拿不到 label=main 的窗口（通常是没有图形显示，或 WebKitGTK 缺失、安装不完整）";
inline constexpr const char* kMainWindowMissingBox =
    "主窗口创建失败，程序无法启动。\n\n常见原因：\n· 没有图形显示（DISPLAY 或 WAYLAND_DISPLAY 未设置）\n"
    "· 系统缺少 WebKitGTK（安装 libwebkit2gtk-4.1-0 后重试）\n· 安装不完整（建议重新安装）\n";

// Everything the running program holds.
struct ShellApp {
  std::unique_ptr<TaskRuntime> runtime;
  std::unique_ptr<platform::Platform> platform;
  // The windows' events as the subsystems get them (`handle.events`); detached by the exit
  // handler, so background work that ends later reaches no window. Outlives `handle`.
  std::unique_ptr<RelayEventSink> events;
  AppHandle handle;
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<std::string> args;  // the command line, program path first, as text
  std::string cwd;
};

// False for "advancedSearch" and for labels beginning "browser-download-".
bool window_state_filter(const std::string& label);

// The per-user folder of the stores and the window geometry: $XDG_CONFIG_HOME/com.zentho.app.
std::filesystem::path user_config_dir();
// The per-user local data folder: $XDG_DATA_HOME/com.zentho.app.
std::filesystem::path user_data_dir();

// The declared window "main": 1200 × 700, minimum 1200 × 700, centred, created hidden.
platform::WindowOptions main_window_options();

// A later start handed over its arguments and working directory (main thread).
void on_second_instance(ShellApp& app, const std::vector<std::string>& args, const std::string& cwd);

// The layer's configuration for the compiled-in configuration: schemes, page policy, the
// user's folders (from the environment at the time of the call) and the front end.
platform::PlatformConfig platform_config(const config::AppContext& ctx);
// The options of a declared window.
platform::WindowOptions window_options(const config::WindowConfig& w);

// Builds the program on an initialised GTK: the layer over `config`, the task runtime, the
// headless states, the command table behind the channel with the check of every call, the
// access check of the framework's commands, the exit handler and the declared windows.
Status build_app(ShellApp& app, const config::AppContext& ctx, platform::PlatformConfig config);

// The set-up step; ends the process with exit code 1 when there is no window "main".
void setup_app(ShellApp& app);

// The exit handler (the loop is about to end).
void on_app_exit(ShellApp& app);

// Builds and runs the program; returns the process's exit code.
int run(int argc, char** argv);

// The compiled-in front end (a stand-in page when the build had no front end).
std::shared_ptr<const platform::AssetSource> front_end_assets();
std::shared_ptr<const platform::AssetSource> stand_in_assets();

}  // namespace zentho::app
