#pragma once
// UTF-8 checks: strict validation (no overlong forms, no surrogates, nothing above U+10FFFF)
// and the lossy conversion that replaces every byte not starting a valid sequence by U+FFFD.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace zentho {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
inline std::size_t valid_utf8_sequence(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

inline bool is_valid_utf8(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char b = u[i];
    if (b < 0x80) {
      // The ASCII bytes of the next eight at once (all eight, or those before the first that
      // is not), where there are eight.
      std::uint64_t word = 0x8000;
      if (i + 8 <= size) std::memcpy(&word, u + i, 8);
      const std::uint64_t high = word & 0x8080808080808080ull;
      if constexpr (std::endian::native == std::endian::little)
        i += high == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(high)) / 8;
      else
        i += high == 0 ? 8 : 1;
      continue;
    }
    // The usual three-byte character (U+1000-U+CFFF, U+E000-U+FFFF: no overlong form and no
    // surrogate) without decoding it.
    if (b >= 0xE1 && b != 0xED && b <= 0xEF && i + 3 <= size && (u[i + 1] & 0xC0) == 0x80 &&
        (u[i + 2] & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    const std::size_t n = valid_utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Text from bytes (command-line arguments, hand-over frames, paths shown to the pages).
inline std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    std::size_t n = valid_utf8_sequence(in, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zentho
