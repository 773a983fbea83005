#include "platform/assets.h"

#include <array>
#include <cctype>
#include <utility>

namespace zentho::platform {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string mime_for_path(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".jfif", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  }};
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& [e, m] : kTypes)
    if (e == ext) return std::string(m);
  return "application/octet-stream";
}

std::optional<Asset> resolve_asset(const AssetSource& source, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& c : candidates) {
    if (auto a = source.find(c)) {
      if (a->mime.empty()) a->mime = mime_for_path(c);
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace zentho::platform
