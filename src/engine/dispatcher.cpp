/*
 * Carries engine output from one reader thread to the requests waiting for it. The reader loop
 * cuts the bytes into lines and broadcasts each to the channels in the dispatcher's table, where a
 * receiver takes it from its own queue. A channel's two ends share one state, and either end marks
 * itself gone there so that the other stops waiting or sending. Once output ends, the dispatcher
 * closes for good: its senders are dropped, which wakes their receivers.
 */
#include "common/utf8.h"
#include "engine/dispatcher.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zentho::engine {

// Also false for a sender that is empty, moved from or already dropped, since it holds no state.
bool LineSender::send(std::string line) const {
  if (!s_) return false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone) return false;
    s_->queue.push_back(std::move(line));
  }
  // Notified after the lock is released, so the woken receiver need not wait for this thread to
  // let go of it.
  s_->cv.notify_one();
  return true;
}

// Lines already queued stay, so the receiver can still drain them. A second call does nothing.
void LineSender::drop() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    s_->sender_gone = true;
  }
  s_->cv.notify_all();
  s_.reset();
}

// Clearing the queue frees unread lines, and the flag makes later sends fail instead of filling a
// queue nobody reads.
LineReceiver::~LineReceiver() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->receiver_gone = true;
  s_->queue.clear();
}

std::optional<std::string> LineReceiver::recv() {
  if (!s_) return std::nullopt;
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->sender_gone; });
  // The wait has ended, so an empty queue here means the sender is gone.
  if (s_->queue.empty()) return std::nullopt;
  std::string line = std::move(s_->queue.front());
  s_->queue.pop_front();
  return line;
}

RecvStatus LineReceiver::recv_until(std::chrono::steady_clock::time_point deadline,
                                    std::string& line) {
  if (!s_) return RecvStatus::Disconnected;
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->sender_gone; });
  // A queued line wins over both a passed deadline and a gone sender, so no line is lost at
  // disconnect.
  if (!s_->queue.empty()) {
    line = std::move(s_->queue.front());
    s_->queue.pop_front();
    return RecvStatus::Line;
  }
  return s_->sender_gone ? RecvStatus::Disconnected : RecvStatus::Timeout;
}

std::pair<LineSender, LineReceiver> make_line_channel() {
  auto s = std::make_shared<detail::ChannelState>();
  return {LineSender(s), LineReceiver(s)};
}

// After close the new sender is dropped at once, so its receiver sees a disconnect rather than
// waiting for output that cannot come.
void Dispatcher::register_sender(const std::string& key, LineSender sender) {
  LineSender old;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      old = std::move(sender);  // dropped below, outside the lock
    } else {
      auto it = table_.find(key);
      if (it != table_.end()) {
        old = std::move(it->second);
        it->second = std::move(sender);
      } else {
        table_.emplace(key, std::move(sender));
      }
    }
  }
}

void Dispatcher::unregister(const std::string& key) {
  LineSender old;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(key);
    if (it == table_.end()) return;
    old = std::move(it->second);
    table_.erase(it);
  }
}

void Dispatcher::unregister_if(const std::string& key, const void* id) {
  LineSender old;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(key);
    if (it == table_.end() || it->second.id() != id) return;
    old = std::move(it->second);
    table_.erase(it);
  }
}

// Holds the table lock while each send takes its channel's lock, so code holding a channel lock
// must not call into the dispatcher. A failed send leaves its entry in place until it is
// unregistered.
void Dispatcher::broadcast(const std::string& line) {
  std::lock_guard lock(mu_);
  for (auto& [key, sender] : table_) (void)sender.send(line);
}

void Dispatcher::close() {
  std::unordered_map<std::string, LineSender> dropped;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the swap, so no registration can slip in between and be left
    // waiting.
    closed_ = true;
    dropped.swap(table_);
  }
}

bool Dispatcher::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Dispatcher::has_key_with_prefix(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, sender] : table_)
    if (key.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

std::size_t Dispatcher::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::shared_ptr<Dispatcher> dispatcher_new() { return std::make_shared<Dispatcher>(); }
void dispatcher_register(Dispatcher& d, const std::string& key, LineSender sender) {
  d.register_sender(key, std::move(sender));
}
void dispatcher_unregister(Dispatcher& d, const std::string& key) { d.unregister(key); }
void dispatcher_broadcast(Dispatcher& d, const std::string& line) { d.broadcast(line); }
void dispatcher_close(Dispatcher& d) { d.close(); }

bool is_valid_utf8(std::string_view s) { return zentho::is_valid_utf8(s); }

// A line may span several reads, so `line` and `overlong` live across them.
void engine_reader_loop(std::shared_ptr<Dispatcher> dispatcher, UniqueFd out,
                        std::shared_ptr<ChildProcess> child) {
  std::vector<char> buf(8192);
  std::string line;
  bool overlong = false;
  auto deliver = [&] {
    if (!overlong) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (is_valid_utf8(line)) dispatcher->broadcast(line);
    }
    line.clear();
    overlong = false;
  };
  for (;;) {
    ssize_t n = ::read(out.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // any other read failure ends the output
    }
    if (n == 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (!overlong) {
        std::size_t add = static_cast<std::size_t>(stop - p);
        if (line.size() + add > kMaxEngineLineBytes + 1) {  // +1 leaves room for a "\r"
          overlong = true;
          // The rest of this line is skipped up to its newline, which keeps the buffer bounded.
          line.clear();
        } else {
          line.append(p, add);
        }
      }
      if (!nl) break;
      deliver();
      p = nl + 1;
    }
  }
  // Output that ends without a newline still yields its last line, before the close below
  // disconnects the receivers.
  if (!line.empty() || overlong) deliver();
  out.reset();
  dispatcher->close();
  if (child) child->try_reap();
}

namespace {
struct ReaderArgs {
  std::shared_ptr<Dispatcher> dispatcher;
  UniqueFd out;
  std::shared_ptr<ChildProcess> child;
};
void* reader_main(void* p) {
  std::unique_ptr<ReaderArgs> args(static_cast<ReaderArgs*>(p));
  engine_reader_loop(std::move(args->dispatcher), std::move(args->out), std::move(args->child));
  return nullptr;
}
}  // namespace

Status start_reader_thread(std::shared_ptr<Dispatcher> dispatcher, UniqueFd out,
                           std::shared_ptr<ChildProcess> child) {
  auto args = std::make_unique<ReaderArgs>(ReaderArgs{std::move(dispatcher), std::move(out), std::move(child)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, reader_main, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Err{os_error_text(rc)};
  // The thread now owns the arguments and may already have deleted them; release() only forgets
  // the pointer. When creation fails, they are freed here instead.
  args.release();
  return ok_status();
}

}  // namespace zentho::engine
