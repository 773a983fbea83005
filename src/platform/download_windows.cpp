// Hidden windows that catch one download of an outside page (see DownloadWindows): their
// navigations filtered, new windows refused, the first download sent where the owner says.
#include <future>
#include <map>
#include <memory>

#include "platform/platform.h"
#include "platform/platform_impl.h"

namespace zentho::platform {

namespace {

// What a running download carries.
struct DownloadData {
  // Key into hooks_by_label. Each signal handler looks the hooks up anew through it, so a download
  // whose window is gone finds none and calls nobody.
  std::string label;
  std::string uri;
  // Kept until on_finished, because WebKit emits "finished" after "failed" as well.
  bool failed = false;
  bool refused = false;  // cancelled because the task did not want it
  std::string reason;    // ours, when the window stopped it
};

// Runs `fn` on the main thread and waits for its answer (at most 10 s).
std::optional<std::string> on_main_for(Platform& p, std::function<std::optional<std::string>()> fn) {
  // Must run directly here: waiting on the future would block the very loop that has to run the
  // task.
  if (Platform::on_main_thread()) return fn();
  // Shared with the queued task, which can still run after the wait below has given up and then
  // needs a live promise to set.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  p.run_on_main([promise, fn] { promise->set_value(fn()); });
  // Giving up does not withdraw the task. After this error, fn may still run later, so what it
  // captures has to be held by value or shared.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::string("窗口线程没有响应");
  return future.get();
}

// The hooks of the open download windows by label (main thread only).
std::map<std::string, std::shared_ptr<DownloadWindowHooks>>& hooks_by_label() {
  static std::map<std::string, std::shared_ptr<DownloadWindowHooks>> all;
  return all;
}

// Returns a shared copy, so the hooks outlive a callback that destroys their own window and
// thereby erases the map entry.
std::shared_ptr<DownloadWindowHooks> hooks_of(const std::string& label) {
  auto& all = hooks_by_label();
  auto it = all.find(label);
  return it == all.end() ? nullptr : it->second;
}

DownloadData* data_of(WebKitDownload* dl) {
  return static_cast<DownloadData*>(g_object_get_data(G_OBJECT(dl), "zentho-download"));
}

// Asks the owner through `requested`, which accepts by returning true and writing a local path
// into dest. Without hooks the download is refused. TRUE tells WebKit that the destination
// question has been dealt with here.
gboolean on_decide_destination(WebKitDownload* dl, gchar*, gpointer) {
  DownloadData* d = data_of(dl);
  auto hooks = hooks_of(d->label);
  std::string dest;
  if (!hooks || !hooks->requested || !hooks->requested(d->uri, dest)) {
    // Set before cancelling, since the cancellation leads to "failed" and "finished", and
    // on_finished stays silent for refused downloads.
    d->refused = true;
    webkit_download_cancel(dl);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(dest.c_str(), nullptr, nullptr);
  if (uri) webkit_download_set_destination(dl, uri);
  g_free(uri);
  return TRUE;
}

// Enforces the owner's size limit while data arrives; max_bytes of 0 means no limit. A reason
// already set means the cancellation was requested before, so later chunks do nothing.
void on_received_data(WebKitDownload* dl, guint64, gpointer) {
  DownloadData* d = data_of(dl);
  auto hooks = hooks_of(d->label);
  if (!hooks || !hooks->max_bytes || !d->reason.empty()) return;
  if (webkit_download_get_received_data_length(dl) > hooks->max_bytes) {
    // The shift turns bytes into MiB: a limit of 209715200 is reported as 200. The text is stored
    // before the cancel so that on_finished can pass it on.
    d->reason = "下载文件超过 " + std::to_string(hooks->max_bytes >> 20) + " MiB 的上限，已取消";
    webkit_download_cancel(dl);
  }
}

void on_failed(WebKitDownload* dl, GError*, gpointer) { data_of(dl)->failed = true; }

// Reports the end of an accepted download, good or bad. The path is turned back from a file URI
// and stays empty if no destination was set or it can't be converted.
void on_finished(WebKitDownload* dl, gpointer) {
  DownloadData* d = data_of(dl);
  auto hooks = hooks_of(d->label);
  if (!hooks || !hooks->finished || d->refused) return;
  std::optional<std::string> path;
  if (const gchar* dest = webkit_download_get_destination(dl)) {
    gchar* file = g_filename_from_uri(dest, nullptr, nullptr);
    if (file) path = file;
    g_free(file);
  }
  hooks->finished(d->uri, path, !d->failed, d->reason);
}

// Runs for each download of the shared context and finds its window through the web view. One that
// belongs to no window with registered hooks is cancelled before any data is attached.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<Platform*>(data);
  Window* w = self->window_of_view(webkit_download_get_web_view(download));
  if (!w || !hooks_of(w->label())) {
    webkit_download_cancel(download);
    return;
  }
  auto* d = new DownloadData;
  d->label = w->label();
  d->uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  // The download object owns the data and deletes it when it goes away itself. It has to be
  // attached before the handlers below are connected, as they use it unchecked.
  g_object_set_data_full(G_OBJECT(download), "zentho-download", d, [](gpointer p) { delete static_cast<DownloadData*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

std::optional<std::string> Platform::create_download_window(const std::string& label, const std::string& title,
                                                            int width, int height, DownloadWindowHooks hooks) {
  // Labels decide elsewhere too how a window is treated, for instance whether its geometry is
  // saved by default, so others are turned away.
  if (!is_download_label(label)) return std::string("不是下载窗口的标签：") + label;
  auto shared = std::make_shared<DownloadWindowHooks>(std::move(hooks));
  return on_main_for(*this, [this, label, title, width, height, shared]() -> std::optional<std::string> {
    Impl* impl = impl_.get();
    WebKitWebContext* context = impl->downloads();
    if (!context) return std::string("无法创建网页环境");
    // The context serves all download windows. Connecting once is enough, and a second connection
    // would run on_download_started twice for the same download.
    if (!impl->download_signal) {
      impl->download_signal = true;
      g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
    }
    WindowOptions o;
    o.label = label;
    o.url = "about:blank";
    o.title = title;
    o.width = width;
    o.height = height;
    o.visible = false;
    o.focus = false;
    auto made = create_window(o);
    if (!made) return made.error();
    Window* w = *made;
    // The map entry keeps the hooks alive for the raw pointers given to the signal handlers below,
    // until "destroy" erases it.
    hooks_by_label()[label] = shared;
    gtk_window_set_skip_taskbar_hint(w->gtk_window(), TRUE);
    gtk_window_set_skip_pager_hint(w->gtk_window(), TRUE);
    gtk_window_set_accept_focus(w->gtk_window(), FALSE);
    g_signal_connect(w->web_view(), "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer user) -> gboolean {
                       auto* hooks = static_cast<DownloadWindowHooks*>(user);
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         webkit_policy_decision_ignore(decision);  // every page stays in this window
                         return TRUE;
                       }
                       // FALSE leaves the decision to WebKit's default, which also covers response
                       // decisions.
                       if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       if (hooks->allow_navigation && !hooks->allow_navigation(uri ? uri : "")) {
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }
                       return FALSE;
                     }),
                     shared.get());
    g_signal_connect(w->gtk_window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer user) -> gboolean {
                       auto* hooks = static_cast<DownloadWindowHooks*>(user);
                       if (hooks->close_requested) hooks->close_requested();
                       // FALSE lets GTK go on and destroy the window, so the "destroy" handler
                       // follows the close request.
                       return FALSE;
                     }),
                     shared.get());
    struct Gone {
      Platform* self;
      std::string label;
    };
    // GTK may emit "destroy" more than once. Erasing the entry before the callback makes
    // `destroyed` run a single time, and the local copy keeps the hooks alive while it runs.
    g_signal_connect_data(w->gtk_window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer user) {
                            auto* g = static_cast<Gone*>(user);
                            auto& all = hooks_by_label();
                            auto it = all.find(g->label);
                            if (it == all.end()) return;
                            auto hooks = it->second;
                            all.erase(it);
                            if (hooks->destroyed) hooks->destroyed();
                          }),
                          new Gone{this, label}, [](gpointer p, GClosure*) { delete static_cast<Gone*>(p); },
                          GConnectFlags(0));
    return std::nullopt;
  });
}

std::optional<std::string> Platform::navigate_download_window(const std::string& label, const std::string& url) {
  return on_main_for(*this, [this, label, url]() -> std::optional<std::string> {
    Window* w = find_window(label);
    if (!w) return std::string("窗口不存在：") + label;
    webkit_web_view_load_uri(w->web_view(), url.c_str());
    return std::nullopt;
  });
}

std::optional<std::string> Platform::destroy_download_window(const std::string& label) {
  return on_main_for(*this, [this, label]() -> std::optional<std::string> {
    // A label without a window counts as success, so destroying twice does no harm.
    if (Window* w = find_window(label)) w->destroy();
    return std::nullopt;
  });
}

}  // namespace zentho::platform
