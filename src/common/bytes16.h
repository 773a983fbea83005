#pragma once
// Sixteen bytes at a time in vector registers (the compiler's vector types), for the byte scans
// of the text readers: a block loaded from any address, and the lanes a comparison took.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zentho::bytes16 {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 load(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// A comparison's lanes (all bits set where it holds) as two words, the first eight lanes first.
template <class Lanes>
inline void halves(Lanes lanes, std::uint64_t (&half)[2]) {
  static_assert(sizeof(Lanes) == 16);
  std::memcpy(half, &lanes, 16);
}

// Whether any lane of a comparison holds.
template <class Lanes>
inline bool any(Lanes lanes) {
  std::uint64_t half[2];
  halves(lanes, half);
  return (half[0] | half[1]) != 0;
}

// The first lane of a comparison that holds, 16 when none does (little-endian lanes).
template <class Lanes>
inline std::size_t first(Lanes lanes) {
  std::uint64_t half[2];
  halves(lanes, half);
  if (half[0]) return static_cast<std::size_t>(__builtin_ctzll(half[0]) / 8);
  if (half[1]) return 8 + static_cast<std::size_t>(__builtin_ctzll(half[1]) / 8);
  return 16;
}

}  // namespace zentho::bytes16
