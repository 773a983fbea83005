#pragma once
// Our desktop layer on GTK 3 and WebKitGTK: windows by label, the app scheme that serves
// the compiled-in front end, the command channel (same-origin fetch POSTs on that scheme),
// events to the pages, and the facilities the pages use (key-value stores, dialogs,
// clipboard text, links, window geometry, file drops, document full screen).
//
// Everything here runs on the GTK main thread unless a function says otherwise. The layer
// knows nothing of the program's commands: it hands every call to an InvokeHandler.

#include "common/host.h"
#include "common/json_text.h"
#include "common/result.h"
#include "platform/assets.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zentho::platform {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Windows whose label begins with this load outside pages: they get a web context of their
// own without the app scheme, the command channel or the page script.
inline constexpr std::string_view kDownloadLabelPrefix = "browser-download-";
bool is_download_label(std::string_view label);

// Whether pages would be drawn by a software GL (Mesa's llvmpipe or softpipe): the
// environment asks for one (LIBGL_ALWAYS_SOFTWARE, GALLIUM_DRIVER), or there is no DRM render
// node to draw on. `env` reads a variable (nullptr when unset). Views then draw without GPU
// compositing, which under a software GL only adds shader compiles and copies.
bool software_gl(const std::function<const char*(const char*)>& env, bool has_render_node);
// The same for this process (its environment and /dev/dri), judged once.
bool software_gl();

struct InvokeReply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  Json json;
  std::string json_text;  // when set, sent as is instead of json (results with a key order)
  Bytes bytes;
  std::string error;
  static InvokeReply ok(Json v = nullptr) { InvokeReply r; r.json = std::move(v); return r; }
  static InvokeReply binary(Bytes b) { InvokeReply r; r.kind = Kind::Bytes; r.bytes = std::move(b); return r; }
  static InvokeReply fail(std::string t) { InvokeReply r; r.kind = Kind::Error; r.error = std::move(t); return r; }
};

// One call of a page. `label` is the label of the window whose webview sent the request.
// `reply` must be called exactly once, from any thread.
struct Invocation {
  std::string name;
  std::variant<Json, Bytes> payload;
  std::string label;
  std::function<void(InvokeReply)> reply;
  std::vector<JsonDuplicateKey> duplicate_keys{};  // keys the JSON text held more than once
};
using InvokeHandler = std::function<void(Invocation)>;

// Access check of the layer's own commands ("plugin:<facility>|<command>"), by command key
// and window label. Refused calls answer "Command <key> not allowed by ACL". Events reach
// only the windows whose pages may call "plugin:event|listen".
using PermissionCheck = std::function<bool(const std::string& key, const std::string& label)>;

// The refusal a call of a page that is not one of ours receives: the access-control text
// for the layer's own commands (no grant covers such a page), else "下载网页不能调用Zentho命令"
// in a download window and "外部网页不能调用Zentho命令" elsewhere.
std::string outside_page_refusal(std::string_view name, bool download_window);

struct PlatformConfig {
  std::string identifier = "com.zentho.app";
  std::string product_name = "Zentho";
  std::string version = "0.0.0";
  std::string scheme = "zentho";           // pages are zentho://localhost/<path>
  std::string content_security_policy;     // sent with every HTML answer when not empty
  std::filesystem::path config_dir;        // key-value stores and .window-state.json
  std::filesystem::path web_data_dir;      // the webviews' own storage and cache (default: WebKit's)
  std::shared_ptr<const AssetSource> assets;
  // The icon of every window: width x height RGBA pixels, 4 bytes a pixel, row by row.
  // None when empty (or when the pixels do not fill the size).
  struct Icon {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
  } window_icon;
  // Folders whose files our pages may read from disk (skins, sounds, backgrounds) through
  // the file scheme: <file_scheme>://localhost/<percent-encoded absolute path>.
  std::string file_scheme = "asset";
  std::vector<std::filesystem::path> file_roots;
  // Tracked windows of the geometry file (all when empty).
  std::function<bool(const std::string& label)> window_state_filter;
  std::string window_state_file = ".window-state.json";
};

struct WindowOptions {
  std::string label;
  std::string url = "/";  // a path of the app scheme, or an absolute URL
  std::string title = "Zentho";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool focus = true;
  std::string owner;  // label of the owner window; empty for none
};

class Platform;

// A window with its webview. Owned by the Platform; gone after destroy().
class Window {
 public:
  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool is_download() const { return download_; }

