/*
 * Hosts the program's GTK windows, each holding a WebKit view, and serves their pages over a
 * custom URI scheme. init_gtk() must succeed before Platform::create(), which registers the
 * schemes that create_window()'s views then load from while run() turns the main loop. A page's
 * request enters handle_scheme_request(), which serves an asset or passes a command to
 * handle_ipc(); events travel the other way as scripts evaluated in the page. Closed windows stay
 * in the window map with destroyed_ set, so lookups skip them, and the loop ends once no window
 * but download windows is left.
 */
#include "platform/platform_impl.h"

#include "common/kv_store.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

namespace zentho::platform {

namespace fs = std::filesystem;

namespace {

// Set by init_gtk() and compared by Platform::on_main_thread(). Before init_gtk() it holds the id
// of no thread, so on_main_thread() is false everywhere.
std::thread::id g_main_thread;
bool g_gtk_ready = false;

constexpr std::string_view kIpcPrefix = "/__zentho_ipc/";
// Upper bound of one partial answer in serve_file(): 64 << 20 is 67108864 bytes, 64 MiB. A range
// is read into memory whole, so this also bounds the buffer.
constexpr std::uintmax_t kMaxRangeBytes = 64u << 20;
// Upper bound of a command's body in read_body(), 256 MiB. A body of exactly this size still
// passes; one byte more fails the read.
constexpr std::size_t kMaxBodyBytes = 256u << 20;
constexpr const char* kDownloadRefusal = "下载网页不能调用Zentho命令";
constexpr const char* kForeignPageRefusal = "外部网页不能调用Zentho命令";
constexpr std::string_view kPluginPrefix = "plugin:";

// Compact text on one line. Bytes that are not valid UTF-8 become the replacement character; with
// the library's default handler dump() would throw on them instead.
std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Finishes a scheme request with a body, a status and a content type.
void finish_request(WebKitURISchemeRequest* request, guint status, const char* reason,
                    const std::string& content_type, const std::string& body,
                    const std::string& csp = {}, const std::string& allow_origin = {}) {
  // g_bytes_new copies the body, so the caller's string may go away as soon as this returns, even
  // though WebKit reads the stream later.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // An empty csp or allow_origin means that the header is left out, not that it is sent empty.
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only the references taken here; the request and the response hold their own for as long
  // as they still need the stream.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Maps a command's reply to HTTP: both success kinds are 200 and differ by content type, an error
// is 400 with its message as plain text. The request is finished by this call, so it must run once
// per request and on the main thread.
void finish_reply(WebKitURISchemeRequest* request, const InvokeReply& reply) {
  switch (reply.kind) {
    case InvokeReply::Kind::Json:
      // Text that was serialized beforehand goes out as it is; the Json value is dumped only when
      // that text is empty.
      finish_request(request, 200, "OK", "application/json", reply.json_text.empty() ? json_text(reply.json) : reply.json_text);
      break;
    case InvokeReply::Kind::Bytes:
      finish_request(request, 200, "OK", "application/octet-stream",
                     std::string(reply.bytes.begin(), reply.bytes.end()));
      break;
    case InvokeReply::Kind::Error:
      finish_request(request, 400, "Bad Request", "text/plain", reply.error);
      break;
  }
}

// Appends the whole request body to *out in pieces of up to 64 KiB. False means a read error or a
// body over kMaxBodyBytes, and *out may then hold a part of it, so the caller must not use it. A
// request without a body succeeds and leaves *out untouched.
bool read_body(WebKitURISchemeRequest* request, std::string* out) {
  // The stream is handed over with a reference that belongs to this function, which is why each
  // way out below releases it.
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return true;  // no body
  char buf[65536];
  while (true) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      g_object_unref(body);
      return false;
    }
    if (n == 0) break;
    // Checked before appending, so *out never grows beyond the limit.
    if (out->size() + static_cast<std::size_t>(n) > kMaxBodyBytes) {
      g_object_unref(body);
      return false;
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  return true;
}

std::string origin_of(const std::string& uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return {};
  // The search starts behind the "://", as its slashes would otherwise be taken for the end of the
  // host.
  auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, host_end == std::string::npos ? uri.size() : host_end);
}

// A JSON string literal with its quotes is also a JavaScript one, so labels and event names can be
// put into a script without breaking out of the string.
std::string js_string(const std::string& s) { return json_text(Json(s)); }

// Our pages drag only what they mark draggable themselves (images are not dragged out).
constexpr const char* kOwnPageStyle = "img:not([draggable=true]){-webkit-user-drag:none;}";

}  // namespace

// ---------------------------------------------------------------- monitors

std::optional<GdkRectangle> primary_work_area() {
  // Nothing is returned without a display, without a monitor, or when the work area is reported
  // empty; callers then leave sizes unclamped.
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Not every display names a primary monitor; the first one stands in for it.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// Finds the monitor on which a window at this position could still be seen and dragged, and
// returns its work area. No result means that the position is of no use with the monitors now
// present.
std::optional<GdkRectangle> work_area_showing(int x, int y, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  // The top edge (where the title bar and its buttons are) must lie on the monitor, and
  // enough of the window's width to take hold of it.
  constexpr int kGrip = 64;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle a;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &a);
    if (a.width <= 0 || a.height <= 0) continue;
    // The horizontal overlap, computed in long so that x + width cannot overflow an int where long
    // is wider. With a work area from 0 to 1920, a window 800 wide at x = 1856 overlaps by 64 and
    // passes; at x = 1880 only 40 are left and it fails.
    const long left = std::max<long>(x, a.x), right = std::min<long>(static_cast<long>(x) + width, static_cast<long>(a.x) + a.width);
    const bool top_inside = y >= a.y && y < a.y + a.height;
    // A window narrower than kGrip could never show 64 pixels, so for it the whole width must
    // overlap. The inner max demands at least one pixel even for a width of zero or less.
    if (top_inside && right - left >= std::min(kGrip, std::max(width, 1))) return a;
  }
  return std::nullopt;
}

