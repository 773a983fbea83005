/*
 * Keeps one primary process per user and identifier, and passes the arguments of later starts to
 * it. claim_single_instance finds a private folder and tries a lock file there: whoever gets the
 * lock binds a Unix socket and runs InstanceServer::loop on its own thread, while a loser sends
 * its working directory and arguments as length-prefixed frames and waits for a one-byte answer.
 * The lock, not the socket file, decides who is primary, so it is taken before the socket is
 * touched and released last. The callback runs on the server's thread.
 */
#include "platform/single_instance.h"

#include "common/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zentho::platform {

namespace fs = std::filesystem;

namespace {

// The working directory takes one frame, so this admits up to 4096 arguments.
constexpr std::uint32_t kMaxFrames = 4097;
constexpr std::uint32_t kMaxFrameBytes = 64 * 1024;
// Bounds the message as a whole; the count and frame limits alone would let one connection buffer
// about 256 MiB.
constexpr std::size_t kMaxMessageBytes = 4u << 20;
constexpr std::size_t kMaxConnections = 32;
constexpr auto kConnectionDeadline = std::chrono::seconds(2);

// Lowest byte first whatever the machine's own order: 258 becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(const std::string& in, std::size_t& pos, std::uint32_t* v) {
  // With pos beyond the end the subtraction wraps to a huge number, which the second test catches.
  // On failure pos and *v stay as they were.
  if (in.size() - pos < 4 || pos > in.size()) return false;
  *v = 0;
  // The step through unsigned char matters: a plain char of 0xff may be negative, and widening it
  // would set all the higher bits.
  for (int i = 0; i < 4; ++i) *v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  pos += 4;
  return true;
}

// Reads exactly n bytes; false on end, error or time-out.
bool read_exact(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE would end
    // the process. One send may take only part of the buffer, hence the loop.
    ssize_t put = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Asks the kernel for the other end's user, so it works for both sides: the server checks its
// clients, and a client checks the server before sending its arguments.
bool peer_is_same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Limits each single recv or send, not the exchange as a whole.
void set_timeouts(int fd, int seconds) {
  struct timeval tv {};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// lstat does not follow a link, so a link to a good folder is refused too. Mode 0700 passes, 0750
// does not.
bool owned_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fill_address(const fs::path& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::string s = path.string();
  // Equality is refused as well, because the terminating zero copied below needs the last byte.
  if (s.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, s.c_str(), s.size() + 1);
  return true;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string to_valid_utf8(const std::string& bytes) { return zentho::to_valid_utf8(std::string_view(bytes)); }

// Layout: frame count, then a length and the bytes for each frame, the working directory first.
// "/a" with one argument "x" gives 2, 2, "/a", 1, "x": 15 bytes.
std::string encode_handover(const std::string& cwd, const std::vector<std::string>& args) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(args.size() + 1));
  auto frame = [&](const std::string& s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  };
  frame(cwd);
  for (const auto& a : args) frame(a);
  return out;
}

// Writes to *cwd and *args only after the whole message has passed, so a refused one leaves them
// unchanged.
bool decode_handover(const std::string& bytes, std::string* cwd, std::vector<std::string>* args) {
  std::size_t pos = 0;
  std::uint32_t count = 0;
  if (!get_u32(bytes, pos, &count) || count == 0 || count > kMaxFrames) return false;
  std::vector<std::string> frames;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    // get_u32 leaves pos within the text, so the subtraction cannot wrap; comparing what is left
    // also avoids overflow in pos + len.
    if (!get_u32(bytes, pos, &len) || len > kMaxFrameBytes || bytes.size() - pos < len) return false;
    frames.push_back(bytes.substr(pos, len));
    pos += len;
  }
  if (pos != bytes.size()) return false;
  *cwd = to_valid_utf8(frames[0]);
  args->clear();
  for (std::size_t i = 1; i < frames.size(); ++i) args->push_back(to_valid_utf8(frames[i]));
  return true;
}

// Walks down by descriptor: each part is made and opened relative to the folder already held, so
// swapping a path above it cannot redirect the walk. `parent` must exist and may itself be reached
// through a link.
bool make_private_dirs(const fs::path& parent, const std::vector<std::string>& parts) {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (const auto& part : parts) {
    // Each part must be one plain name; a slash or ".." would step outside the folder held.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
      ::close(fd);
      return false;
    }
    (void)::mkdirat(fd, part.c_str(), 0700);
    // Never through a link: a folder planted in a shared parent must be ours and real.
    int child = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    // The result of mkdirat is ignored because the folder may already exist; this open decides
    // whether it is usable.
    if (child < 0) return false;
    struct stat st {};
    // A folder of the user with another mode is narrowed rather than refused. The mask includes
    // the set-group-ID bit, so 02700 is reset to 0700 too.
    if (::fstat(child, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        ((st.st_mode & 07777) != 0700 && ::fchmod(child, 0700) != 0)) {
      ::close(child);
      return false;
    }
    fd = child;
  }
  ::close(fd);
  return true;
}

