// PGN reader and writer.

#include "common/bytes16.h"
#include "common/in_place.h"
#include "common/utf8.h"
#include "records/file_pgn.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <deque>
#include <type_traits>
#include <mutex>
#include <random>
#include <unordered_map>

#include "records/chess_board.h"
#include "records/ecco.h"
#include "records/file_xqf.h"
#include "records/file_zt.h"
#include "records/move_id.h"
#include "records/move_tree.h"
#include "records/result_text.h"

namespace zentho::records {

namespace {

// ---- Small text helpers ---------------------------------------------------------------------

// Length of the UTF-8 sequence starting at s[i], 0 when it is malformed.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  if (n == 2 && b < 0xC2) return 0;
  if (n == 3) {
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0)) return 0;
  }
  if (n == 4) {
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b == 0xF0 && b1 < 0x90) || b > 0xF4 || (b == 0xF4 && b1 >= 0x90)) return 0;
  }
  return n;
}

bool utf8_ok(std::string_view s) { return zentho::is_valid_utf8(s); }

// The text with malformed UTF-8 replaced by U+FFFD, so that the patterns can run on it.
std::string valid_utf8(std::string_view s) {
  if (utf8_ok(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_len(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Whether the text has at least `n` characters (counted up to there only).
bool has_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  return count >= n;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <class... Args>
std::string concat(const Args&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

// ---- Own patterns (tags) ------------------------------------------------------------------

struct Pattern {
  pcre2_code* code = nullptr;
};

pcre2_code* compile(const char* pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
  // Compiled to machine code where the library can (the same matches, several times faster
  // over a whole text); the interpreter otherwise.
  if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

const pcre2_code* tag_regex() {
  static pcre2_code* code = compile(R"re(\[(\w+)\s+"([^"]*)"\])re");
  return code;
}

const pcre2_code* tag_line_regex() {
  static pcre2_code* code = compile(R"re((?m)^\s*\[\w+\s+"[^"]*"\]\s*$)re");
  return code;
}

// The capture groups of one match (our patterns have at most two), kept in place.
class Groups {
 public:
  void push_back(std::pair<std::size_t, std::size_t> g) {
    if (size_ < groups_.size()) groups_[size_++] = g;
  }
  std::size_t size() const { return size_; }
  const std::pair<std::size_t, std::size_t>& operator[](std::size_t i) const { return groups_[i]; }

 private:
  std::array<std::pair<std::size_t, std::size_t>, 4> groups_{};
  std::size_t size_ = 0;
};

struct Span {
  std::size_t begin, end;
  Groups groups;
};

// All matches of a pattern in a subject that is known to be valid UTF-8 (the first `limit`).
// `holds`, when given, is a byte every match has at or after its start (the "[" of a tag): the
// search stops where none is left, instead of trying the pattern at every line that follows.
// `start`: where the search begins (a line start, so the patterns' "^" still holds there).
std::vector<Span> find_all(const pcre2_code* re, std::string_view subject, std::size_t limit = SIZE_MAX,
                           char holds = 0, std::size_t start = 0) {
  std::vector<Span> out;
  if (!re) return out;
  out.reserve(std::min<std::size_t>(limit, 16));
  // One match block per thread, made once (room for more groups than our patterns have).
  struct MatchData {
    pcre2_match_data* md = pcre2_match_data_create(8, nullptr);
    ~MatchData() { pcre2_match_data_free(md); }
  };
  thread_local MatchData block;
  pcre2_match_data* md = block.md;
  if (!md) return out;
  std::size_t last_held = subject.size();
  if (holds != 0) {
    // memrchr: string_view's rfind goes back byte by byte.
    const void* at = subject.empty() ? nullptr : memrchr(subject.data(), holds, subject.size());
    last_held = at ? static_cast<std::size_t>(static_cast<const char*>(at) - subject.data()) : std::string_view::npos;
  }
  std::size_t offset = start;
  while (offset <= subject.size() && out.size() < limit) {
    if (last_held == std::string_view::npos || (holds != 0 && offset > last_held)) break;
    // The subject is valid UTF-8 (checked once by the caller); PCRE2 would otherwise check the
    // whole subject again on every call, which is quadratic over many matches.
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                         PCRE2_NO_UTF_CHECK, md, nullptr);
    // Machine code that runs out of its stack is no answer: the interpreter gives it.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                       PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Span s{ov[0], ov[1], {}};
    for (int g = 1; g < rc; ++g) {
      if (ov[2 * g] == PCRE2_UNSET)
        s.groups.push_back({0, 0});
      else
        s.groups.push_back({ov[2 * g], ov[2 * g + 1]});
    }
    out.push_back(std::move(s));
    if (ov[1] == ov[0]) {
      if (ov[1] >= subject.size()) break;
      offset = ov[1] + std::max<std::size_t>(1, utf8_len(subject, ov[1]));
    } else {
      offset = ov[1];
    }
  }
  return out;
}

// The blanks of the patterns' \s among ASCII: tab, line feed, vertical tab, form feed, return, space.
inline bool is_tag_blank(unsigned char c) { return (c >= 9 && c <= 13) || c == ' '; }

// A tag `[Name "value"]` (the tag pattern) read by hand at the "[" at `p`: 1 with the match in
// `out`, 0 when there is none at `p`, -1 when a byte outside ASCII stands where the name or
// the blank after it is read (a letter or a blank of another script: the pattern decides).
int plain_tag_at(std::string_view s, std::size_t p, Span& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto word = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const std::size_t n = s.size();
  std::size_t q = p + 1;
  const std::size_t name_begin = q;
  while (q < n && word(byte(q))) ++q;
  if (q < n && byte(q) >= 0x80) return -1;
  if (q == name_begin) return 0;
  const std::size_t name_end = q;
  while (q < n && is_tag_blank(byte(q))) ++q;
  if (q < n && byte(q) >= 0x80) return -1;
  if (q == name_end || q >= n || s[q] != '"') return 0;
  const std::size_t value_begin = q + 1;
  const std::size_t value_end = s.find('"', value_begin);
  if (value_end == std::string_view::npos || value_end + 1 >= n || s[value_end + 1] != ']') return 0;
  out = Span{p, value_end + 2, {}};
  out.groups.push_back({name_begin, name_end});
  out.groups.push_back({value_begin, value_end});
  return 1;
}

// Every tag of the text, as the tag pattern finds them one after the other: each "[" read by
// hand while the text is plain ASCII there; where it is not, the pattern's own next match from
// that "[" on (no match starts before it: the bytes before are no "[").
std::vector<Span> find_tags(std::string_view text) {
  std::vector<Span> out;
  out.reserve(16);
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t p = text.find('[', offset);
    if (p == std::string_view::npos) break;
    Span m{};
    const int plain = plain_tag_at(text, p, m);
    if (plain == 0) {
      offset = p + 1;
      continue;
    }
    if (plain < 0) {
      std::vector<Span> next = find_all(tag_regex(), text, 1, '[', p);
      if (next.empty()) break;
      m = next[0];
    }
    out.push_back(m);
    offset = m.end;
  }
  return out;
}

// The next match of the tag-line pattern (a line of one tag: `^\s*\[\w+\s+"[^"]*"\]\s*$`,
// multi-line, line feeds only) at or after `o`, read by hand: 1 with the match in `begin`/`end`,
// 0 when there is none, -1 when a byte outside ASCII stands where a blank or a name is read (a
// blank or a letter of another script: the pattern decides). The pattern's parts leave no
// choice: the blanks before the "[" are all taken, the name and the blanks after it too, the
// value ends at the first quote; the blanks after the "]" are all taken and given back to the
// last line feed among them, unless they reach the end of the text.
int tag_line_at(std::string_view s, std::size_t o, std::size_t& begin, std::size_t& end) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = s.size();
  // The line start after the line feed at or after `i`, n when there is none.
  const auto next_line = [&](std::size_t i) {
    const void* nl = i < n ? std::memchr(s.data() + i, '\n', n - i) : nullptr;
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s.data()) + 1 : n;
  };
  std::size_t p = o == 0 || s[o - 1] == '\n' ? o : next_line(o);
  // A start after the text's last line feed is no line start; a match needs a "[" anyway.
  for (; p < n; ) {
    std::size_t q = p;
    while (q < n && is_tag_blank(byte(q))) ++q;
    if (q < n && byte(q) >= 0x80) return -1;
    // Every line start among these blanks reaches the same "[": they all fail with this one.
    const auto fail = [&] { p = next_line(q); };
    Span tag{};
    const int plain = q < n && s[q] == '[' ? plain_tag_at(s, q, tag) : 0;
    if (plain < 0) return -1;
    if (plain == 0) {
      fail();
      continue;
    }
    std::size_t t = tag.end;
    const std::size_t after = t;
    while (t < n && is_tag_blank(byte(t))) ++t;
    if (t < n && byte(t) >= 0x80) return -1;
    if (t < n) {
      const void* nl = t > after ? memrchr(s.data() + after, '\n', t - after) : nullptr;
      if (!nl) {
        fail();
        continue;
      }
      t = static_cast<std::size_t>(static_cast<const char*>(nl) - s.data());
    }
    begin = p;
    end = t;
    return 1;
  }
  return 0;
}

// The text's lines of one tag, one after the other as the tag-line pattern finds them: read by
// hand while the text is plain ASCII where it decides, the pattern's own next match from there
// on where it is not.
std::vector<std::pair<std::size_t, std::size_t>> find_tag_lines(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const void* at = text.empty() ? nullptr : memrchr(text.data(), '[', text.size());
  if (!at) return out;
  out.reserve(16);
  // No match starts past the last "[" (every match holds one).
  const std::size_t last = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
  std::size_t offset = 0;
  while (offset <= last) {
    std::size_t begin = 0, end = 0;
    const int plain = tag_line_at(text, offset, begin, end);
    if (plain == 0) break;
    if (plain < 0) {
      std::vector<Span> next = find_all(tag_line_regex(), text, 1, '[', offset);
      if (next.empty()) break;
      begin = next[0].begin;
      end = next[0].end;
    }
    out.emplace_back(begin, end);
    offset = end;
  }
  return out;
}

// ---- Positions ------------------------------------------------------------------------------

int find_at(const PieceList& pieces, int col, int row) {
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].column == col && pieces[i].row == row) return static_cast<int>(i);
  return -1;
}

PieceCode letter_type(char p) {
  switch (p) {
    case 'k': return KING;
    case 'a': return ADVISOR;
    case 'b': return ELEPHANT;
    case 'n': return HORSE;
    case 'r': return CHARIOT;
    case 'c': return CANNON;
    case 'p': return SOLDIER;
    default: return 0;
  }
}

Board board_of(const PieceList& pieces, char side) {
  Board b;
  for (const PieceInfo& p : pieces) {
    if (p.column > 8 || p.row > 9) continue;
    PieceCode type = letter_type(p.piece);
    if (type == 0) continue;
    b[(9 - p.row) * 9 + p.column] = static_cast<std::uint8_t>((p.side == 'w' ? RED : BLACK) | type);
  }
  b.set_side(side == 'w' ? RED : BLACK);
  return b;
}

// The board of a list whose pieces each stand on their own point of the board and are known
// pieces (so board_of loses nothing); nothing otherwise.
std::optional<Board> exact_board_of(const PieceList& pieces) {
  Board b;
  for (const PieceInfo& p : pieces) {
    if (p.column > 8 || p.row > 9 || letter_type(p.piece) == 0) return std::nullopt;
    std::uint8_t& cell = b[(9 - p.row) * 9 + p.column];
    if (cell != 0) return std::nullopt;
    cell = static_cast<std::uint8_t>((p.side == 'w' ? RED : BLACK) | letter_type(p.piece));
  }
  return b;
}

// Notation of a move on the list's position in the form the reader takes back (prefixes
// 前/中/后, ordinals, the file numeral of soldiers doubled on several files); nothing when the
// from-point is empty.
std::optional<std::string> list_move_notation(const PieceList& pieces, int fc, int fr, int tc, int tr) {
  int at = find_at(pieces, fc, fr);
  if (at < 0) return std::nullopt;
  Board b = board_of(pieces, pieces[static_cast<std::size_t>(at)].side);
  std::string text = board_move_notation(b, (9 - fr) * 9 + fc, (9 - tr) * 9 + tc);
  if (text.empty()) return std::nullopt;
  return text;
}

void move_piece(PieceList& pieces, int from, int tc, int tr) {
  int target = find_at(pieces, tc, tr);
  if (target >= 0 && target != from) {
    remove_piece_at(pieces, static_cast<std::size_t>(target));
    if (target < from) --from;
  }
  set_piece_point(pieces[static_cast<std::size_t>(from)], static_cast<std::uint8_t>(tc),
                  static_cast<std::uint8_t>(tr));
}

// ---- Chinese notation reading -----------------------------------------------------------

// A three-byte (CJK) character as one number, so that a character is told by one switch.
constexpr std::uint32_t char3(std::string_view c) {
  return c.size() != 3 ? 0
                       : static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) << 16 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 8 |
                             static_cast<unsigned char>(c[2]);
}

