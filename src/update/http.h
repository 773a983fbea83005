#pragma once
// A small streaming GET (or POST) over libcurl (http and https only, redirects followed up to 10),
// with the waits the update road needs: connect, whole request, response headers, and the
// gap between two pieces of the body.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zentho::update {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{0};   // 0: none
  std::chrono::seconds header_timeout{0};  // 0: none
  std::chrono::seconds stall_timeout{0};   // 0: none
};

// What a few requests change beyond a plain GET.
struct HttpMethod {
  std::optional<std::string> post_body;  // present: a POST of these bytes instead of a GET
  bool user_agent = true;                // false: no User-Agent header
};

// Header names in lower case; the last value of a repeated header.
using HttpHeaders = std::map<std::string, std::string>;

struct HttpHooks {
  // At the end of the final response's headers; an error text aborts the transfer.
  std::function<std::optional<std::string>(long status, const HttpHeaders&, long long content_length)> on_headers;
  // Each piece of the body; an error text aborts the transfer.
  std::function<std::optional<std::string>(const char* data, std::size_t size)> on_data;
};

struct HttpOutcome {
  enum Kind { Done, Aborted, HeaderTimeout, Stalled, Failed } kind = Done;
  std::string error;  // Aborted: the hook's text; Failed: the client's text
  long status = 0;
  bool headers_seen = false;
};

HttpOutcome http_get(const HttpRequest& request, HttpHooks& hooks, const HttpMethod& method = {});
// "404 Not Found" and the like.
std::string status_text(long status);

}  // namespace zentho::update
