#pragma once
// Starting the real program's main window in a GUI test and waiting for its page.
#include <memory>
#include <string>
#include <vector>

#include "app/program/app_setup.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "gui_page.h"

namespace zentho::platform::testing {

struct MainProgram {
  std::unique_ptr<config::AppContext> context;  // outlives the app that was built over it
  app::ShellApp app;
  platform::Window* main = nullptr;
  bool started = false;

  // Ends the program as its exit does; also when a failed assertion left the test early.
  void stop() {
    if (!started) return;
    started = false;
    app::on_app_exit(app);
    app.platform.reset();
    app.runtime->shutdown();
  }
  ~MainProgram() { stop(); }
};

// Builds and sets up the program as `args` started in `cwd`; an empty answer means its main
// page has loaded.
inline std::string start_main(MainProgram& p, std::vector<std::string> args, const std::string& cwd) {
  auto context = config::generate_app_context(config::embedded_assets());
  if (!context.ok()) return context.error();
  p.context = std::move(*context);
  p.app.args = std::move(args);
  p.app.cwd = cwd;
  auto built = app::build_app(p.app, *p.context, app::platform_config(*p.context));
  if (!built.ok()) return built.error();
  app::setup_app(p.app);
  p.started = true;
  p.main = p.app.platform->find_window("main");
  if (!p.main) return "no main window";
  if (!pump_until([&] { return page_loaded(p.main->web_view()); })) return "the main page did not load";
  return {};
}

// Opens the settings window from the main window's toolbar and waits for its page; null when
// it did not open.
inline platform::Window* open_settings_window(app::ShellApp& app, platform::Window* main) {
  const auto clicked = call_script(main->web_view(), R"JS(
    for (let i = 0; i < 400 && !document.querySelector('[data-testid="tool-setting"]'); i++) await new Promise((r) => setTimeout(r, 25));
    document.querySelector('[data-testid="tool-setting"]').click();
    return true;
  )JS");
  if (!clicked) return nullptr;
  platform::Window* setting = nullptr;
  if (!pump_until([&] { return (setting = app.platform->find_window("setting")) != nullptr; }, std::chrono::seconds(30))) return nullptr;
  return pump_until([&] { return page_loaded(setting->web_view()); }) ? setting : nullptr;
}

}  // namespace zentho::platform::testing
