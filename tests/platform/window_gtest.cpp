// What our windows keep from the browser and from the screen: no browser context menu, no
// reloads, no dragging of images, dialogs with the icon of their kind, and sizes and saved
// positions kept on the monitors (run under xvfb-run).
#include "gui_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace zentho::platform {
namespace {

using testing::call_script;
using testing::find_message_dialog;
using testing::fresh_dir;
using testing::pump_for;
using testing::pump_until;
using testing::send_key;
using namespace std::chrono_literals;

// Opens real windows on a GTK display and checks what they withhold from the page, which icon
// their dialogs show and where they end up on the screen. Each test gets its own directory, and
// make_platform serves the page below from memory and uses that directory as its configuration.
// Tests then push synthetic input through GTK while pumping the main loop, and read the page's
// counters back by script. The page draws a random marker on every load, so an unchanged marker
// means that it was never loaded again. Saved window state has to be on disk before make_platform
// runs.
const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0;background:#1b4332;color:white;font:28px sans-serif">
<img id="pic" width="200" height="200" src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=">
<img id="mine" draggable="true" width="20" height="20" src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=">
<p>未保存的棋局</p>
<script>
window.marker = String(Math.random());
window.rightClicks = 0;
window.keys = [];
document.addEventListener('contextmenu', () => { window.rightClicks += 1; });
document.addEventListener('keydown', (e) => { window.keys.push((e.ctrlKey ? 'Ctrl+' : '') + (e.shiftKey ? 'Shift+' : '') + e.key); });
</script></body></html>)HTML";

class WindowGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_gtk()) << "no display (run under xvfb-run -a)"; }

  // The directory carries the running test's name, so saved window state cannot leak from one test
  // into the next.
  void SetUp() override { dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }

  void make_platform() {
    auto assets = std::make_shared<MapAssetSource>();
    assets->add("/index.html", kPage);
    PlatformConfig cfg;
    cfg.config_dir = dir_;
    cfg.assets = assets;
    auto made = Platform::create(cfg);
    ASSERT_TRUE(made.ok()) << made.error();
    platform_ = std::move(*made);
  }

  void TearDown() override {
    // The platform goes first, so that it does not outlive the directory it was configured with.
    platform_.reset();
    std::filesystem::remove_all(dir_);
    std::error_code ec;
    // This remove is not recursive: while other entries remain in the parent it fails, and ec
    // takes the error instead of an exception.
    std::filesystem::remove(dir_.parent_path(), ec);  // once empty
  }

  // Returns null after recording a non-fatal failure, so callers have to assert the pointer before
  // using it.
  Window* open(WindowOptions o) {
    auto w = platform_->create_window(o);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error());
    return w.ok() ? *w : nullptr;
  }

  // The page's marker once it has loaded.
  std::string marker(Window* w) {
    std::string m;
    pump_until([&] {
      // After a reload this waits for the new load to end, so the marker read belongs to the page
      // now in place.
      if (webkit_web_view_is_loading(w->web_view())) return false;
      // Results come back as JSON text, so a marker not set yet reads as the word null and the
      // poll goes on. On a timeout the marker stays empty.
      auto v = call_script(w->web_view(), "return window.marker || null;", 2000ms);
      if (v && *v != "null") m = *v;
      return !m.empty();
    });
    return m;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Platform> platform_;
};

