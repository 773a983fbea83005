/*
 * Serves HTTP on a loopback port: one thread accepts connections and gives each a worker, which
 * reads one request, logs it, picks a reply and closes the connection after sending it. The
 * routes, the fallback and the log are shared between the test's thread and the workers, under
 * mu_. Setting stop_ ends the accept loop and cuts short a reply's delay or filler, so that the
 * destructor can join the threads.
 */
#include "web_server.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zentho::testing {

WebServer::WebServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 32) != 0)
    throw std::runtime_error("web server: cannot listen");
  // The port was left at 0, so the system picked a free one; it is read back here, before the
  // thread starts and root() can be asked for it.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

WebServer::~WebServer() {
  stop_ = true;
  // The accepting thread is joined first because it alone adds to workers_; after that the list
  // can be walked without a lock.
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(fd_);
}

void WebServer::route(const std::string& path, WebReply reply) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(reply);
}

void WebServer::handle(Handler h) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(h);
}

std::string WebServer::root() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<WebRequestSeen> WebServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int WebServer::total_hits() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(seen_.size());
}

int WebServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Paths are compared whole, query included: a request for "/a?x=1" is no hit for "/a".
  for (const auto& r : seen_) n += r.path == path;
  return n;
}

void WebServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The short wait lets the loop look at stop_ again even when no one connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    workers_.emplace_back([this, c] { answer(c); });
  }
}

namespace {
bool send_all(int c, const std::string& s) {
  std::size_t sent = 0;
  while (sent < s.size()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has hung up
    // into an error instead of a SIGPIPE.
    ssize_t n = ::send(c, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

void WebServer::answer(int c) {
  std::string req;
  char buf[4096];
  // False after two seconds of silence, at the end of the stream or on an error; the callers then
  // go on with what has arrived.
  auto read_more = [&] {
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 2000) <= 0) return false;
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    req.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while (req.find("\r\n\r\n") == std::string::npos)
    if (!read_more()) break;
  WebRequestSeen seen;
  std::size_t head_end = req.find("\r\n\r\n");
  seen.head = req.substr(0, head_end);
  if (auto sp = req.find(' '); sp != std::string::npos) {
    seen.method = req.substr(0, sp);
    // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so the path is the 6 - 3 - 1 = 2 characters
    // from 4.
    seen.path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
  }
  std::size_t length = 0;
  if (head_end != std::string::npos) {
    std::string lower = seen.head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    // A client that waits for "100 Continue" before its upload gets it, so that it never
    // sees the upload cut off.
    if (length && lower.find("expect: 100-continue") != std::string::npos)
      send_all(c, "HTTP/1.1 100 Continue\r\n\r\n");
    // Body bytes may have come along with the head: with head_end 100 and length 20, reading stops
    // once 124 bytes are there.
    while (req.size() < head_end + 4 + length)
      if (!read_more()) break;
    seen.body = req.substr(head_end + 4, length);
  }
  WebReply r{404, "not here"};
  Handler h;
  {
    std::lock_guard lock(mu_);
    // Logged before the answer is sent, so a client that has its reply is already counted. A
    // connection that sent nothing is logged too, with an empty path.
    seen_.push_back(seen);
    if (auto it = routes_.find(seen.path); it != routes_.end()) r = it->second;
    else h = fallback_;
  }
  // Called without the lock, so a handler may itself ask for hits() or requests().
  if (h) r = h(seen);
  auto until = std::chrono::steady_clock::now() + r.delay;
  while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const char* reason = r.status == 200 ? "OK" : r.status == 404 ? "Not Found" : r.status == 500 ? "Internal Server Error" : "Status";
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\nConnection: close\r\n";
  for (const auto& line : r.headers) head += line + "\r\n";
  if (r.filler == 0 && r.send_length)
    head += "Content-Length: " + (r.announced.empty() ? std::to_string(r.body.size()) : r.announced) + "\r\n";
  head += "\r\n";
  if (send_all(c, head + r.body)) {
    std::string chunk(64 * 1024, 'x');
    // A filler of 100000 goes out as 65536 and then 34464 bytes.
    for (std::size_t left = r.filler; left > 0 && !stop_;) {
      std::size_t n = std::min(left, chunk.size());
      if (!send_all(c, chunk.substr(0, n))) break;
      left -= n;
    }
  }
  ::shutdown(c, SHUT_WR);
  ::close(c);
}

}  // namespace zentho::testing
