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
  // direction (ortho order) from the first square to the second, or NONE
  std::uint8_t dir[90][90];
  // whether a horse on the second square is a horse's step from the first
  bool horse_step[90][90];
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
// Two quiet defender moves that stay legal after any single move of the
// other side that neither checks nor captures the king: found in the
// position with the other side to move.
struct ReplyWitnesses {
  int count = 0;
  std::uint8_t squares[2][3];  // from, to, leg/eye (or NONE)
  // Whether a move landing on `to` leaves one of them standing.
  bool survives(int to) const {
    for (int i = 0; i < count; ++i)
      if (squares[i][0] != to && squares[i][1] != to && squares[i][2] != to) return true;
    return false;
  }
};
// Skips the moves of the mating side that can neither check the defender's
// king (on `king`, not attacked before the move) nor leave it without a
// reply, given two reply witnesses.
struct QuietSkip {
  int king = -1;
  const ReplyWitnesses* witnesses = nullptr;
  bool leg_attacker[4] = {};
  // the first four occupied points of each ray of the king, nearest first
  std::uint8_t ray_occ[4][4];
  std::uint8_t ray_occ_count[4] = {};
  // whether moving the piece on vacated_from off its ray of the king opens an attack
  mutable int vacated_from = -1;
  mutable bool vacate_attacks = false;  // a horse or elephant of the mating side uses that diagonal neighbour
  // Fills the per-position fields for the side to move of `b` attacking `king`.
  void prepare(const Board& b, int king_square, const ReplyWitnesses* w);
  bool may_matter(const Board& b, int s, int q) const;
};

// The squares of the pieces of one colour attacking a point; count 0xFF when
// more than four.
struct Attackers {
  std::uint8_t count = 0;
  std::uint8_t sq[4];
  void add(int a) {
    if (count == 0xFF) return;
    if (count == 4) {
      count = 0xFF;
      return;
    }
    sq[count++] = static_cast<std::uint8_t>(a);
  }
};

// Legal moves of the side to move, produced one at a time in legal_moves
// order. The board must outlive the cursor.
struct LegalCursor {
  const Board* board = nullptr;
  int king = -1;
  bool in_check = false;
  int square = -1;
  std::uint8_t index = 0;
  TargetList targets;
  const QuietSkip* skip = nullptr;  // when set: only the moves it lets pass
  bool checkers_ready = false;
  Attackers checkers;

  void reset(const Board& b);
  bool next(BoardMove& out);
  void ensure_checkers();
};

// Witnesses for `defender` (whose king is on `king`) on board `b`.
ReplyWitnesses find_reply_witnesses(const Board& b, std::uint8_t defender, int king);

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