// Hands a made-up button event straight to GTK's dispatcher. The point 100,100 lies on the first
// image, which fills 200 by 200 pixels from the top left corner because the body has no margin.
void send_button(GtkWidget* widget, GdkEventType type, int button) {
  GdkEvent* ev = gdk_event_new(type);
  // gdk_event_free drops a reference on the event's window, so one is taken here to leave the
  // widget's own reference intact.
  ev->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  ev->button.send_event = TRUE;
  ev->button.time = GDK_CURRENT_TIME;
  ev->button.x = 100;
  ev->button.y = 100;
  ev->button.button = button;
  // A new event names no device, and GTK expects pointer events to have one.
  gdk_event_set_device(ev, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

TEST_F(WindowGui, NoBrowserMenuNoReloadAndNoImageDragging) {
  make_platform();
  WindowOptions o;
  o.label = "main";
  o.url = "/";
  o.width = 640;
  o.height = 400;
  Window* w = open(o);
  ASSERT_TRUE(w);
  const std::string first = marker(w);
  ASSERT_FALSE(first.empty());
  GtkWidget* view = GTK_WIDGET(w->web_view());

  // A right click reaches the page, but the browser's own menu is never offered.
  std::atomic<int> offered{0};
  // A handler connected earlier that returns TRUE ends the emission, so this one counts only menus
  // that nobody turned down before it.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) -> gboolean {
                     ++*static_cast<std::atomic<int>*>(data);
                     return TRUE;  // never shown in the test
                   }),
                   &offered);
  send_button(view, GDK_BUTTON_PRESS, 3);
  send_button(view, GDK_BUTTON_RELEASE, 3);
  // Seeing the click in the page first gives the zero below its meaning: the click did arrive. The
  // extra pumping then leaves time for a late menu signal.
  ASSERT_TRUE(pump_until([&] { return call_script(w->web_view(), "return window.rightClicks;") == "1"; }, 5000ms));
  pump_for(300ms);
  EXPECT_EQ(offered.load(), 0);

  // Reload keys reach the page and reload nothing; neither does the browser's reload.
  gtk_widget_grab_focus(view);
  send_key(view, GDK_KEY_F5, GdkModifierType(0));
  send_key(view, GDK_KEY_r, GDK_CONTROL_MASK);
  send_key(view, GDK_KEY_R, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  // Only a wait; the comparison of the whole key list below is the actual check. A reload would
  // also have emptied that list.
  pump_until([&] { return call_script(w->web_view(), "return window.keys.length;", 1000ms) == "3"; }, 3000ms);
  // Calls the browser's reload directly, since blocking the keys alone would not stop it.
  webkit_web_view_reload(w->web_view());
  webkit_web_view_reload_bypass_cache(w->web_view());
  pump_for(500ms);
  EXPECT_EQ(marker(w), first);
  EXPECT_EQ(call_script(w->web_view(), "return window.keys;"), R"(["F5","Ctrl+r","Ctrl+Shift+R"])");

  // Images are not dragged out, unless the page marks them draggable.
  EXPECT_EQ(call_script(w->web_view(), "return getComputedStyle(document.getElementById('pic')).webkitUserDrag;"),
            "\"none\"");
  EXPECT_NE(call_script(w->web_view(), "return getComputedStyle(document.getElementById('mine')).webkitUserDrag;"),
            "\"none\"");
}

TEST_F(WindowGui, BackEndDialogsShowTheIconOfTheirKind) {
  make_platform();
  struct Case {
    DialogKind kind;
    GtkMessageType type;
  } cases[] = {{DialogKind::Information, GTK_MESSAGE_INFO},
               {DialogKind::Warning, GTK_MESSAGE_WARNING},
               {DialogKind::Error, GTK_MESSAGE_ERROR}};
  for (const auto& c : cases) {
    // The box runs its own loop on the main thread; the "user" answers from inside it.
    struct Answerer {
      // Starts as a type that no case expects, so a dialog that was never found fails the
      // comparison.
      GtkMessageType shown = GTK_MESSAGE_OTHER;
      std::string title;
      int ticks = 0;
    } answerer;
    // The timer sits on the default main context, so it also fires inside the dialog's nested
    // loop. It gives up after 200 ticks of 50 ms, about 10 seconds, which is less than the 15
    // seconds pumped below.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<Answerer*>(data);
          GtkDialog* d = find_message_dialog();
          if (!d) return ++a->ticks < 200;
          g_object_get(d, "message-type", &a->shown, nullptr);
          // Type and title are copied before the response, because the dialog may be gone once it
          // has been answered.
          a->title = gtk_window_get_title(GTK_WINDOW(d));
          gtk_dialog_response(d, GTK_RESPONSE_OK);
          return G_SOURCE_REMOVE;
        },
        &answerer);
    std::atomic<bool> done{false};
    // The call blocks until the dialog is answered, so it runs on a worker while this thread keeps
    // pumping; done is atomic because both threads touch it.
    std::thread task([&] {
      platform_->message("初始化错误", "引擎初始化失败：x\n路径：y", c.kind);
      done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }, 15000ms));
    task.join();
    EXPECT_EQ(answerer.shown, c.type);
    EXPECT_EQ(answerer.title, "初始化错误");
  }
}

