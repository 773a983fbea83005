/*
 * Converts between UTF-8 and the older encodings found in game texts: UTF-16 and GBK. A strict
 * UTF-8 reader serves validation, lossy decoding and the GBK encoder, while GBK input is turned by
 * ICU into UTF-16 and then passes through the UTF-16 decoder. Bad input does not raise an error:
 * decoding puts in U+FFFD, and encoding writes a numeric character reference. The ICU converters
 * are kept per thread and must be reset before each use, because they carry state from one call to
 * the next.
 */
#include "records/legacy_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <memory>

namespace zentho::records {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Malformed bytes become U+FFFD, except the single byte 0x80, which GBK (code page 936) reads
// as the euro sign and which our own GBK writer produces for it.
void U_CALLCONV to_unicode_replacement(const void*, UConverterToUnicodeArgs* args,
                                       const char* units, int32_t length,
                                       UConverterCallbackReason reason, UErrorCode* err) {
  // For bad bytes the error is cleared below, which lets ICU carry on after the substitute
  // character instead of stopping.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  static const UChar fffd = 0xFFFD;
  static const UChar euro = 0x20AC;
  *err = U_ZERO_ERROR;
  bool lone_80 = length == 1 && static_cast<unsigned char>(units[0]) == 0x80;
  ucnv_cbToUWriteUChars(args, lone_80 ? &euro : &fffd, 1, 0, err);
}

// ICU converters must not be used by two threads at once, so each thread opens its own on first
// use and closes it at thread exit. The caller borrows the pointer, which is null if ICU could not
// open the converter.
UConverter* gb18030_decoder() {
  thread_local ConverterPtr conv = [] {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr c(ucnv_open("GB18030", &err));
    if (c) {
      err = U_ZERO_ERROR;
      ucnv_setToUCallBack(c.get(), to_unicode_replacement, nullptr, nullptr, nullptr, &err);
    }
    return c;
  }();
  return conv.get();
}

UConverter* gbk_encoder() {
  thread_local ConverterPtr conv = [] {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr c(ucnv_open("GBK", &err));
    if (c) {
      err = U_ZERO_ERROR;
      // Stopping on a character that GBK lacks makes the call fail, and encode_gbk_chars uses that
      // failure to write a reference. ICU's default would silently put in a substitute.
      ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    }
    return c;
  }();
  return conv.get();
}

// Decodes one UTF-8 sequence at `i`; on a malformed sequence returns U+FFFD and advances
// past its maximal valid prefix (at least one byte).
char32_t next_utf8(ByteSpan b, std::size_t& i, bool& ok) {
  // The index must be inside the span; callers test it before each call.
  std::uint8_t c = b[i];
  ok = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  int need;
  char32_t cp;
  // These limits apply to the first continuation byte only; later ones may be anything from 0x80
  // to 0xBF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // A lower second byte after 0xE0 would be an overlong form, and a higher one after 0xED would
    // be a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    // Here the limits shut out overlong forms after 0xF0 and values above U+10FFFF after 0xF4.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ok = false;
    ++i;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= b.size()) {
      ok = false;
      i = j;
      return kReplacement;
    }
    std::uint8_t t = b[j];
    std::uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (t < l || t > h) {
      ok = false;
      // The offending byte is not consumed, as it may start a new character: E4 41 gives U+FFFD
      // and then A.
      i = j;
      return kReplacement;
    }
    // Each byte adds six bits: E5 85 B5 goes from 5 to 0x145 to 0x5175.
    cp = (cp << 6) | (t & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so the output stays valid for
  // any input.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(ByteSpan bytes) {
  std::size_t i = 0;
  bool ok = true;
  while (i < bytes.size()) {
    next_utf8(bytes, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::string decode_utf8_lossy(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  bool ok = true;
  while (i < bytes.size()) {
    std::size_t start = i;
    char32_t cp = next_utf8(bytes, i, ok);
    // Valid sequences are copied byte for byte; only malformed ones are replaced.
    if (ok)
      out.append(reinterpret_cast<const char*>(bytes.data() + start), i - start);
    else
      append_utf8(out, cp);
  }
  return out;
}

// The caller must know the byte order. A byte order mark is not looked for and is decoded like any
// other character.
std::string decode_utf16(ByteSpan bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char32_t {
    std::uint8_t a = bytes[2 * k], b = bytes[2 * k + 1];
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  for (std::size_t k = 0; k < n; ++k) {
    char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      char32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half gives ten bits: D83D DE00 is 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    append_utf8(out, u);  // unpaired surrogates come out as U+FFFD
  }
  // An odd last byte cannot form a unit and becomes one U+FFFD.
  if (bytes.size() % 2) append_utf8(out, kReplacement);
  return out;
}

std::string decode_gbk(ByteSpan bytes) {
  if (bytes.empty()) return {};
  bool ascii = true;
  for (auto b : bytes)
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  // Pure ASCII reads the same in GBK and UTF-8, so the converter is not needed.
  if (ascii) return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  UConverter* conv = gb18030_decoder();
  if (!conv) return decode_utf8_lossy(bytes);
  ucnv_resetToUnicode(conv);
  // No input byte yields more than one UTF-16 unit, so two per byte leave ample room.
  std::u16string buf(bytes.size() * 2 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = ucnv_toUChars(conv, reinterpret_cast<UChar*>(buf.data()),
                              static_cast<int32_t>(buf.size()),
                              reinterpret_cast<const char*>(bytes.data()),
                              static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err)) return decode_utf8_lossy(bytes);
  buf.resize(static_cast<std::size_t>(len));
  // The units lie in the machine's own byte order, so passing true relies on a little-endian
  // machine.
  return decode_utf16(ByteSpan(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size() * 2),
                      true);
}

// Each element holds the bytes of one character, so a caller can cut the text between elements
// without splitting a character.
std::vector<std::string> encode_gbk_chars(std::string_view utf8) {
  std::vector<std::string> out;
  ByteSpan b = as_bytes(utf8);
  UConverter* conv = gbk_encoder();
  std::size_t i = 0;
  bool ok = true;
  while (i < b.size()) {
    char32_t cp = next_utf8(b, i, ok);
    if (cp < 0x80) {
      out.emplace_back(1, static_cast<char>(cp));
      continue;
    }
    std::string enc;
    if (conv) {
      UChar u[2];
      int32_t ulen = 0;
      if (cp >= 0x10000) {
        // ICU takes UTF-16, so characters above U+FFFF are split into a pair: U+1F600 becomes D83D
        // DE00.
        u[0] = static_cast<UChar>(0xD800 + ((cp - 0x10000) >> 10));
        u[1] = static_cast<UChar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        ulen = 2;
      } else {
        u[0] = static_cast<UChar>(cp);
        ulen = 1;
      }
      char dst[16];
      UErrorCode err = U_ZERO_ERROR;
      ucnv_resetFromUnicode(conv);
      int32_t n = ucnv_fromUChars(conv, dst, sizeof dst, u, ulen, &err);
      if (U_SUCCESS(err) && n > 0) enc.assign(dst, static_cast<std::size_t>(n));
    }
    // Reached when GBK lacks the character or no converter could be opened: U+1F600 becomes
    // &#128512; in plain ASCII.
    if (enc.empty()) enc = "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
    out.push_back(std::move(enc));
  }
  return out;
}

std::string encode_gbk(std::string_view utf8) {
  std::string out;
  for (auto& c : encode_gbk_chars(utf8)) out += c;
  return out;
}

}  // namespace zentho::records
