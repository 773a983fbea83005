#include "webimport/web_text.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

#include "common/utf8.h"
#include "update/http.h"

namespace zentho::webimport {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The ICU converter for a WHATWG label; nothing for UTF-8 and for labels we do not know.
std::optional<std::string> converter_for(std::string_view label) {
  static const char* const kGbk[] = {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80",
                                     "gbk", "iso-ir-58", "x-gbk", "gb18030"};
  for (const char* l : kGbk)
    if (label == l) return std::string("GB18030");
  static const char* const kUtf8[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
                                      "x-unicode20utf8"};
  for (const char* l : kUtf8)
    if (label == l) return std::nullopt;
  if (label == "big5" || label == "big5-hkscs" || label == "cn-big5" || label == "csbig5" || label == "x-x-big5")
    return std::string("Big5-HKSCS");
  if (label == "utf-16" || label == "utf-16le" || label == "unicodefeff") return std::string("UTF-16LE");
  if (label == "utf-16be" || label == "unicodefffe") return std::string("UTF-16BE");
  if (label == "iso-8859-1" || label == "latin1" || label == "ascii" || label == "us-ascii" || label == "l1")
    return std::string("windows-1252");
  // Other labels (windows-125x, iso-8859-n, shift_jis, euc-kr, koi8-r, …) ICU knows by name.
  UErrorCode status = U_ZERO_ERROR;
  const char* canonical = ucnv_getCanonicalName(std::string(label).c_str(), "WINDOWS", &status);
  if (U_FAILURE(status) || !canonical) {
    status = U_ZERO_ERROR;
    canonical = ucnv_getCanonicalName(std::string(label).c_str(), "", &status);
  }
  if (U_FAILURE(status) || !canonical) return std::nullopt;
  return std::string(label);
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::string lower = lower_ascii(content_type);
  std::size_t at = 0;
  while ((at = lower.find(';', at)) != std::string::npos) {
    ++at;
    std::size_t end = lower.find(';', at);
    std::string part = trim_ascii(std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (part.rfind("charset=", 0) == 0) {
      std::string v = trim_ascii(part.substr(8));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return trim_ascii(v);
    }
  }
  return {};
}

std::string decode_body(std::string_view bytes, std::string_view charset) {
  auto conv = converter_for(lower_ascii(trim_ascii(charset)));
  if (conv) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* c = ucnv_open(conv->c_str(), &status);
    if (c && U_SUCCESS(status)) {
      icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), c, status);
      ucnv_close(c);
      if (U_SUCCESS(status)) {
        std::string out;
        text.toUTF8String(out);
        return out;
      }
    } else if (c) {
      ucnv_close(c);
    }
  }
  // UTF-8, with a byte-order mark dropped and every faulty sequence replaced.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return to_valid_utf8(bytes);
}

Result<WebAnswer> web_request(const WebRequest& request) {
  update::HttpRequest req;
  req.url = request.url;
  req.connect_timeout = request.connect_timeout;
  req.total_timeout = request.total_timeout;
  if (request.content_type) req.headers.push_back("Content-Type: " + *request.content_type);
  WebAnswer answer;
  update::HttpHooks hooks;
  hooks.on_headers = [&](long status, const update::HttpHeaders& headers, long long length) -> std::optional<std::string> {
    answer.status = status;
    if (auto it = headers.find("content-type"); it != headers.end()) answer.content_type = it->second;
    if (length >= 0 && static_cast<unsigned long long>(length) > request.max_body)
      return fmt::format("回复超过 {} MiB 的上限", request.max_body >> 20);
    return std::nullopt;
  };
  hooks.on_data = [&](const char* data, std::size_t size) -> std::optional<std::string> {
    if (answer.body.size() + size > request.max_body) return fmt::format("回复超过 {} MiB 的上限", request.max_body >> 20);
    answer.body.append(data, size);
    return std::nullopt;
  };
  update::HttpMethod method;
  method.post_body = request.post_body;
  method.user_agent = false;
  auto out = update::http_get(req, hooks, method);
  if (out.kind != update::HttpOutcome::Done) return Err{out.error.empty() ? std::string("request failed") : out.error};
  return answer;
}

}  // namespace zentho::webimport
