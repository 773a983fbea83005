// The settings-file editor in the program as it starts: the compiled-in configuration, the
// program's set-up, the main window's page opening the window "config-editor" and the editor
// page saving one change into store.json through manage_config (run under xvfb-run).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/program/app_setup.h"
#include "common/kv_store.h"
#include "config/app_context.h"
#include "config/app_paths.h"
#include "config/assets.h"
#include "platform/gui_harness.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

// What the tool menu's "查看配置" asks of the layer from the main window.
constexpr const char* kOpenEditor = R"JS(
  return await window.__ZENTHO__.invoke('plugin:webview|create_webview_window', {
    label: 'config-editor', url: '/configPage', title: '配置文件编辑器', width: 900, height: 700,
    resizable: true, minimizable: true, maximizable: true, alwaysOnTop: false, focus: true });
)JS";

// Changes "select_board" through the page's own controls and reports what it saw.
constexpr const char* kDriver = R"JS(
  const Z = window.__ZENTHO__;
  const out = {};
  out.loaded = !!(await wait(() => {
    const e = document.querySelector('.cm-json');
    return e && e.textContent.includes('select_board');
  }));
  const path = document.querySelector('.cm-path');
  path.value = 'select_board';
  path.dispatchEvent(new Event('input'));
  const value = document.querySelector('.cm-value');
  value.value = '"竹排.png"';
  value.dispatchEvent(new Event('input'));
  await sleep(50);
  document.querySelector('.cm-apply').click();
  await wait(() => (document.querySelector('.cm-status') || {}).textContent === '配置已安全更新');
  out.status = (document.querySelector('.cm-status') || {}).textContent || '';
  const refusal = (cmd, args) => Z.invoke(cmd, args).then(() => 'allowed', (e) => String(e));
  out.store = await refusal('plugin:store|get', { path: 'store.json', key: 'select_board' });
  out.listen = await refusal('plugin:event|listen', { event: 'onload_board' });
  // The page's policy grants no evaluation of text as script.
  try { new Function('return 1')(); out.eval = 'allowed'; } catch (e) { out.eval = e.name; }
  return out;
)JS";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool page_loaded(WebKitWebView* view) {
  return !webkit_web_view_is_loading(view) && webkit_web_view_get_estimated_load_progress(view) >= 1.0;
}

}  // namespace

TEST(ConfigEditorGui, SavesOneChangeThroughTheSharedStore) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("config-editor");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", (dir / "res").c_str(), 1);  // the game index goes there
  const fs::path file = config::settings_file_path();
  ASSERT_EQ(file, dir / "config" / "com.zentho.app" / "store.json");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"select_board": "清新.jfif", "list": [1, 2]})";

  // The program's own start: configuration, layer, commands, declared windows, set-up.
  auto context = config::generate_app_context(config::embedded_assets());
  ASSERT_TRUE(context.ok()) << context.error();
  app::ShellApp app;
  auto built = app::build_app(app, **context, app::platform_config(**context));
  ASSERT_TRUE(built.ok()) << built.error();
  app::setup_app(app);
  platform::Window* main = app.platform->find_window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->is_visible());
  // The set-up writes the settings defaults; the editor starts from the file after that.
  ASSERT_TRUE(pump_until([&] { return read_all(file).find("font_size_config") != std::string::npos; }));

  ASSERT_TRUE(pump_until([&] { return page_loaded(main->web_view()); }));
  auto opened = call_script(main->web_view(), kOpenEditor);
  ASSERT_TRUE(opened.has_value()) << "the main page could not open the editor";
  platform::Window* editor = app.platform->find_window("config-editor");
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(pump_until([&] { return page_loaded(editor->web_view()); }));
  const char* uri = webkit_web_view_get_uri(editor->web_view());
  EXPECT_EQ(std::string(uri ? uri : ""), "zentho://localhost/configPage");

  auto reported = call_script(editor->web_view(), page_script("", kDriver), std::chrono::seconds(30));
  ASSERT_TRUE(reported.has_value()) << "no report from the editor page";
  const auto report = nlohmann::json::parse(*reported);
  EXPECT_EQ(report["loaded"], true);
  EXPECT_EQ(report["status"], "配置已安全更新");
  // The window holds no grant for the framework's commands.
  EXPECT_EQ(report["store"], "Command plugin:store|get not allowed by ACL");
  EXPECT_EQ(report["listen"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(report["eval"], "EvalError");

  const auto saved = nlohmann::json::parse(read_all(file));
  EXPECT_EQ(saved["select_board"], "竹排.png");
  EXPECT_EQ(saved["list"], nlohmann::json::parse("[1,2]"));
  EXPECT_TRUE(saved.contains("board_configs"));
  // The shared store reloaded the file: later writes start from the edited content.
  auto kv = KvStore::open(file);
  ASSERT_TRUE(kv.ok());
  EXPECT_EQ(*(*kv)->get("select_board"), "竹排.png");

  pump_for(std::chrono::milliseconds(300));  // the status line is drawn
  const auto shot = fs::path(ZENTHO_BINARY_DIR) / "artifacts" / "config-editor.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  ASSERT_TRUE(editor->snapshot_png(shot));
  EXPECT_GT(fs::file_size(shot), 2000u);

  // Escape closes the editor window, though its page may not call the window commands.
  ASSERT_TRUE(call_script(editor->web_view(), R"JS(
    document.querySelector('.cm-path').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    return true;
  )JS").has_value());
  EXPECT_TRUE(pump_until([&] { return app.platform->find_window("config-editor") == nullptr; }))
      << "the editor window is still open after Escape";
  EXPECT_TRUE(main->is_visible());

  app::on_app_exit(app);
  app.platform.reset();
  app.runtime->shutdown();
}
