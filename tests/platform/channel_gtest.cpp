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

// One page serves the tests. The `mode` query parameter, or otherwise the URL path, picks a
// function from the `run` table, so opening `/channel` runs `channel()`, while a path not in the
// table, such as `/`, runs nothing. Results come back through the `report` command, and an
// exception is reported under the key `exception` so that a test can fail with its text. `FILE_OK`
// and `FILE_OUT` are not declared here: `SetUp` inserts them at the start of the script.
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
async function links() {
  // The link handler attaches itself once the page has been parsed.
  if (document.readyState === 'loading') await new Promise((r) => document.addEventListener('DOMContentLoaded', r));
  await new Promise((r) => setTimeout(r, 0));
  const seen = {};
  document.addEventListener('click', (e) => { seen[e.target.id] = e.defaultPrevented; e.preventDefault(); });
  document.getElementById('ext').click();
  document.getElementById('self').click();
  await Z.invoke('report', { seen: seen, href: location.href });
}
async function files() {
  const base = 'asset://localhost/';
  const ok = await fetch(base + encodeURIComponent(FILE_OK));
  const text = await ok.text();
  const part = await fetch(base + encodeURIComponent(FILE_OK), { headers: { Range: 'bytes=2-4' } });
  const outside = await fetch(base + encodeURIComponent(FILE_OUT));
  await Z.invoke('report', { status: ok.status, text: text, partStatus: part.status, part: await part.text(),
                             outside: outside.status });
}
const run = { '/links': links, '/files': files, '/channel': channel, '/events': events, '/dialogs': dialogs, '/store': store }[mode];
if (run) run().catch((e) => Z.invoke('report', { exception: String(e) }));
</script></body></html>)HTML";

// Gives each test its own directory and its own `Platform`. The invoke handler set in `SetUp`
// plays the back end: it answers the page's commands and stores what arrives in `calls_`,
// `reports_` and `ready_`. Tests open a window and then run the main loop with `pump_until` until
// those vectors hold what they expect, because the pages do their work only while the loop is
// running.
class PlatformGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_gtk()) << "no display (run under xvfb-run -a)"; }

  void SetUp() override {
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto assets = std::make_shared<MapAssetSource>();
    std::filesystem::create_directories(dir_ / "res");
    std::filesystem::create_directories(dir_ / "other");
    std::ofstream(dir_ / "res" / "皮肤.txt") << "0123456789";
    std::ofstream(dir_ / "other" / "secret.txt") << "secret";
    std::string page = kPage;
    // The offset 8 is the length of `<script>` and the replaced length is 0, so the declarations
    // are inserted right behind the tag and nothing is overwritten. Dumping the paths as JSON
    // quotes and escapes them into valid script literals.
    page.replace(page.find("<script>") + 8, 0,
                 "const FILE_OK = " + Json((dir_ / "res" / "皮肤.txt").string()).dump() +
                     "; const FILE_OUT = " + Json((dir_ / "other" / "secret.txt").string()).dump() + ";");
    assets->add("/index.html", page);
    PlatformConfig cfg;
    // Only `res` is a file root. Its sibling `other` exists and is readable, so a refusal there
    // comes from the root check and not from a missing file.
    cfg.file_roots = {dir_ / "res"};
    cfg.config_dir = dir_;
    cfg.assets = assets;
    // Four bytes for each pixel, 1536 in total. Width and height differ so that swapping them
    // would show in the icon test.
    cfg.window_icon = {std::vector<std::uint8_t>(24 * 16 * 4, 0x80), 24, 16};
    auto made = Platform::create(cfg);
    ASSERT_TRUE(made.ok()) << made.error();
    platform_ = std::move(*made);
    platform_->set_invoke_handler([this](Invocation call) {
      // Recorded before any answer, as name, `@` and window label. The test for foreign pages
      // searches these entries to prove that a call never got this far.
      calls_.push_back(call.name + "@" + call.label);
      if (call.name == "echo") {
        // The label comes from the invocation and not from the payload, so a test can see which
        // window the layer believes is calling.
        call.reply(InvokeReply::ok({{"got", std::get<Json>(call.payload)}, {"label", call.label}}));
      } else if (call.name == "bytes") {
        // Answered from another thread, as task commands are.
        std::thread([r = call.reply] { r(InvokeReply::binary({0, 255, 7})); }).detach();
      } else if (call.name == "fail") {
        call.reply(InvokeReply::fail("打不开文件"));
      } else if (call.name == "echo_bytes") {
        // The payload is a variant: a `Uint8Array` sent by the page must arrive as raw bytes and
        // an object as JSON. Anything but bytes is answered with a text that fails the comparison
        // in the test.
        const auto* b = std::get_if<Bytes>(&call.payload);
        call.reply(InvokeReply::ok(b ? Json(*b) : Json("not bytes")));
      } else if (call.name == "report") {
        reports_.push_back(std::get<Json>(call.payload));
        call.reply(InvokeReply::ok());
      } else if (call.name == "ready") {
        // Keeps the label, so that tests can wait for a number of windows. The page sends `ready`
        // after registering its listener, so an event emitted later is not missed.
        ready_.push_back(call.label);
        call.reply(InvokeReply::ok());
      } else {
        // Commands without a branch above end here, and the page receives this text as the
        // rejected value.
        call.reply(InvokeReply::fail("Command " + call.name + " not found"));
      }
    });
  }

  // The handler captures `this`. Members are destroyed in reverse order of declaration, so without
  // this reset the vectors declared after `platform_` would be gone while the platform could still
  // call the handler.
  void TearDown() override { platform_.reset(); }

  // Records a failure and returns null when the window cannot be created. `EXPECT` does not end
  // the test, so callers assert the pointer before using it.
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
  // The values 0 and 255 would not survive a detour through text: 255 is not a valid byte in
  // UTF-8.
  EXPECT_EQ(r["bytes"], Json::parse("[0,255,7]"));
  EXPECT_TRUE(r["isBytes"].get<bool>());
  // The promise is rejected with the plain string given to `fail`, not with an `Error` object
  // around it.
  EXPECT_EQ(r["error"], "打不开文件");
  EXPECT_EQ(r["sent"], Json::parse("[1,2,250]"));
  EXPECT_EQ(r["unknownPlugin"], "Command plugin:nothing|x not found");

  // The screenshot of the window is kept with the build.
  auto shot = std::filesystem::path(ZENTHO_BINARY_DIR) / "artifacts" / "channel-page.png";
  // Removes the picture of an earlier run, which could otherwise satisfy the size check below.
  std::filesystem::remove(shot);
  ASSERT_TRUE(w->snapshot_png(shot));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

