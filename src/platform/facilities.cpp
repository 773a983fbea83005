// The layer's own facilities behind the "plugin:" commands: windows, events, key-value
// stores, dialogs, clipboard text, links and window geometry; and the blocking dialogs and
// clipboard the back end uses.
#include "platform/platform_impl.h"

#include "common/kv_store.h"

// Has to precede pcre2.h: it maps the unsuffixed names to the 8-bit library, which works on UTF-8
// bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtk/gtk.h>
#include <pcre2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <utility>

#include <unistd.h>

namespace zentho::platform {

namespace fs = std::filesystem;

namespace {

// Empty unless set_url_opener_for_tests filled it; open_external then starts xdg-open. Being local
// to the function, it is constructed on first use, whatever the start-up order.
std::function<bool(const std::string&)>& url_opener_hook() {
  static std::function<bool(const std::string&)> hook;
  return hook;
}

// A value of the wrong type is treated like a missing one, so a malformed argument gives the
// fallback instead of an exception. bool_arg and int_arg keep the same rule.
std::string str_arg(const Json& args, const char* key, const std::string& fallback = {}) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool bool_arg(const Json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Accepts 0 to 100000 and cuts off fractions, so 640.9 becomes 640, while -1 or 200000 gives the
// fallback. The range is checked before the cast, which therefore can't overflow.
int int_arg(const Json& args, const char* key, int fallback) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fallback;
  double v = it->get<double>();
  if (v < 0 || v > 100000) return fallback;
  return static_cast<int>(v);
}

// An unknown kind is shown as plain information.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// A message dialog shown without waiting; `done` receives the response.
void show_message_async(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                        const std::string& text, std::function<void(int)> done,
                        const std::vector<std::pair<std::string, int>>& custom = {}) {
  // The text goes through "%s" because GTK takes a printf format here; a percent sign in the text
  // would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, buttons, "%s", text.c_str());
  for (const auto& [label, response] : custom) gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response);
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The C signal can only carry a pointer, so the callback is moved to the heap. The closure's
  // destroy notifier deletes it together with the signal connection.
  auto* boxed = new std::function<void(int)>(std::move(done));
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                          auto* fn = static_cast<std::function<void(int)>*>(data);
                          // Taken out and cleared before the dialog is destroyed: a further
                          // response finds an empty function, and the callback runs from a local
                          // with the dialog already gone.
                          auto call = std::move(*fn);
                          *fn = nullptr;
                          gtk_widget_destroy(GTK_WIDGET(d));
                          if (call) call(response);
                        }),
                        boxed, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

