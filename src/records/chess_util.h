#pragma once
// Piece lists, coordinate moves, Chinese move notation and the shared text
// patterns for moves and positions inside free text.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/chess_board.h"

struct pcre2_real_code_8;

namespace zentho::records {

// One piece of a piece list. column/row are the front end's x/y; file/rank
// the coordinate-move point (rank = 9 - row, file = 'a' + column).
struct PieceInfo {
  char side = 'w';   // 'w' red, 'b' black
  char piece = 'k';  // lower-case k a b n r c p
  char file = 'a';   // 'a'..'i'
  std::uint8_t rank = 0;
  std::uint8_t column = 0;
  std::uint8_t row = 0;
  friend bool operator==(const PieceInfo&, const PieceInfo&) = default;
};

using PieceList = std::vector<PieceInfo>;

PieceList fen_to_pieces(std::string_view fen);
std::string pieces_to_fen(const PieceList& pieces, char side);
PieceInfo remove_piece_at(PieceList& pieces, std::size_t index);

// The placement of a piece list kept cell by cell while its moves are played, so that the FEN
// after each move is written without going over the list again. A list with two pieces on one
// point falls back to `pieces_to_fen` (the later piece shows, as there).
class PlacementGrid {
 public:
  explicit PlacementGrid(const PieceList& pieces);
  // The grid of fen_to_pieces(fen), read straight from the text; nothing unless the placement
  // is plain (ten rows of nine cells in digits 1-9 and piece letters, then a blank or the end).
  static std::optional<PlacementGrid> from_plain_fen(std::string_view fen);
  // A move played on the list (a piece taken on the target is gone from it).
  void move(int from_col, int from_row, int to_col, int to_row);
  std::string fen(const PieceList& pieces, char side) const;
  // The same FEN written into `out` (a move's own text: one allocation of its size).
  void write_fen(std::string& out, const PieceList& pieces, char side) const;

  // True while the cells hold the whole list: every piece on its own point of the board, a
  // known piece of a known side. Moves between points of the board keep it so; then the grid
  // alone is the position and the list need not be played along.
  bool exact() const { return !shared_; }
  // The FEN letter on a point of the board, 0 when it is empty.
  char at(int col, int row) const { return cells_[row * 9 + col]; }
  // Keeps, from now on, each piece letter's files as bits (for file_rows; a reader that never
  // asks does not pay for them on every move).
  void track_files() {
    index_files();
    tracking_files_ = true;
  }
  // Only while exact() and tracked: the rows of a file (0-8) that hold the FEN letter `cell`,
  // as bits.
  unsigned file_rows(char cell, int col) const {
    const int slot = letter_slot(cell);
    return slot < 0 ? 0u : files_[slot][col];
  }
  // Only while exact(): the FEN, and the Chinese notation of a move from an occupied point
  // (what chinese_move_notation answers on the list), answered or written into `out`.
  std::string fen(char side) const;
  void write_fen(std::string& out, char side) const;
  // The same FEN written into `buf` (kFenTextRoom bytes), its length answered.
  static constexpr std::size_t kFenTextRoom = 10 * 16 + 8;
  std::size_t fen_text(char* buf, char side) const;
  std::string notation(int from_col, int from_row, int to_col, int to_row) const;
  void write_notation(std::string& out, int from_col, int from_row, int to_col, int to_row) const;
  // The same notation written into `buf` (kNotationRoom bytes); its length.
  static constexpr std::size_t kNotationRoom = 16;
  std::size_t notation_text(char* buf, int from_col, int from_row, int to_col, int to_row) const;

