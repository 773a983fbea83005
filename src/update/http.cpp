/*
 * Runs one blocking HTTP transfer on a fresh curl handle and reports how it ended. While
 * curl_easy_perform runs, on_header, on_body and on_progress share one Transfer on http_get's
 * stack: on_header recognises the final response, which opens the way for body data to the hooks
 * and switches the clock from the header wait to the stall wait. A callback that stops the
 * transfer records the reason in `out` first, so that http_get can tell it from curl's own
 * failures. An HTTP error status such as 404 still ends as Done, with the code in `status`.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace zentho::update {

namespace {

using Clock = std::chrono::steady_clock;

// The request and the hooks are borrowed and must outlive the transfer.
struct Transfer {
  const HttpRequest* req;
  HttpHooks* hooks;
  CURL* curl;
  HttpOutcome out;
  HttpHeaders headers;
  Clock::time_point started, last_data;
  bool final_headers = false;
};

std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  // Each response in a redirect chain opens with a status line; clearing here keeps one hop's
  // headers out of the next.
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;  // interim answer
    // A 3xx answer without a Location, such as 304, leads nowhere else and counts as final.
    bool redirect = status >= 300 && status < 400 && t->headers.count("location");
    if (redirect) return size * n;
    t->final_headers = true;
    t->out.headers_seen = true;
    t->out.status = status;
    // The stall wait starts at the final headers, not at the first piece of the body.
    t->last_data = Clock::now();
    // -1 tells the hook that the length is absent or not a number, as with a chunked body.
    long long length = -1;
    if (auto it = t->headers.find("content-length"); it != t->headers.end()) {
      try {
        length = std::stoll(it->second);
      } catch (...) {
        length = -1;
      }
    }
    if (t->hooks->on_headers) {
      if (auto err = t->hooks->on_headers(status, t->headers, length)) {
        t->out.kind = HttpOutcome::Aborted;
        t->out.error = *err;
        // Returning a count other than the one received makes curl abort; kind and error are set
        // beforehand.
        return 0;
      }
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    t->headers[name] = trim(line.substr(colon + 1));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_data = Clock::now();
  if (!t->final_headers) return size * n;  // body of a redirect
  if (t->hooks->on_data) {
    if (auto err = t->hooks->on_data(data, size * n)) {
      t->out.kind = HttpOutcome::Aborted;
      t->out.error = *err;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (!t->final_headers) {
    // Counted from the start of the call, so connecting and all redirects share this one wait.
    if (t->req->header_timeout.count() > 0 && now - t->started >= t->req->header_timeout) {
      t->out.kind = HttpOutcome::HeaderTimeout;
      // Any nonzero value aborts the transfer. The error text stays empty for both timeouts; the
      // kind alone tells them apart.
      return 1;
    }
  } else if (t->req->stall_timeout.count() > 0 && now - t->last_data >= t->req->stall_timeout) {
    t->out.kind = HttpOutcome::Stalled;
    return 1;
  }
  return 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpOutcome http_get(const HttpRequest& request, HttpHooks& hooks, const HttpMethod& method) {
  global_init();
  // The fields are filled by position, so this list must follow the order of the members in
  // Transfer.
  Transfer t{&request, &hooks, curl_easy_init(), {}, {}, Clock::now(), Clock::now()};
  if (!t.curl) {
    t.out.kind = HttpOutcome::Failed;
    t.out.error = "curl_easy_init failed";
    return t.out;
  }
  CURL* c = t.curl;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Curl calls the progress function only with this set to 0; without it neither the header wait
  // nor the stall wait would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (method.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, "Zentho");
  if (method.post_body) {
    // With the size given, a body holding zero bytes goes out whole. Curl does not copy the data,
    // so post_body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(method.post_body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, method.post_body->data());
  }
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  // A kind other than Done was set by a callback, and curl's resulting error must not overwrite
  // it.
  if (rc != CURLE_OK && t.out.kind == HttpOutcome::Done) {
    t.out.kind = HttpOutcome::Failed;
    t.out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  if (t.out.kind == HttpOutcome::Done && !t.final_headers) {
    t.out.kind = HttpOutcome::Failed;
    t.out.error = "no response";
  }
  // Curl uses the list during the transfer, so it is freed only now.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return t.out;
}

std::string status_text(long status) {
  static const std::map<long, const char*> phrases = {
      {200, "OK"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {408, "Request Timeout"}, {410, "Gone"}, {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(status);
  // 404 gives "404 Not Found"; a code outside the table gives just its number, as 418 gives "418".
  return std::to_string(status) + (it != phrases.end() ? std::string(" ") + it->second : "");
}

}  // namespace zentho::update
