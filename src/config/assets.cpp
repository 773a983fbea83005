/*
 * Answers page requests from the compiled-in table. A request path becomes candidate keys, the
 * first key found selects an entry, and the entry is unpacked and given its MIME type and, for
 * HTML, the policy. The table is only read, and each answer owns a freshly unpacked body.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "common/runtime.h"
#include "config/asset_hash.h"

namespace zentho::config {

namespace {

constexpr std::size_t kMaxUnpackedAsset = 64u << 20;  // the largest file is a font of ~8 MB

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  const auto n = static_cast<std::uint32_t>(entries.size());
  if (n == 0 || displacements.empty()) return nullptr;
  const AssetHashes h = asset_hashes(seed, path);
  // The first hash picks a displacement pair, which steers the other two to a single slot. Table
  // and lookup must therefore share seed and hash functions.
  const AssetDisplacement& d = displacements[h.g % displacements.size()];
  const AssetEntry& e = entries[asset_slot(h, d.d1, d.d2, n)];
  // An unknown path lands on some slot too, so the comparison decides.
  return e.path == path ? &e : nullptr;
}

Result<std::vector<std::uint8_t>> unpack_asset(const AssetEntry& entry) {
  // Tested before the buffer is allocated.
  if (entry.raw_size > kMaxUnpackedAsset) return Err{"资源文件过大: " + std::string(entry.path)};
  std::vector<std::uint8_t> out(entry.raw_size);
  // Holds the capacity on entry and the bytes written on return; a shorter result counts as
  // damage.
  std::size_t out_size = out.size();
  const auto rc = BrotliDecoderDecompress(entry.size, entry.data, &out_size, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.raw_size)
    return Err{"资源文件损坏: " + std::string(entry.path)};
  // A compiled-in stream is read again only at the next request for it: until then its
  // pages need not stay mapped.
  release_image_pages(entry.data, entry.size);
  return out;
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path) {
  for (const std::string& candidate : asset_lookup_order(request_path))
    if (const AssetEntry* e = table.find(candidate)) return e;
  return nullptr;
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                  std::string_view content_security_policy) {
  const AssetEntry* entry = resolve_asset(table, request_path);
  if (!entry) return Err{"asset not found: " + std::string(request_path)};
  auto body = unpack_asset(*entry);
  if (!body) return std::move(body).take_error();
  AssetResponse r;
  r.path = std::string(entry->path);
  // Sixteen bytes cover the longest signature tested, the 14 of "<!DOCTYPE html".
  const auto head_len = std::min<std::size_t>(body->size(), 16);
  // Uses the entry's path, because "/about" may be answered by "/about.html".
  r.mime = asset_mime_type(entry->path, std::span(body->data(), head_len));
  if (r.mime == "text/html") {
    r.mime += "; charset=utf-8";
    r.content_security_policy = std::string(content_security_policy);
  } else if (r.mime == "text/javascript" || r.mime == "text/css" || r.mime == "application/json") {
    r.mime += "; charset=utf-8";
  }
  r.body = std::move(*body);
  return r;
}

}  // namespace zentho::config
