/*
 * Turns the text of page requests into table keys, MIME types, disk paths and byte ranges. Asset
 * lookups and file-scheme URLs share their first steps: cut the query or fragment, percent-decode
 * once, then require valid UTF-8. After that a lookup yields four candidate keys, while a file URL
 * yields a disk path that still has to pass FileScope::check before it is served. The resolved
 * root list in FileScope is the only state kept between calls, and it is filled once by the
 * constructor.
 */
#include "common/web_paths.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <utility>

#include "common/utf8.h"

namespace zentho {

namespace {

// Gives -1 for anything but a hex digit, so percent_decode can test both digits before it combines
// them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Looks only at the last path component, so a dot in a folder name does not count: "/v1.2/readme"
// gives "", "/a.tar.GZ" gives "gz".
std::string lower_ext(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// The length test comes first because the iterator arithmetic must stay inside head. The cast
// matters where char is signed: 0x89 would otherwise compare as a negative number and never match.
bool starts_with_bytes(std::span<const std::uint8_t> head, std::string_view magic, std::size_t at = 0) {
  if (head.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Must run before decoding: an escaped "%3F" belongs to the file name, while a bare "?" starts the
// query.
std::string_view without_query(std::string_view raw) {
  if (const auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  return raw;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own increment skips the third character. Output is not scanned again, so
        // "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> percent_decode_path(std::string_view path) {
  std::string out = percent_decode(path);
  // Checked on the decoded bytes, since one character may span several escapes, as "%C3%A9" does.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// "/docs/?x=1" gives "/docs", "/docs.html", "/docs/index.html" and "/index.html".
std::array<std::string, 4> asset_lookup_order(std::string_view request_path) {
  std::string path = percent_decode_path(without_query(request_path)).value_or(std::string());
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

std::string asset_mime_type(std::string_view path, std::span<const std::uint8_t> head) {
  // The array size must equal the number of rows. A spare row would have an empty key, which
  // matches the empty extension of a path such as "/readme" and would return an empty type before
  // the byte checks.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kByExt{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"jfif", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},         {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},        {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  const std::string ext = lower_ext(path);
  for (const auto& [e, mime] : kByExt)
    if (e == ext) return std::string(mime);
  // Reached only for a missing or unlisted extension; a listed one wins whatever the bytes say.
  // With an empty head no signature matches.
  if (starts_with_bytes(head, "\x89PNG")) return "image/png";
  if (starts_with_bytes(head, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(head, "GIF8")) return "image/gif";
  // RIFF is a container: bytes 4 to 7 hold a size, and the format name follows at offset 8.
  if (starts_with_bytes(head, "RIFF") && starts_with_bytes(head, "WAVE", 8)) return "audio/wav";
  if (starts_with_bytes(head, "RIFF") && starts_with_bytes(head, "WEBP", 8)) return "image/webp";
  if (starts_with_bytes(head, "<!DOCTYPE html") || starts_with_bytes(head, "<!doctype html") ||
      starts_with_bytes(head, "<html"))
    return "text/html";
  return "application/octet-stream";
}

// ---- files on disk ----

FileScope::FileScope(std::vector<std::filesystem::path> roots) {
  for (auto& root : roots) {
    if (root.empty()) continue;
    std::error_code ec;
    // Unlike canonical, this accepts a folder that does not exist yet. Roots that are empty or
    // cannot be resolved are dropped, which narrows the scope.
    auto canon = std::filesystem::weakly_canonical(root, ec);
    if (ec) continue;
    roots_.push_back(canon);
  }
}

Result<std::filesystem::path> FileScope::check(const std::filesystem::path& requested) const {
  const std::string refused = "asset path not allowed: " + requested.string();
  if (!requested.is_absolute()) return Err{refused};
  std::error_code ec;
  // Resolves symbolic links and ".." and fails for a missing file, so the comparison below sees
  // the real location.
  const auto canon = std::filesystem::canonical(requested, ec);
  if (ec) return Err{refused};
  for (const auto& root : roots_) {
    auto r = root.begin();
    auto c = canon.begin();
    // Compares whole components, not characters: root "/data/app" does not match
    // "/data/application/x".
    for (; r != root.end() && c != canon.end() && *r == *c; ++r, ++c) {
    }
    // The root's last component may be an empty element for a trailing separator.
    if (r == root.end() || (std::next(r) == root.end() && r->empty())) {
      if (c == canon.end()) return Err{refused};  // the root folder itself
      if (!std::filesystem::is_regular_file(canon, ec)) return Err{refused};
      return canon;
    }
  }
  return Err{refused};
}

std::optional<std::filesystem::path> asset_url_to_path(std::string_view url_path) {
  auto decoded = percent_decode_path(without_query(url_path));
  if (!decoded || decoded->empty()) return std::nullopt;
  // "%00" decodes to a zero byte, at which system calls would end the path early.
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string& p = *decoded;
  // "/%2Fhome%2F..." decodes to "//home/..."; keep one leading separator.
  while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.erase(p.begin());
  if (p.front() != '/') return std::nullopt;
  return std::filesystem::path(p);
}

// With size 1000, "bytes=200-299" gives {200, 100}, "bytes=900-" gives {900, 100} and "bytes=-300"
// gives {700, 300}.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  std::string_view spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  // Accepts a number only when it fills the whole piece; signs, blanks and overflow make it fail.
  auto num = [](std::string_view s, std::uint64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // suffix range: the last N bytes
    std::uint64_t n = 0;
    if (!num(b, n) || n == 0) return std::nullopt;
    n = std::min(n, size);
    return ByteRange{size - n, n};
  }
  if (!num(a, first) || first >= size) return std::nullopt;
  if (b.empty()) {
    last = size - 1;
  } else {
    if (!num(b, last) || last < first) return std::nullopt;
    // An end past the file is cut to the last byte. The size is not zero here, so the subtraction
    // cannot wrap.
    last = std::min(last, size - 1);
  }
  return ByteRange{first, last - first + 1};
}

}  // namespace zentho
