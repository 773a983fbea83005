#pragma once
// An HTTP server on 127.0.0.1 for the tests that talk to one: one thread per connection,
// answers fixed by path or built by a handler from the request (method, path, body),
// optional pauses before the answer, long bodies streamed without being held in memory,
// and a length header that can be left out or be wrong. It stops with the object.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentho::testing {

struct WebRequestSeen {
  std::string method, path, head, body;
};

struct WebReply {
  WebReply(int s = 200, std::string b = {}, bool length = true, std::string announce = {})
      : status(s), body(std::move(b)), send_length(length), announced(std::move(announce)) {}
  int status = 200;
  std::string body;
  std::vector<std::string> headers;     // "Name: value"
  std::chrono::milliseconds delay{0};   // before the answer
  std::size_t filler = 0;               // this many more bytes of 'x' after the body, no length
  bool send_length = true;              // false: no Content-Length, the connection's end ends the body
  std::string announced;                // a Content-Length value other than the body's
};

class WebServer {
 public:
  using Handler = std::function<WebReply(const WebRequestSeen&)>;
  WebServer();
  ~WebServer();
  void route(const std::string& path, WebReply reply);  // a fixed answer by path
  void handle(Handler h);                               // fallback for other paths
  std::string root() const;                             // "http://127.0.0.1:<port>"
  std::vector<WebRequestSeen> requests() const;
  int hits(const std::string& path) const;
  int total_hits() const;                               // every connection, whatever its path

 private:
  void serve();
  void answer(int fd);
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, WebReply> routes_;
  Handler fallback_;
  std::vector<WebRequestSeen> seen_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace zentho::testing