constexpr PieceCode piece_char_type_of(std::uint32_t c) {
  switch (c) {
    case char3("帅"): case char3("将"): return KING;
    case char3("仕"): case char3("士"): return ADVISOR;
    case char3("相"): case char3("象"): return ELEPHANT;
    case char3("车"): return CHARIOT;
    case char3("马"): return HORSE;
    case char3("炮"): return CANNON;
    case char3("兵"): case char3("卒"): return SOLDIER;
    default: return 0;
  }
}

char type_letter(PieceCode t) {
  static constexpr char letters[] = " kabnrcp";
  return t <= 7 ? letters[t] : '?';
}

// What a character of a Chinese move says, in one byte: the numeral 一-九 in the low four bits,
// the piece kind in the next three, or, with the top bit set, a position word (前 0, 中 1,
// 后 2 in the piece bits).
enum : std::uint8_t { kInfoNumeral = 0x0F, kInfoWord = 0x80 };

constexpr std::uint8_t move_char_info_of(std::uint32_t c) {
  switch (c) {
    case char3("前"): return kInfoWord;
    case char3("中"): return kInfoWord | 1 << 4;
    case char3("后"): return kInfoWord | 2 << 4;
    default:
      return static_cast<std::uint8_t>(chinese_numeral_value(c) | piece_char_type_of(c) << 4);
  }
}

