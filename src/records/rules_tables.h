#pragma once
// Precomputed square tables shared by move generation, attack tests and the
// mate search. Internal to the records library.

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records/chess_board.h"
#include "records/chess_rules.h"

namespace zentho::records::detail {

inline constexpr std::uint8_t NONE = 0xFF;

struct StepPair {
  std::uint8_t to = NONE;
  std::uint8_t via = NONE;  // leg of a horse, eye of an elephant
};

// A set of squares: bit i of `lo` for square i < 64, bit i - 64 of `hi` above.
struct SquareSet {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  void add(int sq) {
    if (sq < 64)
      lo |= std::uint64_t{1} << sq;
    else
      hi |= std::uint64_t{1} << (sq - 64);
  }
  bool has(int sq) const { return ((sq < 64 ? lo : hi) >> (sq & 63)) & 1; }
  // The number of squares, counted up to 2 (0, 1, or 2 for two or more).
  int count_upto_two() const {
    if ((lo | hi) == 0) return 0;
    const bool one = lo ? ((lo & (lo - 1)) == 0 && hi == 0) : (hi & (hi - 1)) == 0;
    return one ? 1 : 2;
  }
  bool meets(const SquareSet& o) const { return (lo & o.lo) | (hi & o.hi); }
  SquareSet operator|(const SquareSet& o) const { return {lo | o.lo, hi | o.hi}; }
  SquareSet operator&(const SquareSet& o) const { return {lo & o.lo, hi & o.hi}; }
  SquareSet without(const SquareSet& o) const { return {lo & ~o.lo, hi & ~o.hi}; }
  bool empty() const { return (lo | hi) == 0; }
  // Removes and answers the lowest (highest) square; the set must not be empty.
  int pop_low() {
    if (lo) {
      const int s = __builtin_ctzll(lo);
      lo &= lo - 1;
      return s;
    }
    const int s = 64 + __builtin_ctzll(hi);
    hi &= hi - 1;
    return s;
  }
  int pop_high() {
    if (hi) {
      const int s = 127 - __builtin_clzll(hi);
      hi &= ~(std::uint64_t{1} << (s - 64));
      return s;
    }
    const int s = 63 - __builtin_clzll(lo);
    lo &= ~(std::uint64_t{1} << s);
    return s;
  }
};

// The squares holding a piece.
inline SquareSet occupied_squares(const Board& b) {
  SquareSet out;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  auto bits = [&](int off) -> std::uint64_t {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.cells.data() + off));
    return static_cast<std::uint32_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xFFFF);
  };
  out.lo = bits(0) | bits(16) << 16 | bits(32) << 32 | bits(48) << 48;
  out.hi = bits(64) | ((bits(75) >> 5) & 0x3FF) << 16;
#else
  for (int s = 0; s < BOARD_CELLS; ++s)
    if (b[s]) out.add(s);
#endif
  return out;
}

// The squares holding a piece of `colour`.
inline SquareSet pieces_of(const Board& b, std::uint8_t colour) {
  SquareSet out;
#if defined(__SSE2__)
  const __m128i mask = _mm_set1_epi8(static_cast<char>(COLOR_MASK));
  const __m128i want = _mm_set1_epi8(static_cast<char>(colour));
  auto bits = [&](int off) -> std::uint64_t {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.cells.data() + off));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, mask), want)));
  };
  out.lo = bits(0) | bits(16) << 16 | bits(32) << 32 | bits(48) << 48;
  // Squares 80..89 from the load of cells 75..90 (the last cell is the side byte).
  out.hi = bits(64) | ((bits(75) >> 5) & 0x3FF) << 16;
#else
  for (int s = 0; s < BOARD_CELLS; ++s)
    if (b[s] && piece_color(b[s]) == colour) out.add(s);
#endif
  return out;
}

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
  // the square's file and rank (itself included)
  SquareSet lines[90];
  // the points a horse's, an advisor's, an elephant's and an orthogonal step away
  SquareSet horse_points[90];
  SquareSet diag_points[90];
  SquareSet elephant_points[90];
  SquareSet ortho_points[90];
  // the lines and diagonal neighbours of the square
  SquareSet near[90];
  // every point from which a piece may attack the square, or whose occupancy
  // may change its attacks: `near` plus the horse and elephant points
  SquareSet reach[90];
  // the first k squares of each ray (k = 0..9)
  SquareSet ray_prefix[90][4][10];
  // distance of the second square from the first along their shared ray
  std::uint8_t ray_index[90][90];
  SquareSet palace[2];  // red, black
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
// The same, with the legal move found (any one; not the first in order).
bool find_legal_move_with(const Board& board, int king, bool in_check, BoardMove& found);
// Replies found before, most recent first, one list for replies to a check
// and one for the others. (The move (0, 0) that they start with is never
// legal.)
struct ReplyMemory {
  static constexpr int SLOTS = 1;
  BoardMove m[2][SLOTS]{};
  // Whether one of the replies kept for `in_check` is a legal move on
  // `board` (king on `king`); the one found moves to the front.
  bool any_legal(const Board& board, int king, bool in_check);
  // Keeps `found` first.
  void remember(bool in_check, BoardMove found) {
    BoardMove* list = m[in_check ? 1 : 0];
    for (int i = SLOTS - 1; i > 0; --i) list[i] = list[i - 1];
    list[0] = found;
  }
};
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
  // per piece type: the targets that matter for a piece not on the target's
  // ray of the king whose leaving opens nothing
  SquareSet matter[8];
  // per piece type: the targets where the piece attacks the king by its own step
  SquareSet steps[8];
  // whether moving the piece on vacated_from off its ray of the king opens an attack
  mutable int vacated_from = -1;
  mutable bool vacate_attacks = false;  // a horse or elephant of the mating side uses that diagonal neighbour
  // Fills the per-position fields for the side to move of `b` attacking `king`.
  void prepare(const Board& b, int king_square, const ReplyWitnesses* w);
  bool may_matter(const Board& b, int s, int q) const;
  // Whether moving the piece on s (on the king's lines or diagonal
  // neighbours) to any point off its own ray of the king matters already.
  bool opens_lines(const Board& b, int s) const;
  // The targets on its own ray d of the king that matter for the piece on s,
  // one of the first two pieces of that ray whose leaving opens nothing.
  SquareSet along_own_ray(const Board& b, int s, int d) const;
  bool among_first_two(int d, int s) const {
    return (ray_occ_count[d] > 0 && ray_occ[d][0] == s) || (ray_occ_count[d] > 1 && ray_occ[d][1] == s);
  }

 private:
  bool ray_after(const Board& b, int s, int q, int d) const;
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