// Minimum size within `area`: a minimum larger than the monitor would push the window's
// edges (and its close button) off the screen.
void apply_size_limits(GtkWindow* window, const std::optional<GdkRectangle>& area, int min_w, int min_h) {
  // Without a work area the minimum is applied as it was asked for.
  if (area) {
    min_w = std::min(min_w, area->width);
    min_h = std::min(min_h, area->height);
  }
  // With no minimum in either direction no hint is set at all, and hints set earlier stay in
  // force.
  if (min_w <= 0 && min_h <= 0) return;
  GdkGeometry hints{};
  hints.min_width = std::max(min_w, 0);
  hints.min_height = std::max(min_h, 0);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// Once the window manager has framed a mapped window, the whole frame (title bar included) is
// kept within the work area of the monitor it is on: the size asked for is made smaller by
// what does not fit and the frame is moved inside. A non-resizable window takes its size from
// its default size, so both are set.
FrameFit fit_frame_within(const GdkRectangle& frame, int width, int height, const GdkRectangle& area) {
  // What the frame adds around the content, both sides together. Example: content 1000x1000 in a
  // frame of 1010x1040 adds 10 and 40; in a work area of 1920x1000 the content then becomes
  // 1000x960, and the outer size 1010x1000 just fits in height.
  const int deco_w = std::max(0, frame.width - width), deco_h = std::max(0, frame.height - height);
  FrameFit f;
  f.width = std::max(1, std::min(width, area.width - deco_w));
  f.height = std::max(1, std::min(height, area.height - deco_h));
  const int outer_w = f.width + deco_w, outer_h = f.height + deco_h;
  // The frame moves only as far as needed to lie inside. The inner max keeps the upper bound from
  // falling below area.x when the outer size is still larger than the area; std::clamp is
  // undefined with its bounds reversed.
  f.x = std::clamp(frame.x, area.x, std::max(area.x, area.x + area.width - outer_w));
  f.y = std::clamp(frame.y, area.y, std::max(area.y, area.y + area.height - outer_h));
  return f;
}

// What the timer started by a window's "map-event" carries. It names the window by label rather
// than by pointer, so a window closed in the meantime is simply not found.
struct PendingFit {
  Platform* platform;
  std::string label;
  std::weak_ptr<const bool> life;  // the layer's; the timer may fire after it is gone
};

// Measures a mapped window's real frame and applies fit_frame_within() to it. It does nothing for
// a window that is not mapped, or is maximized or fullscreen, as the window manager sets the size
// in those states.
static void fit_frame_to_work_area(GtkWindow* window, int min_w, int min_h) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window))) return;
  GdkWindowState state = gdk_window_get_state(gdk);
  if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  const FrameFit fit = fit_frame_within(frame, w, h, area);
  if (fit.width < w || fit.height < h) {
    // The minimum size must come down before the resize: a minimum still larger than the new size
    // would hold the window at the old one. The limits are for the content, so the frame's share
    // is taken off the work area first.
    const int deco_w = std::max(0, frame.width - w), deco_h = std::max(0, frame.height - h);
    GdkRectangle inner{area.x, area.y, area.width - deco_w, area.height - deco_h};
    apply_size_limits(window, inner, min_w, min_h);
    gtk_window_set_default_size(window, fit.width, fit.height);
    gtk_window_resize(window, fit.width, fit.height);
  }
  const int x = fit.x, y = fit.y;
  // A frame that already lies inside is not moved, which spares it a needless request to the
  // window manager.
  if (x != frame.x || y != frame.y) gtk_window_move(window, x, y);
}

// The text sent to a page that may not call commands. Names that start with "plugin:" get the same
// wording that handle_ipc() uses when the permission check says no; for other names the text
// depends on whether the caller sits in a download window.
std::string outside_page_refusal(std::string_view name, bool download_window) {
  // No grant of the layer's own commands covers a page that is not ours.
  if (name.substr(0, kPluginPrefix.size()) == kPluginPrefix)
    return "Command " + std::string(name) + " not allowed by ACL";
  return download_window ? kDownloadRefusal : kForeignPageRefusal;
}

// The label alone decides whether a window is a download window, and create_window() stores the
// answer in download_. Such a window gets no bridge scripts, a separate web context and no events.
// A label equal to the bare prefix counts too.
bool is_download_label(std::string_view label) {
  return label.size() >= kDownloadLabelPrefix.size() &&
         label.compare(0, kDownloadLabelPrefix.size(), kDownloadLabelPrefix) == 0;
}

// Decides from the environment and the presence of a render node whether OpenGL would be drawn by
// the CPU. Both are passed in, so the decision itself reads nothing from the system.
// LIBGL_ALWAYS_SOFTWARE=1 gives true even with a render node; GALLIUM_DRIVER=llvmpipe does as
// well; any other driver name leaves the answer to the render node.
bool software_gl(const std::function<const char*(const char*)>& env, bool has_render_node) {
  const auto set = [&](const char* name) {
    const char* v = env(name);
    // An unset or empty variable, "0" and "false" in any case of letters count as off.
    return v && *v && std::string_view(v) != "0" && g_ascii_strcasecmp(v, "false") != 0;
  };
  if (set("LIBGL_ALWAYS_SOFTWARE")) return true;
  if (const char* driver = env("GALLIUM_DRIVER")) {
    for (const char* soft : {"llvmpipe", "softpipe", "swrast"})
      if (g_ascii_strcasecmp(driver, soft) == 0) return true;
  }
  return !has_render_node;
}