// Every such character lies in U+4E00-U+9FFF: a table of that block read by one look-up (the
// switches are chains of compares).
constexpr char32_t kCjkFirst = 0x4E00, kCjkLast = 0x9FFF;
constexpr auto kCjkMoveInfo = [] {
  std::array<std::uint8_t, kCjkLast - kCjkFirst + 1> t{};
  // Only the characters that say something are written (a loop over the whole block is more
  // than some compilers evaluate at compile time).
  constexpr std::string_view kSaying = "帅将仕士相象车马炮兵卒前中后一二三四五六七八九";
  for (std::size_t i = 0; i + 3 <= kSaying.size(); i += 3) {
    const std::uint32_t bytes = char3(kSaying.substr(i, 3));
    const char32_t c = (bytes >> 16 & 0x0F) << 12 | (bytes >> 8 & 0x3F) << 6 | (bytes & 0x3F);
    t[c - kCjkFirst] = move_char_info_of(bytes);
  }
  return t;
}();

// One character's byte (0 for anything not in the block, ASCII digits too).
std::uint8_t move_char_info(std::string_view c) {
  if (c.size() != 3) return 0;
  const char32_t cp = static_cast<char32_t>(static_cast<unsigned char>(c[0]) & 0x0F) << 12 |
                      static_cast<char32_t>(static_cast<unsigned char>(c[1]) & 0x3F) << 6 |
                      (static_cast<unsigned char>(c[2]) & 0x3F);
  return cp >= kCjkFirst && cp <= kCjkLast ? kCjkMoveInfo[cp - kCjkFirst] : 0;
}

// The piece kind and the position word's rank a character's byte says.
inline PieceCode info_piece_type(std::uint8_t info) {
  return info & kInfoWord ? 0 : static_cast<PieceCode>(info >> 4);
}

// Position words: 0 front, 1 second, 2 third, 3 fourth, -1 rear; 中 is the second.
inline std::optional<int> info_prefix_rank(std::uint8_t info) {
  if (info & kInfoWord) {
    static constexpr int kWordRank[] = {0, 1, -1};
    return kWordRank[(info >> 4) & 3];
  }
  const int n = info & kInfoNumeral;
  if (n >= 2 && n <= 4) return n - 1;
  return std::nullopt;
}

PieceCode piece_char_type(std::string_view c) { return info_piece_type(move_char_info(c)); }

// The usual file and step numbers (一-九 for red, 1-9 for black) without a Result: -1 for
// anything else.
inline int plain_notation_number(std::string_view c, bool red) {
  if (red) {
    if (const int n = move_char_info(c) & kInfoNumeral) return n;
  } else if (c.size() == 1 && c[0] >= '0' && c[0] <= '9') {
    return c[0] - '0';
  }
  return -1;
}

// A file or step number: 一-九 for red, 1-9 for black; parse_notation_number says what is wrong
// with anything else.
Result<int> notation_number(std::string_view c, bool red) {
  if (const int n = plain_notation_number(c, red); n >= 0) return n;
  return parse_notation_number(c, red);
}

}  // namespace