// Main thread only. gtk_dialog_run runs a nested main loop, so other events and queued tasks are
// handled while the box is open. Closing it without a button returns GTK_RESPONSE_DELETE_EVENT,
// which equals neither OK nor Cancel.
int run_message_blocking(GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                         const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

// Waits without a time limit, since a person may take any time to answer a dialog. Because the
// caller stays blocked until fn has run, fn may capture the caller's locals by reference, as
// message and confirm do.
template <class T>
T on_main_and_wait(Platform& p, std::function<T()> fn) {
  if (Platform::on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  p.run_on_main([promise, fn] { promise->set_value(fn()); });
  return future.get();
}

Json window_list(Platform& p) {
  Json out = Json::array();
  for (auto& l : p.labels()) out.push_back(l);
  return out;
}

// Builds the chooser, shows it without waiting and replies from the response handler: null when
// cancelled, an array of paths when several may be chosen, otherwise a single path.
void file_dialog(GtkWindow* parent, bool save, const Json& args, std::function<void(InvokeReply)> reply) {
  bool directory = bool_arg(args, "directory", false);
  // Saving names one target, so "multiple" is ignored there.
  bool multiple = !save && bool_arg(args, "multiple", false);
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = str_arg(args, "title", save ? "保存" : "打开");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "取消", GTK_RESPONSE_CANCEL,
                                                  save ? "保存" : (directory ? "选择" : "打开"), GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string def = str_arg(args, "defaultPath");
  // An existing folder is simply opened. For a file path such as "/data/games/a.pgn", the chooser
  // opens in "/data/games" if that exists; saving then proposes the name "a.pgn", while opening
  // selects the file only if it is there.
  if (!def.empty()) {
    std::error_code ec;
    if (fs::is_directory(def, ec)) {
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    } else {
      fs::path p(def);
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else if (fs::exists(p, ec)) gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  if (auto it = args.find("filters"); it != args.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, str_arg(f, "name").c_str());
      if (auto e = f.find("extensions"); e != f.end() && e->is_array()) {
        for (const auto& ext : *e) {
          if (!ext.is_string()) continue;
          // Extensions come without the dot. "pgn" becomes "*.pgn" and, after the loop below,
          // "*.[pP][gG][nN]"; a lone "*" stays as it is and matches any file.
          std::string pattern = ext.get<std::string>() == "*" ? "*" : "*." + ext.get<std::string>();
          // Extensions match without regard to ASCII case.
          std::string ci;
          for (char c : pattern) {
            // The cast is needed because std::isalpha is undefined for negative values, which the
            // bytes of non-ASCII characters have where char is signed.
            if (std::isalpha(static_cast<unsigned char>(c))) {
              ci += '[';
              ci += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              ci += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              ci += ']';
            } else {
              ci += c;
            }
          }
          gtk_file_filter_add_pattern(filter, ci.c_str());
        }
      }
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* boxed = new std::function<void(InvokeReply)>(std::move(reply));
  // The response handler is a plain C callback without captures, so this flag travels on the
  // dialog. Zero is stored as a null pointer, which the handler reads as "single".
  g_object_set_data(G_OBJECT(dialog), "zentho-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                          auto* fn = static_cast<std::function<void(InvokeReply)>*>(data);
                          auto call = std::move(*fn);
                          *fn = nullptr;
                          bool many = g_object_get_data(G_OBJECT(d), "zentho-multiple") != nullptr;
                          // Stays null on cancel or when the window is closed, which is how the
                          // page tells that nothing was chosen.
                          Json result = nullptr;
                          if (response == GTK_RESPONSE_ACCEPT) {
                            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                            Json list = Json::array();
                            // The caller owns both the list and its strings: each name is copied
                            // into the JSON and freed, and the list cells go afterwards.
                            for (GSList* l = files; l; l = l->next) {
                              list.push_back(static_cast<char*>(l->data));
                              g_free(l->data);
                            }
                            g_slist_free(files);
                            if (many) result = list;
                            else if (!list.empty()) result = list[0];
                          }
                          // The names must be read before this point. The reply comes last, so the
                          // page continues with the chooser already closed.
                          gtk_widget_destroy(GTK_WIDGET(d));
                          if (call) call(InvokeReply::ok(result));
                        }),
                        boxed,
                        [](gpointer data, GClosure*) { delete static_cast<std::function<void(InvokeReply)>*>(data); },
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

bool allowed_link(const std::string& url) { return is_openable_link(url); }

}  // namespace

// ---------------------------------------------------------------- links

bool is_openable_link(std::string_view url) {
  // Compiled once; a pattern that does not compile opens nothing.
  static pcre2_code* const rule = [] {
    // Required by the call but not evaluated; a null result is all that is checked.
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOpenableLinkPattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }();
  if (!rule) return false;
  // Match data is created for each call, as it is written during matching, whereas the compiled
  // pattern is read-only and can be shared between threads.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(rule, nullptr);
  if (!md) return false;
  // Text that is not valid UTF-8 is an error of the match, so it opens nothing.
  const int rc = pcre2_match(rule, reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  // PCRE2 reports "no match" and errors alike as negative numbers, so both refuse the link.
  return rc >= 0;
}

// Checks the link rule before anything else, the test hook included. A result of true means that
// xdg-open was started, not that the page was really opened.
bool Platform::open_external(const std::string& url) {
  if (!allowed_link(url)) return false;
  if (url_opener_hook()) return url_opener_hook()(url);
  // The URL is passed as one argument without a shell, so characters such as "&" in a query keep
  // their plain meaning.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_async(nullptr, argv, nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &pid, &error);
  if (!ok) {
    SPDLOG_WARN("无法打开链接 {}: {}", url, error ? error->message : "");
    g_clear_error(&error);
    return false;
  }
  // The child was spawned with DO_NOT_REAP_CHILD, so it has to be waited for here; without the
  // watch each opened link would leave a zombie process behind.
  g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  return true;
}

// Passing an empty function brings back the normal way through xdg-open.
void set_url_opener_for_tests(std::function<bool(const std::string&)> opener) {
  url_opener_hook() = std::move(opener);
}

// ---------------------------------------------------------------- blocking facilities

void Platform::message(const std::string& title, const std::string& text, DialogKind kind) {
  const GtkMessageType type = kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                              : kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                            : GTK_MESSAGE_INFO;
  // The response is dropped: there is one button, and closing the box means the same.
  on_main_and_wait<int>(*this, [&] { return run_message_blocking(type, GTK_BUTTONS_OK, title, text); });
}

bool Platform::confirm(const std::string& title, const std::string& text) {
  // Only the OK button gives true. Cancel, Escape and closing the window return other response
  // codes and so count as a refusal.
  return on_main_and_wait<int>(*this, [&] {
           return run_message_blocking(GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title, text);
         }) == GTK_RESPONSE_OK;
}

// Gives nullopt for a clipboard without text and also when the main thread does not answer within
// 5 seconds; callers can't tell these apart.
std::optional<std::string> Platform::read_text() {
  auto read = []() -> std::optional<std::string> {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Only when the owner offers a text type (its targets), never a picture's bytes.
    if (!gtk_clipboard_wait_is_text_available(cb)) return std::nullopt;
    // Runs the main loop until the clipboard's owner has delivered, so other events may be handled
    // meanwhile. The returned string belongs to the caller and is copied, then freed.
    gchar* text = gtk_clipboard_wait_for_text(cb);
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  };
  if (on_main_thread()) return read();
  // Shared ownership lets a task that runs after the timeout still set its value; `read` captures
  // nothing that could have gone by then.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  run_on_main([promise, read] { promise->set_value(read()); });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

namespace {

std::vector<std::string> uri_lines_to_files(const std::string& text, bool skip_first) {
  std::vector<std::string> files;
  std::size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line needs no newline: its end becomes the text's size, `at` moves one past it, and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // A uri-list separates its lines with CR LF; a CR left in place would become part of the file
    // name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The exchange stands first in the condition so that `first` is cleared on the first line even
    // when nothing is to be skipped.
    if (std::exchange(first, false) && skip_first) continue;  // "copy" or "cut"
    // Lines beginning with "#" are comments in the uri-list format.
    if (line.empty() || line[0] == '#') continue;
    if (gchar* file = g_filename_from_uri(line.c_str(), nullptr, nullptr)) {
      files.emplace_back(file);
      g_free(file);
    }
  }
  return files;
}

// Fills one of three forms, in order of preference: copied files, the encoded bytes of a picture,
// or decoded RGBA pixels. Main thread only; the GTK wait calls in it run the main loop until the
// clipboard's owner answers.
std::optional<ClipboardPicture> read_clipboard_picture() {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(cb, &targets, &count)) return std::nullopt;
  std::vector<std::string> names;
  for (gint i = 0; i < count; ++i) {
    gchar* n = gdk_atom_name(targets[i]);
    names.emplace_back(n);
    g_free(n);
  }
  g_free(targets);
  auto has = [&](const char* t) { return std::find(names.begin(), names.end(), t) != names.end(); };
  // An empty delivery counts as none, and GTK reports a failed one with a negative length, so
  // callers go on to the next form in both cases.
  auto contents = [&](const char* t) -> std::optional<std::string> {
    GtkSelectionData* d = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern(t, FALSE));
    if (!d) return std::nullopt;
    const gint len = gtk_selection_data_get_length(d);
    std::optional<std::string> out;
    if (len > 0) out.emplace(reinterpret_cast<const char*>(gtk_selection_data_get_data(d)), static_cast<std::size_t>(len));
    gtk_selection_data_free(d);
    return out;
  };
  ClipboardPicture pic;
  // This list is tried first and carries its operation on the first line, hence skip_first; the
  // plain uri-list below has no such line.
  if (has("x-special/gnome-copied-files")) {
    if (auto text = contents("x-special/gnome-copied-files")) pic.files = uri_lines_to_files(*text, true);
  }
  if (pic.files.empty() && has("text/uri-list")) {
    if (auto text = contents("text/uri-list")) pic.files = uri_lines_to_files(*text, false);
  }
  if (!pic.files.empty()) return pic;
  // Encoded data is handed on unchanged, in this order of preference, without decoding it. A type
  // that is offered but delivers nothing lets the loop try the next.
  for (const char* t : {"image/png", "image/jpeg", "image/webp", "image/gif"}) {
    if (!has(t)) continue;
    if (auto bytes = contents(t)) {
      pic.encoded.assign(bytes->begin(), bytes->end());
      return pic;
    }
  }
  // Reached when none of the four types delivered; GTK then decodes whatever other picture format
  // it can load.
  GdkPixbuf* pb = gtk_clipboard_wait_for_image(cb);
  if (!pb) return std::nullopt;
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  // Rows may be padded, so the stride can exceed width times channels and has to be used to step
  // from row to row.
  const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  pic.width = static_cast<std::uint32_t>(w);
  pic.height = static_cast<std::uint32_t>(h);
  pic.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The target has four bytes a pixel and no padding. With width 3, 3 channels and a stride of
      // 12, pixel (1,1) is read at 12 + 3 = 15 and written at (3 + 1) * 4 = 16.
      const guchar* s = px + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(x * n);
      std::uint8_t* d = pic.rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      // A picture without an alpha channel becomes fully opaque.
      d[3] = n == 4 ? s[3] : 255;
    }
  g_object_unref(pb);
  return pic;
}

}  // namespace

std::optional<ClipboardPicture> Platform::read_picture() {
  if (on_main_thread()) return read_clipboard_picture();
  auto promise = std::make_shared<std::promise<std::optional<ClipboardPicture>>>();
  auto future = promise->get_future();
  run_on_main([promise] { promise->set_value(read_clipboard_picture()); });
  // A timeout looks like a clipboard without a picture to the caller; the queued read may still
  // run, but its result is dropped.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// From another thread the write is only queued, and true is returned before it has happened. The
// text is therefore captured by value.
bool Platform::write_text(const std::string& text) {
  auto write = [text] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // Asks the desktop's clipboard manager to take a copy, so the text can outlast the program.
    gtk_clipboard_store(cb);
    return true;
  };
  if (on_main_thread()) return write();
  run_on_main([write] { write(); });
  return true;
}

// The GIF on the clipboard: its bytes as image/gif, and its file as a file list in the two
// forms Linux desktops paste files from (text/uri-list, and GNOME's copied-files list). A
// one-frame GIF (a still picture) is offered as image/png too, the one picture type most
// programs paste.
namespace {
// One block with everything the clipboard may be asked for. Once GTK has accepted it, it belongs
// to the clipboard and lives until the `clear` callback deletes it.
struct GifClip {
  std::vector<std::uint8_t> bytes;
  std::string uri;
  std::string png;  // empty for an animation
};
// The numbers tie the target table to the data callback, which receives the chosen one as `info`.
enum GifTarget : guint { kGifImage, kGifUriList, kGifGnomeFiles, kGifPng };

// The PNG of a GIF with one frame; empty for an animation or what does not decode.
std::string still_gif_as_png(const std::vector<std::uint8_t>& gif) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("gif", nullptr);
  if (!loader) return {};
  std::string png;
  bool fed = gdk_pixbuf_loader_write(loader, gif.data(), gif.size(), nullptr);
  // The loader has to be closed even after a failed write, so the close call stands before `&&`,
  // where it can't be skipped.
  fed = gdk_pixbuf_loader_close(loader, nullptr) && fed;
  // The animation, like the still image taken from it, belongs to the loader. Neither is released
  // here, and the loader must live until the PNG has been made.
  GdkPixbufAnimation* anim = fed ? gdk_pixbuf_loader_get_animation(loader) : nullptr;
  if (anim && gdk_pixbuf_animation_is_static_image(anim)) {
    gchar* buf = nullptr;
    gsize size = 0;
    if (GdkPixbuf* still = gdk_pixbuf_animation_get_static_image(anim);
        still && gdk_pixbuf_save_to_buffer(still, &buf, &size, "png", nullptr, nullptr))
      png.assign(buf, size);
    g_free(buf);
  }
  g_object_unref(loader);
  return png;
}
}  // namespace

