#include "records/chess_util.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZENTHO_ROW_SHUFFLE 1
#endif

namespace zentho::records {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes one UTF-8 code point at text[i]; advances i. Invalid bytes decode as
// themselves (one byte).
char32_t next_code_point(std::string_view t, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(t[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= t.size()) return -1;
    const auto b = static_cast<unsigned char>(t[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) {
      i += 3;
      return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      i += 4;
      return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    }
  }
  ++i;
  return b0;
}

constexpr const char* RED_NUMERALS[11] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};
constexpr const char* BLACK_DIGITS[10] = {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"};
// A side's (red 0, black 1) file number of a file (0-8), and its number of a step (0-9).
constexpr const char* kFileChars[2][9] = {
    {RED_NUMERALS[9], RED_NUMERALS[8], RED_NUMERALS[7], RED_NUMERALS[6], RED_NUMERALS[5], RED_NUMERALS[4],
     RED_NUMERALS[3], RED_NUMERALS[2], RED_NUMERALS[1]},
    {BLACK_DIGITS[1], BLACK_DIGITS[2], BLACK_DIGITS[3], BLACK_DIGITS[4], BLACK_DIGITS[5], BLACK_DIGITS[6],
     BLACK_DIGITS[7], BLACK_DIGITS[8], BLACK_DIGITS[9]}};
constexpr const char* kStepChars[2][10] = {
    {RED_NUMERALS[0], RED_NUMERALS[1], RED_NUMERALS[2], RED_NUMERALS[3], RED_NUMERALS[4], RED_NUMERALS[5],
     RED_NUMERALS[6], RED_NUMERALS[7], RED_NUMERALS[8], RED_NUMERALS[9]},
    {BLACK_DIGITS[0], BLACK_DIGITS[1], BLACK_DIGITS[2], BLACK_DIGITS[3], BLACK_DIGITS[4], BLACK_DIGITS[5],
     BLACK_DIGITS[6], BLACK_DIGITS[7], BLACK_DIGITS[8], BLACK_DIGITS[9]}};
// The Chinese name of each FEN letter, none for anything else.
constexpr auto kPieceNames = [] {
  std::array<const char*, 128> t{};
  t['K'] = "帅", t['A'] = "仕", t['B'] = "相", t['P'] = "兵";
  t['k'] = "将", t['a'] = "士", t['b'] = "象", t['p'] = "卒";
  t['N'] = t['n'] = "马", t['R'] = t['r'] = "车", t['C'] = t['c'] = "炮";
  return t;
}();

}  // namespace

PieceList fen_to_pieces(std::string_view fen) {
  PieceList out;
  const auto words = split_unicode_words(fen);
  const std::string_view placement = words.empty() ? fen : words[0];
  std::size_t pos = 0;
  for (int r = 0; r < 10; ++r) {
    const std::size_t slash = placement.find('/', pos);
    const std::string_view row =
        placement.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    int col = 0;
    std::size_t i = 0;
    while (i < row.size()) {
      if (col >= 9) break;
      const char32_t ch = next_code_point(row, i);
      if (ch >= '0' && ch <= '9') {
        col += static_cast<int>(ch - '0');
        continue;
      }
      if (ch < 0x80) {
        const char c = static_cast<char>(ch);
        const char l = lower(c);
        if (l == 'k' || l == 'a' || l == 'b' || l == 'n' || l == 'r' || l == 'c' || l == 'p') {
          PieceInfo p;
          p.side = (c >= 'A' && c <= 'Z') ? 'w' : 'b';
          p.piece = l;
          set_piece_point(p, static_cast<std::uint8_t>(col), static_cast<std::uint8_t>(r));
          out.push_back(p);
        }
      }
      ++col;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

namespace {

char fen_letter(const PieceInfo& p) {
  return (p.side == 'w' && p.piece >= 'a' && p.piece <= 'z') ? static_cast<char>(p.piece - 'a' + 'A') : p.piece;
}

// The FEN text of a row by which of its nine cells hold a piece: for each of the 512 patterns
// its length and, for each character, the cell to copy (`keep` 0xFF) or the digit of an empty
// run (`keep` 0).
struct RowPatterns {
  struct Pattern {
    std::uint8_t len;
    std::uint8_t cell[9];
    std::uint8_t keep[9];
    char digit[9];
  };
  Pattern of[512];
  constexpr RowPatterns() : of() {
    for (unsigned mask = 0; mask < 512; ++mask) {
      Pattern& p = of[mask];
      unsigned n = 0, empty = 0;
      for (unsigned c = 0; c < 10; ++c) {
        const bool piece = c < 9 && (mask >> c & 1u);
        if ((piece || c == 9) && empty) {
          p.cell[n] = 0;
          p.keep[n] = 0;
          p.digit[n++] = static_cast<char>('0' + empty);
          empty = 0;
        }
        if (piece) {
          p.cell[n] = static_cast<std::uint8_t>(c);
          p.keep[n] = 0xFF;
          p.digit[n++] = 0;
        } else if (c < 9) {
          ++empty;
        }
      }
      p.len = static_cast<std::uint8_t>(n);
      for (; n < 9; ++n) p.cell[n] = 0, p.keep[n] = 0, p.digit[n] = 0;
    }
  }
};
constexpr RowPatterns kRowPatterns;

// Which of a row's nine cells hold a piece, as bits.
unsigned row_mask(const char* row) {
  unsigned mask = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The occupied cells of the first eight as one word: the top bit of each byte set where the
    // byte is not zero, the eight bits then gathered by one multiplication.
    std::uint64_t word;
    std::memcpy(&word, row, 8);
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t occupied = (((word & kLow7) + kLow7) | word) & 0x8080808080808080ull;
    mask = static_cast<unsigned>(((occupied >> 7) * 0x0102040810204080ull) >> 56) |
           static_cast<unsigned>(row[8] != 0) << 8;
  } else {
#pragma GCC unroll 9
    for (unsigned c = 0; c < 9; ++c) mask |= static_cast<unsigned>(row[c] != 0) << c;
  }
  return mask;
}

// FEN text of one row of nine cells (0 for an empty cell) whose occupied cells are `mask`,
// written at `out`; its length. Looked up by the row's pattern of pieces (a board's rows are
// too mixed for a branch per cell to be guessed, and a cell-by-cell count waits on the cell
// before): every character is a letter copied or a digit, with no dependence on the one
// before. `out` needs room for nine characters.
std::size_t write_fen_row(const char* row, unsigned mask, char* out) {
  const RowPatterns::Pattern& p = kRowPatterns.of[mask];
#pragma GCC unroll 9
  for (int j = 0; j < 9; ++j) out[j] = static_cast<char>(p.digit[j] | (row[p.cell[j]] & p.keep[j]));
  return p.len;
}

std::size_t write_fen_row(const char* row, char* out) { return write_fen_row(row, row_mask(row), out); }

#ifdef ZENTHO_ROW_SHUFFLE
// The same text by one byte shuffle of the row's cells: for each pattern the cell each
// character copies (0x80 for none) and the digits of the empty runs, sixteen of each. The
// build targets x86-64 processors without the shuffle (SSSE3), so it is taken only where the
// processor has it; it writes sixteen bytes at `out` and reads sixteen at `row`.
struct RowShuffles {
  struct alignas(16) Entry {
    std::uint8_t pick[16];
    char digit[16];
  };
  Entry of[512];
  constexpr RowShuffles() : of() {
    for (unsigned mask = 0; mask < 512; ++mask) {
      const RowPatterns::Pattern& p = kRowPatterns.of[mask];
      for (unsigned j = 0; j < 16; ++j) {
        of[mask].pick[j] = j < 9 && p.keep[j] ? p.cell[j] : 0x80;
        of[mask].digit[j] = j < 9 ? p.digit[j] : 0;
      }
    }
  }
};
constexpr RowShuffles kRowShuffles;

__attribute__((target("ssse3"))) std::size_t write_fen_row_shuffled(const char* row, unsigned mask, char* out) {
  const RowShuffles::Entry& e = kRowShuffles.of[mask];
  const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  const __m128i text = _mm_or_si128(_mm_shuffle_epi8(cells, _mm_load_si128(reinterpret_cast<const __m128i*>(e.pick))),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(e.digit)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
  return kRowPatterns.of[mask].len;
}

const bool kHaveRowShuffle = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// A grid's row (cells with room for a 16-byte read) into its 16-byte slot.
std::size_t write_grid_row(const char* row, unsigned mask, char* slot) {
#ifdef ZENTHO_ROW_SHUFFLE
  if (kHaveRowShuffle) return write_fen_row_shuffled(row, mask, slot);
#endif
  return write_fen_row(row, mask, slot);
}

// FEN of ninety cells (row 0 first) and the side letter.
std::string cells_to_fen(const char* cells, char side) {
  // At most 90 letters, 9 slashes and the side: written into a buffer, copied once.
  char buf[104];
  std::size_t n = 0;
  for (int r = 0; r < 10; ++r) {
    n += write_fen_row(cells + r * 9, buf + n);
    if (r < 9) buf[n++] = '/';
  }
  buf[n++] = ' ';
  buf[n++] = side == 'w' ? 'w' : 'b';
  return std::string(buf, n);
}

}  // namespace

std::string pieces_to_fen(const PieceList& pieces, char side) {
  char cells[90];
  std::memset(cells, 0, sizeof cells);
  for (const PieceInfo& p : pieces) {
    if (p.column > 8 || p.row > 9) continue;
    cells[p.row * 9 + p.column] = fen_letter(p);
  }
  return cells_to_fen(cells, side);
}

PlacementGrid::PlacementGrid(const PieceList& pieces) {
  for (const PieceInfo& p : pieces) {
    if (p.column > 8 || p.row > 9) {
      shared_ = true;  // off the board: the list alone knows where it is
      continue;
    }
    // A letter the cells cannot tell apart: the list answers (its FEN is written the same).
    if ((p.side != 'w' && p.side != 'b') || !std::strchr("kabnrcp", p.piece) || p.piece == 0) shared_ = true;
    char& cell = cells_[p.row * 9 + p.column];
    if (cell) shared_ = true;
    cell = fen_letter(p);
  }
  write_rows();
}

void PlacementGrid::index_files() {
  // Every cell put into its letter's file, an empty one into a fifteenth slot left out: which
  // cells hold pieces is too mixed for a branch per cell to be guessed.
  std::uint16_t files[15][9] = {};
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 9; ++c) {
      const int slot = letter_slot(cells_[r * 9 + c]);
      std::uint16_t& rows = files[slot < 0 ? 14 : slot][c];
      rows = static_cast<std::uint16_t>(rows | 1u << r);
    }
  std::memcpy(files_, files, sizeof files_);
}

void PlacementGrid::write_rows() {
  std::size_t n = 9;
  for (int r = 0; r < 10; ++r) {
    occupied_[r] = static_cast<std::uint16_t>(row_mask(cells_ + r * 9));
    row_len_[r] = static_cast<std::uint8_t>(write_grid_row(cells_ + r * 9, occupied_[r], rows_[r]));
    n += row_len_[r];
  }
  text_len_ = static_cast<std::uint8_t>(n);
}

std::optional<PlacementGrid> PlacementGrid::from_plain_fen(std::string_view fen) {
  PlacementGrid grid;
  std::size_t i = 0;
  for (int r = 0; r < 10; ++r) {
    if (r > 0) {
      if (i >= fen.size() || fen[i] != '/') return std::nullopt;
      ++i;
    }
    int col = 0;
    while (col < 9 && i < fen.size()) {
      const char c = fen[i];
      if (c >= '1' && c <= '9') {
        col += c - '0';
      } else {
        const char l = lower(c);
        if (l != 'k' && l != 'a' && l != 'b' && l != 'n' && l != 'r' && l != 'c' && l != 'p') return std::nullopt;
        grid.cells_[r * 9 + col] = c;
        ++col;
      }
      ++i;
    }
    if (col != 9) return std::nullopt;
  }
  if (i < fen.size() && fen[i] != ' ') return std::nullopt;
  grid.write_rows();
  return grid;
}

void PlacementGrid::write_row(int r) {
  const std::size_t len = write_grid_row(cells_ + r * 9, occupied_[r], rows_[r]);
  text_len_ = static_cast<std::uint8_t>(text_len_ + len - row_len_[r]);
  row_len_[r] = static_cast<std::uint8_t>(len);
}

void PlacementGrid::move(int fc, int fr, int tc, int tr) {
  if (shared_) return;
  if (fc < 0 || fc > 8 || fr < 0 || fr > 9 || tc < 0 || tc > 8 || tr < 0 || tr > 9) {
    shared_ = true;
    return;
  }
  char& from = cells_[fr * 9 + fc];
  if (tracking_files_ && (fr != tr || fc != tc)) {
    if (const int slot = letter_slot(cells_[tr * 9 + tc]); slot >= 0)
      files_[slot][tc] = static_cast<std::uint16_t>(files_[slot][tc] & ~(1u << tr));
    if (const int slot = letter_slot(from); slot >= 0) {
      files_[slot][fc] = static_cast<std::uint16_t>(files_[slot][fc] & ~(1u << fr));
      files_[slot][tc] = static_cast<std::uint16_t>(files_[slot][tc] | 1u << tr);
    }
  }
  cells_[tr * 9 + tc] = from;
  // The rows' occupied cells kept beside them: read back from the cells just written, the
  // bytes would wait for those stores.
  const unsigned held = occupied_[fr] >> fc & 1u;
  occupied_[tr] = static_cast<std::uint16_t>((occupied_[tr] & ~(1u << tc)) | held << tc);
  if (fr != tr || fc != tc) {
    from = 0;
    occupied_[fr] = static_cast<std::uint16_t>(occupied_[fr] & ~(1u << fc));
  }
  write_row(fr);
  if (tr != fr) write_row(tr);
}

std::string PlacementGrid::fen(const PieceList& pieces, char side) const {
  return shared_ ? pieces_to_fen(pieces, side) : fen(side);
}

void PlacementGrid::write_fen(std::string& out, const PieceList& pieces, char side) const {
  if (shared_)
    out = pieces_to_fen(pieces, side);
  else
    write_fen(out, side);
}

std::size_t PlacementGrid::fen_text(char* buf, char side) const {
  // Every slot copied whole (one 16-byte block; the next row overwrites what lies past a
  // row's end).
  std::size_t n = 0;
#pragma GCC unroll 10
  for (int r = 0; r < 10; ++r) {
    std::memcpy(buf + n, rows_[r], 16);
    n += row_len_[r];
    buf[n++] = '/';
  }
  buf[n - 1] = ' ';
  buf[n++] = side == 'w' ? 'w' : 'b';
  return n;
}

// Made as a new string (one allocation and copy): assigning into an empty one costs more.
std::string PlacementGrid::fen(char side) const {
  char buf[kFenTextRoom];
  return std::string(buf, fen_text(buf, side));
}

void PlacementGrid::write_fen(std::string& out, char side) const {
  char buf[kFenTextRoom];
  out.assign(buf, fen_text(buf, side));
}

PieceInfo remove_piece_at(PieceList& pieces, std::size_t index) {
  PieceInfo p = pieces.at(index);
  pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(index));
  return p;
}

void set_piece_point(PieceInfo& piece, std::uint8_t column, std::uint8_t row) {
  piece.column = column;
  piece.row = row;
  piece.file = static_cast<char>('a' + column);
  piece.rank = static_cast<std::uint8_t>(9 - row);
}

std::string square_to_iccs(int square) {
  std::string s(2, ' ');
  s[0] = static_cast<char>('a' + square % 9);
  s[1] = static_cast<char>('0' + square / 9);
  return s;
}

std::string move_to_iccs(int from, int to) { return square_to_iccs(from) + square_to_iccs(to); }

std::optional<IccsMove> parse_iccs_move(std::string_view text) {
  char32_t cps[4];
  std::size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    if (i >= text.size()) return std::nullopt;
    cps[k] = next_code_point(text, i);
  }
  if (cps[1] < '0' || cps[1] > '9' || cps[3] < '0' || cps[3] > '9') return std::nullopt;
  IccsMove m;
  m.from_file = cps[0];
  m.from_rank = static_cast<std::uint8_t>(cps[1] - '0');
  m.to_file = cps[2];
  m.to_rank = static_cast<std::uint8_t>(cps[3] - '0');
  return m;
}

std::string random_alnum(std::mt19937_64& rng, std::size_t n) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(n, ' ');
  for (auto& c : out) c = ALPHABET[pick(rng)];
  return out;
}

