#pragma once
// The positional MessagePack form of games sent to the front end: a game is an array of its
// 22 fields in declaration order (position last, as an unsigned integer), each move an array
// [id, from, to, piece, notation, note, fen, next] with next nil, a string or an array of
// strings. Every value takes its shortest encoding.

#include "records/chess_info.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zentho::records {

using Bytes = std::vector<std::uint8_t>;

// A small MessagePack encoder appending to a caller's buffer: just the kinds the game form
// and its neighbours use (arrays, strings, unsigned integers, nil).
class MsgpackWriter {
 public:
  explicit MsgpackWriter(Bytes& out) : out_(out) {}
  void array_header(std::size_t count);
  void str(std::string_view text);
  void uint(std::uint64_t value);
  void nil();
  void boolean(bool value);
  Bytes& buffer() { return out_; }

 private:
  Bytes& out_;
};

// Appends one move / one game to the writer's buffer.
void move_to_msgpack(const Move& move, MsgpackWriter& writer);
void chess_info_to_msgpack(const ChessInfo& info, MsgpackWriter& writer);
// The fields after the move list (ecco … position), in the positional form's order.
void chess_info_tail_to_msgpack(const ChessInfo& info, MsgpackWriter& writer);

// One game as its own buffer.
Bytes chess_info_to_msgpack(const ChessInfo& info);
// A list of games: the array header with the number of games, then each game.
Bytes games_to_msgpack(const std::vector<ChessInfo>& games);
// The bytes a game-opening command answers for one game (same as chess_info_to_msgpack).
Bytes serialize_game_record(const ChessInfo& info);

}  // namespace zentho::records