// Threads of this process whose name starts with `prefix`.
int threads_named(std::string_view prefix) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    // `comm` holds the thread's name, which Linux cuts to 15 characters, so a longer prefix would
    // never match. A thread that ends during the walk fails to open or read and is not counted.
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

TEST_F(PlatformGui, UnderASoftwareGlPagesAreDrawnWithNoGlContextInTheProgram) {
  // The promise about threads holds only when drawing is done in software, so with a GPU the test
  // is skipped and does not fail.
  if (!software_gl()) GTEST_SKIP() << "a GPU render node: the views are composited on it";
  EXPECT_STREQ(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  Window* w = open("main", "/channel");
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
  auto shot = std::filesystem::path(ZENTHO_BINARY_DIR) / "artifacts" / "channel-page-software.png";
  std::filesystem::remove(shot);
  ASSERT_TRUE(w->snapshot_png(shot));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  // Mesa's software rasterizer names its threads llvmpipe-N.
  EXPECT_EQ(threads_named("llvmpipe"), 0);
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
  // The script first sets the title to `started:` and changes it when the fetch settles. Only a
  // rejected fetch gives `failed`. Any answer, even an error status, would give `answered` with
  // its number and let this wait run out.
  ASSERT_TRUE(pump_until([&] {
    const char* t = webkit_web_view_get_title(d->web_view());
    return t && std::string_view(t) == "failed";
  }));

  // An outside page in a window of the app context: the program's commands and the layer's
  // own commands are refused with their texts, and the handler never sees the call.
  Window* show = open("showChess", "/");
  ASSERT_TRUE(show);
  std::string foreign = R"(<script>
    const text = (name) => fetch('zentho://localhost/__zentho_ipc/' + name, {method:'POST', body:'{}'})
      .then(r => r.text(), e => 'failed');
    Promise.all([text('echo'), text(encodeURIComponent('plugin:window|show'))])
      .then(([a, b]) => document.title = 'done|' + a + '|' + b);
  </script>)";
  // The window belongs to the app's context, so here the scheme itself can be reached, unlike in
  // the download window. Loading the markup with a foreign base address gives the page another
  // origin, which is what the refusal must depend on.
  webkit_web_view_load_html(show->web_view(), foreign.c_str(), "http://foreign.invalid/");
  std::string title;
  // `Promise.all` sets the title once both answers are in, so waiting for the `done|` prefix
  // covers both commands.
  ASSERT_TRUE(pump_until([&] {
    const char* t = webkit_web_view_get_title(show->web_view());
    title = t ? t : "";
    return title.rfind("done|", 0) == 0;
  }));
  EXPECT_EQ(title, "done|外部网页不能调用Zentho命令|Command plugin:window|show not allowed by ACL");
  // Leaves time for a late call to reach the handler, since the absence of one is about to be
  // checked. The check must also come before the next window opens, because `/channel` calls
  // `echo` itself and would add `echo@main`.
  testing::pump_for(std::chrono::milliseconds(200));
  for (const auto& c : calls_) EXPECT_EQ(c.find("echo@"), std::string::npos) << c;

  // Events skip download windows, and a normal window still works next to them.
  Window* m = open("main", "/channel");
  ASSERT_TRUE(m);
  ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
  EXPECT_EQ(reports_[0]["json"]["label"], "main");
}