std::string to_fullwidth_digits(std::string_view text) {
  std::string out;
  write_fullwidth_digits(out, text);
  return out;
}

void write_fullwidth_digits(std::string& out, std::string_view text) {
  std::size_t digits = 0;
  for (const char c : text) digits += c >= '0' && c <= '9';
  out.resize(text.size() + 2 * digits);
  char* o = out.data();
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      std::memcpy(o, BLACK_DIGITS[c - '0'], 3);
      o += 3;
    } else {
      *o++ = c;
    }
  }
}


std::string extract_ecco_code(std::string_view text) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::string_view w : split_unicode_words(text)) {
    while (!w.empty() && !alnum(w.front())) w.remove_prefix(1);
    while (!w.empty() && !alnum(w.back())) w.remove_suffix(1);
    if (w.size() != 3) continue;
    const char l = static_cast<char>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 'a' + 'A' : w[0]);
    if (l < 'A' || l > 'E') continue;
    if (w[1] < '0' || w[1] > '9' || w[2] < '0' || w[2] > '9') continue;
    std::string out(w);
    out[0] = l;
    return out;
  }
  return {};
}

namespace {

std::string_view piece_name_zh_text(char piece, char side) {
  const bool red = side == 'w';
  const bool black = side == 'b';
  switch (piece) {
    case 'k': return red ? "帅" : black ? "将" : "未知";
    case 'a': return red ? "仕" : black ? "士" : "未知";
    case 'b': return red ? "相" : black ? "象" : "未知";
    case 'n': return "马";
    case 'r': return "车";
    case 'c': return "炮";
    case 'p': return red ? "兵" : black ? "卒" : "未知";
    default: return "未知";
  }
}

// Every numeral is one three-byte character.
std::string_view red_numeral_text(int n) {
  return (n >= 0 && n <= 10) ? std::string_view(RED_NUMERALS[n], 3) : std::string_view();
}
std::string_view black_digit_text(int n) {
  return (n >= 0 && n <= 9) ? std::string_view(BLACK_DIGITS[n], 3) : std::string_view();
}
std::string_view file_number_chars(char side, int column) {
  return side == 'w' ? red_numeral_text(9 - column) : black_digit_text(column + 1);
}
std::string_view side_number_chars(char side, int n) {
  return side == 'w' ? red_numeral_text(n) : black_digit_text(n);
}

}  // namespace

