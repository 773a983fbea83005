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

#include "common/bytes16.h"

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

namespace utf8_detail {

// Whether the sixteen bytes at `p` are valid as far as they go, given that the two bytes before
// them are checked already: only ASCII, continuation bytes and the lead bytes whose sequences
// take any continuation (C2-DF, E1-EC, EE-EF), and a continuation byte exactly where a lead byte
// one or two before asks for one. A lead byte near the end is answered for by the next block.
inline bool plain_block_ok(const unsigned char* p) {
  const bytes16::Bytes16 b = bytes16::load(p), b1 = bytes16::load(p - 1), b2 = bytes16::load(p - 2);
  const auto cont = (b & 0xC0) == 0x80;
  const auto need = (b1 >= 0xC0) | (b2 >= 0xE0);
  // C0, C1 (overlong), E0, ED (overlong or surrogate ranges) and F0 on: the sequence-by-sequence
  // reading decides.
  const auto other = ((b - 0xC0) < 2) | (b == 0xE0) | (b == 0xED) | (b >= 0xF0);
  return !bytes16::any((cont ^ need) | other);
}

}  // namespace utf8_detail

inline bool is_valid_utf8(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  // Runs of sixteen bytes are checked at once (the usual text: ASCII, and three-byte characters
  // that take any continuation); a block that holds anything else, and the last few bytes, are
  // read sequence by sequence until the next try.
  std::size_t next_try = 2;  // a block needs the two bytes before it
  for (std::size_t i = 0; i < size;) {
    if (i >= next_try) {
      std::size_t j = i;
      while (j + 16 <= size && utf8_detail::plain_block_ok(u + j)) j += 16;
      if (j != i) {
        // Back to the start of a sequence the run left unfinished (its lead byte one or two
        // before the end).
        if (u[j - 1] >= 0xC0)
          j -= 1;
        else if ((u[j - 1] & 0xC0) == 0x80 && u[j - 2] >= 0xE0)
          j -= 2;
        i = j;
      }
      next_try = i + 16;
      if (i >= size) break;
    }
    const unsigned char b = u[i];
    if (b < 0x80) {
      ++i;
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

// The longest start of `s` of at most `max_bytes` bytes that ends between two characters (a
// byte that starts no valid sequence counts as one character).
inline std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < s.size()) {
    std::size_t n = valid_utf8_sequence(s, end);
    if (n == 0) n = 1;
    if (end + n > max_bytes) break;
    end += n;
  }
  return s.substr(0, end);
}

}  // namespace zentho
