/*
 * Parses the catalogue text with a hand-written recursive-descent JSON reader and turns a grammar
 * or type error into a message with line and column. parse_skin_manifest runs one Reader over the
 * text; its methods share the cursor i_ and the nesting budget depth_, and fail by throwing a Stop
 * that carries a byte offset. error_at converts that offset into a ManifestError.
 * manifest_error_hint takes the same text together with that error, cuts out the failing line and
 * picks a hint by searching the message, so the wording used in Reader is part of its input.
 */
#include "skins/skin_catalog.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "common/json_text.h"
#include "records/json_wording.h"
#include "records/result_text.h"

namespace zentho::skins {

namespace {

// Nesting budget: enter_peek lowers it and then tests for zero, so 127 open brackets are accepted
// and the 128th is refused. This also bounds the recursion of ignore_value, and with it the stack
// used for nested unknown values.
constexpr int kDepthLimit = 128;

// A failure at a byte offset of the text; the position is counted from there.
struct Stop {
  std::string message;
  std::size_t at;
};

// Methods that read a value skip the white space in front of it and leave the cursor just past its
// last byte; white space behind it is left to the next call. The text is only viewed, so it must
// outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Takes a record in two shapes: an object with named fields, or an array with the fields in
  // declaration order. Fields left out stay empty, so both {} and [] give a manifest without
  // entries.
  SkinManifest manifest() {
    SkinManifest m;
    int c = ws();
    if (c < 0) throw peek_stop("EOF while parsing a value");
    if (c == '{') {
      // The depth is charged before the bracket is consumed, so a depth error is placed on the
      // bracket that went too far.
      enter_peek();
      ++i_;
      bool have_boards = false, have_pieces = false;
      bool first = true;
      while (auto key = next_key(first)) {
        if (*key == "boards" || *key == "pieces") {
          // One flag per known key: a second "boards" is refused before its colon is read. Unknown
          // keys may repeat, because their values are dropped.
          bool& seen = *key == "boards" ? have_boards : have_pieces;
          if (seen) throw stop(duplicate_field_text(*key));
          seen = true;
          colon();
          (*key == "boards" ? m.boards : m.pieces) = entry_list();
        } else {
          colon();
          ignore_value();
        }
      }
      leave();
      end_map();
    } else if (c == '[') {
      enter_peek();
      ++i_;
      bool first = true;
      // Positional form: boards comes first, then pieces. A third element is not read here;
      // end_seq meets its comma and refuses it.
      if (next_element(first)) {
        m.boards = entry_list();
        if (next_element(first)) m.pieces = entry_list();
      }
      leave();
      end_seq();
    } else {
      throw invalid_type("struct SkinManifest");
    }
    // Only white space may follow the top-level value.
    if (ws() >= 0) throw peek_stop("trailing characters");
    return m;
  }

  std::size_t size() const { return s_.size(); }

 private:
  std::string_view s_;
  // Index of the next unread byte; it never passes s_.size().
  std::size_t i_ = 0;
  int depth_ = kDepthLimit;

  // stop counts the bytes already consumed, peek_stop also counts the byte being looked at: with
  // i_ = 3 they give offsets 3 and 4. At the end of the text the cap makes both equal to its size.
  Stop stop(std::string msg) const { return {std::move(msg), i_}; }
  Stop peek_stop(std::string msg) const { return {std::move(msg), std::min(i_ + 1, s_.size())}; }

  // -1 stands for the end of the text. The cast keeps bytes from 0x80 up positive; where char is
  // signed, a byte 0xFF would otherwise look like the end.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    return peek();
  }
  void enter_peek() {
    if (--depth_ == 0) throw peek_stop("recursion limit exceeded");
  }
  // Runs before the closing bracket is taken. A throw skips it, which does no harm because the
  // Reader is abandoned then.
  void leave() { ++depth_; }

  // Before a member or element: the comma after the first one; answers what follows it.
  int separator(int c, bool& first, const char* missing_comma, const char* eof) {
    // A comma before the first element is not taken but handed back to the caller, so in [,1] the
    // value reader refuses it and in {, next_key does.
    if (c == ',' && !first) {
      ++i_;
      return ws();
    }
    if (c < 0) throw peek_stop(eof);
    if (!first) throw peek_stop(missing_comma);
    first = false;
    return c;
  }