// Offers one GIF in several forms at once and returns nullopt on success, otherwise an error text.
// file_path has to be absolute, as no file URI can be made from a relative one.
std::optional<std::string> Platform::write_gif(const std::vector<std::uint8_t>& gif, const std::string& file_path) {
  gchar* uri = g_filename_to_uri(file_path.c_str(), nullptr, nullptr);
  if (!uri) return std::string("无法把缓存文件写成地址");
  // A raw pointer because ownership passes through GTK's C interface: to the clipboard if it
  // accepts the data, or to the delete in the failure branch.
  auto* clip = new GifClip{gif, uri, still_gif_as_png(gif)};
  g_free(uri);
  auto put = [clip]() -> std::optional<std::string> {
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("image/gif"), 0, kGifImage},
        {const_cast<gchar*>("text/uri-list"), 0, kGifUriList},
        {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGifGnomeFiles},
        {const_cast<gchar*>("image/png"), 0, kGifPng},
    };
    // The PNG is the last target: an animation offers the first three only.
    const guint count = clip->png.empty() ? G_N_ELEMENTS(targets) - 1 : G_N_ELEMENTS(targets);
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Called each time a program pastes, possibly long after write_gif has returned, so it may use
    // only the block in `user`.
    auto get = [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
      auto* c = static_cast<GifClip*>(user);
      if (info == kGifImage) {
        gtk_selection_data_set(data, gdk_atom_intern_static_string("image/gif"), 8, c->bytes.data(),
                               static_cast<gint>(c->bytes.size()));
      } else if (info == kGifPng) {
        gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                               reinterpret_cast<const guchar*>(c->png.data()), static_cast<gint>(c->png.size()));
      } else {
        std::string text = info == kGifUriList ? c->uri + "\r\n" : "copy\n" + c->uri;
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
      }
    };
    auto clear = [](GtkClipboard*, gpointer user) { delete static_cast<GifClip*>(user); };
    if (!gtk_clipboard_set_with_data(cb, targets, count, get, clear, clip)) {
      // GTK ignores both callbacks when it refuses the data, so `clear` won't run and the block
      // has to be freed here.
      delete clip;
      return std::string("剪贴板不接受数据");
    }
    // Names the targets worth keeping; it has to come before the store call, which saves just
    // these.
    gtk_clipboard_set_can_store(cb, targets, count);
    gtk_clipboard_store(cb);
    return std::nullopt;
  };
  if (on_main_thread()) return put();
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  run_on_main([promise, put] { promise->set_value(put()); });
  // The queued `put` still owns the block after this timeout and may yet place the GIF on the
  // clipboard.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::string("剪贴板没有响应");
  return future.get();
}