std::string piece_name_zh(char piece, char side) { return std::string(piece_name_zh_text(piece, side)); }

std::string red_numeral(int n) { return std::string(red_numeral_text(n)); }
std::string black_digit(int n) { return std::string(black_digit_text(n)); }

std::string file_number_text(char side, int column) {
  return side == 'w' ? red_numeral(9 - column) : black_digit(column + 1);
}

std::string side_number_text(char side, int n) { return side == 'w' ? red_numeral(n) : black_digit(n); }

namespace {

// The notation of a move of piece `p` of side `s` with `like` pieces of its kind on its file,
// `ahead` of them in front of it: at most 15 bytes (a two-character name, three one-character parts) written at `buf`; its length.
std::size_t notation_chars(char* buf, char s, char p, int fc, int fr, int tc, int tr, std::size_t like,
                           std::size_t ahead) {
  const std::string_view name = piece_name_zh_text(p, s);
  const bool red = s == 'w';
  std::size_t n = 0;
  // Parts of a few bytes, copied without a library call.
  auto put = [&](std::string_view part) {
    if (part.size() == 3) {
      // Nearly every part is one three-byte character: one fixed-size copy.
      std::memcpy(buf + n, part.data(), 3);
      n += 3;
      return;
    }
    for (const char c : part) buf[n++] = c;
  };
  if (p != 'a' && p != 'b' && like >= 2) {
    if (ahead == 0)
      put("前");
    else if (ahead == like - 1)
      put("后");
    else
      put(red_numeral_text(static_cast<int>(ahead + 1)));
    put(name);
  } else {
    put(name);
    put(file_number_chars(s, fc));
  }

  const bool forward = red ? tr < fr : tr > fr;
  if (p == 'a' || p == 'b' || p == 'n') {
    put(forward ? "进" : "退");
    put(file_number_chars(s, tc));
  } else if (tc == fc) {
    put(forward ? "进" : "退");
    put(side_number_chars(s, std::abs(fr - tr)));
  } else {
    put("平");
    put(file_number_chars(s, tc));
  }
  return n;
}

std::string notation_text(char s, char p, int fc, int fr, int tc, int tr, std::size_t like, std::size_t ahead) {
  char buf[16];
  return std::string(buf, notation_chars(buf, s, p, fc, fr, tc, tr, like, ahead));
}

}  // namespace