TEST_F(PlatformGui, EveryWindowHasTheConfiguredIcon) {
  for (const char* label : {"main", "browser-download-icon"}) {
    // A normal and a download window are both checked, because the two kinds use different web
    // contexts.
    Window* w = open(label, "/events");
    ASSERT_TRUE(w);
    GdkPixbuf* icon = gtk_window_get_icon(w->gtk_window());
    ASSERT_NE(icon, nullptr) << label;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 24) << label;
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 16) << label;
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon)) << label;
  }
  // Pixels that do not fill the size give no icon rather than a read past them.
  PlatformConfig cfg;
  cfg.config_dir = dir_ / "short";
  // Ten bytes where 24 by 16 pixels need 1536. Creating the platform and the window must still
  // succeed, only without an icon.
  cfg.window_icon = {std::vector<std::uint8_t>(10, 0), 24, 16};
  auto other = Platform::create(cfg);
  ASSERT_TRUE(other.ok());
  WindowOptions o;
  o.label = "main";
  o.url = "about:blank";
  auto w = (*other)->create_window(o);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(gtk_window_get_icon((*w)->gtk_window()), nullptr);
}

TEST_F(PlatformGui, EventReachesEveryWindow) {
  ASSERT_TRUE(open("main", "/events"));
  ASSERT_TRUE(open("setting", "/events"));
  ASSERT_TRUE(open("browser-download-1", "/events"));
  // Two and not three: the download window cannot load the page, so it never reports ready.
  ASSERT_TRUE(pump_until([&] { return ready_.size() == 2; }));
  platform_->emit_all("ping", {{"n", 1}});
  ASSERT_TRUE(pump_until([&] { return reports_.size() == 2; }));
  // The windows answer in no fixed order, so the reports are sorted by label before they are
  // compared.
  std::map<std::string, Json> by_label;
  for (auto& r : reports_) by_label[r["label"]] = r["payload"];
  EXPECT_EQ(by_label["main"], Json::parse(R"({"n":1})"));
  EXPECT_EQ(by_label["setting"], Json::parse(R"({"n":1})"));
  // One window only.
  reports_.clear();
  platform_->emit_to("setting", "ping", "only");
  ASSERT_TRUE(pump_until([&] { return reports_.size() == 1; }));
  // The expected report has already arrived. The extra time lets a wrongly delivered event in
  // `main` produce a second report before the count is checked.
  testing::pump_for(std::chrono::milliseconds(200));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0]["label"], "setting");
}

TEST_F(PlatformGui, ConfirmResolvesWithTheAnswerAndAlertReturnsAtOnce) {
  ASSERT_TRUE(open("main", "/dialogs"));
  GtkDialog* dialog = nullptr;
  // The page awaits `confirm`, so nothing is reported until this box is answered.
  ASSERT_TRUE(pump_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
  gtk_dialog_response(dialog, GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
  EXPECT_EQ(reports_[0]["confirm"], true);
  // The page compares the return value of `alert` with `undefined`. Had the alert blocked or
  // returned a promise, this would be missing or false.
  EXPECT_EQ(reports_[0]["alertReturned"], true);
  // The alert's box is open while the script went on.
  ASSERT_TRUE(pump_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
  // Answers the alert's box so that it does not stay open into the next test.
  gtk_dialog_response(dialog, GTK_RESPONSE_OK);
}

TEST_F(PlatformGui, BackEndDialogsWaitForTheAnswerFromAnyThread) {
  // The value -1 means not answered yet; 0 and 1 are the two possible answers.
  std::atomic<int> answer{-1};
  std::string title;
  // The box runs its own loop on the main thread; the "user" answers from inside it.
  struct Answerer {
    std::string* title;
    int ticks = 0;
  } answerer{&title};
  // GLib takes a plain function pointer, so the lambda cannot capture anything and its state
  // travels through the `gpointer`.
  guint timer = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Answerer*>(data);
        GtkDialog* d = find_message_dialog();
        // Returning true keeps the timer alive. At 50 ms a tick it gives up after 400 ticks, about
        // 20 seconds, so a box that never appears does not leave it running for ever.
        if (!d) return ++a->ticks < 400;
        *a->title = gtk_window_get_title(GTK_WINDOW(d));
        gtk_dialog_response(d, GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &answerer);
  // `confirm` blocks its caller until the box is answered, and the box needs the main thread. The
  // loop must therefore be pumped before `join`; joining first would leave both threads waiting
  // for each other.
  std::thread task([&] { answer = platform_->confirm("初始化错误", "继续吗？") ? 1 : 0; });
  ASSERT_TRUE(pump_until([&] { return answer.load() != -1; }));
  task.join();
  (void)timer;
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(title, "初始化错误");
}

TEST_F(PlatformGui, StoreFacilityAutosavesTheSharedStore) {
  ASSERT_TRUE(open("main", "/store"));
  ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
  EXPECT_EQ(reports_[0]["value"], Json::parse(R"({"size":18})"));
  // The page asked for `../escape.json`, which would lie outside the configuration directory. The
  // refusal names the path as the page gave it.
  EXPECT_EQ(reports_[0]["bad"], "store path `../escape.json` is not allowed");
  // The back end sees the same instance at once, and the file follows shortly.
  auto store = KvStore::open(dir_ / "store.json");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->get("font_size_config"), Json::parse(R"({"size":18})"));
  // The value is saved with a delay, so the file is awaited for up to 3 seconds and not expected
  // at once.
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(dir_ / "store.json"); }, std::chrono::seconds(3)));
  std::ifstream in(dir_ / "store.json");
  std::stringstream s;
  s << in.rdbuf();
  // The file is compared byte for byte: two spaces of indentation and no newline at the end.
  EXPECT_EQ(s.str(), "{\n  \"font_size_config\": {\n    \"size\": 18\n  }\n}");
}

