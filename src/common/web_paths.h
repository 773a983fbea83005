#pragma once
// The rules by which the pages' requests are answered, shared by the compiled-in asset
// table and the desktop layer: which table path answers a request path, the MIME type of an
// answer, and which files on disk the file scheme may serve.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zentho {

// Percent-decodes text byte for byte (an invalid escape is kept as it is).
std::string percent_decode(std::string_view text);
// Percent-decodes a URL path as UTF-8; nothing when the result is not valid UTF-8.
std::optional<std::string> percent_decode_path(std::string_view path);

// The table paths that may answer a request path, in the order they are tried: the path
// (query and fragment cut off, percent-decoded as UTF-8, one trailing "/" dropped, an empty
// path meaning "index.html"), then with ".html", then with "/index.html", last the page
// "/index.html" itself. A path that is not UTF-8 counts as empty.
std::array<std::string, 4> asset_lookup_order(std::string_view request_path);

// MIME type from the requested path's extension (ASCII case-insensitive), else from the
// file's first bytes, else "application/octet-stream".
std::string asset_mime_type(std::string_view path, std::span<const std::uint8_t> head = {});

// The folders whose files the file scheme may serve. Everything else is refused.
class FileScope {
 public:
  explicit FileScope(std::vector<std::filesystem::path> roots);
  // The canonical file to serve, or an error when the path leaves every root (symbolic
  // links are followed before the check) or is not a regular file.
  Result<std::filesystem::path> check(const std::filesystem::path& requested) const;
  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

// The file path inside a file-scheme URL path ("/" + percent-encoded absolute path).
std::optional<std::filesystem::path> asset_url_to_path(std::string_view url_path);

// A satisfiable "Range: bytes=..." request over a file of `size` bytes: the first byte and
// the length. Nothing for a missing, malformed, multi-range or unsatisfiable header.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t length;
};
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace zentho
