/*
 * Answers a page request with the first candidate path the source holds, giving nullopt when none
 * of them is found.
 */
#include "platform/assets.h"

namespace zentho::platform {

std::optional<Asset> resolve_asset(const AssetSource& source, std::string_view request_path) {
  for (const std::string& candidate : asset_lookup_order(request_path)) {
    if (auto a = source.find(candidate)) {
      if (a->mime.empty()) a->mime = mime_for_path(candidate);
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace zentho::platform