namespace {

// A point of a piece of the kind looked for (its side and kind are the caller's).
struct Spot {
  std::uint8_t column;
  std::uint8_t row;
};

// Points of the pieces of one kind and side, in list order; a handful stay on the stack (left
// unwritten until pushed: setting them up had been a third of reading a move).
class PieceRefs {
 public:
  void push_back(Spot p) {
    if (size_ < kSmall)
      small_[size_] = p;
    else {
      if (big_.empty()) big_.assign(small_, small_ + kSmall);
      big_.push_back(p);
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Spot* begin() { return size_ <= kSmall ? small_ : big_.data(); }
  Spot* end() { return begin() + size_; }
  const Spot& operator[](std::size_t i) { return begin()[i]; }
  const Spot& front() { return begin()[0]; }
  const Spot& back() { return begin()[size_ - 1]; }

 private:
  static constexpr std::size_t kSmall = 16;
  Spot small_[kSmall];
  std::vector<Spot> big_;
  std::size_t size_ = 0;
};

// The position a move is read on: a piece list, or an exact placement grid.
struct ListSource {
  const PieceList& pieces;
  void collect(char letter, char side, PieceRefs& out) const {
    for (const PieceInfo& p : pieces)
      if (p.piece == letter && p.side == side) out.push_back({p.column, p.row});
  }
  // Only those on one file, in the same order.
  void collect_on(char letter, char side, int column, PieceRefs& out) const {
    for (const PieceInfo& p : pieces)
      if (p.piece == letter && p.side == side && p.column == column) out.push_back({p.column, p.row});
  }
  // The side of the (first) piece on a point, 0 when there is none.
  char side_at(int col, int row) const {
    int at = find_at(pieces, col, row);
    return at < 0 ? 0 : pieces[static_cast<std::size_t>(at)].side;
  }
};

struct GridSource {
  const PlacementGrid& grid;
  void collect(char letter, char side, PieceRefs& out) const {
    for (int c = 0; c < 9; ++c) collect_on(letter, side, c, out);
  }
  void collect_on(char letter, char side, int column, PieceRefs& out) const {
    if (column < 0 || column > 8) return;
    const char cell = side == 'w' ? static_cast<char>(letter - 'a' + 'A') : letter;
    // The file's matches as bits (kept by the grid), then the few set ones in row order.
    for (unsigned rows = grid.file_rows(cell, column); rows != 0; rows &= rows - 1)
      out.push_back({static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(__builtin_ctz(rows))});
  }
  char side_at(int col, int row) const {
    const char cell = grid.at(col, row);
    return cell == 0 ? 0 : cell >= 'A' && cell <= 'Z' ? 'w' : 'b';
  }
};

// Where the characters of a Chinese move found by the scan start, from the move's own start
// (the first at 0), and how many it has (3 or 4); `count` 0 when the scan did not split it.
struct MoveCuts {
  std::uint32_t starts = 0;  // one byte each, the first character's in the low byte
  std::uint32_t count = 0;
  std::size_t at(std::size_t k) const { return starts >> (8 * k) & 0xFF; }
};

// The characters of one move text, which is valid UTF-8 (the reader repairs its text first), so
// a character's lead byte gives its length; false unless there are exactly four. A full-width
// digit (EF BC 90-99) is given as its ASCII digit, a view into a static text; `ascii_digits`
// tells whether the text holds an ASCII digit of its own. One pass over the move's bytes.
bool four_chars(std::string_view s, std::array<std::string_view, 4>& out, bool& ascii_digits) {
  static constexpr char kDigits[] = "0123456789";
  std::size_t count = 0;
  bool digits = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Counted without branches (a move mixes ASCII digits with three-byte characters).
    std::size_t n = 1 + std::size_t{b >= 0xC0} + std::size_t{b >= 0xE0} + std::size_t{b >= 0xF0};
    n = i + n > s.size() ? 1 : n;
    if (count == 4) return false;
    if (n == 3 && b == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBC &&
        static_cast<unsigned char>(s[i + 2]) >= 0x90 && static_cast<unsigned char>(s[i + 2]) <= 0x99) {
      out[count++] = std::string_view(kDigits + (static_cast<unsigned char>(s[i + 2]) - 0x90), 1);
    } else {
      digits |= b >= '0' && b <= '9';
      out[count++] = s.substr(i, n);
    }
    i += n;
  }
  ascii_digits = digits;
  return count == 4;
}

// The same as four_chars for a move the Chinese scan found (its characters' starts known):
// false unless it has four characters.
bool four_chars_at(std::string_view s, const MoveCuts& cuts, std::array<std::string_view, 4>& out,
                   bool& ascii_digits) {
  static constexpr char kDigits[] = "0123456789";
  if (cuts.count != 4) return false;
  bool digits = false;
#pragma GCC unroll 4
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t begin = cuts.at(k), end = k < 3 ? cuts.at(k + 1) : s.size();
    const auto b = static_cast<unsigned char>(s[begin]);
    if (end - begin == 3 && b == 0xEF && static_cast<unsigned char>(s[begin + 1]) == 0xBC &&
        static_cast<unsigned char>(s[begin + 2]) >= 0x90 && static_cast<unsigned char>(s[begin + 2]) <= 0x99) {
      out[k] = std::string_view(kDigits + (static_cast<unsigned char>(s[begin + 2]) - 0x90), 1);
    } else {
      digits |= b >= '0' && b <= '9';
      out[k] = std::string_view(s.data() + begin, end - begin);
    }
  }
  ascii_digits = digits;
  return true;
}

// On an exact grid every piece has its own point, so the list order that breaks ties between
// pieces on one row of a file never comes into it: both sources give the same answers.
template <class Source>
Result<std::array<std::uint8_t, 4>> chinese_move_points(const std::array<std::string_view, 4>& chars, char side,
                                                        const Source& pieces) {
  const bool red = side == 'w';
  // The first character looked up once: a position word, or the piece.
  const std::uint8_t first = move_char_info(chars[0]);
  std::optional<int> prefix = info_prefix_rank(first);
  // A full-width number, not a PieceCode byte: a byte the compiler keeps on the stack is read
  // back as a word, which waits for the byte's store.
  unsigned type = 0;
  std::optional<int> prefix_column;  // a prefix followed by a file numeral (soldiers)
  if (prefix) {
    type = piece_char_type(chars[1]);
    if (type == 0) {
      int n = plain_notation_number(chars[1], red);
      if (n < 0) {
        auto parsed = notation_number(chars[1], red);
        if (!parsed) return Err{"未知棋型"};
        n = *parsed;
      }
      type = SOLDIER;
      prefix_column = red ? 9 - n : n - 1;
    }
  } else {
    type = info_piece_type(first);
    if (type == 0) return Err{"未知棋型"};
  }
  const char letter = type_letter(static_cast<PieceCode>(type));

  Spot mover{};
  // Front piece first, equal rows in list order (a stable insertion sort: a handful of pieces).
  auto front_first = [red](PieceRefs& v) {
    Spot* p = v.begin();
    for (std::size_t i = 1; i < v.size(); ++i) {
      const Spot x = p[i];
      std::size_t j = i;
      for (; j > 0 && (red ? x.row < p[j - 1].row : x.row > p[j - 1].row); --j) p[j] = p[j - 1];
      p[j] = x;
    }
  };
  if (prefix) {
    PieceRefs cands;
    pieces.collect(letter, side, cands);
    if (cands.size() < 2) return Err{"棋子不足"};
    int column = -1;
    if (prefix_column) {
      column = *prefix_column;
    } else {
      std::array<int, 9> count{};
      for (const Spot& p : cands)
        if (p.column < 9) ++count[p.column];
      for (int c = 0; c < 9; ++c)
        if (count[static_cast<std::size_t>(c)] >= 2) {
          column = c;
          break;
        }
      if (column < 0) return Err{"无重叠列"};
    }
    PieceRefs on;
    for (const Spot& p : cands)
      if (p.column == column) on.push_back(p);
    if (on.size() < 2) return Err{prefix_column ? "棋子不足" : "无重叠列"};
    front_first(on);
    int rank = *prefix;
    if (rank < 0) {
      mover = on.back();
    } else {
      if (static_cast<std::size_t>(rank) >= on.size()) return Err{"棋子不足"};
      mover = on[static_cast<std::size_t>(rank)];
    }
  } else {
    int n = plain_notation_number(chars[1], red);
    if (n < 0) {
      auto parsed = notation_number(chars[1], red);
      if (!parsed) return Err{parsed.error()};
      n = *parsed;
    }
    int column = red ? 9 - n : n - 1;
    PieceRefs on;
    pieces.collect_on(letter, side, column, on);
    if ((type == ADVISOR || type == ELEPHANT) && n != 5) {
      if (on.empty()) return Err{"找不到棋子"};
      front_first(on);
      mover = char3(chars[2]) == char3("进") ? on.back() : on.front();
    } else {
      if (on.empty()) return Err{"找不到列"};
      if (on.size() >= 2) return Err{"在列有多个同一棋子时，请使用标准棋谱规定的'前/后'指令！"};
      mover = on.front();
    }
  }

  int n = plain_notation_number(chars[3], red);
  if (n < 0) {
    auto parsed = notation_number(chars[3], red);
    if (!parsed) return Err{parsed.error()};
    n = *parsed;
  }
  const int fc = mover.column, fr = mover.row;
  int tc = fc, tr = fr;
  // The action as one number (no string compares).
  const std::uint32_t action = char3(chars[2]);
  if (action == char3("平")) {
    if (type != CHARIOT && type != CANNON && type != KING && type != SOLDIER) return Err{"不可平"};
    tc = red ? 9 - n : n - 1;
  } else if (action == char3("进") || action == char3("退")) {
    const int forward = (action == char3("进")) == red ? -1 : 1;  // row step of the move
    if (type == ADVISOR || type == ELEPHANT || type == HORSE) {
      tc = red ? 9 - n : n - 1;
      int dc = std::abs(tc - fc);
      int dr = type == ADVISOR ? 1 : type == ELEPHANT ? 2 : (dc == 1 ? 2 : 1);
      tr = fr + forward * dr;
    } else {
      if (type == KING && n >= 2) return Err{"将帅一次只能走一格"};
      if (type == SOLDIER && n >= 2) return Err{"兵卒一次只能走一格"};
      tr = fr + forward * n;
    }
  } else {
    return Err{"动作异常"};
  }
  if (tc < 0 || tc > 8 || tr < 0 || tr > 9) return Err{"目标超出棋盘"};
  if (pieces.side_at(tc, tr) == side) return Err{"不能吃同类"};
  if (type == ELEPHANT) {
    if (pieces.side_at((fc + tc) / 2, (fr + tr) / 2) != 0) return Err{"象眼被蒙住了"};
  } else if (type == HORSE) {
    int dc = tc - fc, dr = tr - fr;
    int lc = fc, lr = fr;
    bool leg = false;
    if (dc == 2 || dc == -2) {
      lc = fc + dc / 2;
      leg = true;
    } else if (dr == 2 || dr == -2) {
      lr = fr + dr / 2;
      leg = true;
    }
    if (leg && pieces.side_at(lc, lr) != 0) return Err{"马腿被憋住了"};
  }
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(fc), static_cast<std::uint8_t>(fr),
                                     static_cast<std::uint8_t>(tc), static_cast<std::uint8_t>(tr)};
}

}  // namespace

Result<std::array<std::uint8_t, 4>> parse_chinese_move(const std::vector<std::string>& chars, char side,
                                                       const PieceList& pieces) {
  if (chars.size() != 4) return Err{"格式错误"};
  return chinese_move_points({chars[0], chars[1], chars[2], chars[3]}, side, ListSource{pieces});
}

namespace {

// The code point at s[i] of valid UTF-8 text and its length in bytes.
inline __attribute__((always_inline)) char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80 || i + 1 >= s.size()) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return static_cast<char32_t>(b & 0x1F) << 6 | cont(1);
  }
  if (b < 0xF0 || i + 3 >= s.size()) {
    len = i + 2 < s.size() ? 3 : 1;
    return len == 3 ? static_cast<char32_t>(b & 0x0F) << 12 | cont(1) << 6 | cont(2) : b;
  }
  len = 4;
  return static_cast<char32_t>(b & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3);
}

