#pragma once
// Hash of the compiled-in asset table, shared by the table generator and the lookup.

#include <cstdint>
#include <string_view>

namespace zentho::config {

struct AssetHashes {
  std::uint32_t g;   // picks the displacement pair
  std::uint32_t f1;  // multiplied by the first displacement
  std::uint32_t f2;  // added to the second displacement
};

inline std::uint64_t asset_fnv1a(std::uint64_t seed, std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

inline std::uint64_t asset_mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline AssetHashes asset_hashes(std::uint64_t seed, std::string_view path) {
  const std::uint64_t a = asset_mix(asset_fnv1a(seed, path));
  const std::uint64_t b = asset_mix(a ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b)};
}

// Slot of a key in a table of n entries, given its displacement pair.
inline std::uint32_t asset_slot(const AssetHashes& h, std::uint32_t d1, std::uint32_t d2,
                                std::uint32_t n) {
  const std::uint64_t v = static_cast<std::uint64_t>(h.f1) * d1 + h.f2 + d2;
  return static_cast<std::uint32_t>(v % n);
}

}  // namespace zentho::config