// The same question for this machine, answered once: the static keeps the first result, so later
// changes to the environment or to /dev/dri have no effect. When /dev/dri cannot be opened there
// is no render node, and the answer is true.
bool software_gl() {
  static const bool soft = [] {
    bool node = false;
    if (GDir* dri = g_dir_open("/dev/dri", 0, nullptr)) {
      while (const gchar* name = g_dir_read_name(dri))
        if (g_str_has_prefix(name, "renderD")) node = true;
      g_dir_close(dri);
    }
    return software_gl([](const char* name) { return g_getenv(name); }, node);
  }();
  return soft;
}

// Must be called first, on the thread that will run the GTK loop, since that thread becomes the
// main thread for run_on_main(). Repeated calls after a success do nothing; after a failure the
// next call tries again.
bool init_gtk() {
  if (g_gtk_ready) return true;
  g_main_thread = std::this_thread::get_id();
  // Under a software GL the views draw without GPU compositing (see Platform::create_window),
  // and WebKit's DMA-BUF renderer would still make a GL context here in the program's own
  // process, with a software rasterizer and its threads, for frames that never use it. The
  // shared-memory path takes its place. A value the user set is kept.
  if (software_gl()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The variable above has to be set before this point, while no web view exists that could
  // already have read it. gtk_init_check returns false without a display, where gtk_init would end
  // the process.
  g_gtk_ready = gtk_init_check(nullptr, nullptr);
  return g_gtk_ready;
}

bool gtk_ready() { return g_gtk_ready; }

bool Platform::on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// ---------------------------------------------------------------- Window

void Window::show() {
  // The Window object outlives its GTK widget, so the methods that touch window_ or view_ test
  // destroyed_ first; after that both pointers lead to freed widgets.
  if (destroyed_) return;
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void Window::hide() {
  if (destroyed_) return;
  gtk_widget_hide(GTK_WIDGET(window_));
}

void Window::focus() {
  if (destroyed_) return;
  gtk_window_present(window_);
  // Raising the window is not enough for typing: the keyboard focus is put on the web view itself,
  // so that keys go to the page.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void Window::unminimize() {
  if (destroyed_) return;
  gtk_window_deiconify(window_);
}

namespace {

// The window manager's frame around a window's content (title bar and borders): the window's
// own once it has been shown, else that of another shown window of the program (they are
// framed alike), else none.
GdkRectangle decoration_of(GtkWindow* window) {
  // Measures one window: the difference between its frame and its content, given as width and
  // height with x and y zero. There is no result for a window that is not mapped, or whose frame
  // is reported smaller than its content, as that cannot be a real measure.
  auto of = [](GtkWindow* w) -> std::optional<GdkRectangle> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(w))) return std::nullopt;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    int cw = 0, ch = 0;
    gtk_window_get_size(w, &cw, &ch);
    if (frame.width < cw || frame.height < ch) return std::nullopt;
    return GdkRectangle{0, 0, frame.width - cw, frame.height - ch};
  };
  if (auto own = of(window)) return *own;
  GdkRectangle found{0, 0, 0, 0};
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    auto* other = GTK_WINDOW(l->data);
    // Only windows with the same decorated setting are compared, as an undecorated window says
    // nothing about a title bar.
    if (other == window || gtk_window_get_decorated(other) != gtk_window_get_decorated(window)) continue;
    // The tallest frame wins, so the estimate errs towards leaving more room.
    if (auto d = of(other); d && d->height > found.height) found = *d;
  }
  // Frees the list only; the windows in it belong to GTK.
  g_list_free(tops);
  return found;
}

}  // namespace

// Centred on the primary monitor's work area with the frame included, and made smaller when
// the frame would not fit: a window as tall as the screen would otherwise hang its bottom
// (its buttons) below it by the height of its title bar.
void Window::center() {
  if (destroyed_) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return;
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  const GdkRectangle deco = decoration_of(window_);
  // The content gets what the frame leaves over. In a work area of 1920x1040 with a title bar of
  // 30, a content height of 1080 becomes 1010, and the max keeps the size at 1 or more however
  // small the area is.
  const int fit_w = std::max(1, std::min(w, area.width - deco.width));
  const int fit_h = std::max(1, std::min(h, area.height - deco.height));
  if (fit_w < w || fit_h < h) {
    // Limits come before the resize here too, and are computed from the minimum the window was
    // created with, not from one already lowered.
    apply_size_limits(window_, GdkRectangle{area.x, area.y, area.width - deco.width, area.height - deco.height},
                      min_width_, min_height_);
    gtk_window_set_default_size(window_, fit_w, fit_h);
    gtk_window_resize(window_, fit_w, fit_h);
  }
  const int outer_w = fit_w + deco.width, outer_h = fit_h + deco.height;
  // Example: 800x600 with a title bar of 30 in a work area of 1920x1040 at 0,0 has an outer size
  // of 800x630 and goes to x = 560, y = 205. The max keeps an outer size larger than the area at
  // the area's top left corner.
  gtk_window_move(window_, area.x + std::max(0, (area.width - outer_w) / 2), area.y + std::max(0, (area.height - outer_h) / 2));
}

// Goes through "delete-event", so with intercept_close_ set the page is only told and the window
// stays open. destroy() is the way that asks nobody.
void Window::close() {
  if (destroyed_) return;
  gtk_window_close(window_);  // like the window manager's close button
}

void Window::destroy() {
  if (destroyed_) return;
  // The state has to be taken while the widget still exists. The flag is then set before the
  // widget is destroyed, because the "destroy" handler runs inside that call and must already find
  // this window marked as gone.
  platform_->impl_->remember_window_state(this);
  destroyed_ = true;
  gtk_widget_destroy(GTK_WIDGET(window_));
}

