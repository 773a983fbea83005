#pragma once
// Helpers of the GUI tests and benchmarks: a main-loop pump with a time limit, answering the
// dialogs a page opens, and running script in a page.

#include "platform/platform.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace zentho::platform::testing {

// What the tests' page scripts start with: sleep, wait (polls `f`, which may return a promise,
// every 25 ms up to `n` times and answers its first truthy value, else null) and $.
inline constexpr const char* kPageBasics = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const wait = async (f, n = 400) => { for (let i = 0; i < n; i++) { const v = await f(); if (v) return v; await sleep(25); } return null; };
  const $ = (s) => document.querySelector(s);
)JS";

// A page script: the basics, a test's own helpers, then the body.
inline std::string page_script(const std::string& helpers, const std::string& body) {
  return std::string(kPageBasics) + helpers + body;
}

// Pumps the default main context until `pred` holds or `limit` passes.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// The first open message dialog, or null.
inline GtkDialog* find_message_dialog() {
  GList* tops = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
  g_list_free(tops);
  return found;
}

// Runs `body` as the body of an async function in the page of `view` and gives its result
// as JSON text (awaiting a returned promise); nothing on an exception or after `limit`.
inline std::optional<std::string> call_script(WebKitWebView* view, const std::string& body,
                                              std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
  };
  auto* out = new Outcome;  // outlives a call that is still running at the time limit
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          o->json = text ? std::string(text) : std::string("null");
          g_free(text);
          g_object_unref(value);
        }
        g_clear_error(&error);
        o->done = true;
      },
      out);
  if (!pump_until([&] { return out->done; }, limit)) return std::nullopt;
  auto json = out->json;
  delete out;
  return json;
}

inline std::filesystem::path fresh_dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("zentho-gui-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// A key typed into the window as GTK hands it on to the focused page (a synthesised event, not
// the display's keyboard: tests that need real input use XTest).
inline void send_key(GtkWidget* widget, guint keyval, GdkModifierType mods) {
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtk_widget_get_toplevel(widget))));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    ev->key.state = mods;
    ev->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  g_free(keys);
}

}  // namespace zentho::platform::testing
