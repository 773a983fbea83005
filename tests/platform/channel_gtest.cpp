// The command channel, events, dialogs, the store facility and the download windows, with
// real webviews (run under xvfb-run).
#include "gui_harness.h"

#include "common/kv_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace zentho::platform {
namespace {

using testing::find_message_dialog;
using testing::fresh_dir;
using testing::pump_until;

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body style="background:#2d6a4f;color:white;font:32px sans-serif"><h1>Zentho 测试</h1>
<a id="ext" href="https://example.org/x" target="_blank">link</a>
<a id="self" href="https://example.org/y">same</a>
<script>
const Z = window.__ZENTHO__;
const mode = new URLSearchParams(location.search).get('mode') || location.pathname;
async function channel() {
  const out = { label: Z.label };
  out.json = await Z.invoke('echo', { a: 1, text: '棋谱' });
  const b = await Z.invoke('bytes', {});
  out.bytes = Array.from(b);
  out.isBytes = b instanceof Uint8Array;
  try { await Z.invoke('fail', {}); out.error = null; } catch (e) { out.error = e; }
  out.sent = await Z.invoke('echo_bytes', new Uint8Array([1, 2, 250]));
  try { await Z.invoke('plugin:nothing|x', {}); } catch (e) { out.unknownPlugin = e; }
  await Z.invoke('report', out);
}
async function events() {
  Z.listen('ping', (e) => Z.invoke('report', { label: Z.label, payload: e.payload }));
  await Z.invoke('ready', {});
}
async function dialogs() {
  const r = await window.confirm('确定吗？');
  const back = window.alert('只是提示');
  await Z.invoke('report', { confirm: r, alertReturned: back === undefined });
}
async function store() {
  await Z.invoke('plugin:store|set', { path: 'store.json', key: 'font_size_config', value: { size: 18 } });
  const v = await Z.invoke('plugin:store|get', { path: 'store.json', key: 'font_size_config' });
  let bad = null;
  try { await Z.invoke('plugin:store|get', { path: '../escape.json', key: 'x' }); } catch (e) { bad = e; }
  await Z.invoke('report', { value: v, bad: bad });
}
const run = { '/channel': channel, '/events': events, '/dialogs': dialogs, '/store': store }[mode];
if (run) run().catch((e) => Z.invoke('report', { exception: String(e) }));
</script></body></html>)HTML";

class PlatformGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_gtk()) << "no display (run under xvfb-run -a)"; }

  void SetUp() override {
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto assets = std::make_shared<MapAssetSource>();
    assets->add("/index.html", kPage);
    PlatformConfig cfg;
    cfg.config_dir = dir_;
    cfg.assets = assets;
    auto made = Platform::create(cfg);
    ASSERT_TRUE(made.ok()) << made.error();
    platform_ = std::move(*made);
    platform_->set_invoke_handler([this](Invocation call) {
      calls_.push_back(call.name + "@" + call.label);
      if (call.name == "echo") {
        call.reply(InvokeReply::ok({{"got", std::get<Json>(call.payload)}, {"label", call.label}}));
      } else if (call.name == "bytes") {
        // Answered from another thread, as task commands are.
        std::thread([r = call.reply] { r(InvokeReply::binary({0, 255, 7})); }).detach();
      } else if (call.name == "fail") {
        call.reply(InvokeReply::fail("打不开文件"));
      } else if (call.name == "echo_bytes") {
        const auto* b = std::get_if<Bytes>(&call.payload);
        call.reply(InvokeReply::ok(b ? Json(*b) : Json("not bytes")));
      } else if (call.name == "report") {
        reports_.push_back(std::get<Json>(call.payload));
        call.reply(InvokeReply::ok());
      } else if (call.name == "ready") {
        ready_.push_back(call.label);
        call.reply(InvokeReply::ok());
      } else {
        call.reply(InvokeReply::fail("Command " + call.name + " not found"));
      }
    });
  }

  void TearDown() override { platform_.reset(); }

  Window* open(const std::string& label, const std::string& url) {
    WindowOptions o;
    o.label = label;
    o.url = url;
    o.width = 640;
    o.height = 400;
    auto w = platform_->create_window(o);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error());
    return w.ok() ? *w : nullptr;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Platform> platform_;
  std::vector<std::string> calls_;
  std::vector<Json> reports_;
  std::vector<std::string> ready_;
};

