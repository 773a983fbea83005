// The settings-file editor page, compiled in and shown by the desktop layer, saves one
// change through manage_config into the shared store.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/kv_store.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "config/capabilities.h"
#include "config/manage_config.h"
#include "platform/gui_harness.h"
#include "platform/platform.h"

using namespace zentho;
using namespace zentho::platform;
using namespace zentho::platform::testing;

namespace {

constexpr const char* kDriver = R"JS(
(async () => {
  const Z = window.__ZENTHO__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const wait = async (f) => { for (let i = 0; i < 400; i++) { const v = f(); if (v) return v; await sleep(25); } return null; };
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
  try { await Z.invoke('plugin:store|get', { path: 'store.json', key: 'select_board' }); out.store = 'allowed'; }
  catch (e) { out.store = String(e); }
  await Z.invoke('report', out);
})();
)JS";

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(ConfigEditorGui, SavesOneChangeThroughTheSharedStore) {
  ASSERT_TRUE(init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("config-editor");
  const auto file = dir / "store.json";
  std::ofstream(file) << R"({"select_board": "清新.jfif", "list": [1, 2]})";

  PlatformConfig cfg;
  cfg.config_dir = dir;
  cfg.web_data_dir = dir / "webview";
  cfg.content_security_policy = config::content_security_policy();
  cfg.assets = std::make_shared<config::TableAssetSource<AssetSource, Asset>>(config::embedded_assets());
  auto made = Platform::create(cfg);
  ASSERT_TRUE(made.ok()) << made.error();
  auto& platform = *made;
  platform->set_permission_check(
      [](const std::string& key, const std::string& label) { return config::command_allowed(label, key); });

  bool read_seen = false;
  Json report;
  platform->set_invoke_handler([&](Invocation call) {
    auto allowed = config::check_command(call.label, call.name, config::PageOrigin::Local);
    if (!allowed) return call.reply(InvokeReply::fail(allowed.error()));
    const Json args = std::holds_alternative<Json>(call.payload) ? std::get<Json>(call.payload) : Json::object();
    if (call.name == "manage_config") {
      std::optional<std::string> content;
      if (args.contains("content") && args["content"].is_string()) content = args["content"].get<std::string>();
      const std::string action = args.value("action", "");
      if (action == "read") read_seen = true;
      auto kv = KvStore::open(file);
      if (!kv) return call.reply(InvokeReply::fail(kv.error()));
      config::SettingsFileStoreAdapter<KvStore> store(*kv);
      auto r = config::manage_config(action, content, file, &store);
      return call.reply(r ? InvokeReply::ok(*r) : InvokeReply::fail(r.error()));
    }
    if (call.name == "report") {
      report = args;
      return call.reply(InvokeReply::ok());
    }
    call.reply(InvokeReply::fail("Command " + call.name + " not found"));
  });

  WindowOptions o;
  o.label = "config-editor";
  o.url = "/configPage";
  o.width = 900;
  o.height = 600;
  auto w = platform->create_window(o);
  ASSERT_TRUE(w.ok()) << (w.ok() ? "" : w.error());
  // The page's module script ran under the policy and asked for the file.
  ASSERT_TRUE(pump_until([&] { return read_seen; })) << "the page never read the settings file";
  webkit_web_view_evaluate_javascript((*w)->web_view(), kDriver, -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  ASSERT_TRUE(pump_until([&] { return !report.is_null(); })) << "no report from the page";

  EXPECT_EQ(report["loaded"], true);
  EXPECT_EQ(report["status"], "配置已安全更新");
  EXPECT_EQ(report["store"], "Command plugin:store|get not allowed by ACL");
  const Json saved = Json::parse(read_all(file));
  EXPECT_EQ(saved["select_board"], "竹排.png");
  EXPECT_EQ(saved["list"], Json::parse("[1,2]"));
  auto kv = KvStore::open(file);
  ASSERT_TRUE(kv.ok());
  EXPECT_EQ(*(*kv)->get("select_board"), "竹排.png");
  platform.reset();
}
