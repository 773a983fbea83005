#pragma once
// A small HTTP server on 127.0.0.1 for the download tests: fixed answers by path, a count
// of the requests per path, and the request headers of the last one.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zentho::testing {

struct Answer {
  Answer(int s = 200, std::string b = {}, bool length = true, std::string announce = {})
      : status(s), body(std::move(b)), send_length(length), announced(std::move(announce)) {}
  int status = 200;
  std::string body;
  bool send_length = true;  // false: no Content-Length, the connection's end ends the body
  std::string announced;    // a Content-Length value other than the body's
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  void answer(const std::string& path, Answer a);
  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;
  int total_hits() const;
  std::string last_request() const;

 private:
  void serve();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace zentho::testing
