#pragma once
// Precomputed square tables shared by move generation, attack tests and the
// mate search. Internal to the records library.

#include <cstdint>

#include "records/chess_board.h"
#include "records/chess_rules.h"

namespace zentho::records::detail {

inline constexpr std::uint8_t NONE = 0xFF;

struct StepPair {
  std::uint8_t to = NONE;
  std::uint8_t via = NONE;  // leg of a horse, eye of an elephant
};

struct Tables {
  std::uint8_t file[90];
  std::uint8_t rank[90];
  // (+1,0) (-1,0) (0,+1) (0,-1)
  std::uint8_t ortho[90][4];
  // (+1,+1) (+1,-1) (-1,+1) (-1,-1)
  std::uint8_t diag[90][4];
  // elephant steps in the diag order, eye in `via`
  StepPair elephant[90][4];
  // horse steps clockwise from up-right, leg in `via`
  StepPair horse[90][8];
  // squares from which a horse attacks the square, with that horse's leg
  StepPair horse_attackers[90][8];
  // rays in the ortho order, NONE-terminated
  std::uint8_t ray[90][4][10];
};

const Tables& tables();

// First square holding the king of `colour`, or -1.
int king_square(const Board& b, std::uint8_t colour);
bool attacked_by(const Board& b, int target, std::uint8_t attacker);
// Whether `target` is attacked by the colour of the piece that has just moved
// from s to q (`after` is the board after the move), given whether it was
// attacked by that colour before the move.
bool attack_after_move(const Board& after, int s, int q, int target, bool attacked_before);
// has_legal_move when the side's king square and check state are known.
bool has_legal_move_with(const Board& board, int king, bool in_check);
// legal_moves into a reused list.
void legal_moves_into(const Board& board, MoveList& out);

inline bool in_palace(int sq, std::uint8_t colour) {
  const int f = sq % 9;
  if (f < 3 || f > 5) return false;
  return colour == RED ? sq < 27 : sq > 62;
}

inline bool on_own_half(int sq, std::uint8_t colour) { return colour == RED ? sq <= 44 : sq >= 45; }

inline bool crossed_river(int sq, std::uint8_t colour) { return colour == RED ? sq >= 45 : sq <= 44; }

}  // namespace zentho::records::detail
