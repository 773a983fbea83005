#pragma once
// Helpers of the GUI tests that drive the real main window: waiting for the page and keeping
// a screenshot in the build's artifacts/ui folder. The test target defines ZENTHO_BINARY_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/gui_harness.h"

namespace zentho::platform::testing {

inline bool page_loaded(WebKitWebView* view) {
  return !webkit_web_view_is_loading(view) && webkit_web_view_get_estimated_load_progress(view) >= 1.0;
}

// The open file chooser dialog (the real GTK one a page's file dialog opens), or null.
inline GtkFileChooser* find_file_chooser() {
  GList* tops = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_FILE_CHOOSER(l->data);
  g_list_free(tops);
  return found;
}

// Waits for animations to end and the last frame to be drawn, then saves `name`.png; with
// min_bytes, the picture must be larger than that (an empty page is a few hundred bytes).
inline void snapshot(platform::Window* w, const std::string& name, std::uintmax_t min_bytes = 0) {
  namespace fs = std::filesystem;
  pump_for(std::chrono::milliseconds(400));
  const auto shot = fs::path(ZENTHO_BINARY_DIR) / "artifacts" / "ui" / (name + ".png");
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  ASSERT_TRUE(w->snapshot_png(shot));
  if (min_bytes) {
    EXPECT_GT(fs::file_size(shot), min_bytes);
  }
}

// Point "x,y" -> piece code ("wr", "bk", ...) of a FEN, as the board's pieces are marked.
inline std::map<std::string, std::string> fen_pieces(const std::string& fen) {
  std::map<std::string, std::string> out;
  int x = 0, y = 0;
  for (char c : fen) {
    if (c == ' ') break;
    if (c == '/') {
      ++y;
      x = 0;
    } else if (c >= '1' && c <= '9') {
      x += c - '0';
    } else {
      const bool red = c >= 'A' && c <= 'Z';
      out[std::to_string(x) + "," + std::to_string(y)] =
          std::string(red ? "w" : "b") + static_cast<char>(red ? c - 'A' + 'a' : c);
      ++x;
    }
  }
  return out;
}

}  // namespace zentho::platform::testing