  // Object keys: nothing at the end of the object; the key text otherwise.
  std::optional<std::string> next_key(bool& first) {
    int c = ws();
    // The brace stays unread: callers first restore the depth and then take it in end_map.
    if (c == '}') return std::nullopt;
    c = separator(c, first, "expected `,` or `}`", "EOF while parsing an object");
    if (c == '"') {
      ++i_;
      return string_body();
    }
    // Reached only after a comma was consumed, since a brace without one has already been answered
    // above.
    if (c == '}') throw peek_stop("trailing comma");
    if (c < 0) throw peek_stop("EOF while parsing a value");
    throw peek_stop("key must be a string");
  }

  // Skips white space and takes `ch` when it comes next.
  bool eat(char ch) {
    if (ws() != ch) return false;
    ++i_;
    return true;
  }

  void colon() {
    if (eat(':')) return;
    int c = peek();
    if (c < 0) throw peek_stop("EOF while parsing an object");
    throw peek_stop("expected `:`");
  }

  bool next_element(bool& first) {
    int c = ws();
    if (c == ']') return false;
    c = separator(c, first, "expected `,` or `]`", "EOF while parsing a list");
    if (c == ']') throw peek_stop("trailing comma");
    if (c < 0) throw peek_stop("EOF while parsing a value");
    return true;
  }

  void end_map() {
    if (eat('}')) return;
    int c = peek();
    if (c == ',') throw peek_stop("trailing comma");
    if (c < 0) throw peek_stop("EOF while parsing an object");
    throw stop("trailing characters");
  }

  void end_seq() {
    // After a loop over next_element the bracket is next and this succeeds at once. The branches
    // below serve arrays read by count, such as the top-level one: [[],[],[]] stops at its second
    // comma with "trailing characters", and [[],[],] with "trailing comma".
    if (eat(']')) return;
    int c = peek();
    if (c == ',') {
      ++i_;
      if (ws() == ']') throw peek_stop("trailing comma");
      throw peek_stop("trailing characters");
    }
    if (c < 0) throw peek_stop("EOF while parsing a list");
    throw peek_stop("trailing characters");
  }

  std::vector<SkinEntry> entry_list() {
    int c = ws();
    if (c < 0) throw peek_stop("EOF while parsing a value");
    if (c != '[') throw invalid_type("a sequence");
    enter_peek();
    ++i_;
    std::vector<SkinEntry> out;
    bool first = true;
    while (next_element(first)) out.push_back(entry());
    leave();
    end_seq();
    return out;
  }

  // Has the same two shapes as manifest. In both, name and url are required and the other fields
  // keep their defaults when left out. Only cover_local accepts null; a null author is a type
  // error.
  SkinEntry entry() {
    static constexpr const char* kSeqExpect = "struct SkinEntry with 6 elements";
    SkinEntry e;
    int c = ws();
    if (c < 0) throw peek_stop("EOF while parsing a value");
    if (c == '{') {
      enter_peek();
      ++i_;
      // kKeys, seen and the switch below are all indexed by this enum, so a new field needs the
      // same position in the key list and a case of its own.
      enum { Name, Author, Url, Cover, CoverLocal, Installed, Count };
      static constexpr const char* kKeys[Count] = {"name", "author", "url", "cover", "cover_local", "installed"};
      bool seen[Count] = {};
      bool first = true;
      while (auto key = next_key(first)) {
        int which = -1;
        for (int k = 0; k < Count; ++k)
          if (*key == kKeys[k]) which = k;
        if (which >= 0 && seen[which]) throw stop(duplicate_field_text(*key));
        colon();
        // An unknown key does not fail the document, provided its value is well-formed JSON.
        if (which < 0) {
          ignore_value();
          continue;
        }
        seen[which] = true;
        switch (which) {
          case Name: e.name = text_value(); break;
          case Author: e.author = text_value(); break;
          case Url: e.url = text_value(); break;
          case Cover: e.cover = text_value(); break;
          case CoverLocal: e.cover_local = optional_text(); break;
          case Installed: e.installed = bool_value(); break;
        }
      }
      // Tested while the closing brace is still unread, so for {"boards":[{}]} the error lands at
      // offset 12, between the two inner braces.
      if (!seen[Name]) throw stop(records::json_missing_field("name"));
      if (!seen[Url]) throw stop(records::json_missing_field("url"));
      leave();
      end_map();
    } else if (c == '[') {
      enter_peek();
      ++i_;
      bool first = true;
      if (!next_element(first)) throw stop(records::json_invalid_length(0, kSeqExpect));
      e.name = text_value();
      // The author may be absent but the url after it may not: ["a"] finds the closing bracket
      // here and again on the next line, and fails with length 2.
      if (next_element(first)) e.author = text_value();
      if (!next_element(first)) throw stop(records::json_invalid_length(2, kSeqExpect));
      e.url = text_value();
      // The tests are nested because a positional field can be present only when the ones before
      // it are.
      if (next_element(first)) {
        e.cover = text_value();
        if (next_element(first)) {
          e.cover_local = optional_text();
          if (next_element(first)) e.installed = bool_value();
        }
      }
      leave();
      end_seq();
    } else {
      throw invalid_type("struct SkinEntry");
    }
    return e;
  }

