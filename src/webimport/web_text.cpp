/*
 * Turns the bytes of a web answer into UTF-8 text and makes the size-limited request that fetches
 * them. decode_body and decode_html differ in where the encoding label comes from: the caller in
 * the first, byte-order mark, header or markup in the second. Both then settle on one row of a
 * constant label table and pass it to decode_with, which decodes by hand or through an ICU
 * converter, and both fall back to UTF-8 when no label is known. web_request stands apart: it
 * returns the body undecoded next to its Content-Type value, the two inputs decode_html takes.
 */
#include "webimport/web_text.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "common/utf8.h"
#include "update/http.h"

namespace zentho::webimport {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F are where char is signed. The length stays the same, so offsets found in the
// lowered copy also fit the input.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips the same five characters that is_space accepts; a vertical tab stays. Blank input gives
// an empty string, and the result is an owned copy, so callers may pass a view of a temporary.
std::string trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The labels of the web's Encoding Standard: label, encoding name, ICU converter (empty for
// the encodings decoded here: UTF-8, replacement and x-user-defined). Sorted by label.
struct Label {
  // The views point at string literals, so a pointer to a table row stays valid for the whole run
  // and can be passed around freely. `encoding` is the name the code compares against, `converter`
  // the name ICU is asked for; they differ where one converter serves several encodings, as
  // GB18030 does for gbk and gb18030.
  std::string_view label, encoding, converter;
};
// find_label searches by halving, so a row out of byte order can make itself or other labels
// unfindable. The order is that of std::string_view, not a natural one: "iso_8859-15" stands
// before "iso_8859-1:1987" because '5' (0x35) is below ':' (0x3A), and '-' sorts before digits,
// digits before '_', and '_' before lower-case letters. New labels must be in lower case, since
// lookup lowers its key.
constexpr Label kLabels[] = {
    {"866", "ibm866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252", "windows-1252"},
    {"arabic", "iso-8859-6", "ISO-8859-6"},
    {"ascii", "windows-1252", "windows-1252"},
    {"asmo-708", "iso-8859-6", "ISO-8859-6"},
    {"big5", "big5", "Big5-HKSCS"},
    {"big5-hkscs", "big5", "Big5-HKSCS"},
    {"chinese", "gbk", "GB18030"},
    {"cn-big5", "big5", "Big5-HKSCS"},
    {"cp1250", "windows-1250", "windows-1250"},
    {"cp1251", "windows-1251", "windows-1251"},
    {"cp1252", "windows-1252", "windows-1252"},
    {"cp1253", "windows-1253", "windows-1253"},
    {"cp1254", "windows-1254", "windows-1254"},
    {"cp1255", "windows-1255", "windows-1255"},
    {"cp1256", "windows-1256", "windows-1256"},
    {"cp1257", "windows-1257", "windows-1257"},
    {"cp1258", "windows-1258", "windows-1258"},
    {"cp819", "windows-1252", "windows-1252"},
    {"cp866", "ibm866", "IBM866"},
    {"csbig5", "big5", "Big5-HKSCS"},
    {"cseuckr", "euc-kr", "windows-949"},
    {"cseucpkdfmtjapanese", "euc-jp", "EUC-JP"},
    {"csgb2312", "gbk", "GB18030"},
    {"csibm866", "ibm866", "IBM866"},
    {"csiso2022jp", "iso-2022-jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement", ""},
    {"csiso58gb231280", "gbk", "GB18030"},
    {"csiso88596e", "iso-8859-6", "ISO-8859-6"},
    {"csiso88596i", "iso-8859-6", "ISO-8859-6"},
    {"csiso88598e", "iso-8859-8", "ISO-8859-8"},
    {"csiso88598i", "iso-8859-8-i", "ISO-8859-8"},
    {"csisolatin1", "windows-1252", "windows-1252"},
    {"csisolatin2", "iso-8859-2", "ISO-8859-2"},
    {"csisolatin3", "iso-8859-3", "ISO-8859-3"},
    {"csisolatin4", "iso-8859-4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254", "windows-1254"},
    {"csisolatin6", "iso-8859-10", "ISO-8859-10"},
    {"csisolatin9", "iso-8859-15", "ISO-8859-15"},
    {"csisolatinarabic", "iso-8859-6", "ISO-8859-6"},
    {"csisolatincyrillic", "iso-8859-5", "ISO-8859-5"},
    {"csisolatingreek", "iso-8859-7", "ISO-8859-7"},
    {"csisolatinhebrew", "iso-8859-8", "ISO-8859-8"},
    {"cskoi8r", "koi8-r", "KOI8-R"},
    {"csksc56011987", "euc-kr", "windows-949"},
    {"csmacintosh", "macintosh", "macintosh"},
    {"csshiftjis", "shift_jis", "windows-31j"},
    {"csunicode", "utf-16le", "UTF-16LE"},
    {"cyrillic", "iso-8859-5", "ISO-8859-5"},
    {"dos-874", "windows-874", "windows-874"},
    {"ecma-114", "iso-8859-6", "ISO-8859-6"},
    {"ecma-118", "iso-8859-7", "ISO-8859-7"},
    {"elot_928", "iso-8859-7", "ISO-8859-7"},
    {"euc-jp", "euc-jp", "EUC-JP"},
    {"euc-kr", "euc-kr", "windows-949"},
    {"gb18030", "gb18030", "GB18030"},
    {"gb2312", "gbk", "GB18030"},
    {"gb_2312", "gbk", "GB18030"},
    {"gb_2312-80", "gbk", "GB18030"},
    {"gbk", "gbk", "GB18030"},
    {"greek", "iso-8859-7", "ISO-8859-7"},
    {"greek8", "iso-8859-7", "ISO-8859-7"},
    {"hebrew", "iso-8859-8", "ISO-8859-8"},
    {"hz-gb-2312", "replacement", ""},
    {"ibm819", "windows-1252", "windows-1252"},
    {"ibm866", "ibm866", "IBM866"},
    {"iso-10646-ucs-2", "utf-16le", "UTF-16LE"},
    {"iso-2022-cn", "replacement", ""},
    {"iso-2022-cn-ext", "replacement", ""},
    {"iso-2022-jp", "iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement", ""},
    {"iso-8859-1", "windows-1252", "windows-1252"},
    {"iso-8859-10", "iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874", "windows-874"},
    {"iso-8859-13", "iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-i", "iso-8859-6", "ISO-8859-6"},
    {"iso-8859-7", "iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-i", "iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-9", "windows-1254", "windows-1254"},
    {"iso-ir-100", "windows-1252", "windows-1252"},
    {"iso-ir-101", "iso-8859-2", "ISO-8859-2"},
    {"iso-ir-109", "iso-8859-3", "ISO-8859-3"},
    {"iso-ir-110", "iso-8859-4", "ISO-8859-4"},
    {"iso-ir-126", "iso-8859-7", "ISO-8859-7"},
    {"iso-ir-127", "iso-8859-6", "ISO-8859-6"},
    {"iso-ir-138", "iso-8859-8", "ISO-8859-8"},
    {"iso-ir-144", "iso-8859-5", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254", "windows-1254"},
    {"iso-ir-149", "euc-kr", "windows-949"},
    {"iso-ir-157", "iso-8859-10", "ISO-8859-10"},
    {"iso-ir-58", "gbk", "GB18030"},
    {"iso8859-1", "windows-1252", "windows-1252"},
    {"iso8859-10", "iso-8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874", "windows-874"},
    {"iso8859-13", "iso-8859-13", "ISO-8859-13"},
    {"iso8859-14", "iso-8859-14", "ISO-8859-14"},
    {"iso8859-15", "iso-8859-15", "ISO-8859-15"},
    {"iso8859-2", "iso-8859-2", "ISO-8859-2"},
    {"iso8859-3", "iso-8859-3", "ISO-8859-3"},
    {"iso8859-4", "iso-8859-4", "ISO-8859-4"},
    {"iso8859-5", "iso-8859-5", "ISO-8859-5"},
    {"iso8859-6", "iso-8859-6", "ISO-8859-6"},
    {"iso8859-7", "iso-8859-7", "ISO-8859-7"},
    {"iso8859-8", "iso-8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254", "windows-1254"},
    {"iso88591", "windows-1252", "windows-1252"},
    {"iso885910", "iso-8859-10", "ISO-8859-10"},
    {"iso885911", "windows-874", "windows-874"},
    {"iso885913", "iso-8859-13", "ISO-8859-13"},
    {"iso885914", "iso-8859-14", "ISO-8859-14"},
    {"iso885915", "iso-8859-15", "ISO-8859-15"},
    {"iso88592", "iso-8859-2", "ISO-8859-2"},
    {"iso88593", "iso-8859-3", "ISO-8859-3"},
    {"iso88594", "iso-8859-4", "ISO-8859-4"},
    {"iso88595", "iso-8859-5", "ISO-8859-5"},
    {"iso88596", "iso-8859-6", "ISO-8859-6"},
    {"iso88597", "iso-8859-7", "ISO-8859-7"},
    {"iso88598", "iso-8859-8", "ISO-8859-8"},
    {"iso88599", "windows-1254", "windows-1254"},
    {"iso_8859-1", "windows-1252", "windows-1252"},
    {"iso_8859-15", "iso-8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252", "windows-1252"},
    {"iso_8859-2", "iso-8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2", "ISO-8859-2"},
    {"iso_8859-3", "iso-8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3", "ISO-8859-3"},
    {"iso_8859-4", "iso-8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4", "ISO-8859-4"},
    {"iso_8859-5", "iso-8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "iso-8859-5", "ISO-8859-5"},
    {"iso_8859-6", "iso-8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "iso-8859-6", "ISO-8859-6"},
    {"iso_8859-7", "iso-8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7", "ISO-8859-7"},
    {"iso_8859-8", "iso-8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254", "windows-1254"},
    {"koi", "koi8-r", "KOI8-R"},
    {"koi8", "koi8-r", "KOI8-R"},
    {"koi8-r", "koi8-r", "KOI8-R"},
    {"koi8-ru", "koi8-u", "KOI8-U"},
    {"koi8-u", "koi8-u", "KOI8-U"},
    {"koi8_r", "koi8-r", "KOI8-R"},
    {"korean", "euc-kr", "windows-949"},
    {"ks_c_5601-1987", "euc-kr", "windows-949"},
    {"ks_c_5601-1989", "euc-kr", "windows-949"},
    {"ksc5601", "euc-kr", "windows-949"},
    {"ksc_5601", "euc-kr", "windows-949"},
    {"l1", "windows-1252", "windows-1252"},
    {"l2", "iso-8859-2", "ISO-8859-2"},
    {"l3", "iso-8859-3", "ISO-8859-3"},
    {"l4", "iso-8859-4", "ISO-8859-4"},
    {"l5", "windows-1254", "windows-1254"},
    {"l6", "iso-8859-10", "ISO-8859-10"},
    {"l9", "iso-8859-15", "ISO-8859-15"},
    {"latin1", "windows-1252", "windows-1252"},
    {"latin2", "iso-8859-2", "ISO-8859-2"},
    {"latin3", "iso-8859-3", "ISO-8859-3"},
    {"latin4", "iso-8859-4", "ISO-8859-4"},
    {"latin5", "windows-1254", "windows-1254"},
    {"latin6", "iso-8859-10", "ISO-8859-10"},
    {"logical", "iso-8859-8-i", "ISO-8859-8"},
    {"mac", "macintosh", "macintosh"},
    {"macintosh", "macintosh", "macintosh"},
    {"ms_kanji", "shift_jis", "windows-31j"},
    {"replacement", "replacement", ""},
    {"shift-jis", "shift_jis", "windows-31j"},
    {"shift_jis", "shift_jis", "windows-31j"},
    {"sjis", "shift_jis", "windows-31j"},
    {"sun_eu_greek", "iso-8859-7", "ISO-8859-7"},
    {"tis-620", "windows-874", "windows-874"},
    {"ucs-2", "utf-16le", "UTF-16LE"},
    {"unicode", "utf-16le", "UTF-16LE"},
    {"unicode-1-1-utf-8", "utf-8", ""},
    {"unicode11utf8", "utf-8", ""},
    {"unicode20utf8", "utf-8", ""},
    {"unicodefeff", "utf-16le", "UTF-16LE"},
    {"unicodefffe", "utf-16be", "UTF-16BE"},
    {"us-ascii", "windows-1252", "windows-1252"},
    {"utf-16", "utf-16le", "UTF-16LE"},
    {"utf-16be", "utf-16be", "UTF-16BE"},
    {"utf-16le", "utf-16le", "UTF-16LE"},
    {"utf-8", "utf-8", ""},
    {"utf8", "utf-8", ""},
    {"visual", "iso-8859-8", "ISO-8859-8"},
    {"windows-1250", "windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258", "windows-1258"},
    {"windows-31j", "shift_jis", "windows-31j"},
    {"windows-874", "windows-874", "windows-874"},
    {"windows-949", "euc-kr", "windows-949"},
    {"x-cp1250", "windows-1250", "windows-1250"},
    {"x-cp1251", "windows-1251", "windows-1251"},
    {"x-cp1252", "windows-1252", "windows-1252"},
    {"x-cp1253", "windows-1253", "windows-1253"},
    {"x-cp1254", "windows-1254", "windows-1254"},
    {"x-cp1255", "windows-1255", "windows-1255"},
    {"x-cp1256", "windows-1256", "windows-1256"},
    {"x-cp1257", "windows-1257", "windows-1257"},
    {"x-cp1258", "windows-1258", "windows-1258"},
    {"x-euc-jp", "euc-jp", "EUC-JP"},
    {"x-gbk", "gbk", "GB18030"},
    {"x-mac-cyrillic", "x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-sjis", "shift_jis", "windows-31j"},
    {"x-unicode20utf8", "utf-8", ""},
    {"x-user-defined", "x-user-defined", ""},
    {"x-x-big5", "big5", "Big5-HKSCS"},
};

// Expects a key that is already trimmed and in lower case; lookup does that for outside text,
// while fixed names from this code come here directly. Returns null for an unknown label.
const Label* find_label(std::string_view label) {
  const Label* end = std::end(kLabels);
  const Label* at = std::lower_bound(std::begin(kLabels), end, label,
                                     [](const Label& l, std::string_view key) { return l.label < key; });
  // lower_bound gives the first row not less than the key, which need not be a match: "latin7"
  // lands on "logical", and only the equality test rejects it. A key after the last row gives
  // `end`, which must not be read.
  return at != end && at->label == label ? at : nullptr;
}

// The label's entry after the trimming and lower-casing the standard asks for.
const Label* lookup(std::string_view raw) { return find_label(lower_ascii(trim_ascii(raw))); }

// Drops one leading UTF-8 byte-order mark so that it does not show up as a character in the text.
// substr cuts at the end of the input, so a body shorter than three bytes simply fails the
// comparison.
std::string utf8_without_bom(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return to_valid_utf8(bytes);
}

// Chooses the decoder by encoding name. The three encodings with an empty converter field have to
// be dealt with before the ICU part, which needs a converter name. Whichever branch is taken, the
// result is UTF-8.
std::string decode_with(const Label& l, std::string_view bytes) {
  if (l.encoding == "utf-8") return utf8_without_bom(bytes);
  // Encodings that could be abused to hide markup decode to a single replacement character.
  if (l.encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  // Bytes below 0x80 stay as they are and the upper 128 map one to one onto U+F780 to U+F7FF, so
  // no input byte is lost or invalid.
  if (l.encoding == "x-user-defined") {
    std::string out;
    for (char c : bytes) {
      // Without the cast a signed char above 0x7F would be negative, pass the `< 0x80` test and be
      // copied through as a stray byte.
      auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
      } else {  // U+F780 + (b - 0x80)
        // 0xF700 + b equals 0xF780 + (b - 0x80). The whole range lies between U+0800 and U+FFFF,
        // so three UTF-8 bytes are right for each value: 0x80 becomes U+F780, written EF 9E 80,
        // and 0xFF becomes U+F7FF, written EF 9F BF.
        char32_t cp = 0xF700 + b;
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    return out;
  }
  // ICU reads this value as well as writing it: a call that gets a failure code does nothing. It
  // must therefore start as U_ZERO_ERROR, and the same variable carries the outcome from opening
  // to converting.
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open wants a terminated C string, which a string_view does not promise, hence the
  // temporary std::string; it lives until the call has returned.
  UConverter* c = ucnv_open(std::string(l.converter).c_str(), &status);
  if (c && U_SUCCESS(status)) {
    // Converts the whole body to UTF-16 in one step. Malformed sequences become U+FFFD under ICU's
    // default callback and do not set a failure status. ICU counts in int32_t, and the default
    // body cap of 16 MiB is far below that limit.
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), c, status);
    // Closed before the status is looked at, so the converter is released on success and failure
    // alike; `text` owns its characters and no longer needs it.
    ucnv_close(c);
    if (U_SUCCESS(status)) {
      std::string out;
      text.toUTF8String(out);
      return out;
    }
  } else if (c) {
    ucnv_close(c);
  }
  // Also reached when the converter opened but the conversion reported a failure.
  return utf8_without_bom(bytes);  // an encoding this ICU lacks
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The label after "charset" in a meta element's content ("text/html; charset=gbk").
std::optional<std::string> charset_in_content(std::string_view content) {
  // Searching a lowered copy makes "Charset" match and means the returned label is in lower case.
  std::string lower = lower_ascii(content);
  std::size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    // 7 is the length of "charset". In "text/html; charset=gbk" the word is found at 11, '=' is at
    // 18, and the label starts at 19.
    std::size_t i = at + 7;
    while (i < lower.size() && is_space(lower[i])) ++i;
    if (i >= lower.size() || lower[i] != '=') {
      // The word without '=' after it is no declaration, so the search goes on from where it
      // stopped: "charsetcharset=gbk" still gives "gbk". If the text has ended, the next find
      // returns npos and the loop finishes.
      at = i;
      continue;
    }
    ++i;
    while (i < lower.size() && is_space(lower[i])) ++i;
    if (i >= lower.size()) return std::nullopt;
    if (lower[i] == '"' || lower[i] == '\'') {
      // A quoted label must be closed by the same quote character; an open quote means no label at
      // all, not the rest of the text.
      std::size_t end = lower.find(lower[i], i + 1);
      if (end == std::string::npos) return std::nullopt;
      // For charset="gbk" the opening quote is at 8 and the closing one at 12, so the label is the
      // 12 - 8 - 1 = 3 characters from 9.
      return lower.substr(i + 1, end - i - 1);
    }
    std::size_t end = i;
    while (end < lower.size() && !is_space(lower[end]) && lower[end] != ';') ++end;
    return lower.substr(i, end - i);
  }
  return std::nullopt;
}

// The encoding a <meta> element in the first 1024 bytes declares (the prescan browsers run
// before parsing): <meta charset=…>, or <meta http-equiv="content-type" content="…charset=…">.
// Comments are skipped; the first meta element naming a known label wins.
const Label* meta_declared(std::string_view bytes) {
  // Everything below reads only `head`, so a tag that crosses the 1024-byte limit is judged by the
  // part in front of it.
  std::string_view head = bytes.substr(0, 1024);
  std::size_t i = 0;
  // Compares without regard to case, but lowers only the page's side, so `word` must be written in
  // lower case. The size check keeps the reads inside `head`.
  auto starts = [&](std::size_t at, std::string_view word) {
    if (at + word.size() > head.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(head[at + k])) != word[k]) return false;
    return true;
  };
  while ((i = head.find('<', i)) != std::string_view::npos) {
    if (starts(i, "<!--")) {
      std::size_t end = head.find("-->", i + 4);
      // A comment still open at the end of `head` swallows all that follows, so no declaration can
      // be found.
      if (end == std::string_view::npos) return nullptr;
      i = end + 3;
      continue;
    }
    // The character after "<meta" must be a space or a slash, otherwise <metadata> would count.
    // The size test comes first so that head[i + 5] exists. Moving on by a single byte is enough,
    // since find then jumps to the next '<'.
    if (!starts(i, "<meta") || i + 5 >= head.size() || !(is_space(head[i + 5]) || head[i + 5] == '/')) {
      ++i;
      continue;
    }
    // Attributes up to the tag's end.
    std::size_t j = i + 5;
    // Optional, because an attribute that is absent differs from one that is present but empty: an
    // empty charset still keeps `content` from being consulted.
    std::optional<std::string> charset, content;
    bool content_type = false;
    // Each pass skips separators, reads one name and, if '=' follows, one value. The bounds test
    // comes before each read of head[j] because j can run past the end.
    while (j < head.size() && head[j] != '>') {
      while (j < head.size() && (is_space(head[j]) || head[j] == '/')) ++j;
      std::size_t name_start = j;
      while (j < head.size() && !is_space(head[j]) && head[j] != '=' && head[j] != '>' && head[j] != '/') ++j;
      std::string name = lower_ascii(head.substr(name_start, j - name_start));
      while (j < head.size() && is_space(head[j])) ++j;
      // Stays empty for an attribute without '='.
      std::string value;
      if (j < head.size() && head[j] == '=') {
        ++j;
        while (j < head.size() && is_space(head[j])) ++j;
        if (j < head.size() && (head[j] == '"' || head[j] == '\'')) {
          char q = head[j++];
          std::size_t end = head.find(q, j);
          // An unclosed quote takes the rest of `head` as its value. j then becomes head.size() +
          // 1, which ends the attribute loop, and the later find from that position returns npos.
          if (end == std::string_view::npos) end = head.size();
          value = std::string(head.substr(j, end - j));
          j = end + 1;
        } else {
          // A slash belongs to an unquoted value, as in content=text/html, although it ends an
          // attribute name.
          std::size_t start = j;
          while (j < head.size() && !is_space(head[j]) && head[j] != '>') ++j;
          value = std::string(head.substr(start, j - start));
        }
      }
      // Nothing was consumed, as when only a space stood before '>', so another pass would make no
      // progress. A stray ="x" also has an empty name, but j has moved past it and the loop can go
      // on.
      if (name.empty() && j == name_start) break;
      // The first charset and the first content of a tag win; repeats are ignored.
      if (name == "charset" && !charset) charset = value;
      else if (name == "content" && !content) content = value;
      else if (name == "http-equiv" && lower_ascii(trim_ascii(value)) == "content-type") content_type = true;
    }
    // Decided only after the whole tag is read, so the order of http-equiv and content does not
    // matter. A charset attribute takes precedence, and content counts only together with
    // http-equiv="content-type".
    std::optional<std::string> label = charset;
    if (!label && content_type && content) label = charset_in_content(*content);
    if (label) {
      // A label missing from the table does not end the scan; a later meta element may still name
      // a known one.
      if (const Label* l = lookup(*label)) {
        // A page cannot declare itself UTF-16 in its own bytes; x-user-defined from a meta
        // element reads as windows-1252.
        if (l->encoding == "utf-16le" || l->encoding == "utf-16be") return find_label("utf-8");
        if (l->encoding == "x-user-defined") return find_label("windows-1252");
        return l;
      }
    }
    // Continues behind the attributes, not at i + 1, so a '<' inside a quoted value is not taken
    // for a new tag.
    i = j;
  }
  return nullptr;
}

}  // namespace

// Looks only at the parameters after the first ';', and the first charset among them decides.
// `text/html; Charset="UTF-8"` gives utf-8.
std::string charset_of(std::string_view content_type) {
  std::string lower = lower_ascii(content_type);
  std::size_t at = 0;
  while ((at = lower.find(';', at)) != std::string::npos) {
    // `at` stands on a ';' here; stepping over it starts the parameter and lets the next find
    // reach the following one. After a trailing ';' it equals the length, which substr accepts and
    // answers with an empty part.
    ++at;
    std::size_t end = lower.find(';', at);
    std::string part = trim_ascii(std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (part.rfind("charset=", 0) == 0) {
      std::string v = trim_ascii(part.substr(8));
      // The size test keeps a lone quote from counting as both ends of a pair. For "utf-8" in
      // quotes, 7 characters, substr(1, 5) leaves the label.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return trim_ascii(v);
    }
  }
  return {};
}

// A known label is obeyed even if the body starts with a byte-order mark of another encoding; only
// decode_html lets the mark decide.
std::string decode_body(std::string_view bytes, std::string_view charset) {
  if (const Label* l = lookup(charset)) return decode_with(*l, bytes);
  return utf8_without_bom(bytes);
}

std::string decode_html(std::string_view bytes, std::string_view content_type) {
  // A byte-order mark decides, then the label of the Content-Type header, then a <meta>
  // declaration, else UTF-8.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_without_bom(bytes);
  // The mark is cut off first because ICU's UTF-16LE and UTF-16BE converters keep it as U+FEFF in
  // the text. find_label is dereferenced unchecked, so both of these rows must stay in the table.
  if (bytes.substr(0, 2) == "\xFF\xFE") return decode_with(*find_label("utf-16le"), bytes.substr(2));
  if (bytes.substr(0, 2) == "\xFE\xFF") return decode_with(*find_label("utf-16be"), bytes.substr(2));
  // A header without a charset, or with one the table lacks, gives null here and leaves the choice
  // to the meta scan.
  if (const Label* l = lookup(charset_of(content_type))) return decode_with(*l, bytes);
  if (const Label* l = meta_declared(bytes)) return decode_with(*l, bytes);
  return utf8_without_bom(bytes);
}

// The answer is filled by the two hooks while http_get runs; they hold references to `answer` and
// `request`, so both must outlive that call. The HTTP status is passed on in the answer and not
// judged here.
Result<WebAnswer> web_request(const WebRequest& request) {
  update::HttpRequest req;
  req.url = request.url;
  req.connect_timeout = request.connect_timeout;
  req.total_timeout = request.total_timeout;
  if (request.content_type) req.headers.push_back("Content-Type: " + *request.content_type);
  WebAnswer answer;
  update::HttpHooks hooks;
  hooks.on_headers = [&](long status, const update::HttpHeaders& headers, long long length) -> std::optional<std::string> {
    answer.status = status;
    if (auto it = headers.find("content-type"); it != headers.end()) answer.content_type = it->second;
    // A negative length is not compared, which leaves such a body to the check in on_data; it also
    // has to be ruled out before the cast, which would turn it into a huge number. The shift turns
    // bytes into MiB for the message: 16777216 >> 20 is 16.
    if (length >= 0 && static_cast<unsigned long long>(length) > request.max_body)
      return fmt::format("回复超过 {} MiB 的上限", request.max_body >> 20);
    return std::nullopt;
  };
  hooks.on_data = [&](const char* data, std::size_t size) -> std::optional<std::string> {
    // Needed besides the header check, as the announced length may be absent or too small. It is
    // made before the append, so the stored body never exceeds max_body; a body of exactly that
    // size passes.
    if (answer.body.size() + size > request.max_body) return fmt::format("回复超过 {} MiB 的上限", request.max_body >> 20);
    answer.body.append(data, size);
    return std::nullopt;
  };
  update::HttpMethod method;
  method.post_body = request.post_body;
  method.user_agent = false;
  auto out = update::http_get(req, hooks, method);
  // What arrived before a failure is dropped with `answer`. The fallback text makes sure the
  // caller never gets an empty error.
  if (out.kind != update::HttpOutcome::Done) return Err{out.error.empty() ? std::string("request failed") : out.error};
  return answer;
}

}  // namespace zentho::webimport
