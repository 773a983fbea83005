#pragma once
// The compiled-in front-end files and the rules by which the pages are served from them,
// plus the scope check of the asset protocol that serves files of the user's folders.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/web_paths.h"

namespace zentho::config {

// One file of the table: its URL path ("/index.html", "/assets/...") and the whole file
// as one brotli stream, kept in the program's read-only data.
struct AssetEntry {
  std::string_view path;
  const std::uint8_t* data;
  std::size_t size;      // compressed bytes
  std::size_t raw_size;  // bytes of the file as the build wrote it
};

struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// Read-only perfect-hash map from URL path to compressed file.
struct AssetTable {
  std::uint64_t seed = 0;
  std::span<const AssetDisplacement> displacements;
  std::span<const AssetEntry> entries;
  // Policy hashes for all pages and per HTML file; the build adds none.
  std::span<const std::string_view> global_csp_hashes;
  std::span<const std::string_view> html_csp_hashes;

  // Exact lookup; nullptr when the path is not in the table.
  const AssetEntry* find(std::string_view path) const;
};

// The table the build compiled into the program (library zentho_embedded_assets).
const AssetTable& embedded_assets();

// Unpacks one entry; fails when the stream is damaged or not of the recorded size.
Result<std::vector<std::uint8_t>> unpack_asset(const AssetEntry& entry);

// The request rules shared with the desktop layer.
using zentho::asset_mime_type;
using zentho::percent_decode_path;

// The entry that answers a request path, tried in the order of asset_lookup_order: the
// path itself, then with ".html", then with "/index.html", last "/index.html". nullptr only
// when even the page is missing.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path);

struct AssetResponse {
  std::string path;  // the table path that answered
  std::string mime;
  std::vector<std::uint8_t> body;
  std::optional<std::string> content_security_policy;  // set for HTML answers
};

// Answers one request of the application protocol. HTML answers carry the policy.
Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                  std::string_view content_security_policy);

// Serves a table through an asset-source interface whose find(path) answers an optional
// asset {bytes, mime} for an exact path (the desktop layer's, which applies the fallbacks
// and the policy itself): each answer unpacks its entry anew.
template <class Source, class Asset>
class TableAssetSource final : public Source {
 public:
  explicit TableAssetSource(const AssetTable& table) : table_(table) {}
  std::optional<Asset> find(std::string_view path) const override {
    const AssetEntry* e = table_.find(path);
    if (!e) return std::nullopt;
    auto raw = unpack_asset(*e);
    if (!raw) return std::nullopt;
    Asset a;
    const auto head = std::min<std::size_t>(raw->size(), 16);
    a.mime = asset_mime_type(e->path, std::span<const std::uint8_t>(raw->data(), head));
    if (a.mime == "text/html" || a.mime == "text/javascript" || a.mime == "text/css")
      a.mime += "; charset=utf-8";
    a.bytes.assign(raw->begin(), raw->end());
    return a;
  }

 private:
  const AssetTable& table_;
};

// ---- asset protocol (files on disk) ----

// The folders whose files the asset protocol may serve: the resource directory and the
// program's own data folders.
using AssetScope = zentho::FileScope;
using zentho::asset_url_to_path;
using zentho::ByteRange;
using zentho::parse_byte_range;

}  // namespace zentho::config