TEST_F(PlatformGui, BlankTargetLinksOpenInTheSystemHandler) {
  std::vector<std::string> opened;
  // Collects the addresses in place of starting a real browser. It refers to the local `opened`,
  // so it is removed below before that goes out of scope.
  set_url_opener_for_tests([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  ASSERT_TRUE(open("main", "/links"));
  // The report and the opener's call travel separately and can arrive in either order, so both are
  // awaited.
  ASSERT_TRUE(pump_until([&] { return !reports_.empty() && !opened.empty(); }));
  set_url_opener_for_tests(nullptr);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/x"});
  // `seen` stores `defaultPrevented` as the page's own click listener found it, so true means that
  // the layer's handler had already run and claimed the click.
  EXPECT_EQ(reports_[0]["seen"]["ext"], true);    // the page's navigation was cancelled
  EXPECT_EQ(reports_[0]["seen"]["self"], false);  // left to the page
  EXPECT_EQ(reports_[0]["href"], "zentho://localhost/links");
  EXPECT_FALSE(Platform::open_external("file:///etc/passwd"));
  EXPECT_FALSE(Platform::open_external("javascript:alert(1)"));
}

TEST_F(PlatformGui, PagesReadFilesOnlyInsideTheRoots) {
  ASSERT_TRUE(open("main", "/files"));
  ASSERT_TRUE(pump_until([&] { return !reports_.empty(); }));
  const Json& r = reports_[0];
  ASSERT_FALSE(r.contains("exception")) << r.dump();
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["text"], "0123456789");
  EXPECT_EQ(r["partStatus"], 206);
  // Both ends of a byte range are included: `bytes=2-4` of `0123456789` is the three characters
  // `234`.
  EXPECT_EQ(r["part"], "234");
  // The file exists, yet the page gets 404 and none of its content.
  EXPECT_EQ(r["outside"], 404);
}

TEST_F(PlatformGui, InterceptedCloseAsksThePage) {
  Window* w = open("main", "/events");
  ASSERT_TRUE(w);
  ASSERT_TRUE(pump_until([&] { return ready_.size() == 1; }));
  bool asked = false;
  // The listener answers the close request with a second `ready`, which makes the request visible
  // to the test. The call returns before the script has run, so the pump below gives it time to
  // register.
  webkit_web_view_evaluate_javascript(
      w->web_view(),
      "window.__ZENTHO__.listen('zentho://close-requested', () => window.__ZENTHO__.invoke('ready', {}));", -1,
      nullptr, nullptr, nullptr, nullptr, nullptr);
  testing::pump_for(std::chrono::milliseconds(100));
  w->set_intercept_close(true);
  w->close();
  ASSERT_TRUE(pump_until([&] { return (asked = ready_.size() == 2); }));
  EXPECT_TRUE(asked);
  // With interception on, `close` only sends the event. The window goes away once interception is
  // turned off and `close` is called again, and then `find_window` returns null.
  EXPECT_TRUE(platform_->find_window("main"));  // still open: the page decides
  w->set_intercept_close(false);
  w->close();
  ASSERT_TRUE(pump_until([&] { return platform_->find_window("main") == nullptr; }));
}

}  // namespace
}  // namespace zentho::platform