GdkRectangle screen_area() {
  GdkRectangle a{};
  GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
  // GDK may report no primary monitor, in which case the first one is used.
  if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
  gdk_monitor_get_workarea(m, &a);
  return a;
}

TEST_F(WindowGui, SizesAndSavedPositionsStayOnTheMonitor) {
  const GdkRectangle a = screen_area();
  // Leaves room for the window "kept", which reaches 40 + 320 = 360 across and 30 + 200 = 230
  // down.
  ASSERT_GT(a.width, 400);
  ASSERT_GT(a.height, 300);
  // Saved: one window far off every monitor and larger than the screen, one in place.
  std::ofstream(dir_ / ".window-state.json") << R"({
    "lost": {"width": 900, "height": 300, "x": 30000, "y": 20000, "prev_x": 30000, "prev_y": 20000,
             "maximized": false, "visible": true, "decorated": true, "fullscreen": false},
    "huge": {"width": 9000, "height": 7000, "x": 10, "y": 10, "prev_x": 10, "prev_y": 10,
             "maximized": false, "visible": true, "decorated": true, "fullscreen": false},
    "kept": {"width": 320, "height": 200, "x": 40, "y": 30, "prev_x": 40, "prev_y": 30,
             "maximized": false, "visible": true, "decorated": true, "fullscreen": false}
  })";
  // The temporary stream above is closed at the end of its statement, so the state file is
  // complete by now.
  make_platform();
  WindowOptions big;
  big.label = "big";  // no saved state: its own size and minimum exceed the screen
  big.width = a.width + 800;
  big.height = a.height + 600;
  big.min_width = a.width + 400;
  big.min_height = a.height + 300;
  Window* wb = open(big);
  WindowOptions o;
  // These sizes are only a request: "lost" has a saved width of 900, and that is the one expected
  // at the end.
  o.width = 400;
  o.height = 300;
  o.label = "lost";
  Window* wl = open(o);
  o.label = "huge";
  o.min_width = a.width + 100;  // like a minimum that a scaled screen cannot hold
  o.min_height = a.height + 100;
  Window* wh = open(o);
  o.label = "kept";
  // The options are reused, so the oversized minimums must be cleared or "kept" could not hold its
  // 320 by 200.
  o.min_width = o.min_height = 0;
  Window* wk = open(o);
  ASSERT_TRUE(wb && wl && wh && wk);
  // Size and position settle only after mapping; the pause that follows gives the other two
  // windows time as well.
  pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(wk->gtk_window())) && gtk_widget_get_mapped(GTK_WIDGET(wb->gtk_window())); }, 5000ms);
  pump_for(300ms);

  for (Window* w : {wb, wl, wh, wk}) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_size(w->gtk_window(), &width, &height);
    gtk_window_get_position(w->gtk_window(), &x, &y);
    SCOPED_TRACE(w->label() + " at " + std::to_string(x) + "," + std::to_string(y) + " size " + std::to_string(width) +
                 "x" + std::to_string(height));
    EXPECT_LE(width, a.width);
    EXPECT_LE(height, a.height);
    // The work area need not start at 0,0, so both edges are compared with its own origin.
    EXPECT_GE(x, a.x);
    EXPECT_GE(y, a.y);
    EXPECT_LE(x + width, a.x + a.width);
    EXPECT_LE(y + height, a.y + a.height);
  }
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(wk->gtk_window(), &x, &y);
  gtk_window_get_size(wk->gtk_window(), &width, &height);
  // An exact match shows that a window which already fits is neither moved nor resized.
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 30);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 200);
  gtk_window_get_size(wl->gtk_window(), &width, &height);
  // Together with the width limit in the loop, this needs a work area at least 900 wide.
  EXPECT_EQ(width, 900);  // the saved size is kept; only the position is dropped
  EXPECT_EQ(height, 300);
}

}  // namespace
}  // namespace zentho::platform