std::string PlacementGrid::notation(int fc, int fr, int tc, int tr) const {
  std::string out;
  write_notation(out, fc, fr, tc, tr);
  return out;
}

void PlacementGrid::write_notation(std::string& out, int fc, int fr, int tc, int tr) const {
  char buf[kNotationRoom];
  out.assign(buf, notation_text(buf, fc, fr, tc, tr));
}

std::size_t PlacementGrid::notation_text(char* buf, int fc, int fr, int tc, int tr) const {
  // The usual move (a lone piece of the grid on its file, or an advisor or elephant, to a point
  // of the board) here, every other in notation_text_general: kept apart, the usual move's
  // path saves and restores none of the registers the others need.
  const char letter = at(fc, fr);
  const int slot = letter_slot(letter);
  if (tracking_files_ && slot >= 0 && fr >= 0 && fr <= 9 && fc >= 0 && fc <= 8 && tc >= 0 && tc <= 8 && tr >= 0 &&
      tr <= 9) {
    const unsigned rows = files_[slot][fc] & 0x3FFu;
    const char p = lower(letter);
    if (p == 'a' || p == 'b' || (rows & (rows - 1)) == 0) {
      // Its four parts picked by index, not by branches, since which piece moves where is too
      // mixed to be guessed; the same characters as notation_chars, each one fixed-size copy of
      // four bytes (a three-byte character and the literal's terminator, overwritten by the
      // next part): one store, within the room.
      static constexpr const char* kActions[3] = {"退", "进", "平"};
      const bool red = letter >= 'A' && letter <= 'Z';
      const int s = red ? 0 : 1;
      const bool forward = (red & (tr < fr)) | (!red & (tr > fr));
      const bool diagonal = p == 'a' || p == 'b' || p == 'n';
      const bool across = !diagonal & (tc != fc);
      const char* const action = kActions[(across << 1) | (forward & !across)];
      const char* const lasts[2] = {kStepChars[s][std::abs(fr - tr)], kFileChars[s][tc]};
      const char* const last = lasts[diagonal | across];
      std::memcpy(buf, kPieceNames[static_cast<unsigned char>(letter)], 4);
      std::memcpy(buf + 3, kFileChars[s][fc], 4);
      std::memcpy(buf + 6, action, 4);
      std::memcpy(buf + 9, last, 4);
      return 12;
    }
  }
  return notation_text_general(buf, fc, fr, tc, tr);
}

