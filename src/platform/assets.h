#pragma once
// The compiled-in files of the front end, served to the pages through the app scheme.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/web_paths.h"

namespace zentho::platform {

struct Asset {
  std::string bytes;  // the file as the front end's build wrote it (already unpacked)
  std::string mime;   // empty: taken from the path
};

// A read-only table from URL path ("/index.html", "/assets/index-ab12.js") to file.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual std::optional<Asset> find(std::string_view path) const = 0;
};

// A table held in a map (tests and the stand-in page of the program).
class MapAssetSource final : public AssetSource {
 public:
  MapAssetSource() = default;
  explicit MapAssetSource(std::map<std::string, Asset> files) : files_(std::move(files)) {}
  void add(std::string path, std::string bytes, std::string mime = {}) {
    files_[std::move(path)] = Asset{std::move(bytes), std::move(mime)};
  }
  std::optional<Asset> find(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, Asset> files_;
};

using zentho::percent_decode;

// The answer for a request path: the first of asset_lookup_order (the path, + ".html",
// + "/index.html", the page "/index.html") that the source holds. The MIME type is filled
// in from the path when the source gives none.
std::optional<Asset> resolve_asset(const AssetSource& source, std::string_view request_path);

// MIME type by file extension (ASCII case-insensitive), "application/octet-stream" else.
inline std::string mime_for_path(std::string_view path) { return zentho::asset_mime_type(path); }

}  // namespace zentho::platform