namespace {

fs::path& tmp_root_hook() {
  static fs::path root;
  return root;
}

// Whether a socket named `name` in `dir` has a path short enough for a socket address.
bool socket_path_fits(const fs::path& dir, const std::string& name) {
  return (dir / name).string().size() < sizeof(sockaddr_un::sun_path);
}

// The folder, and whether it is ready (made or found as a private folder of the user). A
// folder too deep for the socket `sock_name` (a socket address holds 107 bytes) is passed over
// for the next one, so a long $XDG_RUNTIME_DIR or home still gets a working single instance;
// every start of the same user with the same environment picks the same folder.
bool prepare_instance_dir(fs::path* out, const std::string& sock_name) {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR");
      rt && *rt == '/' && owned_private_dir(rt) && socket_path_fits(rt, sock_name)) {
    *out = rt;
    return true;
  }
  const std::vector<std::string> app_parts{"com.zentho.app", "run"};
  // Stays empty when neither variable holds an absolute path; then the shared temporary folder is
  // used.
  fs::path base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') base = cache;
  else if (const char* home = std::getenv("HOME"); home && *home == '/') base = fs::path(home) / ".cache";
  if (!base.empty() && socket_path_fits(base / app_parts[0] / app_parts[1], sock_name)) {
    // The user's own cache folder: links in it are the user's choice.
    *out = base / app_parts[0] / app_parts[1];
    // The error is dropped because a missing base makes the open in make_private_dirs fail.
    std::error_code ec;
    fs::create_directories(base, ec);
    // A failure here does not go on to the temporary folder. *out is already set, so the caller's
    // warning can name the folder.
    return make_private_dirs(base, app_parts);
  }
  // /tmp is shared with every user: everything below it is made and checked without links.
  const std::string own = "zentho-" + std::to_string(::getuid());
  const fs::path tmp = tmp_root_hook().empty() ? fs::path("/tmp") : tmp_root_hook();
  *out = tmp / own / app_parts[0] / app_parts[1];
  return make_private_dirs(tmp, {own, app_parts[0], app_parts[1]});
}

}  // namespace

void set_instance_tmp_root_for_tests(fs::path root) { tmp_root_hook() = std::move(root); }

// May create the folder as a side effect, and answers its path even when it could not be made
// ready.
fs::path instance_runtime_dir(const std::string& identifier) {
  fs::path dir;
  prepare_instance_dir(&dir, identifier + ".sock");
  return dir;
}

InstanceServer::~InstanceServer() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  // The thread must end before the descriptors it polls are closed, or their numbers could be
  // reused under it. For the same reason the server must not be destroyed from its own callback,
  // where the join would wait for itself.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  // Last, since closing releases the lock: earlier, a new primary could bind its socket and the
  // unlink above would remove it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

enum class Received { More, Whole, Bad };

// Whether `bytes` is a whole hand-over message yet, checking the counts as they arrive.
Received received_state(const std::string& bytes) {
  // Scans from the start on each arrival and keeps no parser state; this limit also bounds the
  // rescanning.
  if (bytes.size() > kMaxMessageBytes) return Received::Bad;
  std::size_t pos = 0;
  std::uint32_t count = 0;
  if (!get_u32(bytes, pos, &count)) return Received::More;
  if (count == 0 || count > kMaxFrames) return Received::Bad;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!get_u32(bytes, pos, &len)) return Received::More;
    // Judged as soon as the length is in: 70000 is refused without waiting for its bytes.
    if (len > kMaxFrameBytes) return Received::Bad;
    if (bytes.size() - pos < len) return Received::More;
    pos += len;
  }
  return pos == bytes.size() ? Received::Whole : Received::Bad;
}

}  // namespace

