#pragma once
// The position: 90 one-byte cells plus the side to move, its FEN text form,
// piece codes and the 64-bit position hash.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::records {

// Colour (8 red, 16 black) plus type (1 king .. 7 soldier); 0 is empty.
using PieceCode = std::uint8_t;

inline constexpr PieceCode COLOR_MASK = 24;
inline constexpr PieceCode TYPE_MASK = 7;
inline constexpr PieceCode RED = 8;
inline constexpr PieceCode BLACK = 16;

inline constexpr PieceCode KING = 1;
inline constexpr PieceCode ADVISOR = 2;
inline constexpr PieceCode ELEPHANT = 3;
inline constexpr PieceCode HORSE = 4;
inline constexpr PieceCode CHARIOT = 5;
inline constexpr PieceCode CANNON = 6;
inline constexpr PieceCode SOLDIER = 7;

inline constexpr PieceCode RED_KING = RED | KING;      // 9
inline constexpr PieceCode BLACK_KING = BLACK | KING;  // 17

inline constexpr PieceCode piece_color(PieceCode c) { return c & COLOR_MASK; }
inline constexpr PieceCode piece_type(PieceCode c) { return c & TYPE_MASK; }

inline constexpr int BOARD_CELLS = 90;
inline constexpr int SIDE_BYTE = 90;

// cells[rank * 9 + file]; rank 0 is red's home rank, file 0 is file a.
// cells[90] is the side to move (8 red, 16 black).
struct Board {
  std::array<std::uint8_t, 91> cells{};

  std::uint8_t& operator[](int i) { return cells[static_cast<std::size_t>(i)]; }
  std::uint8_t operator[](int i) const { return cells[static_cast<std::size_t>(i)]; }
  std::uint8_t side() const { return cells[SIDE_BYTE]; }
  void set_side(std::uint8_t s) { cells[SIDE_BYTE] = s; }
  void flip_side() { cells[SIDE_BYTE] ^= COLOR_MASK; }
  friend bool operator==(const Board&, const Board&) = default;
};
static_assert(sizeof(Board) == 91);

inline constexpr std::string_view START_FEN =
    "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";

// Reads the placement and side fields of a FEN text; nothing when malformed.
std::optional<Board> parse_fen_board(std::string_view fen);

// Placement and side of the board (always two fields).
std::string board_to_fen(const Board& board);

// Two-character piece text: side letter w/b and the lower-case piece letter.
std::string piece_code_text(PieceCode code);

// Position hash with the fixed key table.
std::uint64_t board_zobrist_hash(const Board& board);

// The side key of the hash table (black to move is hashed with it).
std::uint64_t zobrist_side_key();

// Words of a text split at runs of Unicode whitespace (ASCII blanks and
// controls, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000); empty words are not returned.
std::vector<std::string_view> split_unicode_words(std::string_view text);

// Words split at runs of Unicode whitespace, joined by single blanks.
std::string normalize_whitespace(std::string_view text);

// The board of the FEN only when it holds a red king and a black king.
std::optional<Board> board_with_both_kings(std::string_view fen);

}  // namespace zentho::records
