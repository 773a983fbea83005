#pragma once
// PGN text of a xiangqi game: a relaxed reader (tags anywhere, Chinese or coordinate move
// text, comments, skipped variations) that yields the main line, and the PGN text that the
// program itself writes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/chess_info.h"
#include "records/chess_util.h"

namespace zentho::records {

inline constexpr std::size_t kMaxPgnTextBytes = 32u << 20;
inline constexpr std::size_t kMaxPgnMoves = 1'000'000;

// One game of a PGN text, or the error text (callers put their own prefix before it).
Result<ChessInfo> parse_pgn_text(std::string_view text);

// One item of the move text: a move or a comment.
struct PgnItem {
  bool is_comment = false;
  std::string text;
};

// Appends the moves found in `pending` (coordinate or Chinese mode) to `items` and clears it.
void flush_move_text(std::string& pending, bool coordinate_mode, std::vector<PgnItem>& items);

// The Chinese-notation interpreter: the characters of one move (ASCII digits), the side to
// move ('w' or 'b') and the piece list; answers from column, from row, to column, to row.
Result<std::array<std::uint8_t, 4>> parse_chinese_move(const std::vector<std::string>& chars,
                                                       char side, const PieceList& pieces);

// Every "{" and "}" replaced by the full-width parentheses.
std::string fullwidth_braces(std::string_view text);

// The main line below `parent` (first continuation of every move) as PGN move text,
// appended to `out`; starts at the given depth (1 for the root).
Status moves_to_notation_text(std::string& out, const std::vector<Move>& moves, std::size_t parent,
                              std::size_t depth);

// The PGN text that saving a game as .pgn writes.
Result<std::string> write_pgn_text(const ChessInfo& info);

}  // namespace zentho::records