  std::string text_value() {
    int c = ws();
    if (c < 0) throw peek_stop("EOF while parsing a value");
    if (c != '"') throw invalid_type("a string");
    ++i_;
    return string_body();
  }

  std::optional<std::string> optional_text() {
    // Only a leading n is read as null. Everything else, the end of the text included, goes to
    // text_value, which words the error.
    if (ws() == 'n') {
      ++i_;
      ident("ull");
      return std::nullopt;
    }
    return text_value();
  }

  bool bool_value() {
    int c = ws();
    if (c < 0) throw peek_stop("EOF while parsing a value");
    if (c == 't') {
      ++i_;
      ident("rue");
      return true;
    }
    if (c == 'f') {
      ++i_;
      ident("alse");
      return false;
    }
    throw invalid_type("a boolean");
  }

  // The value found where another kind was expected, read and described.
  Stop invalid_type(std::string_view expected) {
    nlohmann::json found;
    // Uses peek, so the caller must have skipped white space. A scalar is consumed in order to
    // describe it, which puts the error after the value; an array or object is only named and the
    // error stays before its bracket. A malformed scalar throws its own error from here in place
    // of the type error.
    int c = peek();
    if (c == '[') {
      found = nlohmann::json::array();
    } else if (c == '{') {
      found = nlohmann::json::object();
    } else if (c == 'n' || c == 't' || c == 'f') {
      ++i_;
      ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
      if (c != 'n') found = (c == 't');
    } else if (c == '"') {
      ++i_;
      found = string_body();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      found = number();
    } else {
      throw peek_stop("expected value");
    }
    return stop(records::json_invalid_type(found, expected));
  }

  // The caller has taken the first letter. Each byte is consumed before it is compared, so nux
  // stops with three bytes counted.
  void ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ >= s_.size()) throw stop("EOF while parsing a value");
      char got = s_[i_++];
      if (got != want) throw stop("expected ident");
    }
  }

  static int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits: 00e9 gives 0xE9. With fewer than four bytes left the cursor
  // jumps to the end, which places the error there.
  unsigned hex_escape() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      throw stop("EOF while parsing a string");
    }
    unsigned n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_value(s_[i_++]);
      if (v < 0) throw stop("invalid escape");
      n = n * 16 + static_cast<unsigned>(v);
    }
    return n;
  }

  // Expects a code point that is no surrogate; string_body has joined or refused those. For 0xE9
  // the two-byte branch computes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // After the opening quote; consumes the closing one.
  std::string string_body() {
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) throw stop("EOF while parsing a string");
      char ch = s_[i_];
      if (ch == '"') {
        ++i_;
        return out;
      }
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
      // refused as control characters. Such bytes are copied as they stand, without a check that
      // they form valid UTF-8.
      if (static_cast<unsigned char>(ch) < 0x20) {
        ++i_;
        throw stop("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (ch != '\\') {
        out += ch;
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) throw stop("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned n = hex_escape();
          if (n >= 0xdc00 && n <= 0xdfff) throw stop("lone leading surrogate in hex escape");
          // A high surrogate means nothing alone: a second u escape with the low half must follow
          // directly.
          if (n >= 0xd800 && n <= 0xdbff) {
            if (i_ >= s_.size()) throw stop("EOF while parsing a string");
            if (s_[i_] != '\\' || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u') {
              ++i_;
              throw stop("unexpected end of hex escape");
            }
            i_ += 2;
            unsigned low = hex_escape();
            if (low < 0xdc00 || low > 0xdfff) throw stop("invalid unicode code point");
            // The pair D83D, DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            n = 0x10000 + ((n - 0xd800) << 10) + (low - 0xdc00);
          }
          put_utf8(out, n);
          break;
        }
        default: throw stop("invalid escape");
      }
    }
  }

  bool digit_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  // Checks the JSON grammar by hand before converting, because the strto functions accept more
  // than JSON does, such as leading zeros. Callers arrive on a minus sign or a digit.
  nlohmann::json number() {
    std::size_t start = i_;
    bool negative = peek() == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) throw stop("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (digit_at(i_)) throw peek_stop("invalid number");
    } else if (digit_at(i_)) {
      while (digit_at(i_)) ++i_;
    } else {
      ++i_;
      throw stop("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digit_at(i_)) {
        if (i_ < s_.size()) ++i_;
        throw stop(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      }
      while (digit_at(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit_at(i_)) {
        if (i_ < s_.size()) ++i_;
        throw stop(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      }
      while (digit_at(i_)) ++i_;
    }
    // The copy supplies the terminating NUL that the C functions need and a view does not have.
    std::string text(s_.substr(start, i_ - start));
    if (!is_float) {
      // Overflow shows only in errno, so it is cleared first. Integers that fit 64 bits stay
      // exact, signed after a minus and unsigned otherwise; 18446744073709551616 sets errno and
      // falls through to the double below.
      errno = 0;
      if (negative) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return static_cast<std::int64_t>(v);
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) return static_cast<std::uint64_t>(v);
      }
    }
    double d = std::strtod(text.c_str(), nullptr);
    // 1e400 becomes infinity and is refused. A value too small for a double rounds towards zero
    // and is kept.
    if (d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity())
      throw stop("number out of range");
    return d;
  }

  // Skipped values still pass the full grammar check, so a broken unknown field fails the
  // document. Repeated keys inside them are not looked for.
  void ignore_value() {
    int c = ws();
    if (c < 0) throw peek_stop("EOF while parsing a value");
    switch (c) {
      case 'n': ++i_; ident("ull"); return;
      case 't': ++i_; ident("rue"); return;
      case 'f': ++i_; ident("alse"); return;
      case '"': ++i_; string_body(); return;
      case '[': {
        enter_peek();
        ++i_;
        bool first = true;
        while (next_element(first)) ignore_value();
        leave();
        end_seq();
        return;
      }
      case '{': {
        enter_peek();
        ++i_;
        bool first = true;
        while (next_key(first)) {
          colon();
          ignore_value();
        }
        leave();
        end_map();
        return;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number();
          return;
        }
        throw peek_stop("expected value");
    }
  }
};