// Needs no Platform object, so it also works before one exists. If GTK can't be started, for
// example without a display, the message goes to standard error instead.
void show_error_box(const std::string& caption, const std::string& text) {
  if (!gtk_ready() && !init_gtk()) {
    std::string line = caption + ": " + text + "\n";
    (void)!::write(2, line.data(), line.size());
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

// ---------------------------------------------------------------- window geometry

bool Platform::Impl::tracked(const std::string& label) const {
  // A configured filter replaces the default rule completely, so it also decides about download
  // windows.
  if (config.window_state_filter) return config.window_state_filter(label);
  return !is_download_label(label);
}

void Platform::Impl::load_window_states() {
  // Without a configuration folder nothing is loaded, and write_window_states likewise writes
  // nothing; states then last only as long as the program.
  if (config.config_dir.empty()) return;
  fs::path file = config.config_dir / config.window_state_file;
  std::error_code ec;
  // A missing file is the normal first start and is passed over without a warning.
  if (!fs::is_regular_file(file, ec)) return;
  // The limit is 4 * 1048576 = 4194304 bytes, checked before reading so that a huge file is never
  // taken into memory.
  if (fs::file_size(file, ec) > (4u << 20)) {
    SPDLOG_WARN("窗口状态文件过大，已忽略: {}", file.string());
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  JsonReadOptions depth;  // depth-limited like every settings file
  depth.depth_limit = kJsonFileDepthLimit;
  auto parsed = read_ordered_json(buf.str(), depth);
  if (!parsed || !parsed->is_object()) {
    SPDLOG_WARN("窗口状态文件无效，已忽略: {}", file.string());
    return;
  }
  // Reached only with a valid JSON object. On the earlier returns window_states stays as it was,
  // so windows simply open with their defaults.
  window_states = std::move(parsed).value();
}

void Platform::Impl::remember_window_state(Window* w) {
  // A destroyed window has no usable GTK handle to ask for its geometry; its last remembered entry
  // is kept.
  if (w->destroyed_ || !tracked(w->label_)) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(w->window_, &width, &height);
  gtk_window_get_position(w->window_, &x, &y);
  nlohmann::ordered_json entry;
  entry["width"] = static_cast<std::uint32_t>(std::max(width, 0));
  entry["height"] = static_cast<std::uint32_t>(std::max(height, 0));
  entry["x"] = x;
  entry["y"] = y;
  // While maximized, the current position is that of the maximized window, so the position from
  // before is recorded here instead.
  entry["prev_x"] = w->maximized_ ? w->normal_x_ : x;
  entry["prev_y"] = w->maximized_ ? w->normal_y_ : y;
  entry["maximized"] = w->maximized_;
  entry["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window_)));
  entry["decorated"] = static_cast<bool>(gtk_window_get_decorated(w->window_));
  entry["fullscreen"] = w->fullscreen_;
  window_states[w->label_] = std::move(entry);
  // Written at once, so a later crash loses no geometry already remembered.
  write_window_states();
}

void Platform::Impl::write_window_states() {
  if (config.config_dir.empty()) return;
  // Labels the filter refuses never stay in the file.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Goes through all remembered entries, not just open windows, so the geometry of a window closed
  // earlier survives the next write.
  for (auto& [label, entry] : window_states.items())
    if (tracked(label)) out[label] = entry;
  // Replacing the file as a whole keeps the previous one intact if writing fails; the failure is
  // logged and otherwise has no effect.
  auto st = write_file_atomically(config.config_dir / config.window_state_file, out.dump(2));
  if (!st) SPDLOG_WARN("窗口状态未保存: {}", st.error());
}

// Returns whether the window was shown. A window without a saved entry is shown and brought to the
// front; one saved as hidden, or without a "visible" flag, gets its geometry but stays hidden,
// with false as the result.
bool Platform::Impl::restore_window_state(Window* w) {
  auto it = window_states.find(w->label_);
  if (it == window_states.end() || !it->is_object()) {
    w->show();
    gtk_window_present(w->window_);
    return true;
  }
  const auto& e = *it;
  // Only integers are accepted: 640.5 or "640" in a hand-edited file gives the fallback.
  auto num = [&](const char* k, long fallback) -> long {
    auto f = e.find(k);
    return f != e.end() && f->is_number_integer() ? f->get<long>() : fallback;
  };
  auto flag = [&](const char* k) {
    auto f = e.find(k);
    return f != e.end() && f->is_boolean() && f->get<bool>();
  };
  long width = num("width", 0), height = num("height", 0);
  // Both dimensions must be usable, otherwise the window's default size is taken for both. The
  // bounds also keep the casts to int within range.
  const bool sized = width > 0 && height > 0 && width < 100000 && height < 100000;
  int cur_w = 0, cur_h = 0;
  gtk_window_get_default_size(w->window_, &cur_w, &cur_h);
  const int want_w = sized ? static_cast<int>(width) : cur_w, want_h = sized ? static_cast<int>(height) : cur_h;
  // A saved position off every monitor (a screen since removed or made smaller) is not used;
  // size, minimum and position are kept within the work area of the monitor shown on.
  const long sx = num("x", 0), sy = num("y", 0);
  // Both keys must be present. The range leaves room for negative coordinates, which monitors left
  // of or above the primary one have.
  const bool placed = e.contains("x") && e.contains("y") && sx > -100000 && sx < 100000 && sy > -100000 && sy < 100000;
  std::optional<GdkRectangle> area;
  if (placed) area = work_area_showing(static_cast<int>(sx), static_cast<int>(sy), want_w, want_h);
  const bool on_screen = area.has_value();
  // With no usable position, the primary monitor serves only to limit the size; on_screen stays
  // false, so the window is not moved.
  if (!area) area = primary_work_area();
  int fit_w = want_w, fit_h = want_h;
  if (area) {
    fit_w = std::min(fit_w, area->width);
    fit_h = std::min(fit_h, area->height);
    apply_size_limits(w->window_, area, w->min_width_, w->min_height_);
  }
  // Skipped when there is neither a saved size nor a reduction to fit the monitor, which leaves
  // the default size alone.
  if (sized || fit_w != want_w || fit_h != want_h) gtk_window_resize(w->window_, fit_w, fit_h);
  if (on_screen) {
    // Pulls the window back so that it fits entirely. On an area from 0 with width 1920, a window
    // 1200 wide saved at x = 1500 is moved to 1920 - 1200 = 720.
    const int x = static_cast<int>(std::clamp<long>(sx, area->x, std::max<long>(area->x, area->x + area->width - fit_w)));
    const int y = static_cast<int>(std::clamp<long>(sy, area->y, std::max<long>(area->y, area->y + area->height - fit_h)));
    // Clears a placement policy such as centring before the move, so that it doesn't compete with
    // the saved position.
    gtk_window_set_position(w->window_, GTK_WIN_POS_NONE);
    gtk_window_move(w->window_, x, y);
  }
  // Tested for presence because `flag` reads a missing key as false, which would strip the frame
  // from a window saved without this entry.
  if (e.contains("decorated")) gtk_window_set_decorated(w->window_, flag("decorated"));
  // Comes after resize and move, so that leaving the maximized or fullscreen state returns to the
  // saved normal geometry.
  if (flag("maximized")) gtk_window_maximize(w->window_);
  if (flag("fullscreen")) gtk_window_fullscreen(w->window_);
  if (flag("visible")) {
    w->show();
    return true;
  }
  return false;
}

void Platform::save_window_states() {
  for (auto& l : labels())
    if (Window* w = find_window(l)) impl_->remember_window_state(w);
  // Writes even if no open window was remembered, so the file also reflects the current filter.
  impl_->write_window_states();
}

// ---------------------------------------------------------------- "plugin:" commands

fs::path Platform::Impl::store_path(const std::string& name, std::string* error) const {
  // Keeps store files inside the configuration folder: "settings.json" or "sub/a.json" is joined
  // to it, while an empty name, an absolute path or one with a ".." part is refused. An empty
  // result means refusal, with the text in *error.
  fs::path p(name);
  bool bad = name.empty() || p.is_absolute() || config.config_dir.empty();
  for (const auto& part : p)
    if (part == "..") bad = true;
  if (bad) {
    *error = "store path `" + name + "` is not allowed";
    return {};
  }
  return config.config_dir / p;
}

// Dispatches one page command by facility and then by name. Most branches reply before returning;
// dialogs and the clipboard read copy `reply` and answer once the user or the clipboard's owner
// has responded.
void Platform::Impl::handle_plugin(const std::string& name, const Json& args, Window* sender,
                                   std::function<void(InvokeReply)> reply) {
  auto bar = name.find('|');
  // Skips the 7 characters of "plugin:". In "plugin:window|show" the bar is at 13, so 13 - 7 = 6
  // characters give "window", and "show" follows. Without a bar both parts stay empty and the
  // command ends as not found.
  std::string facility = bar == std::string::npos ? "" : name.substr(7, bar - 7);
  std::string cmd = bar == std::string::npos ? "" : name.substr(bar + 1);
  auto not_found = [&] { reply(InvokeReply::fail("Command " + name + " not found")); };

  if (facility == "event") {
    std::string event = str_arg(args, "event");
    if (event.empty()) return reply(InvokeReply::fail("event name missing"));
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (cmd == "emit") {
      self->emit_all(event, payload);
      return reply(InvokeReply::ok());
    }
    if (cmd == "emit_to") {
      self->emit_to(str_arg(args, "target"), event, payload);
      return reply(InvokeReply::ok());
    }
    // Subscriptions live in the page; the call only passes the window's access check.
    if (cmd == "listen" || cmd == "unlisten") return reply(InvokeReply::ok());
    return not_found();
  }

  // Handled before the general window branch, which demands that the label name an existing
  // window, whereas here it names the one to be made.
  if ((facility == "window" && cmd == "create") || (facility == "webview" && cmd == "create_webview_window")) {
    {
      WindowOptions o;
      o.label = str_arg(args, "label");
      o.url = str_arg(args, "url", "/");
      o.title = str_arg(args, "title", config.product_name);
      // The fallback is the value already in WindowOptions, so a missing or out-of-range size
      // keeps the built-in default.
      o.width = int_arg(args, "width", o.width);
      o.height = int_arg(args, "height", o.height);
      o.min_width = int_arg(args, "minWidth", 0);
      o.min_height = int_arg(args, "minHeight", 0);
      o.visible = bool_arg(args, "visible", true);
      o.center = bool_arg(args, "center", false);
      o.resizable = bool_arg(args, "resizable", true);
      o.maximizable = bool_arg(args, "maximizable", true);
      o.minimizable = bool_arg(args, "minimizable", true);
      o.decorations = bool_arg(args, "decorations", true);
      o.always_on_top = bool_arg(args, "alwaysOnTop", false);
      o.focus = bool_arg(args, "focus", true);
      o.owner = str_arg(args, "parent");
      auto made = self->create_window(o);
      if (!made) return reply(InvokeReply::fail(made.error()));
      return reply(InvokeReply::ok());
    }
  }
  if (facility == "window") {
    if (cmd == "get_all_windows") return reply(InvokeReply::ok(window_list(*self)));
    // A page that gives no label means its own window.
    std::string label = str_arg(args, "label", sender->label());
    Window* w = self->find_window(label);
    if (!w) return reply(InvokeReply::fail("window not found: " + label));
    if (cmd == "show") w->show();
    else if (cmd == "hide") w->hide();
    else if (cmd == "set_focus") w->focus();
    else if (cmd == "unminimize") w->unminimize();
    else if (cmd == "center") w->center();
    else if (cmd == "close") w->close();
    else if (cmd == "destroy") w->destroy();
    else if (cmd == "is_visible") return reply(InvokeReply::ok(w->is_visible()));
    else if (cmd == "is_minimized") return reply(InvokeReply::ok(w->is_minimized()));
    else if (cmd == "is_always_on_top") return reply(InvokeReply::ok(w->is_always_on_top()));
    else if (cmd == "set_always_on_top") w->set_always_on_top(bool_arg(args, "value", false));
    else if (cmd == "intercept_close") w->set_intercept_close(bool_arg(args, "value", true));
    else return not_found();
    // Shared by the commands above that only act; the queries have already returned their value.
    return reply(InvokeReply::ok());
  }

  if (facility == "store") {
    std::string error;
    fs::path file = store_path(str_arg(args, "path"), &error);
    if (file.empty()) return reply(InvokeReply::fail(error));
    auto opened = KvStore::open(file);
    if (!opened) return reply(InvokeReply::fail(opened.error()));
    auto& store = *opened;
    std::string key = str_arg(args, "key");
    // Opening the store is the whole work of "load", so a failure to open has been reported by
    // now.
    if (cmd == "load") return reply(InvokeReply::ok());
    if (cmd == "get") {
      auto v = store->get(key);
      // A key that is absent is answered with null, not with an error.
      return reply(InvokeReply::ok(v ? *v : Json(nullptr)));
    }
    if (cmd == "has") return reply(InvokeReply::ok(store->has(key)));
    if (cmd == "set") {
      // A "set" without a value stores null under the key.
      store->set(key, args.contains("value") ? args["value"] : Json(nullptr));
      return reply(InvokeReply::ok());
    }
    if (cmd == "delete") return reply(InvokeReply::ok(store->erase(key)));
    if (cmd == "clear" || cmd == "reset") {
      store->clear();
      return reply(InvokeReply::ok());
    }
    if (cmd == "keys") return reply(InvokeReply::ok(store->keys()));
    if (cmd == "values") return reply(InvokeReply::ok(store->values()));
    if (cmd == "entries") {
      Json out = Json::array();
      for (auto& [k, v] : store->entries()) out.push_back(Json::array({k, v}));
      return reply(InvokeReply::ok(out));
    }
    if (cmd == "length") return reply(InvokeReply::ok(store->length()));
    if (cmd == "reload" || cmd == "save") {
      // Both can fail on the file itself, so unlike the other store commands they pass their error
      // on to the page.
      auto st = cmd == "reload" ? store->reload() : store->save();
      return reply(st ? InvokeReply::ok() : InvokeReply::fail(st.error()));
    }
    return not_found();
  }

  if (facility == "dialog") {
    GtkWindow* parent = sender->gtk_window();
    // Falls back to the sender's own title. GTK returns a null pointer for a window without one,
    // which must not reach std::string.
    std::string title = str_arg(args, "title", gtk_window_get_title(parent) ? gtk_window_get_title(parent) : "");
    std::string text = str_arg(args, "message");
    // Buttons are always labelled by us: GTK's stock labels follow the system's language and
    // read "Yes"/"No" on a machine without a Chinese locale.
    if (cmd == "message") {
      std::string ok_label = str_arg(args, "okLabel");
      std::vector<std::pair<std::string, int>> custom = {{ok_label.empty() ? "确定" : ok_label, GTK_RESPONSE_OK}};
      show_message_async(parent, message_type(str_arg(args, "kind", "info")), GTK_BUTTONS_NONE, title, text,
                         [reply](int) { reply(InvokeReply::ok()); }, custom);
      return;
    }
    if (cmd == "confirm" || cmd == "ask") {
      bool ask = cmd == "ask";
      std::string ok_label = str_arg(args, "okLabel"), cancel_label = str_arg(args, "cancelLabel");
      // The declining button is added first and the accepting one last, which fixes their order in
      // the dialog. The response codes differ between "ask" (Yes/No) and "confirm" (OK/Cancel), so
      // the reply must compare with the matching one.
      std::vector<std::pair<std::string, int>> custom = {
          {cancel_label.empty() ? (ask ? "否" : "取消") : cancel_label, ask ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL},
          {ok_label.empty() ? (ask ? "是" : "确定") : ok_label, ask ? GTK_RESPONSE_YES : GTK_RESPONSE_OK}};
      show_message_async(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, title, text,
                         [reply, ask](int r) {
                           // Closing the dialog without choosing gives another code and so answers
                           // false.
                           reply(InvokeReply::ok(r == (ask ? GTK_RESPONSE_YES : GTK_RESPONSE_OK)));
                         },
                         custom);
      return;
    }
    if (cmd == "open" || cmd == "save") return file_dialog(parent, cmd == "save", args, reply);
    return not_found();
  }

  if (facility == "clipboard-manager") {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (cmd == "read_text") {
      // The request returns at once and the text arrives later, so the reply is copied to the
      // heap; the callback's unique_ptr frees it after answering.
      auto* boxed = new std::function<void(InvokeReply)>(reply);
      gtk_clipboard_request_text(
          cb,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::function<void(InvokeReply)>> fn(static_cast<std::function<void(InvokeReply)>*>(data));
            (*fn)(InvokeReply::ok(text ? Json(std::string(text)) : Json(nullptr)));
          },
          boxed);
      return;
    }
    if (cmd == "write_text") {
      self->write_text(str_arg(args, "text"));
      return reply(InvokeReply::ok());
    }
    return not_found();
  }

  if (facility == "shell" && cmd == "open") {
    std::string url = str_arg(args, "path");
    // open_external applies the same rule, but returns only false; testing here first lets the
    // page distinguish a refused link from one that could not be started.
    if (!allowed_link(url)) return reply(InvokeReply::fail("只能打开 http、https、mailto 或 tel 链接"));
    return reply(Platform::open_external(url) ? InvokeReply::ok() : InvokeReply::fail("无法打开链接"));
  }

  if (facility == "app") {
    if (cmd == "version") return reply(InvokeReply::ok(config.version));
    if (cmd == "name") return reply(InvokeReply::ok(config.product_name));
    if (cmd == "identifier") return reply(InvokeReply::ok(config.identifier));
    return not_found();
  }

  if (facility == "window-state") {
    if (cmd == "filename") return reply(InvokeReply::ok(config.window_state_file));
    if (cmd == "save_window_state") {
      self->save_window_states();
      return reply(InvokeReply::ok());
    }
    if (cmd == "restore_state") {
      Window* w = self->find_window(str_arg(args, "label", sender->label()));
      // An unknown label or an untracked window is left alone, and the command still succeeds.
      if (w && tracked(w->label())) restore_window_state(w);
      return reply(InvokeReply::ok());
    }
    return not_found();
  }
  // Catches unknown facilities as well as the commands of "shell" and "webview" that no branch
  // above has taken.
  not_found();
}

}  // namespace zentho::platform
