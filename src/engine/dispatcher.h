#pragma once
// Line channels and the line dispatcher of an engine process: the reader thread reads the
// engine's output line by line and hands every line to each request registered at the time.

#include "engine/process.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zentho::engine {

namespace detail {
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end of a line channel. Dropping it disconnects the channel.
class LineSender {
 public:
  LineSender() = default;
  explicit LineSender(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  LineSender(LineSender&&) noexcept = default;
  LineSender& operator=(LineSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~LineSender() { drop(); }
  // False when the receiving end is gone.
  bool send(std::string line) const;
  void drop();
  // Identifies the channel (for removing exactly this registration).
  const void* id() const { return s_.get(); }

 private:
  std::shared_ptr<detail::ChannelState> s_;
};

enum class RecvStatus { Line, Timeout, Disconnected };

inline constexpr const char* kRecvTimeoutText = "timed out waiting on channel";
inline constexpr const char* kRecvDisconnectedText = "channel is empty and sending half is closed";

// The receiving end of a line channel.
class LineReceiver {
 public:
  LineReceiver() = default;
  explicit LineReceiver(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept = default;
  ~LineReceiver();
  // Waits without limit; nothing once the channel is empty and disconnected.
  std::optional<std::string> recv();
  // Waits at most until the deadline (not at all once it has passed).
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::string& line);

 private:
  std::shared_ptr<detail::ChannelState> s_;
};

std::pair<LineSender, LineReceiver> make_line_channel();

// Request key -> sender of that request's channel, plus the closed flag.
class Dispatcher {
 public:
  void register_sender(const std::string& key, LineSender sender);
  void unregister(const std::string& key);
  // Removes the key only while it still holds the sender of channel `id`, so that a request
  // whose registration was replaced does not remove its successor's.
  void unregister_if(const std::string& key, const void* id);
  void broadcast(const std::string& line);
  void close();
  bool closed() const;
  bool has_key_with_prefix(const std::string& prefix) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, LineSender> table_;
  bool closed_ = false;
};

std::shared_ptr<Dispatcher> dispatcher_new();
void dispatcher_register(Dispatcher& d, const std::string& key, LineSender sender);
void dispatcher_unregister(Dispatcher& d, const std::string& key);
void dispatcher_broadcast(Dispatcher& d, const std::string& line);
void dispatcher_close(Dispatcher& d);

// Longest engine output line kept; a longer line is dropped whole.
inline constexpr std::size_t kMaxEngineLineBytes = 64 * 1024;

bool is_valid_utf8(std::string_view s);

// Body of a reader thread: reads `out` through an 8192-byte buffer, broadcasts each line
// (without "\n" and one "\r" before it), drops lines that are not UTF-8 or too long, and
// closes the dispatcher at end of output. `child`, when given, is reaped if it has ended.
void engine_reader_loop(std::shared_ptr<Dispatcher> dispatcher, UniqueFd out,
                        std::shared_ptr<ChildProcess> child = nullptr);

// Starts engine_reader_loop on a detached thread with a 2 MiB stack. The error is the
// system's text.
Status start_reader_thread(std::shared_ptr<Dispatcher> dispatcher, UniqueFd out,
                           std::shared_ptr<ChildProcess> child);

}  // namespace zentho::engine