ManifestError error_at(std::string_view text, const Stop& s) {
  ManifestError e;
  e.message = s.message;
  e.line = 1;
  e.column = 0;
  for (std::size_t k = 0; k < s.at && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

// Trailing Unicode white space removed.
std::string_view trim_end(std::string_view s) {
  // The position of the trimmed view inside s shows where the text ends, which keeps the
  // indentation: two spaces, ab and a space trim to offset 2 with length 2, so the first 4 bytes
  // are returned. This needs trim_unicode to return a view into s.
  auto t = records::trim_unicode(s);
  if (t.empty()) return t;
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

std::string ManifestError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::variant<SkinManifest, ManifestError> parse_skin_manifest(std::string_view text) {
  Reader r(text);
  try {
    // Only Stop is turned into a result; other exceptions, such as a failed allocation, pass
    // through to the caller.
    return r.manifest();
  } catch (const Stop& s) {
    return error_at(text, s);
  }
}

std::string manifest_error_hint(std::string_view text, const ManifestError& error, std::string_view label) {
  std::string out = fmt::format("皮肤清单格式不对（{}）：{}", label, error.text());
  // Lines count from 1. A line number of 0 is looked up as 1, while the excerpt's label still
  // prints error.line.
  std::size_t want = error.line < 2 ? 1 : error.line;
  std::size_t line = 1, pos = 0;
  std::optional<std::string_view> found;
  // A final line feed yields one more, empty line: pos then equals the text size, where substr
  // still gives an empty view. A line number past the end leaves found unset and the excerpt out.
  while (true) {
    std::size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (line == want) {
      found = l;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++line;
  }
  if (found) {
    auto l = trim_end(*found);
    if (!l.empty()) out += fmt::format("\n第 {} 行：{}", error.line, l);
  }
  // A prefix test, so trimming the end as well changes nothing.
  std::string head(records::trim_unicode(text).substr(0, 16));
  for (char& ch : head)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::string err = error.text();
  // The web-page test must come first, because a page also fails in the reader with "expected
  // value" at its opening "<". The other tests search for literal pieces of the Reader's messages,
  // so rewording one there silently loses its hint.
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) {
    out += "\n提示：这个地址返回的是网页（下载页/分享页），不是清单文件本身 —— 请换用「直链 / raw / 永久链接」再试。";
  } else if (err.find("trailing comma") != std::string::npos) {
    out += "\n提示：JSON 不允许最后一项后面还有逗号 —— 把该行结尾多余的 “,” 删掉即可。";
  } else if (err.find("expected value") != std::string::npos ||
             err.find("key must be a string") != std::string::npos) {
    out += "\n提示：检查这一行是不是少了引号 / 冒号 / 逗号。";
  }
  return out;
}

}  // namespace zentho::skins
