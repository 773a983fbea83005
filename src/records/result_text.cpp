/*
 * Reads game results and player names out of free text such as a file name or a title.
 * infer_result_from_text takes the path's stem, cleans it, cuts a trailing result and splits the
 * rest at a separator, trying first the words that tell who moved first and then the neutral ones.
 * The word tables are searched from the top and the first fitting entry wins. Result codes are 1
 * for a red win, 2 for a black win, 3 for a draw and 0 for unknown. Malformed UTF-8 is stepped
 * over one byte at a time, so the scanning loops keep advancing.
 */
#include "records/result_text.h"

#include <array>
#include <vector>

namespace zentho::records {

namespace {

// Decodes the UTF-8 character at `i`; sets `len` to its byte length (1 for a stray byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // `i` must lie inside `s`. 红 (E7 BA A2) takes the three-byte branch, where 7 << 12, 3A << 6 and
  // 22 join to U+7EA2. A sequence cut off by the end of the text fails `cont` and falls through to
  // U+FFFD.
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
  };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if ((c & 0xe0) == 0xc0 && cont(1)) {
    len = 2;
    return (char32_t(c & 0x1f) << 6) | (s[i + 1] & 0x3f);
  }
  if ((c & 0xf0) == 0xe0 && cont(1) && cont(2)) {
    len = 3;
    return (char32_t(c & 0x0f) << 12) | (char32_t(s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
  }
  if ((c & 0xf8) == 0xf0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(s[i + 1] & 0x3f) << 12) |
           (char32_t(s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f);
  }
  len = 1;
  return 0xfffd;
}

// Start of the character that ends at `end` (exclusive).
std::size_t prev_start(std::string_view s, std::size_t end) {
  // `end` must be at least 1. At most three continuation bytes are stepped over, so the character
  // found here need not really end at `end`; trim_end_unicode compares the lengths for that
  // reason.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    decode_at(s, i, len);
    ++n;
  }
  return n;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

struct Bracket {
  std::string_view open, close;
};
constexpr std::array<Bracket, 4> kBrackets = {
    Bracket{"(", ")"}, Bracket{"（", "）"}, Bracket{"[", "]"}, Bracket{"【", "】"}};

std::string_view trim_end_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = prev_start(s, s.size()), len = 0;
    // Without the length test, a blank followed by a stray continuation byte would be cut together
    // with that byte, as prev_start lands on the blank.
    if (!is_white_space(decode_at(s, start, len)) || start + len != s.size()) break;
    s = s.substr(0, start);
  }
  return s;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 0;
    bool ws = is_white_space(decode_at(s, i, len));
    if (ws && word != std::string_view::npos) {
      words.push_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!ws && word == std::string_view::npos) {
      word = i;
    }
    i += len;
  }
  if (word != std::string_view::npos) words.push_back(s.substr(word));
  return words;
}