bool Window::is_visible() const { return !destroyed_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

void Window::set_always_on_top(bool on) {
  // The wish is recorded even for a destroyed window; only the call into GTK needs a live one.
  on_top_ = on;
  if (!destroyed_) gtk_window_set_keep_above(window_, on);
}

void Window::load(const std::string& url) {
  if (destroyed_) return;
  std::string full = url;
  if (url.empty() || url[0] == '/')
    full = platform_->config().scheme + "://localhost" + (url.empty() ? "/" : url);
  else if (url.find("://") == std::string::npos && url.rfind("about:", 0) != 0)
    full = platform_->config().scheme + "://localhost/" + url;
  webkit_web_view_load_uri(view_, full.c_str());
}

// Writes the visible part of the page to a PNG file and returns whether the file was written. The
// snapshot is asynchronous, so the function turns the main context itself until the callback has
// run; other events and queued functions are handled meanwhile and can run in the middle of this
// call. It belongs on the main thread.
bool Window::snapshot_png(const fs::path& file, int timeout_ms) {
  if (destroyed_) return false;
  struct Shot {
    bool done = false;
    bool ok = false;
    std::string path;
  } shot;
  shot.path = file.string();
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback has no captures, as it is a plain C function pointer; all it needs, the
        // path included, comes through the Shot on the caller's stack.
        auto* s = static_cast<Shot*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface) {
          s->ok = cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        g_clear_error(&error);
        s->done = true;
      },
      &shot);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Polling without blocking lets the deadline be noticed when no event arrives, and the one
  // millisecond of sleep keeps the loop from using a whole core.
  while (!shot.done && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE),
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A late callback must not touch the stack frame: wait for it to finish.
  while (!shot.done) g_main_context_iteration(nullptr, TRUE);
  return shot.ok;
}

// ---------------------------------------------------------------- Platform

Platform::Platform(PlatformConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->config = std::move(config);
}

Platform::~Platform() {
  // The flag goes first, so that the "destroy" handlers running inside this loop see the window as
  // gone. Nothing is erased from the map until the loop is over, as those handlers walk through
  // the same map.
  for (auto& [label, w] : impl_->windows) {
    if (!w->destroyed_) {
      w->destroyed_ = true;
      gtk_widget_destroy(GTK_WIDGET(w->window_));
    }
  }
  impl_->windows.clear();
  // Released only after the windows, whose views were using these contexts.
  if (impl_->app_context) g_object_unref(impl_->app_context);
  if (impl_->download_context) g_object_unref(impl_->download_context);
  if (impl_->window_icon) g_object_unref(impl_->window_icon);
}

const PlatformConfig& Platform::config() const { return impl_->config; }

// Builds the web context with its schemes, the window icon and the stored window states. It fails
// when init_gtk() has not succeeded or the context cannot be made; an icon that does not fit is
// only logged.
Result<std::unique_ptr<Platform>> Platform::create(PlatformConfig config) {
  if (!g_gtk_ready) return Err{"没有可用的图形显示"};
  if (config.scheme.empty()) config.scheme = "zentho";
  std::unique_ptr<Platform> p(new Platform(std::move(config)));
  auto* impl = p->impl_.get();

  // With a directory given, site data and cache go into its "data" and "cache" folders; without
  // one WebKit's defaults apply.
  if (!impl->config.web_data_dir.empty()) {
    std::string data = (impl->config.web_data_dir / "data").string();
    std::string cache = (impl->config.web_data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    impl->app_context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
  } else {
    impl->app_context = webkit_web_context_new();
  }
  if (!impl->app_context) return Err{"无法创建网页环境"};
  webkit_web_context_register_uri_scheme(
      impl->app_context, impl->config.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->handle_scheme_request(request);
      },
      impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->app_context);
  // Marked secure, pages of this scheme are not treated as insecure content; marked CORS-enabled,
  // it can be the target of cross-origin requests, which are then judged by the Access-Control
  // headers sent in the answers.
  webkit_security_manager_register_uri_scheme_as_secure(security, impl->config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl->config.scheme.c_str());
  // A file scheme equal to the page scheme is skipped, since one scheme can have one handler only
  // in a context.
  if (!impl->config.file_scheme.empty() && impl->config.file_scheme != impl->config.scheme) {
    webkit_web_context_register_uri_scheme(
        impl->app_context, impl->config.file_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          const char* path = webkit_uri_scheme_request_get_path(request);
          static_cast<Impl*>(data)->serve_file(request, path ? path : "");
        },
        impl, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, impl->config.file_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl->config.file_scheme.c_str());
  }

  const auto& icon = impl->config.window_icon;
  if (!icon.rgba.empty()) {
    // The pixbuf is told its dimensions and reads the bytes accordingly, so the count must match
    // exactly: a 32x32 icon needs 32 * 32 * 4 = 4096 bytes. The cast makes the product a size_t,
    // out of reach of int overflow.
    const bool fits = icon.width > 0 && icon.height > 0 &&
                      icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4;
    if (fits) {
      GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      impl->window_icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                    icon.width * 4);
      g_bytes_unref(pixels);
    } else {
      SPDLOG_WARN("窗口图标的像素与尺寸 {}x{} 不符，窗口不设图标", icon.width, icon.height);
    }
  }

  impl->load_window_states();
  return p;
}

WebKitWebContext* Platform::Impl::downloads() {
  // Outside pages of the download windows: a context of their own with nothing of ours.
  if (!download_context) download_context = webkit_web_context_new_ephemeral();
  return download_context;
}

void Platform::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
// Without a permission check every plugin command passes and every window that is not a download
// window hears events.
void Platform::set_permission_check(PermissionCheck check) { impl_->permission = std::move(check); }
void Platform::set_exit_handler(std::function<void()> handler) { impl_->exit_handler = std::move(handler); }

Window* Platform::find_window(const std::string& label) const {
  auto it = impl_->windows.find(label);
  // A closed window stays in the map until create_window() reuses its label, so being found is not
  // enough. The pointer is owned by the map and must not be kept across such a reuse.
  if (it == impl_->windows.end() || it->second->destroyed_) return nullptr;
  return it->second.get();
}