std::size_t PlacementGrid::notation_text_general(char* buf, int fc, int fr, int tc, int tr) const {
  const char letter = at(fc, fr);
  const bool red = letter >= 'A' && letter <= 'Z';
  // Like pieces on the file: the same letter; each on its own row, so the rows alone order them.
  // Counted without a branch per cell (which cells match is too mixed to be guessed).
  std::size_t like = 0, ahead = 0;
  if (const int slot = letter_slot(letter); tracking_files_ && slot >= 0 && fr >= 0 && fr <= 9) {
    // The file's rows of this letter, kept as bits: counted at once.
    // Counted by a table of the 1,024 row sets (the build targets processors without a
    // population-count instruction, where std::popcount is a library call).
    static constexpr auto kRowCount = [] {
      std::array<std::uint8_t, 1024> t{};
      for (unsigned i = 0; i < 1024; ++i) t[i] = static_cast<std::uint8_t>(std::popcount(i));
      return t;
    }();
    const unsigned rows = files_[slot][fc] & 0x3FFu;
    like = kRowCount[rows];
    // Red's rows ahead are the smaller ones, black's the larger: picked by a mask, not a branch.
    const unsigned red_mask = 0u - static_cast<unsigned>(red);
    ahead = kRowCount[(rows & ((1u << fr) - 1) & red_mask) | (rows >> (fr + 1) & ~red_mask)];
  } else {
#pragma GCC unroll 10
    for (int r = 0; r < 10; ++r) {
      const std::size_t same = cells_[r * 9 + fc] == letter;
      like += same;
      ahead += same & static_cast<std::size_t>(red ? r < fr : r > fr);
    }
  }
  const char p = lower(letter);
  const char* const name = static_cast<unsigned char>(letter) < 128 ? kPieceNames[static_cast<unsigned char>(letter)] : nullptr;
  // A letter the grid does not hold while exact: the general form.
  if (!name || fc < 0 || fc > 8 || tc < 0 || tc > 9 || fr < 0 || fr > 9 || tr < 0 || tr > 9)
    return notation_chars(buf, red ? 'w' : 'b', p, fc, fr, tc, tr, like, ahead);
  // The same characters as notation_chars, each one fixed-size copy (every part is a
  // three-byte character; a black file number past the board is none). Four bytes are copied
  // (the literal's terminator too, overwritten by the next part): one store, within the room.
  const int s = red ? 0 : 1;
  const bool forward = (red & (tr < fr)) | (!red & (tr > fr));
  if (tc <= 8 && (p == 'a' || p == 'b' || like < 2)) {
    // The usual move (a lone piece on its file, to a file of the board): its four parts picked
    // by index, not by branches, since which piece moves where is too mixed to be guessed.
    static constexpr const char* kActions[3] = {"退", "进", "平"};
    const bool diagonal = p == 'a' || p == 'b' || p == 'n';
    const bool across = !diagonal & (tc != fc);
    const char* const action = kActions[(across << 1) | (forward & !across)];
    const char* const lasts[2] = {kStepChars[s][std::abs(fr - tr)], kFileChars[s][tc]};
    const char* const last = lasts[diagonal | across];
    std::memcpy(buf, name, 4);
    std::memcpy(buf + 3, kFileChars[s][fc], 4);
    std::memcpy(buf + 6, action, 4);
    std::memcpy(buf + 9, last, 4);
    return 12;
  }
  char* o = buf;
  const auto put = [&](const char* c) {
    if (c) {
      std::memcpy(o, c, 4);
      o += 3;
    }
  };
  const auto file_chars = [&](int col) -> const char* { return col <= 8 ? kFileChars[s][col] : red ? RED_NUMERALS[0] : nullptr; };
  if (p != 'a' && p != 'b' && like >= 2) {
    put(ahead == 0 ? "前" : ahead == like - 1 ? "后" : RED_NUMERALS[ahead + 1]);
    put(name);
  } else {
    put(name);
    put(file_chars(fc));
  }
  if (p == 'a' || p == 'b' || p == 'n') {
    put(forward ? "进" : "退");
    put(file_chars(tc));
  } else if (tc == fc) {
    put(forward ? "进" : "退");
    put(kStepChars[s][std::abs(fr - tr)]);
  } else {
    put("平");
    put(file_chars(tc));
  }
  return static_cast<std::size_t>(o - buf);
}