// The file stem of a path text, or nothing when it has none.
std::optional<std::string_view> file_stem(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  std::size_t sep = s.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? s : s.substr(sep + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".abc" stays whole, while "a/b.c.d" gives "b.c".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Left and right of the first occurrence of `sep`, both trimmed; nothing unless both hold text.
std::optional<std::pair<std::string_view, std::string_view>> split_players(std::string_view s,
                                                                           std::string_view sep) {
  std::size_t at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view left = trim_unicode(s.substr(0, at));
  std::string_view right = trim_unicode(s.substr(at + sep.size()));
  if (left.empty() || right.empty()) return std::nullopt;
  return std::pair{left, right};
}

struct CodedText {
  std::string_view text;
  std::uint8_t code;
};

constexpr std::array<CodedText, 7> kResultSuffixes = {{
    {"红胜", 1}, {"黑胜", 2}, {"1-0", 1}, {"0-1", 2}, {"和棋", 3}, {"0.5", 3}, {"1/2", 3}}};

// `red_left` tells whether the player left of the word had the first move. In "甲后胜乙" the left
// player moved second and won, so red is 乙 on the right and the code is 2.
struct OrderSeparator {
  std::string_view text;
  std::uint8_t code;
  bool red_left;
};
constexpr std::array<OrderSeparator, 12> kOrderSeparators = {{
    {"先胜", 1, true}, {"先赢", 1, true}, {"先负", 2, true}, {"先输", 2, true},
    {"先和", 3, true}, {"先平", 3, true}, {"后胜", 2, false}, {"后赢", 2, false},
    {"后负", 1, false}, {"后输", 1, false}, {"后和", 3, false}, {"后平", 3, false}}};

constexpr std::array<std::string_view, 23> kPlainSeparators = {
    " 红胜 ", " 黑胜 ", " 先胜 ", " 先负 ", " 先赢 ", " 先输 ", " 先和 ", " 先平 ",
    " 后胜 ", " 后负 ", " 后赢 ", " 后输 ", " 后和 ", " 后平 ", " 对阵 ", " 对局 ",
    " VS ",   " vs ",   " 胜 ",   " 负 ",   " 和 ",   "VS",     "vs"};

constexpr std::array<CodedText, 10> kResultPrefixes = {{
    {"红胜 ", 1}, {"黑胜 ", 2}, {"1-0 ", 1}, {"0-1 ", 2}, {"1/2-1/2 ", 3},
    {"1-0", 1}, {"0-1", 2}, {"红胜", 1}, {"黑胜", 2}, {"和棋", 3}}};

constexpr std::array<CodedText, 17> kResultWords = {{
    {"1-0", 1}, {"红胜", 1}, {"红方胜", 1}, {"红先胜", 1},
    {"0-1", 2}, {"黑胜", 2}, {"黑方胜", 2}, {"黑先胜", 2},
    {"1/2-1/2", 3}, {"0.5", 3}, {"和", 3}, {"平", 3}, {"和棋", 3}, {"和局", 3}, {"平局", 3},
    {"*", 0}, {"未知", 0}}};

}  // namespace

namespace {

// Bytes that start a character no white space can be: ASCII other than the blanks and control
// characters, and the lead bytes of U+4000-U+FFFF (which holds no white space).
bool plain_lead(unsigned char b) { return (b >= 0x21 && b < 0x80) || (b >= 0xE4 && b <= 0xEF); }

// The usual text (a note in Chinese, a name) at once: it neither starts nor ends with white space.
bool plain_edges(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0 || !plain_lead(static_cast<unsigned char>(s[0]))) return false;
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return last >= 0x21;
  // False only means undecided: a text ending in a two-byte character, for instance, goes through
  // the slower loops of trim_unicode, which settle it.
  return n >= 3 && (last & 0xC0) == 0x80 && (static_cast<unsigned char>(s[n - 2]) & 0xC0) == 0x80 &&
         static_cast<unsigned char>(s[n - 3]) >= 0xE4 && static_cast<unsigned char>(s[n - 3]) <= 0xEF;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  if (plain_edges(s)) return s;
  while (!s.empty()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  return trim_end_unicode(s);
}

ParsedResult parse_result_text(std::string_view text) {
  std::string_view t = trim_unicode(text);
  // Only the whole trimmed text counts. "*" gives {true, 0}, a known word for an open result,
  // unlike {false, 0} for a text the table lacks.
  for (const auto& w : kResultWords)
    if (t == w.text) return {true, w.code};
  return {false, 0};
}

bool is_bracketed(std::string_view text) {
  if (char_count(text) < 2) return false;
  for (const auto& b : kBrackets)
    if (starts_with(text, b.open) && ends_with(text, b.close)) return true;
  return false;
}

std::string trim_trailing_openers(std::string_view text) {
  std::string_view s = text;
  // Each cut starts the scan again, so mixed runs go in any order: "乙 （[" loses "[", then "（",
  // then the blank.
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (std::string_view op : {"（", "(", "【", "[", " "}) {
      if (ends_with(s, op)) {
        s.remove_suffix(op.size());
        cut = true;
        break;
      }
    }
  }
  return std::string(s);
}

std::pair<std::optional<std::uint8_t>, std::string> strip_result_prefix(std::string_view text) {
  std::string_view s = trim_unicode(text);
  for (const auto& p : kResultPrefixes)
    if (starts_with(s, p.text)) return {p.code, std::string(trim_unicode(s.substr(p.text.size())))};
  return {std::nullopt, std::string(s)};
}

// The order of the steps matters. In "(甲 VS 乙)(2)" the counter must go first; only then do the
// outer brackets belong to one pair, and removing them leaves "甲 VS 乙".
std::string clean_title_text(std::string_view text) {
  std::string s(trim_unicode(text));
  // A trailing copy counter such as "(2)" or "（2）".
  for (std::size_t pair = 0; pair < 2; ++pair) {
    // Relies on kBrackets listing the two round pairs first.
    const auto& b = kBrackets[pair];
    if (!ends_with(s, b.close)) continue;
    std::string_view body(s.data(), s.size() - b.close.size());
    std::size_t open = body.rfind(b.open);
    if (open == std::string_view::npos) continue;
    if (!all_ascii_digits(body.substr(open + b.open.size()))) continue;
    // The new string is complete before the assignment, which matters because the trimmed view
    // points into `s`; the same holds for the similar lines below.
    s = std::string(trim_end_unicode(std::string_view(s).substr(0, open)));
  }
  if (is_bracketed(s)) {
    for (const auto& b : kBrackets) {
      if (starts_with(s, b.open) && ends_with(s, b.close)) {
        std::string_view inside(s.data() + b.open.size(), s.size() - b.open.size() - b.close.size());
        s = std::string(trim_unicode(inside));
        break;
      }
    }
  }
  std::string joined;
  // Joining with single ASCII blanks turns tabs and U+3000 into what separators such as " 胜 " need
  // in order to match. Words wholly in brackets are dropped.
  for (std::string_view word : split_whitespace(s)) {
    if (is_bracketed(word)) continue;
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  s = std::move(joined);
  // Brackets that hold a blank were split over several words and survived the loop above; here "[a
  // b] 甲 VS 乙" loses everything up to the first "]".
  for (const auto& b : kBrackets) {
    if (!starts_with(s, b.open)) continue;
    std::size_t close = s.find(b.close, b.open.size());
    if (close == std::string::npos) continue;
    s = std::string(trim_unicode(std::string_view(s).substr(close + b.close.size())));
    break;
  }
  return s;
}

std::optional<InferredResult> infer_result_from_text(std::string_view text) {
  std::string_view source = file_stem(text).value_or(text);
  std::string s = clean_title_text(trim_unicode(source));

  std::uint8_t suffix_code = 0;
  // "甲 VS 乙 1-0" gives code 1 here and leaves "甲 VS 乙". No entry has code 0, so 0 afterwards means
  // that no suffix was found.
  for (const auto& suf : kResultSuffixes) {
    if (!ends_with(s, suf.text)) continue;
    suffix_code = suf.code;
    s = trim_trailing_openers(std::string_view(s).substr(0, s.size() - suf.text.size()));
    s = std::string(trim_unicode(s));
    break;
  }

  // These words settle the result by themselves, so suffix_code is not consulted. The table's
  // order decides, not the position in the text, and a separator with an empty side is passed
  // over.
  for (const auto& sep : kOrderSeparators) {
    auto parts = split_players(s, sep.text);
    if (!parts) continue;
    auto [left, right] = *parts;
    if (sep.red_left) return InferredResult{std::string(left), std::string(right), sep.code};
    return InferredResult{std::string(right), std::string(left), sep.code};
  }

  for (std::string_view sep : kPlainSeparators) {
    auto parts = split_players(s, sep);
    if (!parts) continue;
    // Result marks leave both names even when the code comes from elsewhere: "1-0 甲 VS 乙" gives
    // left_code 1 and the name 甲.
    auto [left_code, left_name] = strip_result_prefix(parts->first);
    auto [right_code, right_name] = strip_result_prefix(parts->second);
    std::uint8_t code = suffix_code;
    // The sources in falling priority are the suffix, the separator, the left mark and the right
    // mark. "黑胜" is tested before "胜", which it contains and which would give 1.
    if (code == 0) {
      if (contains(sep, "负")) code = 2;
      else if (contains(sep, "黑胜")) code = 2;
      else if (contains(sep, "胜")) code = 1;
      else if (contains(sep, "和")) code = 3;
      else if (contains(sep, "平")) code = 3;
      else if (left_code) code = *left_code;
      else if (right_code) code = *right_code;
    }
    return InferredResult{std::move(left_name), std::move(right_name), code};
  }
  return std::nullopt;
}

}  // namespace zentho::records
