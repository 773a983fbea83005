#pragma once
// Small interfaces through which the application hands windows, events, dialogs and the
// clipboard to the subsystems. The subsystems never include the platform layer; they get
// these from the application and can be driven headless in tests.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zentho {

// Sends named events to the front end.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every window.
  virtual void emit_all(const std::string& event, const nlohmann::json& payload) = 0;
  // To the window with this label only (nothing when there is none).
  virtual void emit_to(const std::string& label, const std::string& event,
                       const nlohmann::json& payload) = 0;
  // To every window, with the payload's keys in the order they were added (records whose
  // key order is fixed). Sinks that write JSON text keep that order; the default hands the
  // payload to emit_all.
  virtual void emit_all_ordered(const std::string& event, const nlohmann::ordered_json& payload) {
    emit_all(event, nlohmann::json(payload));
  }
  // The same for one window.
  virtual void emit_to_ordered(const std::string& label, const std::string& event,
                               const nlohmann::ordered_json& payload) {
    emit_to(label, event, nlohmann::json(payload));
  }
};

// The icon a message box shows.
enum class DialogKind { Information, Warning, Error };

// Native message boxes and file dialogs. Calls block until the user answers.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  virtual void message(const std::string& title, const std::string& text, DialogKind kind) = 0;
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
};

// What the clipboard holds for a picture paste: the files a file manager copied (in order),
// else one picture, either encoded as the clipboard carries it (PNG, JPEG, ...) or as 8-bit
// RGBA pixels, top row first. Decoding is the recognition subsystem's business.
struct ClipboardPicture {
  std::vector<std::string> files;
  std::vector<std::uint8_t> encoded;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// System clipboard: text, and an animated GIF offered both as image data and as a file.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::optional<std::string> read_text() = 0;
  virtual bool write_text(const std::string& text) = 0;
  // Copied files or a picture; nothing when the clipboard holds neither or cannot be read.
  virtual std::optional<ClipboardPicture> read_picture() { return std::nullopt; }
  // Replaces the clipboard's content by the GIF bytes (image/gif) and the file at
  // `file_path` (a file list, as file managers copy files). Nothing on success, otherwise
  // the reason.
  virtual std::optional<std::string> write_gif(const std::vector<std::uint8_t>& gif, const std::string& file_path) {
    return std::string("clipboard without image support");
  }
};

// What a hidden download window tells its owner. Every hook runs on the window's (main)
// thread.
struct DownloadWindowHooks {
  // A navigation of the window's page; false cancels it.
  std::function<bool(const std::string& uri)> allow_navigation;
  // A download begins; true lets it go on into `destination` (which the hook sets).
  std::function<bool(const std::string& uri, std::string& destination)> requested;
  // A download ended: its path when known, whether it succeeded, and a reason of ours when
  // the window stopped it (empty otherwise).
  std::function<void(const std::string& uri, const std::optional<std::string>& path, bool success,
                     const std::string& reason)>
      finished;
  std::function<void()> close_requested;
  std::function<void()> destroyed;
  std::uint64_t max_bytes = 0;  // a download growing beyond this is cancelled (0: no cap)
};

// Hidden windows in a web context of their own (no command channel, no program scheme)
// that open outside pages to catch one download. Each call answers nothing on success or
// the reason of its failure.
class DownloadWindows {
 public:
  virtual ~DownloadWindows() = default;
  virtual std::optional<std::string> create_download_window(const std::string& label, const std::string& title,
                                                            int width, int height, DownloadWindowHooks hooks) = 0;
  virtual std::optional<std::string> navigate_download_window(const std::string& label, const std::string& url) = 0;
  // Destroys the window when it exists.
  virtual std::optional<std::string> destroy_download_window(const std::string& label) = 0;
};

// Hands events on to a sink until detached, then drops them. Background work that may end
// after the windows are gone (index updates, downloads) holds this instead of the windows'
// sink: once `detach` returns, no event reaches the target, and an event being handed on
// when it is called has finished.
class RelayEventSink final : public EventSink {
 public:
  explicit RelayEventSink(EventSink* target) : target_(target) {}
  void detach() {
    std::lock_guard lock(mu_);
    target_ = nullptr;
  }
  bool attached() const {
    std::lock_guard lock(mu_);
    return target_ != nullptr;
  }
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    if (target_) target_->emit_all(event, payload);
  }
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    if (target_) target_->emit_to(label, event, payload);
  }
  void emit_all_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    if (target_) target_->emit_all_ordered(event, payload);
  }
  void emit_to_ordered(const std::string& label, const std::string& event,
                       const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    if (target_) target_->emit_to_ordered(label, event, payload);
  }

 private:
  mutable std::mutex mu_;  // one event at a time: the windows' sink only queues it
  EventSink* target_;
};

// An event sink that drops everything (start-up before windows exist, tools, tests).
class NullEventSink final : public EventSink {
 public:
  void emit_all(const std::string&, const nlohmann::json&) override {}
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
};

}  // namespace zentho
