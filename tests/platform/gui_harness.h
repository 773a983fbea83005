#pragma once
// Helpers of the GUI tests: a platform over a small asset table, a main-loop pump with a
// time limit, and answering the dialogs a page opens.

#include "platform/platform.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace zentho::platform::testing {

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

inline std::filesystem::path fresh_dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("zentho-gui-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

}  // namespace zentho::platform::testing