// The character classes of the Chinese move pattern (chess_util's CHINESE_MOVE_PATTERN), as
// bits: first character, optional second, action, number.
enum : unsigned { kMoveFirst = 1, kMoveSecond = 2, kMoveAction = 4, kMoveNumber = 8 };

// The classes by one switch, as the pattern lists them.
constexpr unsigned move_char_class_of(char32_t c) {
  if (c >= U'1' && c <= U'9') return kMoveSecond | kMoveNumber;
  if (c >= U'\uFF11' && c <= U'\uFF19') return kMoveSecond | kMoveNumber;  // １-９
  switch (c) {
    case U'炮': case U'马': case U'车': case U'象': case U'相': case U'士': case U'仕': case U'帅':
    case U'将': case U'兵': case U'卒':
      return kMoveFirst | kMoveSecond;
    case U'前': case U'后': case U'中':
      return kMoveFirst;
    case U'一': case U'二': case U'三': case U'四': case U'五':
      return kMoveFirst | kMoveSecond | kMoveNumber;
    case U'六': case U'七': case U'八': case U'九':
      return kMoveSecond | kMoveNumber;
    case U'进': case U'平': case U'退':
      return kMoveAction;
    default:
      return 0;
  }
}

// Every Chinese move character lies in U+4E00-U+9FFF: their classes in a table read by one
// look-up (the switch is a chain of compares per character).
constexpr auto kCjkMoveClass = [] {
  std::array<std::uint8_t, kCjkLast - kCjkFirst + 1> t{};
  for (char32_t c = kCjkFirst; c <= kCjkLast; ++c) t[c - kCjkFirst] = static_cast<std::uint8_t>(move_char_class_of(c));
  return t;
}();

inline __attribute__((always_inline)) unsigned move_char_class(char32_t c) {
  if (c >= kCjkFirst && c <= kCjkLast) return kCjkMoveClass[c - kCjkFirst];
  return move_char_class_of(c);
}

// The end of a Chinese move that starts with its second character at `at`, or 0; the starts
// of the characters after the first go to `cuts` (offsets from `first`, the first
// character's start). The optional second character and the actions are disjoint, so there is
// nothing to undo.
inline __attribute__((always_inline)) std::size_t chinese_move_rest(std::string_view s, std::size_t first,
                                                                    std::size_t at, MoveCuts& cuts) {
  // The starts gathered in a register and stored once: bytes stored one by one and read back
  // as a word would wait for those stores.
  std::size_t len = 0;
  std::uint32_t starts = 0, n = 1;
  const auto cut = [&] { starts |= static_cast<std::uint32_t>(at - first) << (8 * n++); };
  if (at >= s.size()) return 0;
  cut();
  unsigned k = move_char_class(decode_at(s, at, len));
  if (k & kMoveSecond) {
    at += len;
    if (at >= s.size()) return 0;
    cut();
    k = move_char_class(decode_at(s, at, len));
  }
  if (!(k & kMoveAction)) return 0;
  at += len;
  if (at >= s.size()) return 0;
  cut();
  if (!(move_char_class(decode_at(s, at, len)) & kMoveNumber)) return 0;
  cuts = MoveCuts{starts, n};
  return at + len;
}

using bytes16::Bytes16;

// The first byte at or after `i` that `byte_hit` takes (the size when there is none): sixteen
// bytes at a time by `block_hits` (all bits set in a lane it takes), then byte by byte.
template <class BlockHits, class ByteHit>
std::size_t first_byte_where(std::string_view s, std::size_t i, BlockHits block_hits, ByteHit byte_hit) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  for (; i + 16 <= s.size(); i += 16)
    if (const std::size_t lane = bytes16::first(block_hits(bytes16::load(u + i))); lane < 16) return i + lane;
  while (i < s.size() && !byte_hit(u[i])) ++i;
  return i;
}

// The first byte E4-E9 (the lead byte of a character of U+4E00-U+9FFF) at or after `i`.
std::size_t next_cjk_lead(std::string_view s, std::size_t i) {
  return first_byte_where(
      s, i, [](Bytes16 v) { return (v - 0xE4) < 6; },
      [](unsigned char b) { return static_cast<unsigned char>(b - 0xE4) < 6; });
}

// The moves of a run of move text that is valid UTF-8, each given to `on_move` as its text.
template <class OnMove>
void for_each_move(std::string_view text, bool coordinate_mode, OnMove&& on_move) {
  auto part = [&](std::pair<std::size_t, std::size_t> g) { return text.substr(g.first, g.second - g.first); };
  if (coordinate_mode) {
    for (const Span& m : find_all(iccs_move_regex(), text)) {
      if (m.groups.size() < 2) continue;
      // The two points lower-cased into a text of its own (four letters: no allocation).
      const std::string_view a = part(m.groups[0]), b = part(m.groups[1]);
      std::string move(a.size() + b.size(), ' ');
      std::size_t n = 0;
      for (const std::string_view p : {a, b})
        for (const char c : p) move[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      on_move(std::move(move), MoveCuts{});
    }
  } else {
    // The leftmost matches of the pattern, one after the other, found by hand: a regex call
    // per move cost more than reading the move. A move starts with a character of
    // U+4E00-U+9FFF, whose lead byte (E4-E9) is never a continuation byte: the scan goes from
    // one such byte to the next.
    for (std::size_t i = next_cjk_lead(text, 0); i + 3 <= text.size(); i = next_cjk_lead(text, i)) {
      std::size_t len = 0;
      const char32_t c = decode_at(text, i, len);
      if (move_char_class(c) & kMoveFirst) {
        MoveCuts cuts;
        if (std::size_t end = chinese_move_rest(text, i, i + len, cuts)) {
          on_move(text.substr(i, end - i), cuts);  // a view into `text`
          i = end;
          continue;
        }
      }
      i += len;
    }
  }
}

}  // namespace

void flush_move_text(std::string& pending, bool coordinate_mode, std::vector<PgnItem>& items) {
  if (pending.empty()) return;
  if (!utf8_ok(pending)) pending = valid_utf8(pending);
  for_each_move(pending, coordinate_mode, [&](auto&& move, MoveCuts) { items.push_back(PgnItem{false, std::string(move)}); });
  pending.clear();
}

std::string fullwidth_braces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '{')
      out.append("（");
    else if (c == '}')
      out.append("）");
    else
      out.push_back(c);
  }
  return out;
}

namespace {

// Pieces of the move text at depth 0, in order: plain text runs and comments, as views into
// the body (or into `joined`, for a run that a stray ")" split in two).
struct Segment {
  bool is_comment;
  std::string_view text;
};

struct Segments {
  std::vector<Segment> list;
  std::deque<std::string> joined;  // a deque: its strings stay where they are
};

// The next "(", ")", "{" or ";" at or after `i` (the size when there is none).
std::size_t next_stop(std::string_view s, std::size_t i) {
  static constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    t['('] = t[')'] = t['{'] = t[';'] = true;
    return t;
  }();
  return first_byte_where(
      s, i, [](Bytes16 v) { return (v == '(') | (v == ')') | (v == '{') | (v == ';'); },
      [](unsigned char b) { return kStop[b]; });
}

