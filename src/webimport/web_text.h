#pragma once
// Bodies of outside answers as text, and one bounded request for them.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zentho::webimport {

// The charset parameter of a Content-Type value, lower case and unquoted; empty when none.
std::string charset_of(std::string_view content_type);
// The body decoded with the encoding that `charset` labels in the web's Encoding Standard (the
// GBK family is read as GB18030; the labels of the "replacement" encoding give one U+FFFD).
// An empty label, or one the standard does not list, reads UTF-8. Bytes that cannot be
// decoded become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view charset);
// An HTML page decoded as browsers decide its encoding: a byte-order mark, else the charset of
// `content_type` when it is a label of the standard, else a <meta> declaration in the first
// 1024 bytes, else UTF-8.
std::string decode_html(std::string_view bytes, std::string_view content_type);

// Largest body any web-import request reads.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;

struct WebRequest {
  std::string url;
  std::optional<std::string> post_body;
  std::optional<std::string> content_type;  // request header when posting
  std::chrono::seconds connect_timeout{5};
  std::chrono::seconds total_timeout{10};
  std::size_t max_body = kMaxBodyBytes;
};

struct WebAnswer {
  long status = 0;
  std::string content_type;
  std::string body;  // raw bytes
};

// One request (http and https only, redirects included, no User-Agent). A transport
// failure, a time-out or a body above the cap is the error text of the client.
Result<WebAnswer> web_request(const WebRequest& request);

}  // namespace zentho::webimport