 private:
  PlacementGrid() = default;
  std::size_t notation_text_general(char* buf, int from_col, int from_row, int to_col, int to_row) const;
  void write_row(int row);
  void write_rows();
  // The slot of a FEN letter in `files_` (KABNRCP 0-6, kabnrcp 7-13), -1 for anything else.
  static int letter_slot(char cell) { return kLetterSlot[static_cast<unsigned char>(cell)]; }
  static constexpr auto kLetterSlot = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    constexpr char kLetters[] = "KABNRCPkabnrcp";
    for (int i = 0; i < 14; ++i) t[static_cast<unsigned char>(kLetters[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  void index_files();

  // The ninety cells, and room past the last row for reading a row as one 16-byte block.
  char cells_[90 + 7] = {};
  // Each row's FEN text (at most nine characters) in a slot of its own, sixteen bytes so that
  // it copies as one block: a move rewrites the rows it touches, and the FEN is the slots
  // copied one after another.
  char rows_[10][16] = {};
  std::uint8_t row_len_[10] = {};
  std::uint16_t occupied_[10] = {};  // each row's occupied cells as bits
  // For each piece letter and file, the rows that hold it as bits: a move's candidates are one
  // look-up instead of ten cells compared.
  std::uint16_t files_[14][9] = {};
  bool tracking_files_ = false;
  std::uint8_t text_len_ = 0;  // placement only: the rows and their nine slashes
  bool shared_ = false;
};

// Moves a list entry to (column, row), keeping file and rank in step.
void set_piece_point(PieceInfo& piece, std::uint8_t column, std::uint8_t row);

std::string square_to_iccs(int square);
std::string move_to_iccs(int from, int to);

struct IccsMove {
  char32_t from_file = 0;
  char32_t to_file = 0;
  std::uint8_t from_rank = 0;
  std::uint8_t to_rank = 0;
};
// Reads the first four characters (letter, digit, letter, digit); nothing when
// the text does not have that shape.
std::optional<IccsMove> parse_iccs_move(std::string_view text);

// n characters drawn from A-Z a-z 0-9.
std::string random_alnum(std::mt19937_64& rng, std::size_t n);
std::string to_fullwidth_digits(std::string_view text);
// The same text written into `out` (one allocation at most).
void write_fullwidth_digits(std::string& out, std::string_view text);
// "x,y" of a board point (single digits) written into `out`, a move's own field.
inline void write_point_text(std::string& out, int column, int row) {
  out.clear();
  out.push_back(static_cast<char>('0' + column));
  out.push_back(',');
  out.push_back(static_cast<char>('0' + row));
}
std::string extract_ecco_code(std::string_view text);

// --- Chinese notation -----------------------------------------------------

// Chinese piece name by piece letter and side letter ("未知" when unknown).
std::string piece_name_zh(char piece, char side);
// 零 一 … 十 for 0..10 (empty outside).
std::string red_numeral(int n);
// ０ … ９ for 0..9 (empty outside).
std::string black_digit(int n);
// File number of a column as the given side counts it
// (red: red numeral 9 - column; black: full-width digit column + 1).
std::string file_number_text(char side, int column);
// Distance / number in the side's numerals (red numeral or full-width digit).
std::string side_number_text(char side, int n);

// Notation of the move from (fc, fr) to (tc, tr) in the list's position;
// nothing when no piece stands on the from-point.
std::optional<std::string> chinese_move_notation(std::uint8_t from_col, std::uint8_t from_row,
                                                 std::uint8_t to_col, std::uint8_t to_row,
                                                 const PieceList& pieces);

// One notation number: Chinese numerals 一..九 when `chinese`, else "0".."9".
// The character is one UTF-8 encoded code point.
Result<int> parse_notation_number(std::string_view ch, bool chinese);
// The value of a Chinese numeral 一 … 九 given as its three UTF-8 bytes in one number
// (first byte highest), 0 for any other character.
constexpr int chinese_numeral_value(std::uint32_t three_bytes) {
  switch (three_bytes) {
    case 0xE4B880: return 1;  // 一
    case 0xE4BA8C: return 2;  // 二
    case 0xE4B889: return 3;  // 三
    case 0xE59B9B: return 4;  // 四
    case 0xE4BA94: return 5;  // 五
    case 0xE585AD: return 6;  // 六
    case 0xE4B883: return 7;  // 七
    case 0xE585AB: return 8;  // 八
    case 0xE4B99D: return 9;  // 九
    default: return 0;
  }
}

// --- Text patterns (PCRE2, UTF + UCP), compiled once, shared read-only ---
extern const char* const CHINESE_MOVE_PATTERN;
extern const char* const ICCS_MOVE_PATTERN;
extern const char* const FEN_IN_TEXT_PATTERN;

const pcre2_real_code_8* chinese_move_regex();
const pcre2_real_code_8* iccs_move_regex();
const pcre2_real_code_8* fen_in_text_regex();

// A match: whole match and groups as byte ranges of the subject.
struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::string_view> groups;  // groups[0] = whole match
};
// All non-overlapping matches of one of the patterns above in `subject`.
std::vector<RegexMatch> regex_find_all(const pcre2_real_code_8* re, std::string_view subject);
// The first match at or after `offset`.
std::optional<RegexMatch> regex_find(const pcre2_real_code_8* re, std::string_view subject,
                                     std::size_t offset = 0);

}  // namespace zentho::records