Segments scan_body(std::string_view body) {
  Segments out;
  out.list.reserve(body.size() / 32 + 4);  // a note or a run every 32 bytes: rarely grows
  // The pending run: a range of the body while it is one, else joined in `glued`.
  std::size_t run_begin = 0, run_end = 0;
  std::string glued;
  bool gluing = false;
  int depth = 0;
  auto append = [&](std::size_t begin, std::size_t end) {
    if (begin == end) return;
    if (run_begin == run_end && !gluing) {
      run_begin = begin;
      run_end = end;
    } else if (!gluing && begin == run_end) {
      run_end = end;
    } else {
      if (!gluing) glued.assign(body.substr(run_begin, run_end - run_begin));
      gluing = true;
      glued.append(body.substr(begin, end - begin));
    }
  };
  auto flush = [&] {
    if (gluing) {
      out.joined.push_back(std::move(glued));
      out.list.push_back(Segment{false, out.joined.back()});
      glued.clear();
      gluing = false;
    } else if (run_begin != run_end) {
      out.list.push_back(Segment{false, body.substr(run_begin, run_end - run_begin)});
    }
    run_begin = run_end = 0;
  };
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '(') {
      flush();
      ++depth;
      ++i;
    } else if (c == ')') {
      if (depth > 0) --depth;
      ++i;
    } else if (c == '{' || c == ';') {
      std::size_t end = c == '{' ? body.find('}', i + 1) : body.find_first_of("\r\n", i + 1);
      std::string_view comment = body.substr(i + 1, (end == std::string_view::npos ? body.size() : end) - i - 1);
      if (depth == 0) {
        flush();
        std::string_view t = trim_unicode(comment);
        if (!t.empty()) out.list.push_back(Segment{true, t});
      }
      i = end == std::string_view::npos ? body.size() : end + 1;
    } else {
      std::size_t end = next_stop(body, i);
      if (depth == 0) append(i, end);
      i = end;
    }
  }
  flush();
  return out;
}

// A move's text and the comments after it, as views into the segments or into the texts the
// reading made (coordinate moves read as lower case, then named in Chinese; several comments
// after one move joined by line breaks).
struct MoveRecord {
  std::string_view text;
  std::string_view comment;
  MoveCuts cuts;  // where the scan found the characters of a Chinese move
};

struct MoveRecords {
  std::vector<MoveRecord> list;
  std::string root_comment;
  std::deque<std::string> texts;  // a deque: its strings stay where they are
};

// The moves of the segments in order, each with the comments that follow it; comments before
// the first move go to `root_comment`.
MoveRecords records_of(const std::vector<Segment>& segments, bool coordinate) {
  MoveRecords out;
  std::vector<MoveRecord>& records = out.list;
  // A Chinese move takes at least nine bytes of move text (three characters of three bytes, an
  // ASCII digit, a blank), twelve to fourteen with its number: a list reserved for one per ten
  // bytes rarely grows.
  std::size_t bytes = 0;
  for (const Segment& s : segments)
    if (!s.is_comment) bytes += s.text.size();
  records.reserve(bytes / 10 + 4);
  // The record whose joined comments are the last of `texts` (SIZE_MAX for none).
  std::size_t joined_for = SIZE_MAX;
  for (const Segment& s : segments) {
    if (s.is_comment) {
      if (records.empty()) {
        if (!out.root_comment.empty()) out.root_comment.push_back('\n');
        out.root_comment.append(s.text);
        continue;
      }
      std::string_view& target = records.back().comment;
      if (target.empty()) {
        target = s.text;
      } else {
        if (joined_for != records.size() - 1) {
          out.texts.emplace_back(target);
          joined_for = records.size() - 1;
        }
        std::string& joined = out.texts.back();
        joined.push_back('\n');
        joined.append(s.text);
        target = joined;
      }
    } else if (!s.text.empty()) {
      // Cut from valid UTF-8 at ASCII characters only, so still valid.
      for_each_move(s.text, coordinate, [&](auto&& move, MoveCuts cuts) {
        // Fields set in the list's own record: a record made on the stack and copied in is read
        // back in wider pieces than it was written, which waits for those stores.
        MoveRecord& record = records.emplace_back();
        if constexpr (std::is_same_v<std::decay_t<decltype(move)>, std::string>) {
          out.texts.push_back(std::move(move));
          record.text = out.texts.back();
        } else {
          record.text = move;
          record.cuts = cuts;
        }
      });
    }
  }
  return out;
}

// A move number ("1.", "12...") standing as a word of the move text (comments left out).
bool holds_move_number(const std::vector<Segment>& segments) {
  for (const Segment& s : segments) {
    if (s.is_comment) continue;
    const std::string_view t = s.text;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i])) || (i > 0 && !std::isspace(static_cast<unsigned char>(t[i - 1]))))
        continue;
      std::size_t j = i;
      while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j;
      if (j < t.size() && t[j] == '.') return true;
      i = j;
    }
  }
  return false;
}


// Ten rows of piece letters and digits, nothing else.
bool is_bare_placement(std::string_view s) {
  int rows = 1;
  bool empty_row = true;
  for (char c : s) {
    if (c == '/') {
      if (empty_row) return false;
      ++rows;
      empty_row = true;
      continue;
    }
    if (!std::strchr("rnbakcpRNBAKCP123456789", c) || c == 0) return false;
    empty_row = false;
  }
  return rows == 10 && !empty_row;
}

// The start of the first line (split at "\n") that holds at least `n` slashes, npos when none
// does; only lines with a slash are counted.
std::size_t first_line_with_slashes(std::string_view s, std::size_t n) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = s.empty() ? nullptr : static_cast<const char*>(std::memchr(begin, '/', s.size()));
  while (p) {
    const void* before = p == begin ? nullptr : memrchr(begin, '\n', static_cast<std::size_t>(p - begin));
    const char* line = before ? static_cast<const char*>(before) + 1 : begin;
    const void* after = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* line_end = after ? static_cast<const char*>(after) : end;
    if (static_cast<std::size_t>(std::count(p, line_end, '/')) >= n) return static_cast<std::size_t>(line - begin);
    p = line_end == end ? nullptr : static_cast<const char*>(std::memchr(line_end, '/', static_cast<std::size_t>(end - line_end)));
  }
  return std::string_view::npos;
}

// A letter a-i (either case) followed by a digit somewhere: without one no coordinate move
// can be in the text.
bool has_letter_digit(std::string_view s) {
  // Sixteen pairs at a time, the rest byte by byte.
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  for (; i + 17 <= s.size(); i += 16) {
    const Bytes16 here = bytes16::load(u + i), next = bytes16::load(u + i + 1);
    if (bytes16::any((((here | 0x20) - 'a') < 9) & ((next - '0') < 10))) return true;
  }
  for (; i + 1 < s.size(); ++i) {
    const char c = static_cast<char>(s[i] | 0x20);
    if (c >= 'a' && c <= 'i' && s[i + 1] >= '0' && s[i + 1] <= '9') return true;
  }
  return false;
}

std::string step_error(std::size_t k, std::string_view text, std::string_view reason) {
  return concat(std::string("第 "), std::to_string(k), std::string(" 步 '"), std::string(text),
                std::string("' 解析失败: "), std::string(reason));
}

}  // namespace

