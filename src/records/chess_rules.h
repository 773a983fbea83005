#pragma once
// The rules of play: piece targets, attacks, check and legal moves on a Board,
// and the targets of a picked-up piece on the front end's piece list.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/chess_board.h"

namespace zentho::records {

// Pseudo-legal targets of one piece, in generation order.
struct TargetList {
  std::uint8_t squares[32];
  std::uint8_t count = 0;
  const std::uint8_t* begin() const { return squares; }
  const std::uint8_t* end() const { return squares + count; }
};

// (from square, to square)
using BoardMove = std::pair<std::uint8_t, std::uint8_t>;
using MoveList = std::vector<BoardMove>;

TargetList piece_targets(const Board& board, int square);

// True when a piece of colour `attacker` (8 or 16), other than one standing on
// `target`, attacks `target`.
bool is_attacked(const Board& board, int target, std::uint8_t attacker);

// True when the side to move is in check, and when it has no king.
bool side_in_check(const Board& board);

// True when the board can come up in a game: both kings stand on it and the side that has
// just moved does not leave its king attacked (kings facing on an open file included).
bool is_possible_position(const Board& board);

// All legal moves of the side to move; empty when that side has no king.
MoveList legal_moves(const Board& board);

// Number of legal moves (same rules as legal_moves, without building a list).
int count_legal_moves(const Board& board);

// True when the side to move has a king and at least one legal move.
bool has_legal_move(const Board& board);

// The board after moving the piece on `from` to `to` and flipping the side.
Board board_after_move(const Board& board, BoardMove move);

// Leaf count of the legal-move tree of the given depth.
std::uint64_t perft(const Board& board, int depth);

// One piece as the board views send it.
struct ChessPieceInfo {
  std::uint8_t x = 0;         // column 0..8
  std::uint8_t y = 0;         // row 0..9 from black's home rank
  std::string square;         // side letter "w" / "b" (one character)
  std::string piece_type;     // piece letter (one character)
};

// Decodes the object form {x, y, square, piece_type} or the array form
// [x, y, square, piece_type]. The error is a reason text for the caller's
// argument message.
Result<ChessPieceInfo> chess_piece_info_from_json(const nlohmann::json& value);

// Body of get_point_and_eats: {"eats": [...], "points": [...]} of "x,y" texts,
// or the error "Invalid selected piece".
Result<nlohmann::json> get_point_and_eats(const std::vector<ChessPieceInfo>& pieces,
                                          const ChessPieceInfo& selected);

}  // namespace zentho::records