std::optional<std::string> chinese_move_notation(std::uint8_t fc, std::uint8_t fr, std::uint8_t tc,
                                                 std::uint8_t tr, const PieceList& pieces) {
  const auto mover_it = std::find_if(pieces.begin(), pieces.end(),
                                     [&](const PieceInfo& p) { return p.column == fc && p.row == fr; });
  if (mover_it == pieces.end()) return std::nullopt;
  const PieceInfo& mover = *mover_it;
  const char s = mover.side;
  const char p = mover.piece;

  // Like pieces on the mover's file, counted without a list: the mover's place among them
  // from the front (red: smaller row first; equal rows keep list order) and how many there are.
  std::size_t like = 0, ahead = 0;
  const bool red = s == 'w';
  for (const PieceInfo& q : pieces) {
    if (q.side != s || q.piece != p || q.column != fc) continue;
    ++like;
    if (&q == &mover) continue;
    const bool in_front = red ? q.row < mover.row : q.row > mover.row;
    // A piece on the same row stays in list order (a stable sort), so it is ahead when it
    // comes before the mover in the list.
    if (in_front || (q.row == mover.row && &q < &mover)) ++ahead;
  }
  return notation_text(s, p, fc, fr, tc, tr, like, ahead);
}

Result<int> parse_notation_number(std::string_view ch, bool chinese) {
  if (chinese) {
    // 一 … 九 told by one switch on the character's three bytes.
    if (ch.size() == 3) {
      const std::uint32_t c = static_cast<std::uint32_t>(static_cast<unsigned char>(ch[0])) << 16 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(ch[1])) << 8 |
                              static_cast<unsigned char>(ch[2]);
      if (const int n = chinese_numeral_value(c)) return n;
    }
    return Err{"无效的中文数字"};
  }
  if (ch.size() == 1 && ch[0] >= '0' && ch[0] <= '9') return ch[0] - '0';
  return Err{"无效的数字: " + std::string(ch)};
}