// Maps the view a request came from back to its window. Views are compared by address only, and
// windows already destroyed are passed over, as their old address may by now belong to a new view.
Window* Platform::window_of_view(WebKitWebView* view) const {
  for (auto& [label, w] : impl_->windows)
    if (w->view_ == view && !w->destroyed_) return w.get();
  return nullptr;
}

std::vector<std::string> Platform::labels() const {
  std::vector<std::string> out;
  for (auto& [label, w] : impl_->windows)
    if (!w->destroyed_) out.push_back(label);
  return out;
}

// Builds the view first, then the window around it, connects the signals, and only then enters the
// window in the map and loads the page. A label must be non-empty and not in use by a live window.
// The returned pointer is owned by the map.
Result<Window*> Platform::create_window(const WindowOptions& o) {
  if (o.label.empty()) return Err{"窗口标签不能为空"};
  if (find_window(o.label)) return Err{"a window with label `" + o.label + "` already exists"};
  impl_->windows.erase(o.label);  // a destroyed window of that label

  std::unique_ptr<Window> w(new Window());
  w->platform_ = this;
  w->label_ = o.label;
  w->download_ = is_download_label(o.label);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!w->download_) {
    // A list ending in null: the scripts and the style apply only to pages of our own scheme, so a
    // foreign page loaded into this window gets none of them.
    const gchar* allow[] = {nullptr, nullptr};
    std::string pattern = impl_->config.scheme + "://*/*";
    allow[0] = pattern.c_str();
    std::string label_script = "window.__ZENTHO_LABEL__ = " + js_string(o.label) + ";";
    WebKitUserScript* s1 = webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    WebKitUserScript* s2 = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    // Both run at document start, ahead of the page's own scripts, and in the order they are
    // added: the label is set by the time the bridge script runs.
    webkit_user_content_manager_add_script(ucm, s1);
    webkit_user_content_manager_add_script(ucm, s2);
    webkit_user_script_unref(s1);
    webkit_user_script_unref(s2);
    WebKitUserStyleSheet* style = webkit_user_style_sheet_new(kOwnPageStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, style);
    webkit_user_style_sheet_unref(style);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // The variable's presence is what counts; even an empty value switches the tools on.
  webkit_settings_set_enable_developer_extras(settings, g_getenv("ZENTHO_DEVTOOLS") != nullptr);
  if (software_gl())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebContext* context = w->download_ ? impl_->downloads() : impl_->app_context;
  if (!context) {
    g_object_unref(ucm);
    g_object_unref(settings);
    return Err{"无法创建网页环境"};
  }
  // The context can be given only while the view is being constructed, hence g_object_new with
  // properties. The view takes its own references to the content manager and the settings, so
  // those held here are dropped right after.
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context,
      "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);

  w->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window_, o.title.c_str());
  if (impl_->window_icon) gtk_window_set_icon(w->window_, impl_->window_icon);
  {
    // Size and minimum within the work area of the monitor the window opens on.
    const auto area = primary_work_area();
    int width = o.width, height = o.height;
    // Without a known work area the requested size is used as it is. The requested minimum is
    // stored unclamped, as center() and the fit after mapping clamp it again for the monitor at
    // that time.
    if (area) {
      width = std::min(width, area->width);
      height = std::min(height, area->height);
    }
    gtk_window_set_default_size(w->window_, width, height);
    w->min_width_ = o.min_width;
    w->min_height_ = o.min_height;
    apply_size_limits(w->window_, area, o.min_width, o.min_height);
  }
  gtk_window_set_resizable(w->window_, o.resizable);
  gtk_window_set_decorated(w->window_, o.decorations);
  if (!o.minimizable || !o.maximizable)
    gtk_window_set_type_hint(w->window_, o.minimizable ? GDK_WINDOW_TYPE_HINT_NORMAL : GDK_WINDOW_TYPE_HINT_DIALOG);
  w->set_always_on_top(o.always_on_top);
  if (!o.owner.empty()) {
    // An owner that does not exist or is already closed is ignored, and the window opens without
    // one.
    if (Window* owner = find_window(o.owner)) gtk_window_set_transient_for(w->window_, owner->window_);
  }
  if (o.center) gtk_window_set_position(w->window_, GTK_WIN_POS_CENTER);
  if (!o.focus) gtk_window_set_focus_on_map(w->window_, FALSE);
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
  gtk_widget_show(GTK_WIDGET(w->view_));

  // Stays valid after w is moved into the map, because only the ownership moves and not the
  // object. The signal handlers below receive this pointer.
  Window* raw = w.get();
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     if (win->intercept_close_) {
                       win->platform_->emit_to(win->label_, "zentho://close-requested", Json::object());
                       return TRUE;
                     }
                     // Taken now, while the widget is still there; the "destroy" handler comes too
                     // late for reading its position.
                     win->platform_->impl_->remember_window_state(win);
                     win->destroyed_ = true;
                     return FALSE;  // GTK destroys the window
                   }),
                   raw);
  g_signal_connect(w->window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     // Reached by every way a window ends: the close button, Window::destroy() and
                     // the Platform's destructor. Setting the flag again does no harm.
                     win->destroyed_ = true;
                     win->platform_->impl_->on_window_destroyed(win);
                   }),
                   raw);
  // The frame is known only after mapping (and the window manager sets its extents a moment
  // later): fit it then.
  // The window is looked up again by its label when the timer fires (it may be gone by then).
  g_signal_connect(w->window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     // The destroy notify frees the PendingFit whether the timer fired or was
                     // removed before. The life test comes first in the callback, as the platform
                     // pointer may not be touched once the Impl is gone.
                     g_timeout_add_full(
                         G_PRIORITY_DEFAULT, 80,
                         +[](gpointer d) -> gboolean {
                           auto* p = static_cast<PendingFit*>(d);
                           if (p->life.expired()) return G_SOURCE_REMOVE;
                           if (Window* now = p->platform->find_window(p->label))
                             fit_frame_to_work_area(now->window_, now->min_width_, now->min_height_);
                           return G_SOURCE_REMOVE;
                         },
                         new PendingFit{win->platform_, win->label_, win->platform_->impl_->life}, +[](gpointer d) { delete static_cast<PendingFit*>(d); });
                     return FALSE;
                   }),
                   raw);
  g_signal_connect(w->window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     // new_window_state holds the complete state rather than the change, so each
                     // flag can be assigned outright.
                     win->maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     win->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     win->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   raw);
  g_signal_connect(w->window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     // Only positions seen while neither flag is set are kept, so that the place
                     // the window had before being maximized or made fullscreen is not
                     // overwritten.
                     if (!win->maximized_ && !win->fullscreen_)
                       gtk_window_get_position(win->window_, &win->normal_x_, &win->normal_y_);
                     return FALSE;
                   }),
                   raw);
  // window.close() of a secondary window's page closes that window as its close button does
  // (the settings-file editor, which may not call the window commands, closes itself on Escape
  // this way); the main window never closes from its page.
  if (w->label_ != "main")
    g_signal_connect(w->view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) { static_cast<Window*>(data)->close(); }),
                     raw);
  // window.open and target links of our pages never create webviews of their own.
  g_signal_connect(w->view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  if (!w->download_) {
    // No browser menu (Back, Forward, Stop, Reload) in our windows: the pages bring their
    // own menus, and a page that takes the right click itself never reaches this.
    g_signal_connect(w->view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // Our pages are never reloaded (reload keys, menus, the inspector): a reload would throw
    // away unsaved games. The keys still reach the page.
    g_signal_connect(w->view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                       // Only this kind of decision carries a navigation type. FALSE leaves all
                       // other decisions, and navigations that are no reload, to WebKit's default
                       // handling.
                       if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD)
                         return FALSE;
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }),
                     nullptr);
    // File drops: the paths reach the page as the event "zentho://drag-drop".
    g_signal_connect(w->view_, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint, gint, guint, gpointer) -> gboolean {
                       // Drag data can arrive while the pointer is still hovering, so the flag
                       // marks that a real drop has happened. FALSE lets the view's own handling
                       // of the drop go on.
                       g_object_set_data(G_OBJECT(widget), "zentho-drop", GINT_TO_POINTER(1));
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(w->view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint x, gint y, GtkSelectionData* data,
                                    guint, guint, gpointer user) {
                       if (!g_object_get_data(G_OBJECT(widget), "zentho-drop")) return;
                       // Cleared before anything else, so one drop is reported once at the most.
                       g_object_set_data(G_OBJECT(widget), "zentho-drop", nullptr);
                       auto* win = static_cast<Window*>(user);
                       gchar** uris = gtk_selection_data_get_uris(data);
                       if (!uris) return;
                       Json paths = Json::array();
                       for (gchar** u = uris; *u; ++u) {
                         // Null for anything that is no local file, such as a dropped web link;
                         // those are left out, and if nothing remains no event is sent.
                         gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
                         if (file) {
                           paths.push_back(file);
                           g_free(file);
                         }
                       }
                       g_strfreev(uris);
                       if (!paths.empty())
                         win->platform_->emit_to(win->label_, "zentho://drag-drop",
                                                 {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
                     }),
                     raw);
  }

  // Must come before the load: a command from the page is accepted only if window_of_view() finds
  // its window in this map.
  impl_->windows[o.label] = std::move(w);
  // A true result means that restoring has already dealt with showing the window, so show() is not
  // called a second time below.
  bool shown = impl_->tracked(o.label) && impl_->restore_window_state(raw);
  raw->load(o.url);
  if (o.visible && !shown) raw->show();
  if (o.focus && raw->is_visible()) gtk_window_present(raw->window_);
  return raw;
}

