#pragma once
// Real input for the GUI tests: the pointer and the keyboard of the X display driven through
// XTest, so that the events take the way a user's do (X server, window manager, GTK, WebKit),
// a window manager (openbox) for the display while a test runs, and the GTK tooltip windows
// that such input makes the web view show.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gui_harness.h"

extern char** environ;

namespace zentho::platform::testing {

// openbox on the test's display for the lifetime of the object. When another window manager
// already runs there, openbox ends at once and that one serves.
class WindowManager {
 public:
  WindowManager() {
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    pump_for(std::chrono::milliseconds(500));
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  pid_t pid_ = -1;
};

inline Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

inline bool xtest_available() {
  int ev = 0, err = 0, major = 0, minor = 0;
  return XTestQueryExtension(x_display(), &ev, &err, &major, &minor);
}

// The screen position of a point of the view's page (CSS pixels at scale 1).
inline std::pair<int, int> screen_point(WebKitWebView* view, double x, double y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view), &a);
  // The view's own GdkWindow may be its toplevel's: its allocation gives the offset then.
  if (!gtk_widget_get_has_window(GTK_WIDGET(view))) {
    ox += a.x;
    oy += a.y;
  }
  return {ox + static_cast<int>(x), oy + static_cast<int>(y)};
}

// Moves the pointer there in a few steps, as a hand does, and lets the program see it.
inline void pointer_to(WebKitWebView* view, double x, double y) {
  Display* d = x_display();
  auto [tx, ty] = screen_point(view, x, y);
  ::Window root_ret, child_ret;
  int rx = tx, ry = ty, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask);
  for (int i = 1; i <= 6; ++i) {
    XTestFakeMotionEvent(d, -1, rx + (tx - rx) * i / 6, ry + (ty - ry) * i / 6, 0);
    XFlush(d);
    pump_for(std::chrono::milliseconds(15));
  }
  pump_for(std::chrono::milliseconds(50));
}

inline void button(unsigned which) {
  Display* d = x_display();
  XTestFakeButtonEvent(d, which, True, 0);
  XFlush(d);
  pump_for(std::chrono::milliseconds(40));
  XTestFakeButtonEvent(d, which, False, 0);
  XFlush(d);
  pump_for(std::chrono::milliseconds(80));
}

inline void click_at(WebKitWebView* view, double x, double y, unsigned which = 1) {
  pointer_to(view, x, y);
  button(which);
}

// Types plain ASCII letters and digits with the keyboard.
inline void type_text(const std::string& text) {
  Display* d = x_display();
  for (char c : text) {
    const char name[2] = {c, 0};
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
    XTestFakeKeyEvent(d, code, True, 0);
    XFlush(d);
    pump_for(std::chrono::milliseconds(20));
    XTestFakeKeyEvent(d, code, False, 0);
    XFlush(d);
    pump_for(std::chrono::milliseconds(30));
  }
}

inline void type_key(KeySym sym) {
  Display* d = x_display();
  KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, 0);
  XFlush(d);
  pump_for(std::chrono::milliseconds(20));
  XTestFakeKeyEvent(d, code, False, 0);
  XFlush(d);
  pump_for(std::chrono::milliseconds(60));
}

// Presses the keys in order and lets them go in reverse (a chord such as Control + v).
inline void press_keys(std::initializer_list<KeySym> keys) {
  Display* d = x_display();
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, 0);
  XFlush(d);
  pump_for(std::chrono::milliseconds(50));
}

// The rectangle of the first element that `selector` finds in the page, or none.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  double cx() const { return x + w / 2; }
  double cy() const { return y + h / 2; }
};
inline std::optional<Rect> element_rect(WebKitWebView* view, const std::string& selector) {
  const auto json = call_script(view, std::string(kPageBasics) + "const sel = " + nlohmann::json(selector).dump() + R"JS(;
    const el = await wait(() => [...document.querySelectorAll(sel)].find((e) => e.getClientRects().length > 0));
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  )JS");
  if (!json) return std::nullopt;
  auto j = nlohmann::json::parse(*json, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return Rect{j["x"].get<double>(), j["y"].get<double>(), j["w"].get<double>(), j["h"].get<double>()};
}

// The rectangle once it has stopped moving (a dialog's opening transition), or none.
inline std::optional<Rect> settled_rect(WebKitWebView* view, const std::string& selector) {
  std::optional<Rect> last;
  for (int i = 0; i < 40; ++i) {
    auto r = element_rect(view, selector);
    if (r && last && r->x == last->x && r->y == last->y && r->w == last->w && r->h == last->h && r->w > 0) return r;
    last = r;
    pump_for(std::chrono::milliseconds(120));
  }
  return std::nullopt;
}

// Gives the keyboard to the view's window, as a click on a window its manager has not focused,
// and waits until GTK says the window has it.
inline bool focus_window(WebKitWebView* view) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  gtk_window_present(GTK_WINDOW(toplevel));
  pump_until([&] { return gtk_widget_get_mapped(toplevel); }, std::chrono::seconds(5));
  GdkWindow* top = gtk_widget_get_window(toplevel);
  Display* d = x_display();
  XRaiseWindow(d, GDK_WINDOW_XID(top));
  XSetInputFocus(d, GDK_WINDOW_XID(top), RevertToParent, CurrentTime);
  XFlush(d);
  pump_for(std::chrono::milliseconds(100));
  return pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(toplevel)); }, std::chrono::seconds(5));
}

// The texts of the GTK tooltip windows on screen now.
inline std::vector<std::string> visible_tooltips() {
  std::vector<std::string> out;
  std::function<void(GtkWidget*, std::string&)> labels = [&](GtkWidget* w, std::string& text) {
    if (GTK_IS_LABEL(w)) text += gtk_label_get_text(GTK_LABEL(w));
    if (GTK_IS_CONTAINER(w)) {
      GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* l = kids; l; l = l->next) labels(GTK_WIDGET(l->data), text);
      g_list_free(kids);
    }
  };
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (std::string(G_OBJECT_TYPE_NAME(w)) != "GtkTooltipWindow" || !gtk_widget_get_mapped(w)) continue;
    std::string text;
    labels(w, text);
    out.push_back(text);
  }
  g_list_free(tops);
  return out;
}

}  // namespace zentho::platform::testing
