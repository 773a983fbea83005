/*
 * Answers HTTP requests on a loopback port from one background thread, one connection at a time,
 * and closes each connection after its reply. The test thread sets answers and reads counts while
 * the server runs, so both sides take the same mutex around the maps and the last request. The
 * constructor returns with the socket already listening, so a client can connect at once.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zentho::testing {

LoopbackServer::LoopbackServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below; tests running
  // side by side do not collide.
  addr.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error("loopback server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket and the port are ready for serve().
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // serve() sees the flag after its current round, within about 20 ms when idle. The socket is
  // closed only after the join, because the thread still polls it.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void LoopbackServer::answer(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(a);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LoopbackServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

// Includes connections that sent no request line; they are counted under the empty path.
int LoopbackServer::total_hits() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [p, h] : hits_) n += h;
  return n;
}

std::string LoopbackServer::last_request() const {
  std::lock_guard lock(mu_);
  return last_request_;
}

void LoopbackServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout is what lets the loop notice stop_ without a connection.
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    // The head, then as much body as Content-Length announces (after "100 Continue" when the
    // client waits for it), so that a client never sees its upload cut off.
    std::size_t want = std::string::npos;
    // want stays npos until the blank line after the head has arrived, then becomes the full
    // request size. Two seconds of silence or a closed connection end the wait.
    while (want == std::string::npos || req.size() < want) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = req.find("\r\n\r\n");
      if (want != std::string::npos || end == std::string::npos) continue;
      std::string head = req.substr(0, end);
      // Header names ignore case, so the search runs on a lowercase copy; req keeps the original
      // for last_request().
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
      if (length && head.find("expect: 100-continue") != std::string::npos) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(c, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
      }
      // With the blank line at offset 100 and a body of 50 bytes, want is 154.
      want = end + 4 + length;
    }
    std::string path;
    // The text between the first two spaces: "GET /a HTTP/1.1" gives "/a". A query string stays
    // part of the path.
    if (auto sp = req.find(' '); sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    Answer a{404, "not here"};
    {
      // Counted before the reply is sent, so a client holding its answer finds it in hits(). The
      // answer is copied so that sending needs no lock.
      std::lock_guard lock(mu_);
      ++hits_[path];
      last_request_ = req;
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    std::string reason = a.status == 200 ? "OK" : a.status == 404 ? "Not Found" : a.status == 500 ? "Internal Server Error" : "Other";
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason + "\r\nConnection: close\r\n";
    if (a.send_length) head += "Content-Length: " + (a.announced.empty() ? std::to_string(a.body.size()) : a.announced) + "\r\n";
    head += "\r\n";
    std::string out = head + a.body;
    std::size_t sent = 0;
    // send may take only part of the data. MSG_NOSIGNAL turns a client that hung up into an error
    // here instead of a SIGPIPE that ends the test program.
    while (sent < out.size()) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}

}  // namespace zentho::testing
