#pragma once
// The distinct positions of a game with the moves played from them, for the
// position index.

#include <cstdint>
#include <string>
#include <vector>

#include "records/chess_info.h"

namespace zentho::records {

struct GamePosition {
  std::uint64_t fen_hash = 0;
  bool main_seen = false;
  std::vector<std::uint64_t> next;       // main-line continuations, ascending
  std::vector<std::uint64_t> reference;  // all other continuations, ascending
};

// Move code: from square * 90 + to square, a square being x + 9 * y of the
// front end's point.
// One entry per distinct position hash, sorted by hash. Never fails.
std::vector<GamePosition> collect_game_positions(const std::vector<Move>& moves);

// The ids of a move's next: the single id, all ids of a list, or none.
std::vector<std::string> next_ids_list(const Move& move);

}  // namespace zentho::records
