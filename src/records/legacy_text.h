#pragma once
// Text encodings of the old binary record formats: GBK (read as GB18030), UTF-16 and lossy
// UTF-8 decoding, and GBK encoding with numeric character references for what GBK lacks.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::records {

using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(ByteSpan bytes);
// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(ByteSpan bytes);
// UTF-16 (little or big endian); a trailing odd byte and unpaired surrogates become U+FFFD.
std::string decode_utf16(ByteSpan bytes, bool little_endian);
// GBK bytes (decoded with the GB18030 table, a superset); malformed bytes become U+FFFD.
std::string decode_gbk(ByteSpan bytes);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The GBK encoding of every character of a UTF-8 text, one entry per character: one or two
// bytes, or "&#<decimal>;" for a character GBK cannot represent. Malformed UTF-8 counts as
// U+FFFD.
std::vector<std::string> encode_gbk_chars(std::string_view utf8);
// The same joined into one byte string.
std::string encode_gbk(std::string_view utf8);

}  // namespace zentho::records
