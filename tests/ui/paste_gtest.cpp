// Pasting a 天天象棋 share link in the program as it starts (run under xvfb-run): while the
// conversion service (a loopback server that holds its answer) is waited for, the window
// still takes typed keys; once the service answers, the game is on the board.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "gui_program.h"
#include "platform/gui_harness.h"
#include "support/web_server.h"
#include "webimport/web_config.h"

using namespace zentho;
using namespace zentho::platform::testing;
using namespace std::chrono_literals;

namespace {

// The conversion service: answers once the test lets it, or after 40 s (longer than the
// program's 30 s wait, so a program that cannot take the answer then has given up).
struct HeldService {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  zentho::testing::WebReply answer(const zentho::testing::WebRequestSeen& req) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, 40s, [&] { return released; });
    zentho::testing::WebReply r(200, R"({"ok":true,"data":{"title":"甲 先胜 乙","movelist":"77477062"}})");
    r.headers = {"Content-Type: application/json"};
    return r;
  }
  bool was_asked() {
    std::lock_guard lock(mu);
    return asked;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

constexpr const char* kHelpers = R"JS(
  const messages = () => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim());
)JS";

}  // namespace

TEST(PasteGui, TheWindowTakesKeysWhileAShareLinkIsConverted) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("paste-share");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  std::filesystem::create_directories(dir / "resources" / "棋谱");

  HeldService service;
  zentho::testing::WebServer server;
  server.handle([&](const zentho::testing::WebRequestSeen& req) {
    if (req.path != "/web/api/get_qipu.php") return zentho::testing::WebReply(404, "");
    return service.answer(req);
  });
  webimport::set_share_convert_base_for_tests(server.root());
  struct Reset {
    HeldService& s;
    ~Reset() {
      s.release();
      webimport::set_share_convert_base_for_tests("");
    }
  } reset{service};

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  WebKitWebView* view = program.main->web_view();
  ASSERT_TRUE(program.app.platform->write_text("https://share.test/game?QipuId=42"));
  auto ready = call_script(view, page_script(kHelpers, R"JS(
    const board = await wait(() => document.querySelector('[data-point="0,0"]'));
    window.__typed = [];
    window.addEventListener('keydown', (e) => window.__typed.push(e.key), true);
    return !!board;
  )JS"), 30s);
  ASSERT_EQ(ready, "true");

  gtk_widget_grab_focus(GTK_WIDGET(view));
  send_key(GTK_WIDGET(view), GDK_KEY_v, GDK_CONTROL_MASK);
  ASSERT_TRUE(pump_until([&] { return service.was_asked(); }, 30s)) << "the paste never asked the service";

  // The service holds its answer: the window still takes a typed key and the page sees it.
  send_key(GTK_WIDGET(view), GDK_KEY_x, GdkModifierType(0));
  auto typed = call_script(view, page_script(kHelpers, R"JS(
    return !!(await wait(() => window.__typed.includes('x')));
  )JS"), 20s);
  EXPECT_EQ(typed, "true");
  service.release();

  // The answer arrives while the program still waits for it, and the game is pasted.
  auto pasted = call_script(view, page_script(kHelpers, R"JS(
    return await wait(() => messages().find((m) => m.startsWith('已粘贴') || m.includes('分享链接')), 800);
  )JS"), 40s);
  EXPECT_EQ(pasted, "\"已粘贴：天天象棋棋谱链接\"");
  snapshot(program.main, "paste-share-link", 10000);
}
