#pragma once
// Real input for GUI tests: key presses and clicks through the X server's XTest extension, so
// they reach the window as a person's would (focus, hit testing, whatever covers the spot).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <initializer_list>

#include "platform/gui_harness.h"
#include "platform/platform.h"

namespace zentho::platform::testing {

inline Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The window's top-left corner of its page on the screen.
inline void page_origin(platform::Window* w, int& x, int& y) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->web_view()));
  gdk_window_get_origin(gw, &x, &y);
}

// Gives the window the keyboard focus and waits until it has it.
inline bool focus_window(platform::Window* w) {
  GtkWindow* top = w->gtk_window();
  gtk_window_present(top);
  pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(top)); }, std::chrono::seconds(5));
  XSetInputFocus(x_display(), GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(top))), RevertToParent, CurrentTime);
  XFlush(x_display());
  return pump_until([&] { return gtk_window_has_toplevel_focus(top); }, std::chrono::seconds(5));
}

// Presses the keys in order and lets them go in reverse (a chord such as Control + v).
inline void press_keys(std::initializer_list<KeySym> keys) {
  Display* d = x_display();
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  XFlush(d);
  pump_for(std::chrono::milliseconds(50));
}

// A left click at (x, y) of the window's page.
inline void click_at(platform::Window* w, int x, int y) {
  int ox = 0, oy = 0;
  page_origin(w, ox, oy);
  Display* d = x_display();
  XTestFakeMotionEvent(d, -1, ox + x, oy + y, CurrentTime);
  XFlush(d);
  pump_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  pump_for(std::chrono::milliseconds(50));
}

}  // namespace zentho::platform::testing