// Replies of the other side, each with the points a move of the side to
// move must touch to take it away (leave a point of `from`, or land on a
// point of `to`). A move that takes none of them away leaves a reply.
struct ReplyGuards {
  struct Guard {
    SquareSet from;
    SquareSet to;
    // A reply of a piece away from the king's lines and diagonal neighbours
    // to a point off its lines: it survives any move that gives no check and
    // lands off `points`.
    bool far = false;
    SquareSet points;
  };
  Guard g[6];
  int n = 0;
  // Whether a far reply survives a move landing on q that gives no check.
  bool far_reply_survives(int q) const {
    for (int i = 0; i < n; ++i)
      if (g[i].far && !g[i].points.has(q)) return true;
    return false;
  }
  // For the other side's king on `their_king`, not attacked now.
  void prepare(const Board& b, int their_king);
  // The targets of a move from s that may take every reply away.
  SquareSet allow_from(int s) const {
    SquareSet allow{~std::uint64_t{0}, (std::uint64_t{1} << 26) - 1};
    for (int i = 0; i < n; ++i)
      if (!g[i].from.has(s)) allow = allow & g[i].to;
    return allow;
  }
};

// Legal moves of the side to move, produced one at a time in legal_moves
// order. The board must outlive the cursor.
struct LegalCursor {
  const Board* board = nullptr;
  int king = -1;
  bool in_check = false;
  int square = -1;
  SquareSet todo;  // pieces whose moves are still to come
  std::uint8_t index = 0;
  TargetList targets;
  const QuietSkip* skip = nullptr;  // when set: only the moves it lets pass
  // When set: only the moves that may give check to the other side's king
  // on `guard_king` or take away every one of its replies.
  const ReplyGuards* guards = nullptr;
  int guard_king = -1;
  // When set: the moves are produced without the legality test, which `legal` then makes
  // (for a caller that can often reject a move more cheaply first).
  bool unchecked = false;
  SquareSet guard_pass;  // for the current piece
  const SquareSet* hot = nullptr;   // for the current piece: the targets that matter,
  std::uint8_t hot_ray = 0;         // except on this ray of the king (NONE: none),
  SquareSet ray_hits;               // where these matter
  bool checkers_ready = false;
  Attackers checkers;
  bool occupied_ready = false;
  SquareSet occupied;
  bool helpful_ready = false;
  SquareSet helpful;  // in check: the king's lines and neighbours, and the other side's pieces

  void reset(const Board& b);
  // The same when the king's square (or -1) and whether it is attacked are known.
  void reset(const Board& b, int king_square, bool king_attacked);
  bool next(BoardMove& out);
  // Whether a move `next` produced unchecked is legal.
  bool legal(BoardMove m);
  void ensure_checkers();
};

// Witnesses for `defender` (whose king is on `king`) on board `b`.
ReplyWitnesses find_reply_witnesses(const Board& b, std::uint8_t defender, int king);

// The first legal move of the side to move (king on `own_king`, attacked or
// not as `own_check` says) after which the other side (king on
// `their_king`, not attacked now, replies in `guards`) has no legal move, in
// legal_moves order. `replies`, when given, holds replies found before:
// they are tried first, and the reply the full look-up finds is kept there.
bool first_move_leaving_no_reply(const Board& b, int own_king, bool own_check, int their_king,
                                 const ReplyGuards& guards, BoardMove& out, ReplyMemory* replies = nullptr);

// legal_moves into a reused list.
void legal_moves_into(const Board& board, MoveList& out);

// Bit 0: red's palace, bit 1: black's.
inline constexpr std::uint8_t PALACE_BITS[90] = {
    0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 0, 0, 0, 0, 0, 0, 2, 2, 2, 0, 0, 0,
    0, 0, 0, 2, 2, 2, 0, 0, 0};

inline bool in_palace(int sq, std::uint8_t colour) { return PALACE_BITS[sq] & (colour == RED ? 1 : 2); }

inline bool on_own_half(int sq, std::uint8_t colour) { return colour == RED ? sq <= 44 : sq >= 45; }

inline bool crossed_river(int sq, std::uint8_t colour) { return colour == RED ? sq >= 45 : sq <= 44; }

}  // namespace zentho::records::detail