// --- patterns -----------------------------------------------------------

const char* const CHINESE_MOVE_PATTERN =
    "([炮马车象相士仕帅将兵卒前后中一二三四五][炮马车象相士仕帅将兵卒1-9１-９一二三四五六七八九]?[进平退][1-"
    "9１-９一二三四五六七八九])";
const char* const ICCS_MOVE_PATTERN = "(?i)\\b([a-i][0-9])[-]?([a-i][0-9])\\b";
const char* const FEN_IN_TEXT_PATTERN = ".*?((?:[rnbakcpRNBAKCP1-9]+/){9}[rnbakcpRNBAKCP1-9]+\\s[wb])";

namespace {

pcre2_code* compile_or_die(const char* pattern, const char* message) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (!re) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
  }
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // optional speed-up; interpreter otherwise
  return re;
}

}  // namespace

const pcre2_real_code_8* chinese_move_regex() {
  static pcre2_code* re = compile_or_die(CHINESE_MOVE_PATTERN, "Failed to compile ultimate TXT regex");
  return re;
}
const pcre2_real_code_8* iccs_move_regex() {
  static pcre2_code* re = compile_or_die(ICCS_MOVE_PATTERN, "ICCS 正则编译失败");
  return re;
}
const pcre2_real_code_8* fen_in_text_regex() {
  static pcre2_code* re = compile_or_die(FEN_IN_TEXT_PATTERN, "Failed to compile FEN regex");
  return re;
}

std::optional<RegexMatch> regex_find(const pcre2_real_code_8* re, std::string_view subject, std::size_t offset) {
  if (!re || offset > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  if (!md) return std::nullopt;
  const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                             0, md, nullptr);
  std::optional<RegexMatch> out;
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    m.begin = ov[0];
    m.end = ov[1];
    for (int g = 0; g < rc; ++g) {
      if (ov[2 * g] == PCRE2_UNSET)
        m.groups.emplace_back();
      else
        m.groups.push_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

std::vector<RegexMatch> regex_find_all(const pcre2_real_code_8* re, std::string_view subject) {
  std::vector<RegexMatch> out;
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    auto m = regex_find(re, subject, offset);
    if (!m) break;
    std::size_t next = m->end;
    if (m->end == m->begin) {
      // Step over one whole character after an empty match.
      next = m->end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    out.push_back(std::move(*m));
    offset = next;
  }
  return out;
}

}  // namespace zentho::records