// Serves every connection at once from one thread: each gets kConnectionDeadline in all to
// send its whole message, so a slow or silent client cannot hold a real hand-over up.
void InstanceServer::loop() {
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd;
    Clock::time_point deadline;
    std::string bytes;
  };
  std::vector<Connection> open;
  auto drop = [](Connection& c) {
    ::close(c.fd);
    // Only marks the entry. Erasing it here would shift the later ones away from their slots in
    // fds.
    c.fd = -1;
  };
  while (true) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Without connections there is no deadline to watch, so poll waits until a client or the wake
    // pipe stirs.
    int timeout_ms = -1;
    const auto now = Clock::now();
    for (const auto& c : open) {
      fds.push_back({c.fd, POLLIN, 0});
      // Rounded up: with 0.4 ms left, a wait of 0 would make the loop spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      const int wait = static_cast<int>(std::max<long long>(0, left));
      timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
    }
    int r = ::poll(fds.data(), fds.size(), timeout_ms);
    // An interrupted poll goes on: the reads and accepts are skipped as r is negative, but expired
    // connections are still dropped.
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (fds[1].revents & POLLIN)) break;
    const auto after = Clock::now();
    for (std::size_t i = 0; r > 0 && i < open.size(); ++i) {
      Connection& c = open[i];
      // Slots 0 and 1 are the listening socket and the wake pipe, so connection i sits at i + 2.
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) {
        drop(c);
        continue;
      }
      c.bytes.append(buf, static_cast<std::size_t>(got));
      const Received state = received_state(c.bytes);
      if (state == Received::More) continue;
      std::string cwd;
      std::vector<std::string> args;
      if (state == Received::Whole && decode_handover(c.bytes, &cwd, &args)) {
        // Called before the answer is sent, so the client hears success only once the arguments
        // are delivered. A slow callback holds up every other connection.
        if (callback_) callback_(std::move(args), std::move(cwd));
        char ack = 1;
        (void)::send(c.fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      drop(c);
    }
    // Bytes that just arrived do not extend the deadline; an unfinished message is dropped all the
    // same.
    for (auto& c : open)
      if (c.fd >= 0 && c.deadline <= after) drop(c);
    std::erase_if(open, [](const Connection& c) { return c.fd < 0; });
    // Accepting comes after the reads because new entries in `open` have no slot in this round's
    // fds.
    if (r > 0 && (fds[0].revents & POLLIN)) {
      while (true) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;  // none left (the listening socket does not block)
        if (!peer_is_same_user(fd)) {
          ::close(fd);
          continue;
        }
        // When full, the oldest connection gives way to the newest.
        if (open.size() >= kMaxConnections) {
          ::close(open.front().fd);
          open.erase(open.begin());
        }
        open.push_back({fd, Clock::now() + kConnectionDeadline, {}});
      }
    }
  }
  for (auto& c : open) ::close(c.fd);
}

InstanceClaim claim_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                                    const std::string& cwd, SecondInstanceCallback callback) {
  InstanceClaim claim;
  fs::path dir;
  if (!prepare_instance_dir(&dir, identifier + ".sock") || !owned_private_dir(dir)) {
    claim.warning = "单实例文件夹不是本用户的私有文件夹: " + dir.string();
    return claim;  // Standalone
  }
  fs::path lock_path = dir / (identifier + ".lock");
  fs::path sock_path = dir / (identifier + ".sock");
  if (!socket_path_fits(dir, identifier + ".sock")) {
    // Only when even the last folder is too deep (or the name too long): no socket can be made.
    claim.warning = "单实例套接字路径过长: " + sock_path.string();
    return claim;  // Standalone
  }

  // The file may stay behind after a crash without harm, as the kernel drops the lock with its
  // last descriptor. O_CLOEXEC keeps started programs from inheriting it and holding it on.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    claim.warning = "单实例锁无法打开 " + lock_path.string() + ": " + errno_text();
    return claim;  // Standalone
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    std::unique_ptr<InstanceServer> server(new InstanceServer());
    server->lock_fd_ = lock_fd;
    server->socket_path_ = sock_path;
    server->callback_ = std::move(callback);
    // Holds even if listening fails below: the process is primary by its lock, but later starts
    // cannot reach it.
    claim.outcome = InstanceClaim::Outcome::Primary;
    ::unlink(sock_path.c_str());
    // The unlink above clears a socket left by a crash, on which bind would fail. Only the lock's
    // holder gets here, so it cannot remove a live primary's socket.
    sockaddr_un addr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || !fill_address(sock_path, &addr) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::pipe2(server->wake_, O_CLOEXEC) != 0) {
      claim.warning = "单实例监听失败 " + sock_path.string() + ": " + errno_text();
      if (fd >= 0) ::close(fd);
      claim.server = std::move(server);
      return claim;
    }
    ::chmod(sock_path.c_str(), 0600);
    // Set before the thread starts, since the loop reads it without a lock; the raw pointer stays
    // valid when the unique_ptr moves.
    server->listen_fd_ = fd;
    InstanceServer* raw = server.get();
    server->thread_ = std::thread([raw] { raw->loop(); });
    claim.server = std::move(server);
    return claim;
  }
  ::close(lock_fd);

  // Another instance holds the lock: hand over. It may still be setting up its socket.
  std::string message;
  {
    std::vector<std::string> texts;
    for (const auto& a : args) texts.push_back(to_valid_utf8(a));
    message = encode_handover(to_valid_utf8(cwd), texts);
  }
  // Retries only a failed connect, 20 times 50 ms apart, which gives a starting primary about a
  // second to listen.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    if (fd < 0 || !fill_address(sock_path, &addr)) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!peer_is_same_user(fd)) {
      ::close(fd);
      claim.warning = "单实例套接字属于其他用户: " + sock_path.string();
      return claim;
    }
    set_timeouts(fd, 5);
    char ack = 0;
    bool ok = write_all(fd, message.data(), message.size()) && read_exact(fd, &ack, 1) && ack == 1;
    ::close(fd);
    if (ok) {
      claim.outcome = InstanceClaim::Outcome::HandedOver;
      return claim;
    }
    // No second try: the callback may have run although the answer was lost, and sending again
    // could deliver the arguments twice.
    claim.warning = "运行中的实例没有接收参数";
    return claim;
  }
  claim.warning = "运行中的实例无法连接: " + sock_path.string();
  return claim;
}

}  // namespace zentho::platform
