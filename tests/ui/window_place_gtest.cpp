// Where the edit window ("编辑棋局信息", 960 × 744) and the advanced search lands on a
// 1366 × 768 screen under a window manager: the whole frame, title bar included, on the screen,
// the first time and when it is shown again; and the board's save dialog keeps its 保存 button
// in place when a folder is chosen. The test runs its own X server of that size with openbox on it (the display the
// other gui tests share has neither that size nor a window manager); a picture of the whole
// screen goes to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gui_program.h"
#include "platform/gui_harness.h"

// Last: the X headers define macros (Status, …) that clash with the program's names.
#include <gdk/gdkx.h>

using namespace zentho;
using namespace zentho::platform::testing;

namespace {

constexpr int kScreenW = 1366, kScreenH = 768;

// A process the test started; ended (by its id) when the test ends.
struct Child {
  GPid pid = 0;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      g_spawn_close_pid(pid);
    }
  }
};

// Starts Xvfb with a screen of the size on a free display; its name (":N"), or empty.
std::string start_x_server(Child& server) {
  const std::string size = std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24";
  const char* argv[] = {"Xvfb", "-displayfd", "1", "-screen", "0", size.c_str(), "-nolisten", "tcp", nullptr};
  gint out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                         G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &server.pid, nullptr, &out, nullptr, &error)) {
    g_clear_error(&error);
    return {};
  }
  std::string number;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') number += c;  // the server writes it once ready
  ::close(out);
  return number.empty() ? std::string() : ":" + number;
}

// The frame of a shown window once the window manager placed it and the program fitted it (it
// has stayed put for half a second), with a picture of the whole screen kept as `shot`.
GdkRectangle settled_frame(GtkWidget* window, const std::string& shot) {
  GdkRectangle frame{}, before{-1, -1, -1, -1};
  int still = 0;
  pump_until([&] {
    gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
    still = (frame.x == before.x && frame.y == before.y && frame.width == before.width && frame.height == before.height) ? still + 1 : 0;
    before = frame;
    pump_for(std::chrono::milliseconds(100));
    return still >= 5;
  }, std::chrono::seconds(20));
  if (GdkPixbuf* pic = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, kScreenW, kScreenH)) {
    const auto file = std::filesystem::path(ZENTHO_BINARY_DIR) / "artifacts" / "ui" / (shot + ".png");
    std::filesystem::create_directories(file.parent_path());
    gdk_pixbuf_save(pic, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pic);
  }
  return frame;
}

std::string text(const GdkRectangle& f) {
  return std::to_string(f.x) + "," + std::to_string(f.y) + " " + std::to_string(f.width) + "x" + std::to_string(f.height);
}

}  // namespace

TEST(WindowPlaceGui, WindowsAndDialogsStayOnA1366x768Screen) {
  Child server, wm;
  const std::string display = start_x_server(server);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", display.c_str(), 1);
  {
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                       G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &wm.pid, &error))
        << (error ? error->message : "openbox did not start");
  }
  ASSERT_TRUE(platform::init_gtk()) << "no display " << display;
  GdkScreen* screen = gdk_screen_get_default();
  ASSERT_TRUE(pump_until([&] { return std::string(gdk_x11_screen_get_window_manager_name(screen)) != "unknown"; },
                         std::chrono::seconds(20)))
      << "no window manager on " << display;

  const auto dir = fresh_dir("window-place");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  MainProgram p;
  ASSERT_EQ(start_main(p, {"zentho"}, dir.string()), "");
  platform::Window* edit = nullptr;
  for (int round = 1; round <= 3; ++round) {
    auto asked = call_script(p.main->web_view(), page_script("", R"JS(
      const b = await wait(() => [...document.querySelectorAll('[data-testid="toolbar"] button')].find((b) => b.textContent === '编辑'));
      b.click();
      return true;
    )JS"));
    ASSERT_TRUE(asked.has_value());
    ASSERT_TRUE(pump_until([&] { return (edit = p.app.platform->find_window("editPage")) != nullptr; }, std::chrono::seconds(10)));
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(edit->web_view()));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window) && page_loaded(edit->web_view()); }, std::chrono::seconds(20)));
    const GdkRectangle frame = settled_frame(window, "edit-window-on-1366x768-" + std::to_string(round));
    EXPECT_GE(frame.x, 0) << "round " << round << ": frame " << text(frame);
    EXPECT_GE(frame.y, 0) << "round " << round << ": frame " << text(frame);
    EXPECT_LE(frame.x + frame.width, kScreenW) << "round " << round << ": frame " << text(frame);
    EXPECT_LE(frame.y + frame.height, kScreenH) << "round " << round << ": frame " << text(frame);
    // 取消 hides it; the next round shows it again.
    ASSERT_TRUE(call_script(edit->web_view(), page_script("", R"JS(
      const b = await wait(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '取消'));
      b.click();
      return true;
    )JS")));
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(window); }, std::chrono::seconds(10)));
  }

  // The advanced search (1360 × 840, not resizable) from the record manager: made to fit too.
  ASSERT_TRUE(call_script(p.main->web_view(), page_script("", R"JS(
    const tab = await wait(() => [...document.querySelectorAll('.modern-tab')].find((t) => t.textContent.includes('棋谱管理')));
    tab.click();
    const b = await wait(() => [...document.querySelectorAll('.fm-btn')].find((b) => b.textContent.trim() === '高级搜索'));
    b.click();
    return true;
  )JS")));
  platform::Window* search = nullptr;
  ASSERT_TRUE(pump_until([&] { return (search = p.app.platform->find_window("advancedSearch")) != nullptr; }, std::chrono::seconds(10)));
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(search->web_view()));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window) && page_loaded(search->web_view()); }, std::chrono::seconds(20)));
  const GdkRectangle frame = settled_frame(window, "advanced-search-on-1366x768");
  EXPECT_GE(frame.y, 0) << text(frame);
  EXPECT_LE(frame.x + frame.width, kScreenW) << text(frame);
  EXPECT_LE(frame.y + frame.height, kScreenH) << text(frame);

  // The save dialog of the main window's new game: 保存 stays where it is when a place is chosen.
  auto moved = call_script(p.main->web_view(), page_script("", R"JS(
    const tab = await wait(() => [...document.querySelectorAll('.modern-tab')].find((t) => t.textContent.includes('打谱')));
    tab.click();
    const save = await wait(() => document.querySelector('[data-guide="tool-save"]'));
    save.click();
    const button = await wait(() => { const b = document.querySelector('[data-testid="save-confirm"]'); return b && b.offsetParent ? b : null; });
    const node = await wait(() => [...document.querySelectorAll('.save-node')].find((e) => e.offsetParent));
    if (!button || !node) return 'no save dialog';
    await sleep(400);
    const before = button.getBoundingClientRect().top;
    node.click();
    await wait(() => document.querySelector('[data-testid="save-target"]'));
    await sleep(400);
    return button.getBoundingClientRect().top - before;
  )JS"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, "0") << "保存 moved by " << *moved << " px";
  snapshot(p.main, "save-dialog-on-1366x768");
}