Result<ChessInfo> parse_pgn_text(std::string_view raw) {
  if (raw.size() > kMaxPgnTextBytes) return Err{"PGN 文本过大，无法解析"};
  // The text itself when it is valid UTF-8 (the usual case), else a repaired copy.
  std::string repaired;
  std::string_view text = raw;
  if (!utf8_ok(raw)) {
    repaired = valid_utf8(raw);
    text = repaired;
  }
  if (!has_chars(text, 4)) return Err{"剪贴板文本内容过短，无法解析"};

  ChessInfo info = new_chess_info({});
  std::string format;
  std::string fen_tag;
  for (const Span& m : find_tags(text)) {
    // Compared as a view: a length check first, not a length count of each name it is held to.
    const std::string lowered = ascii_lower(text.substr(m.groups[0].first, m.groups[0].second - m.groups[0].first));
    const std::string_view key = lowered;
    std::string value(text.substr(m.groups[1].first, m.groups[1].second - m.groups[1].first));
    if (key == "title") info.title = value;
    else if (key == "event") info.event = value;
    else if (key == "site") info.site = value;
    else if (key == "date") info.date = value;
    else if (key == "round") info.round = value;
    else if (key == "red") info.red_player = value;
    else if (key == "black") info.black_player = value;
    else if (key == "redteam" || key == "red_team") info.red_team = value;
    else if (key == "blackteam" || key == "black_team") info.black_team = value;
    else if (key == "result") info.result = value;
    else if (key == "author") info.author = value;
    else if (key == "judge") info.referee = value;
    else if (key == "eco" || key == "ecco") {
      std::string code = extract_ecco_code(value);
      info.ecco = code.empty() ? std::string(trim_unicode(value)) : code;
    } else if (key == "format") format = value;
    else if (key == "fen") fen_tag = value;
  }

  std::string start_fen(START_FEN);
  // A FEN has nine slashes on one line (the placement holds no line break, and the pattern's
  // ".*?" does not cross one): the search starts at the first line that has them, and a text
  // without one skips it.
  std::vector<Span> fen_match;
  if (const std::size_t line = first_line_with_slashes(text, 9); line != std::string_view::npos)
    fen_match = find_all(fen_in_text_regex(), text, 1, 0, line);
  if (!fen_match.empty() && fen_match[0].groups.size() > 0) {
    // Placement, one white-space character (a tab or a line break too) and the side letter:
    // stored with a plain blank, so that the side field is found and the FEN reads anywhere.
    const auto [begin, end] = fen_match[0].groups[0];
    std::string_view found = trim_unicode(text.substr(begin, end - begin));
    std::size_t sep = found.find_first_not_of("rnbakcpRNBAKCP123456789/");
    start_fen = sep == std::string_view::npos || found.empty()
                    ? std::string(found)
                    : std::string(found.substr(0, sep)) + " " + found.back();
  } else if (is_bare_placement(trim_unicode(fen_tag)))
    // Some programs write the FEN tag without the side to move: red moves first then.
    start_fen = std::string(trim_unicode(fen_tag)) + " w";
  char side = 'w';
  {
    std::size_t sp = start_fen.find(' ');
    if (sp != std::string::npos && std::string_view(start_fen).substr(sp + 1) == "b") side = 'b';
  }

  // Body: the text without the lines that hold exactly one tag.
  std::string body;
  body.reserve(text.size());  // no growth copies: the body is at most the text
  {
    std::size_t last = 0;
    for (const auto& [begin, end] : find_tag_lines(text)) {
      body.append(text.substr(last, begin - last));
      last = end;
    }
    body.append(text.substr(last));
  }

  // Coordinate or Chinese mode, judged on the move text itself (comments and variations
  // left out); a Format tag "ICCS" forces coordinates.
  Segments scanned = scan_body(body);
  const std::vector<Segment>& segments = scanned.list;
  bool coordinate = ascii_lower(trim_unicode(format)) == "iccs";
  if (!coordinate) {
    // Run by run: no coordinate move spans two runs (the pattern holds no blank, and a run's
    // ends are word boundaries as the blank between runs is).
    coordinate = std::any_of(segments.begin(), segments.end(), [](const Segment& s) {
      return !s.is_comment && has_letter_digit(s.text) && !find_all(iccs_move_regex(), s.text, 1).empty();
    });
  }
  MoveRecords read = records_of(segments, coordinate);
  if (coordinate && read.list.empty()) {
    MoveRecords chinese = records_of(segments, false);
    if (!chinese.list.empty()) {
      coordinate = false;
      read = std::move(chinese);
    }
  }
  std::vector<MoveRecord>& records = read.list;

  // Numbered move text of which no move could be read is in a notation this reader does not
  // know (WXF, WinBoard SAN): refused, rather than opened as the bare start position.
  if (records.empty() && holds_move_number(segments)) return Err{"未找到可读的着法（可读中文记法和 ICCS 坐标）"};
  if (records.size() > kMaxPgnMoves) return Err{"棋谱步数过多（上限 " + std::to_string(kMaxPgnMoves) + " 步）"};
  if (coordinate) {
    PieceList pieces = fen_to_pieces(start_fen);
    // While every piece stands on its own point of the board (a known piece), the board alone
    // is the list's position: the moves are named and played on it without going over the list.
    std::optional<Board> board = exact_board_of(pieces);
    for (std::size_t k = 0; k < records.size(); ++k) {
      auto mv = parse_iccs_move(records[k].text);
      if (!mv) return Err{step_error(k + 1, records[k].text, "格式错误")};
      int fc = static_cast<int>(mv->from_file - U'a'), fr = 9 - mv->from_rank;
      int tc = static_cast<int>(mv->to_file - U'a'), tr = 9 - mv->to_rank;
      if (board && fc >= 0 && fc <= 8 && fr >= 0 && fr <= 9 && tc >= 0 && tc <= 8 && tr >= 0 && tr <= 9) {
        const int f = (9 - fr) * 9 + fc, t = (9 - tr) * 9 + tc;
        char text[kBoardNotationRoom];
        const std::size_t n = (*board)[f] == 0 ? 0 : board_move_notation_text(*board, f, t, text);
        if (n == 0) return Err{step_error(k + 1, records[k].text, "找不到棋子")};
        if (f != t) {
          (*board)[t] = (*board)[f];
          (*board)[f] = 0;
        }
        read.texts.emplace_back(text, n);
        records[k].text = read.texts.back();
        continue;
      }
      board.reset();  // from here on the list alone
      int from = find_at(pieces, fc, fr);
      auto chinese = from < 0 ? std::nullopt : list_move_notation(pieces, fc, fr, tc, tr);
      if (!chinese) return Err{step_error(k + 1, records[k].text, "找不到棋子")};
      move_piece(pieces, from, tc, tr);
      read.texts.push_back(std::move(*chinese));
      records[k].text = read.texts.back();
    }
  }

  std::vector<Move> moves;
  moves.reserve(records.size() + 1);
  Move root;
  root.id = std::string(kRootMoveId);
  root.note = std::move(read.root_comment);
  root.fen = start_fen;
  moves.push_back(std::move(root));
  // The moves are played on the grid alone while it is exact; else on the list, with the grid
  // following. A plain start placement is read into the grid straight from its text, and the
  // list (never read then: the grid stays exact) is left empty.
  std::optional<PlacementGrid> plain = PlacementGrid::from_plain_fen(start_fen);
  PieceList pieces = plain ? PieceList{} : fen_to_pieces(start_fen);
  PlacementGrid grid = plain ? *plain : PlacementGrid(pieces);
  grid.track_files();  // a move's candidates on a file are one look-up
  MoveIdRng& rng = thread_move_id_rng();
  for (std::size_t k = 1; k <= records.size(); ++k) {
    MoveRecord& rec = records[k - 1];
    const std::string_view text = rec.text;
    // Full-width digits read as ASCII ones, found in the same pass that splits the characters.
    std::array<std::string_view, 4> chars;
    bool ascii_digits = false;
    const bool on_grid = grid.exact();
    if (!(rec.cuts.count ? four_chars_at(text, rec.cuts, chars, ascii_digits) : four_chars(text, chars, ascii_digits)))
      return Err{step_error(k, text, "格式错误")};
    Result<std::array<std::uint8_t, 4>> pts = on_grid ? chinese_move_points(chars, side, GridSource{grid})
                                                      : chinese_move_points(chars, side, ListSource{pieces});
    if (!pts) return Err{step_error(k, text, pts.error())};
    auto [fc, fr, tc, tr] = *pts;
    PieceInfo mover;
    if (on_grid) {
      mover.side = side;
      mover.piece = static_cast<char>(grid.at(fc, fr) | 0x20);
    } else {
      int from = find_at(pieces, fc, fr);
      mover = pieces[static_cast<std::size_t>(from)];
      move_piece(pieces, from, tc, tr);
    }
    grid.move(fc, fr, tc, tr);
    side = side == 'w' ? 'b' : 'w';
    // Built in place: the reservation above keeps the previous move where it is.
    const std::size_t prev = moves.size() - 1;
    // Each short text stored as one word: the string's copy reads it in wider pieces than bytes
    // stored one by one, and would wait for those stores.
    const auto point_text = [](int column, int row, char (&out)[4]) {
      const std::uint32_t word = static_cast<std::uint32_t>('0' + column) | std::uint32_t{','} << 8 |
                                 static_cast<std::uint32_t>('0' + row) << 16;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &word, 4);
      } else {
        out[0] = static_cast<char>('0' + column), out[1] = ',', out[2] = static_cast<char>('0' + row), out[3] = 0;
      }
    };
    char from[4], to[4], piece[4];
    point_text(fc, fr, from);
    point_text(tc, tr, to);
    {
      const std::uint32_t word = static_cast<unsigned char>(mover.side) | static_cast<std::uint32_t>(static_cast<unsigned char>(mover.piece)) << 8;
      if constexpr (std::endian::native == std::endian::little)
        std::memcpy(piece, &word, 4);
      else
        piece[0] = mover.side, piece[1] = mover.piece, piece[2] = piece[3] = 0;
    }