  void show();
  void hide();
  void focus();
  void unminimize();
  void center();
  void close();    // like the user's close button (may be intercepted)
  void destroy();  // at once, without the close request
  bool is_visible() const;
  bool is_minimized() const { return minimized_; }
  bool is_always_on_top() const { return on_top_; }
  void set_always_on_top(bool on);
  void set_intercept_close(bool on) { intercept_close_ = on; }
  void load(const std::string& url);
  // Writes a PNG of the page as shown; returns false on failure.
  bool snapshot_png(const std::filesystem::path& file, int timeout_ms = 5000);

 private:
  friend class Platform;
  friend struct PlatformImpl;
  Window() = default;
  Platform* platform_ = nullptr;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool download_ = false;
  bool on_top_ = false;
  bool intercept_close_ = false;
  bool destroyed_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  int normal_x_ = 0, normal_y_ = 0;  // position before maximising
  int min_width_ = 0, min_height_ = 0;  // as asked for; applied within the monitor's work area
};

class Platform final : public EventSink, public DialogHost, public Clipboard, public DownloadWindows {
 public:
  // Needs an initialised GTK (init_gtk). Fails with a text when the web contexts cannot
  // be made.
  static Result<std::unique_ptr<Platform>> create(PlatformConfig config);
  ~Platform() override;

  const PlatformConfig& config() const;

  void set_invoke_handler(InvokeHandler handler);
  void set_permission_check(PermissionCheck check);
  // Called once on the main thread when the loop is about to end (before run() returns).
  void set_exit_handler(std::function<void()> handler);

  Result<Window*> create_window(const WindowOptions& options);
  Window* find_window(const std::string& label) const;
  Window* window_of_view(WebKitWebView* view) const;
  std::vector<std::string> labels() const;

  // Runs the loop until quit() or until the last window other than download windows is
  // gone; returns the exit code.
  int run();
  void quit(int code = 0);  // any thread
  // Runs `fn` on the main thread (at once when called there). Any thread.
  void run_on_main(std::function<void()> fn);
  static bool on_main_thread();

  // Events: evaluated in the pages as window.__ZENTHO__ dispatch calls. Any thread.
  void emit_all(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  void emit_all_ordered(const std::string& event, const nlohmann::ordered_json& payload) override;
  void emit_to_ordered(const std::string& label, const std::string& event,
                       const nlohmann::ordered_json& payload) override;

  // Blocking dialogs and clipboard for the back end. Any thread; on the main thread they
  // run a nested loop.
  void message(const std::string& title, const std::string& text, DialogKind kind) override;
  bool confirm(const std::string& title, const std::string& text) override;
  std::optional<std::string> read_text() override;
  bool write_text(const std::string& text) override;
  std::optional<std::string> write_gif(const std::vector<std::uint8_t>& gif, const std::string& file_path) override;

  // Hidden download windows ("browser-download-…"). Any thread.
  std::optional<std::string> create_download_window(const std::string& label, const std::string& title, int width,
                                                    int height, DownloadWindowHooks hooks) override;
  std::optional<std::string> navigate_download_window(const std::string& label, const std::string& url) override;
  std::optional<std::string> destroy_download_window(const std::string& label) override;
  // Copied files (text/uri-list, x-special/gnome-copied-files), else an encoded picture
  // (image/png, jpeg, webp, gif) as the owner sends it, else any picture GTK converts.
  std::optional<ClipboardPicture> read_picture() override;

  // Opens an http(s), mailto or tel link in the user's default handler (argv, no shell).
  static bool open_external(const std::string& url);

  // Window geometry file: saved for every tracked window now.
  void save_window_states();

  struct Impl;

 private:
  explicit Platform(PlatformConfig config);
  std::unique_ptr<Impl> impl_;
  friend class Window;
};

// Links the system's handler may open: the shell rule's default pattern, matched with
// Unicode word characters. Anything else (tel:1, https://-x, file:, javascript:) is refused.
inline constexpr const char* kOpenableLinkPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool is_openable_link(std::string_view url);

// Replaces the system link opener (tests); an empty function restores it.
void set_url_opener_for_tests(std::function<bool(const std::string&)> opener);

// gtk_init_check wrapper: false when there is no display.
bool init_gtk();
bool gtk_ready();

// Modal error box captioned `caption` (no owner window, an OK button). Falls back to
// standard error when no display can be opened. Main thread (or a process without a loop).
void show_error_box(const std::string& caption, const std::string& text);

}  // namespace zentho::platform
