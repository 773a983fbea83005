#pragma once
// The download tests' view of the test web server: fixed answers by path, a count of the
// requests per path, and the whole of the last request (head and body).
#include <string>

#include "support/web_server.h"

namespace zentho::testing {

using Answer = WebReply;

class LoopbackServer {
 public:
  void answer(const std::string& path, Answer a) { server_.route(path, std::move(a)); }
  std::string url(const std::string& path) const { return server_.root() + path; }
  int hits(const std::string& path) const { return server_.hits(path); }
  int total_hits() const { return server_.total_hits(); }
  std::string last_request() const {
    const auto seen = server_.requests();
    return seen.empty() ? std::string() : seen.back().head + "\r\n\r\n" + seen.back().body;
  }

 private:
  WebServer server_;
};

}  // namespace zentho::testing
