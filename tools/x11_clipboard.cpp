/*
 * Reads the X11 CLIPBOARD selection through a hidden window. A read connects if needed, asks the
 * owner which types it offers, then converts the first suitable one. Each conversion has the owner
 * store its answer in one property of that window, which is read out and deleted. Large answers
 * come in pieces through the same property, so conversions must run one after another. Failures,
 * refusals and timeouts all end as an empty optional.
 */
#include "x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <optional>
#include <string>
#include <vector>

namespace zentho::tools {
namespace {

// Largest selection read (an encoded picture).
constexpr std::size_t kMaxSelectionBytes = 512u << 20;
// Limits each single wait, not a whole read: every piece of an incremental transfer starts a new
// five seconds.
constexpr auto kWait = std::chrono::seconds(5);

// Connects to the display on first use, so commands that never read the clipboard cost nothing.
class X11Clipboard final : public Clipboard {
 public:
  ~X11Clipboard() override {
    if (!dpy_) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

  // Text only when the owner offers a text type: some owners answer any request with their
  // one content (a picture's bytes, say), whatever type was asked for.
  std::optional<std::string> read_text() override {
    if (!connect()) return std::nullopt;
    auto names = target_names();
    if (!names) return std::nullopt;
    // In order of preference; if the first offered type fails to convert, the second is still
    // tried.
    for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8"})
      if (std::find(names->begin(), names->end(), t) != names->end())
        if (auto s = convert(atom(t))) return s;
    return std::nullopt;
  }
  bool write_text(const std::string&) override { return false; }

  // Copied files win over image data: when a file list yields at least one path, encoded stays
  // empty and no image type is requested. Otherwise the first offered image type with a non-empty
  // answer is used, PNG first.
  std::optional<ClipboardPicture> read_picture() override {
    if (!connect()) return std::nullopt;
    auto targets = target_names();
    if (!targets) return std::nullopt;
    const std::vector<std::string>& names = *targets;
    auto has = [&](const char* t) { return std::find(names.begin(), names.end(), t) != names.end(); };
    ClipboardPicture pic;
    // This format opens with a line naming the action (copy or cut), hence the true that skips it;
    // text/uri-list has no such line.
    if (has("x-special/gnome-copied-files"))
      if (auto s = convert(atom("x-special/gnome-copied-files"))) pic.files = files_of(*s, true);
    if (pic.files.empty() && has("text/uri-list"))
      if (auto s = convert(atom("text/uri-list"))) pic.files = files_of(*s, false);
    if (!pic.files.empty()) return pic;
    for (const char* t : {"image/png", "image/jpeg", "image/webp", "image/gif"}) {
      if (!has(t)) continue;
      if (auto s = convert(atom(t)); s && !s->empty()) {
        pic.encoded.assign(s->begin(), s->end());
        return pic;
      }
    }
    return std::nullopt;
  }

 private:
  // Makes one attempt only: after a failed open, tried_ makes later reads return at once instead
  // of trying the display again.
  bool connect() {
    if (dpy_) return true;
    if (tried_) return false;
    tried_ = true;
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    // Never mapped, so nothing shows on screen; it exists to receive the selection property and
    // its events.
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    // Without this mask no PropertyNotify would arrive, and incremental transfers would time out
    // in convert.
    XSelectInput(dpy_, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    prop_ = XInternAtom(dpy_, "ZENTHO_SELECTION", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    return true;
  }

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  // The types the clipboard's owner offers (its TARGETS), by name.
  std::optional<std::vector<std::string>> target_names() {
    auto targets = convert(atom("TARGETS"));
    if (!targets) return std::nullopt;
    std::vector<std::string> names;
    // Format 32 data is handed over by Xlib as an array of longs, and take_property keeps that
    // layout, so the bytes can be read as Atoms directly.
    const auto* atoms = reinterpret_cast<const Atom*>(targets->data());
    for (std::size_t i = 0; i < targets->size() / sizeof(Atom); ++i) {
      if (char* n = XGetAtomName(dpy_, atoms[i])) {
        names.emplace_back(n);
        XFree(n);
      }
    }
    return names;
  }

  // file:// URIs, one per line, percent-decoded.
  static std::vector<std::string> files_of(const std::string& text, bool skip_first) {
    std::vector<std::string> out;
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (std::exchange(first, false) && skip_first) continue;
      if (line.rfind("file://", 0) != 0) continue;
      std::string path;
      std::size_t i = 7;
      if (line.compare(i, 9, "localhost") == 0) i += 9;
      for (; i < line.size(); ++i) {
        // A percent sign without two hex digits after it is kept as an ordinary character.
        if (line[i] == '%' && i + 2 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
          path += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          path += line[i];
        }
      }
      if (!path.empty() && path[0] == '/') out.push_back(path);
    }
    return out;
  }

  // Waits for an event of `type` on our window (true) or gives up after kWait.
  bool wait_for(int type, XEvent& ev) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // Drains Xlib's own queue before polling, since events already read from the socket would
      // not wake poll. Events that don't match are discarded, including the PropertyNotify that
      // precedes a SelectionNotify.
      while (XPending(dpy_)) {
        XNextEvent(dpy_, &ev);
        if (ev.type == type && ev.xany.window == win_) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // The property's whole value, deleted after reading; type and format returned.
  bool take_property(std::string& out, Atom& type) {
    long offset = 0;
    for (;;) {
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // Lengths and offsets count 32-bit units, so one round fetches up to 4 MiB. Deletion is left
      // off here because the value may take several rounds.
      if (XGetWindowProperty(dpy_, win_, prop_, offset, 1 << 20, False, AnyPropertyType, &type, &format, &items, &after,
                             &data) != Success)
        return false;
      // 32-bit items arrive as longs (the size of an Atom here).
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (data) {
        out.append(reinterpret_cast<const char*>(data), items * unit);
        XFree(data);
      }
      if (out.size() > kMaxSelectionBytes) return false;
      if (after == 0) break;
      // Advances by the size on the wire, not in memory: 4194304 items of format 8 move the offset
      // by 1048576, and format 32 items count as one unit each even where a long has 8 bytes.
      offset += static_cast<long>(items * static_cast<unsigned long>(format / 8) / 4);
    }
    // For an incremental transfer this deletion is also the signal to the owner to send the next
    // piece, so it must come only after the full value is read.
    XDeleteProperty(dpy_, win_, prop_);
    XFlush(dpy_);
    return true;
  }

  // Requests one type and returns its raw bytes. A property of None in the answer means the owner
  // refused or there is no owner.
  std::optional<std::string> convert(Atom target) {
    XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    if (!wait_for(SelectionNotify, ev) || ev.xselection.property == None) return std::nullopt;
    std::string value;
    Atom type = None;
    if (!take_property(value, type)) return std::nullopt;
    // An INCR value is only an announcement, so its content is dropped; take_property has already
    // deleted it, which starts the transfer.
    if (type != incr_) return value;
    // Incremental transfer: each new value of the property is one piece, an empty one ends it.
    std::string whole;
    for (;;) {
      if (!wait_for(PropertyNotify, ev)) return std::nullopt;
      // Our own deletions raise PropertyNotify too, with state PropertyDelete; treating one as a
      // piece could read an absent property as the empty end marker.
      if (ev.xproperty.atom != prop_ || ev.xproperty.state != PropertyNewValue) continue;
      std::string piece;
      if (!take_property(piece, type)) return std::nullopt;
      if (piece.empty()) return whole;
      whole += piece;
      // take_property limits one piece only, so the sum needs its own check.
      if (whole.size() > kMaxSelectionBytes) return std::nullopt;
    }
  }

  Display* dpy_ = nullptr;
  bool tried_ = false;
  Window win_ = 0;
  Atom clipboard_ = 0, prop_ = 0, incr_ = 0;
};

}  // namespace

// An empty DISPLAY counts as unset. A non-null result does not prove that the display can be
// opened; if it can't, the reads return nothing.
std::unique_ptr<Clipboard> open_x11_clipboard() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  return std::make_unique<X11Clipboard>();
}

}  // namespace zentho::tools