void Platform::Impl::on_window_destroyed(Window* w) {
  // The closed window is already marked destroyed, so the event goes to the others only.
  if (!w->download_) self->emit_all("zentho://destroyed", w->label_);
  // Outside the loop, for instance while the Platform is being destructed, a closing window must
  // not start the shutdown again.
  if (!running) return;
  for (auto& [label, other] : windows)
    if (!other->destroyed_ && !other->download_) return;
  // Only download windows (or none) remain: the program ends.
  for (auto& [label, other] : windows)
    if (!other->destroyed_) other->destroy();
  // Each destroy() above re-enters this function through the "destroy" signal, so this line can be
  // reached several times for one shutdown; quit_requested makes finish_loop() act on the first
  // only.
  finish_loop();
}

// Stores the window states and leaves the main loop, once. Called before run(), it only sets
// quit_requested, and run() then skips the loop.
void Platform::Impl::finish_loop() {
  if (quit_requested) return;
  quit_requested = true;
  // Windows closed earlier had their state taken when they closed; this covers those still open.
  // Writing follows, so that the file gets both.
  for (auto& [label, w] : windows)
    if (!w->destroyed_) remember_window_state(w.get());
  write_window_states();
  // gtk_main_quit() is an error when no main loop is running.
  if (running) gtk_main_quit();
}

// Blocks until finish_loop() ends the loop, then calls the exit handler and returns the code given
// to quit(). The handler's flag is set before the call, so the handler runs once even if it leads
// back here.
int Platform::run() {
  impl_->running = true;
  if (!impl_->quit_requested) gtk_main();
  impl_->running = false;
  if (!impl_->exit_handler_ran && impl_->exit_handler) {
    impl_->exit_handler_ran = true;
    impl_->exit_handler();
  }
  return impl_->exit_code;
}

