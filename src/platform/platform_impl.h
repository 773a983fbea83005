#pragma once
// Internal state of the Platform, shared by its source files.

#include "platform/platform.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

namespace zentho::platform {

extern const char* const kBridgeScript;

// Work areas of the monitors (none without a display). A saved position is shown only when
// the window's top edge lies on a monitor's work area.
std::optional<GdkRectangle> primary_work_area();
std::optional<GdkRectangle> work_area_showing(int x, int y, int width, int height);
void apply_size_limits(GtkWindow* window, const std::optional<GdkRectangle>& area, int min_w, int min_h);

// A framed window kept within a work area: `frame` is the window with the window manager's
// frame, `width` × `height` its inside. Answers the inside size and the frame's top-left
// corner after fitting (the size only ever shrinks; the frame is moved inside the area).
struct FrameFit {
  int width = 0, height = 0, x = 0, y = 0;
};
FrameFit fit_frame_within(const GdkRectangle& frame, int width, int height, const GdkRectangle& area);

// The command a page's event subscription passes; windows refused it hear no events.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";

struct Platform::Impl {
  Platform* self = nullptr;
  // Work queued for the main thread holds a weak reference and is dropped once the layer is
  // gone (both run on the main thread, so the check cannot race the destruction).
  std::shared_ptr<const bool> life = std::make_shared<const bool>(true);
  PlatformConfig config;
  WebKitWebContext* app_context = nullptr;
  WebKitWebContext* download_context = nullptr;  // made by the first download window
  bool download_signal = false;  // download-started of the download context connected
  GdkPixbuf* window_icon = nullptr;  // set on every window; null for none
  std::map<std::string, std::unique_ptr<Window>> windows;
  InvokeHandler invoke;
  PermissionCheck permission;
  std::function<void()> exit_handler;
  bool exit_handler_ran = false;
  bool running = false;
  bool quit_requested = false;
  int exit_code = 0;
  nlohmann::ordered_json window_states = nlohmann::ordered_json::object();

  // Command channel.
  void handle_scheme_request(WebKitURISchemeRequest* request);
  void handle_ipc(WebKitURISchemeRequest* request, const std::string& name);
  void serve_file(WebKitURISchemeRequest* request, const std::string& url_path);
  void handle_plugin(const std::string& name, const Json& args, Window* sender,
                     std::function<void(InvokeReply)> reply);

  // Window geometry.
  bool tracked(const std::string& label) const;
  void load_window_states();
  void remember_window_state(Window* w);
  void write_window_states();
  // True when the window was shown by the restore.
  bool restore_window_state(Window* w);

  // The download windows' context, made on first use: its network process starts only when
  // a download window opens. Null when WebKit cannot make it.
  WebKitWebContext* downloads();

  bool hears_events(const std::string& label) const;
  void on_window_destroyed(Window* w);
  void finish_loop();
  std::filesystem::path store_path(const std::string& name, std::string* error) const;
};

}  // namespace zentho::platform