TEST_F(PlatformGui, PageCallsCommandsAndGetsJsonBytesAndErrors) {
  Window* w = open("main", "/channel");
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
  const Json& r = reports_[0];
  ASSERT_FALSE(r.contains("exception")) << r.dump();
  EXPECT_EQ(r["label"], "main");
  EXPECT_EQ(r["json"]["got"], Json::parse(R"({"a":1,"text":"棋谱"})"));
  EXPECT_EQ(r["json"]["label"], "main");  // from the webview, not from the page
  EXPECT_EQ(r["bytes"], Json::parse("[0,255,7]"));
  EXPECT_TRUE(r["isBytes"].get<bool>());
  EXPECT_EQ(r["error"], "打不开文件");
  EXPECT_EQ(r["sent"], Json::parse("[1,2,250]"));
  EXPECT_EQ(r["unknownPlugin"], "Command plugin:nothing|x not found");

  // The screenshot of the window is kept with the build.
  auto shot = std::filesystem::path(ZENTHO_BINARY_DIR) / "artifacts" / "main-window.png";
  std::filesystem::remove(shot);
  ASSERT_TRUE(w->snapshot_png(shot));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

TEST_F(PlatformGui, DownloadWindowsAndForeignPagesReachNoChannel) {
  // A download window cannot even load our pages: its context has no app scheme.
  Window* d = open("browser-download-x", "/channel");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_download());
  // A page of another origin in a download window that posts to the channel.
  std::string probe = R"(<script>
    fetch('zentho://localhost/__zentho_ipc/echo', {method:'POST', body:'{}'})
      .then(r => document.title = 'answered ' + r.status, e => document.title = 'failed');
    document.title = 'started:' + (typeof window.__ZENTHO__);
  </script>)";
  webkit_web_view_load_html(d->web_view(), probe.c_str(), "http://download.invalid/");
  ASSERT_TRUE(pump_until([&] {
    const char* t = webkit_web_view_get_title(d->web_view());
    return t && std::string_view(t) == "failed";
  }));

  // An outside page in a window of the app context: answered with the refusal, and the
  // handler never sees the call.
  Window* show = open("showChess", "/");
  ASSERT_TRUE(show);
  std::string foreign = R"(<script>
    fetch('zentho://localhost/__zentho_ipc/echo', {method:'POST', mode:'no-cors', body:'{}'})
      .then(r => document.title = 'done', e => document.title = 'done');
  </script>)";
  webkit_web_view_load_html(show->web_view(), foreign.c_str(), "http://foreign.invalid/");
  ASSERT_TRUE(pump_until([&] {
    const char* t = webkit_web_view_get_title(show->web_view());
    return t && std::string_view(t) == "done";
  }));
  testing::pump_for(std::chrono::milliseconds(200));
  for (const auto& c : calls_) EXPECT_EQ(c.find("echo@"), std::string::npos) << c;

  // Events skip download windows, and a normal window still works next to them.
  Window* m = open("main", "/channel");
  ASSERT_TRUE(m);
  ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
  EXPECT_EQ(reports_[0]["json"]["label"], "main");
}

TEST_F(PlatformGui, EventReachesEveryWindow) {
  ASSERT_TRUE(open("main", "/events"));
  ASSERT_TRUE(open("setting", "/events"));
  ASSERT_TRUE(open("browser-download-1", "/events"));
  ASSERT_TRUE(pump_until([&] { return ready_.size() == 2; }));
  platform_->emit_all("ping", {{"n", 1}});
  ASSERT_TRUE(pump_until([&] { return reports_.size() == 2; }));
  std::map<std::string, Json> by_label;
  for (auto& r : reports_) by_label[r["label"]] = r["payload"];
  EXPECT_EQ(by_label["main"], Json::parse(R"({"n":1})"));
  EXPECT_EQ(by_label["setting"], Json::parse(R"({"n":1})"));
  // One window only.
  reports_.clear();
  platform_->emit_to("setting", "ping", "only");
  ASSERT_TRUE(pump_until([&] { return reports_.size() == 1; }));
  testing::pump_for(std::chrono::milliseconds(200));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0]["label"], "setting");
}

TEST_F(PlatformGui, ConfirmResolvesWithTheAnswerAndAlertReturnsAtOnce) {
  ASSERT_TRUE(open("main", "/dialogs"));
  GtkDialog* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
  gtk_dialog_response(dialog, GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
  EXPECT_EQ(reports_[0]["confirm"], true);
  EXPECT_EQ(reports_[0]["alertReturned"], true);
  // The alert's box is open while the script went on.
  ASSERT_TRUE(pump_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
  gtk_dialog_response(dialog, GTK_RESPONSE_OK);
}

TEST_F(PlatformGui, StoreFacilityAutosavesTheSharedStore) {
  ASSERT_TRUE(open("main", "/store"));
  ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
  EXPECT_EQ(reports_[0]["value"], Json::parse(R"({"size":18})"));
  EXPECT_EQ(reports_[0]["bad"], "store path `../escape.json` is not allowed");
  // The back end sees the same instance at once, and the file follows shortly.
  auto store = KvStore::open(dir_ / "store.json");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->get("font_size_config"), Json::parse(R"({"size":18})"));
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(dir_ / "store.json"); }, std::chrono::seconds(3)));
  std::ifstream in(dir_ / "store.json");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "{\n  \"font_size_config\": {\n    \"size\": 18\n  }\n}");
}

}  // namespace
}  // namespace zentho::platform