void Platform::quit(int code) {
  // May be called from any thread. The weak pointer is copied now and tested on the main thread,
  // as the call can still be queued when the Platform is already gone.
  run_on_main([this, code, life = std::weak_ptr(impl_->life)] {
    if (life.expired()) return;
    impl_->exit_code = code;
    impl_->finish_loop();
  });
}

void Platform::run_on_main(std::function<void()> fn) {
  // On the main thread fn has finished when this returns; from another thread the call returns at
  // once and fn runs later. Callers must not rely on either order, and whatever fn captures has to
  // live until then.
  if (on_main_thread()) {
    fn();
    return;
  }
  // Always queued: the main thread runs it at its next iteration of the default context.
  auto* boxed = new std::function<void()>(std::move(fn));
  // The destroy notify deletes the box, so it is freed even if the source is removed without
  // having run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---------------------------------------------------------------- events

// A window whose pages may not listen for events is sent none.
bool Platform::Impl::hears_events(const std::string& label) const {
  return !permission || permission(std::string(kListenCommand), label);
}

void Platform::emit_all(const std::string& event, const Json& payload) {
  // The text is built on the calling thread, so payload need not outlive the call. For the event
  // "a" with {"n":1} it reads window.__ZENTHO__&&window.__ZENTHO__.__dispatch("a",{"n":1}); and
  // the test in front makes it do nothing in a page without the bridge.
  std::string script = "window.__ZENTHO__&&window.__ZENTHO__.__dispatch(" + js_string(event) + "," +
                       json_text(payload) + ");";
  run_on_main([this, script, life = std::weak_ptr(impl_->life)] {
    if (life.expired()) return;
    for (auto& [label, w] : impl_->windows) {
      if (w->destroyed_ || w->download_ || !impl_->hears_events(label)) continue;
      // -1 says that the script is null-terminated. No callback is given, so nobody learns whether
      // a page handled the event.
      webkit_web_view_evaluate_javascript(w->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  });
}

void Platform::emit_all_ordered(const std::string& event, const nlohmann::ordered_json& payload) {
  // Dumped here rather than through json_text(), which takes a Json: the ordered value keeps its
  // keys in the order of insertion, and a conversion could lose it.
  std::string script = "window.__ZENTHO__&&window.__ZENTHO__.__dispatch(" + js_string(event) + "," +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  run_on_main([this, script, life = std::weak_ptr(impl_->life)] {
    if (life.expired()) return;
    for (auto& [label, w] : impl_->windows) {
      if (w->destroyed_ || w->download_ || !impl_->hears_events(label)) continue;
      webkit_web_view_evaluate_javascript(w->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  });
}

// Sends the event to one window. The label is looked up when the function runs on the main thread,
// not when it is queued; if the window has gone by then, the event is dropped without an error.
void Platform::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::string script = "window.__ZENTHO__&&window.__ZENTHO__.__dispatch(" + js_string(event) + "," +
                       json_text(payload) + ");";
  run_on_main([this, label, script, life = std::weak_ptr(impl_->life)] {
    if (life.expired()) return;
    Window* w = find_window(label);
    if (!w || w->download_ || !impl_->hears_events(label)) return;
    webkit_web_view_evaluate_javascript(w->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void Platform::emit_to_ordered(const std::string& label, const std::string& event,
                               const nlohmann::ordered_json& payload) {
  std::string script = "window.__ZENTHO__&&window.__ZENTHO__.__dispatch(" + js_string(event) + "," +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  run_on_main([this, label, script, life = std::weak_ptr(impl_->life)] {
    if (life.expired()) return;
    Window* w = find_window(label);
    if (!w || w->download_ || !impl_->hears_events(label)) return;
    webkit_web_view_evaluate_javascript(w->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// ---------------------------------------------------------------- scheme and channel

void Platform::Impl::handle_scheme_request(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  // Commands are recognized before the method check below, because they come as POST, which that
  // check refuses. The name is decoded first, so that handle_ipc() compares and checks it in its
  // plain form.
  if (path.rfind(kIpcPrefix, 0) == 0) {
    handle_ipc(request, percent_decode(path.substr(kIpcPrefix.size())));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    finish_request(request, 405, "Method Not Allowed", "text/plain", "");
    return;
  }
  if (!config.assets) {
    finish_request(request, 404, "Not Found", "text/plain", "");
    return;
  }
  auto asset = resolve_asset(*config.assets, path);
  if (!asset) {
    finish_request(request, 404, "Not Found", "text/plain", "");
    return;
  }
  bool html = asset->mime.rfind("text/html", 0) == 0;
  // The content security policy accompanies HTML only; an asset of any other type is sent without
  // one.
  finish_request(request, 200, "OK", asset->mime, asset->bytes, html ? config.content_security_policy : "");
}

void Platform::Impl::serve_file(WebKitURISchemeRequest* request, const std::string& url_path) {
  // Files on disk only for our own pages.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  const std::string app_origin = config.scheme + "://localhost";
  // Judged by the URI of the page that the requesting view shows. A request without a view or page
  // is not ours.
  bool ours = page && origin_of(page) == app_origin;
  std::optional<fs::path> file;
  if (ours) {
    if (auto wanted = asset_url_to_path(url_path)) {
      // The path from the URL is used only in the form that the check against config.file_roots
      // returns. A malformed URL, a refused path and a foreign page all end in the same 404, so
      // the status does not tell them apart.
      if (auto checked = FileScope(config.file_roots).check(*wanted)) file = std::move(*checked);
    }
  }
  std::error_code ec;
  if (!file) {
    finish_request(request, 404, "Not Found", "text/plain", "", {}, ours ? app_origin : std::string());
    return;
  }
  const std::uintmax_t size = fs::file_size(*file, ec);
  const std::string mime = mime_for_path(file->string());
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header = in ? soup_message_headers_get_one(in, "Range") : nullptr;
  // One satisfiable range is answered in part; anything else whole.
  if (auto range = range_header ? parse_byte_range(range_header, size) : std::nullopt) {
    const std::uintmax_t first = range->first;
    // A request for 100 MiB gets the first 64 MiB; Content-Range tells the player how much came,
    // and it can ask for the rest.
    std::string body(static_cast<std::size_t>(std::min<std::uintmax_t>(range->length, kMaxRangeBytes)), '\0');
    std::ifstream f(*file, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(first));
    f.read(body.data(), static_cast<std::streamsize>(body.size()));
    // Shortened to what was really read, as the file may have become smaller since its size was
    // taken.
    body.resize(static_cast<std::size_t>(f.gcount()));
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, 206, "Partial Content");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The end is inclusive: 50 bytes from offset 100 of a 1000-byte file give "bytes
    // 100-149/1000".
    std::string cr = "bytes " + std::to_string(first) + "-" + std::to_string(first + body.size() - 1) + "/" +
                     std::to_string(size);
    soup_message_headers_append(h, "Content-Type", mime.c_str());
    soup_message_headers_append(h, "Content-Range", cr.c_str());
    soup_message_headers_append(h, "Access-Control-Allow-Origin", app_origin.c_str());
    soup_message_headers_append(h, "Accept-Ranges", "bytes");
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return;
  }
  // A whole file is streamed from disk instead of being loaded into memory, so its size does not
  // matter here. g_file_read fails for a file that cannot be opened, which becomes a 404 like the
  // refusals above.
  GFile* gfile = g_file_new_for_path(file->c_str());
  GFileInputStream* stream = g_file_read(gfile, nullptr, nullptr);
  g_object_unref(gfile);
  if (!stream) {
    finish_request(request, 404, "Not Found", "text/plain", "", {}, app_origin);
    return;
  }
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  soup_message_headers_append(h, "Accept-Ranges", "bytes");
  soup_message_headers_append(h, "Access-Control-Allow-Origin", app_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Runs a page's command in stages: is the caller ours, is it a POST, can the body be read and
// parsed, and then on to handle_plugin() or the invoke handler. Each stage that fails answers the
// request itself and returns, so a request is finished exactly once on these paths.
void Platform::Impl::handle_ipc(WebKitURISchemeRequest* request, const std::string& name) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* w = view ? self->window_of_view(view) : nullptr;
  // Only pages of our own scheme, in a window of ours that is no download window, may call.
  std::string own_origin = config.scheme + "://localhost";
  bool local = w && !w->download_;
  if (local) {
    const char* page = webkit_web_view_get_uri(view);
    local = page && origin_of(page) == own_origin;
  }
  if (local) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // The view's URI names the top page only, while the Origin header, when there is one, names
    // the page that made the request, such as a frame inside it. Both must be ours.
    if (origin && std::string_view(origin) != own_origin) local = false;
  }
  if (!local) {
    // The refusal, and nothing else, is readable by the calling page.
    finish_request(request, 400, "Bad Request", "text/plain", outside_page_refusal(name, w && w->download_), {},
                   "*");
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    finish_reply(request, InvokeReply::fail(kForeignPageRefusal));
    return;
  }

  std::string body;
  if (!read_body(request, &body)) {
    finish_reply(request, InvokeReply::fail("command payload could not be read"));
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  std::variant<Json, Bytes> payload;
  std::vector<JsonDuplicateKey> duplicate_keys;
  // Compared as a prefix, so a type with parameters after it still counts as binary. Any other
  // type, or none, is read as JSON.
  if (type && std::string_view(type).rfind("application/octet-stream", 0) == 0) {
    payload = Bytes(body.begin(), body.end());
  } else {
    // Depth-limited, so that nothing later recurses deeply over a page's value.
    JsonReadOptions options;
    // Keys that occur twice in an object are collected here and handed on with the command, as the
    // parsed value alone no longer shows them.
    options.duplicates = &duplicate_keys;
    // A command without arguments may send no body at all; it counts as {}.
    auto parsed = body.empty() ? Result<Json>(Json::object()) : read_json(body, options);
    if (!parsed) {
      finish_reply(request, InvokeReply::fail("command payload is not valid JSON: " + parsed.error()));
      return;
    }
    payload = std::move(parsed).value();
  }

  // The reply may come from any thread, exactly once.
  g_object_ref(request);
  // Shared by all copies of reply, so the first call on any copy answers and later ones do
  // nothing. The reference taken above keeps the request alive until then and is released after
  // finish_reply(), so whoever receives reply has to call it.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Platform* platform = self;
  auto reply = [platform, request, answered](InvokeReply r) {
    if (answered->exchange(true)) return;
    // WebKit objects may be touched on the main thread only; a handler working on another thread
    // gets its answer queued there.
    platform->run_on_main([request, r = std::move(r)] {
      finish_reply(request, r);
      g_object_unref(request);
    });
  };

  if (name.rfind(kPluginPrefix, 0) == 0) {
    // The window's label goes into the check, so the same plugin command can be allowed in one
    // window and refused in another.
    if (permission && !permission(name, w->label_)) {
      reply(InvokeReply::fail("Command " + name + " not allowed by ACL"));
      return;
    }
    // A binary body has no named arguments, so the plugin sees an empty object.
    const Json& args = std::holds_alternative<Json>(payload) ? std::get<Json>(payload) : Json::object();
    handle_plugin(name, args, w, reply);
    return;
  }
  if (!invoke) {
    reply(InvokeReply::fail("Command " + name + " not found"));
    return;
  }
  // The payload is moved, since nothing here needs it any more. The handler may return before the
  // command is done and call reply later.
  invoke(Invocation{name, std::move(payload), w->label_, reply, std::move(duplicate_keys)});
}

}  // namespace zentho::platform