#if defined(__cpp_aggregate_paren_init) && __cpp_aggregate_paren_init >= 201902L
    // Every field of the Move made straight into it, all given (parenthesised aggregate
    // initialisation): a Move made empty, or with fields left out, is zero-filled whole first,
    // assigning into its empty strings and moving made ones in both cost more.
    Move& mv = moves.emplace_back(
        InPlace{[&] { return ply_move_id(static_cast<long long>(k), rng, 7); }},
        InPlace{[&] { return std::string(from, 3); }}, InPlace{[&] { return std::string(to, 3); }},
        InPlace{[&] { return std::string(piece, 2); }},
        // The move text with its ASCII digits made full-width: the text itself when it has none.
        InPlace{[&] { return ascii_digits ? to_fullwidth_digits(text) : std::string(text); }},
        InPlace{[&] { return std::string(rec.comment); }}, InPlace{[&] { return grid.fen(pieces, side); }},
        std::optional<Next>());
#else
    // The same fields, assigned (a compiler without parenthesised aggregate initialisation).
    Move& mv = moves.emplace_back();
    mv.id = ply_move_id(static_cast<long long>(k), rng, 7);
    mv.from.assign(from, 3);
    mv.to.assign(to, 3);
    mv.piece.assign(piece, 2);
    mv.notation = ascii_digits ? to_fullwidth_digits(text) : std::string(text);
    mv.note.assign(rec.comment);
    mv.fen = grid.fen(pieces, side);
#endif
    moves[prev].next = mv.id;
  }
  info.moves = std::move(moves);
  return info;
}

// ---- Writer ---------------------------------------------------------------------------------

Status moves_to_notation_text(std::string& out, const std::vector<Move>& moves, std::size_t parent,
                              std::size_t depth) {
  MoveIndex index(moves);
  std::vector<bool> seen(moves.size(), false);
  if (parent < moves.size()) seen[parent] = true;
  while (parent < moves.size()) {
    auto ids = next_ids(moves[parent]);
    if (ids.empty()) break;
    std::size_t at = index.find(ids[0]);
    if (at == kNoMove || seen[at]) break;
    seen[at] = true;
    const Move& mv = moves[at];
    auto from = parse_xy(mv.from);
    if (!from) return Err{from.error()};
    auto to = parse_xy(mv.to);
    if (!to) return Err{to.error()};
    PieceList pieces = fen_to_pieces(moves[parent].fen);
    std::optional<std::string> text;
    if (from->first <= 8 && from->second <= 9 && to->first <= 8 && to->second <= 9)
      text = list_move_notation(pieces, from->first, from->second, to->first, to->second);
    if (!text)
      return Err{concat(std::string("无效走法：在坐标 ("), std::to_string(from->first), std::string(", "),
                        std::to_string(from->second), std::string(") 处未发现棋子"))};
    std::string comment = mv.note.empty() ? std::string() : " {" + fullwidth_braces(mv.note) + "}";
    if (depth % 2 == 1) {
      out.append(std::to_string((depth + 1) / 2)).append(". ").append(*text).append(comment).append(" ");
      if (!mv.next) out.push_back('\n');
    } else {
      out.append(*text).append(comment).push_back('\n');
    }
    if (!mv.next) break;
    parent = at;
    ++depth;
  }
  return ok_status();
}

namespace {

// Tag values stay on their line and inside their quotes.
std::string pgn_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\r' || c == '\n')
      out.push_back(' ');
    else if (c == '"')
      out.append("＂");
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::string> write_pgn_text(const ChessInfo& info) {
  std::string out;
  auto tag = [&](std::string_view key, std::string_view value) {
    out.append("[").append(key).append(" \"").append(pgn_value(value)).append("\"]\n");
  };
  tag("Game", "Chinese Chess");
  tag("Event", info.event);
  tag("Site", info.site);
  tag("Date", info.date);
  tag("Round", info.round);
  tag("Red", info.red_player);
  tag("Black", info.black_player);
  tag("Result", info.result);
  if (!info.title.empty()) tag("Title", info.title);
  if (!info.author.empty()) tag("Author", info.author);
  if (!info.referee.empty()) tag("Judge", info.referee);
  if (!info.red_team.empty()) tag("RedTeam", info.red_team);
  if (!info.black_team.empty()) tag("BlackTeam", info.black_team);
  std::string_view ecco = trim_unicode(info.ecco);
  if (!ecco.empty()) {
    if (auto names = lookup_ecco_code(info.ecco)) {
      if (auto o = trim_unicode(names->opening); !o.empty()) tag("Opening", o);
      if (auto v = trim_unicode(names->variation); !v.empty()) tag("Variation", v);
    }
    tag("ECCO", ecco);
  }

  std::size_t root = kNoMove;
  for (std::size_t i = 0; i < info.moves.size(); ++i)
    if (info.moves[i].id == kRootMoveId) {
      root = i;
      break;
    }
  if (root != kNoMove) {
    const Move& r = info.moves[root];
    tag("FEN", r.fen);
    if (!r.note.empty()) out.append("{").append(fullwidth_braces(r.note)).append("}\n");
    if (r.next) {
      Status st = moves_to_notation_text(out, info.moves, root, 1);
      if (!st) return Err{st.error()};
    }
  }
  std::string_view result = info.result;
  out.append(" ").append(result.empty() || result == "*" ? std::string_view("*") : result);
  return out;
}

}  // namespace zentho::records
