#include "records/chess_rules.h"

#include <cstring>
#include <cstdlib>

#include "records/rules_tables.h"

namespace zentho::records {

namespace detail {

namespace {

Tables build_tables() {
  Tables t{};
  auto at = [](int f, int r) -> std::uint8_t {
    if (f < 0 || f > 8 || r < 0 || r > 9) return NONE;
    return static_cast<std::uint8_t>(r * 9 + f);
  };
  static constexpr int ORTHO[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  static constexpr int DIAG[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
  static constexpr int HORSE[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
  std::memset(t.dir, NONE, sizeof t.dir);
  for (int s = 0; s < 90; ++s) {
    const int f = s % 9;
    const int r = s / 9;
    t.file[s] = static_cast<std::uint8_t>(f);
    t.rank[s] = static_cast<std::uint8_t>(r);
    for (int d = 0; d < 4; ++d) {
      t.ortho[s][d] = at(f + ORTHO[d][0], r + ORTHO[d][1]);
      t.diag[s][d] = at(f + DIAG[d][0], r + DIAG[d][1]);
      const std::uint8_t e = at(f + 2 * DIAG[d][0], r + 2 * DIAG[d][1]);
      t.elephant[s][d] = e == NONE ? StepPair{} : StepPair{e, t.diag[s][d]};
      int n = 0;
      for (int k = 1;; ++k) {
        const std::uint8_t q = at(f + k * ORTHO[d][0], r + k * ORTHO[d][1]);
        t.ray[s][d][n] = q;
        if (q == NONE) break;
        ++n;
      }
      for (int k = 0; k < n; ++k) t.dir[s][t.ray[s][d][k]] = static_cast<std::uint8_t>(d);
    }
    for (int k = 0; k < 8; ++k) {
      const int df = HORSE[k][0];
      const int dr = HORSE[k][1];
      const std::uint8_t to = at(f + df, r + dr);
      if (to != NONE) {
        const std::uint8_t leg = std::abs(df) == 2 ? at(f + df / 2, r) : at(f, r + dr / 2);
        t.horse[s][k] = {to, leg};
      }
      // A horse at s + (df, dr) attacking s: its leg is one point from it
      // towards s along the axis of distance 2.
      const std::uint8_t from = at(f + df, r + dr);
      if (from != NONE) {
        const std::uint8_t leg =
            std::abs(df) == 2 ? at(f + df - df / 2, r + dr) : at(f + df, r + dr - dr / 2);
        t.horse_attackers[s][k] = {from, leg};
        t.horse_step[s][from] = true;
      }
      if (to != NONE) t.horse_points[s].add(to);
    }
    for (int q = 0; q < 90; ++q)
      if (q % 9 == f || q / 9 == r) t.lines[s].add(q);
    t.near[s] = t.lines[s];
    for (int d = 0; d < 4; ++d) {
      SquareSet prefix;
      int len = 0;
      while (t.ray[s][d][len] != NONE) ++len;
      for (int k = 0; k < 10; ++k) {
        t.ray_prefix[s][d][k] = prefix;
        if (k < len) {
          prefix.add(t.ray[s][d][k]);
          t.ray_index[s][t.ray[s][d][k]] = static_cast<std::uint8_t>(k);
        }
      }
      if (t.diag[s][d] != NONE) t.near[s].add(t.diag[s][d]);
      if (t.diag[s][d] != NONE) t.diag_points[s].add(t.diag[s][d]);
      if (t.ortho[s][d] != NONE) t.ortho_points[s].add(t.ortho[s][d]);
      if (t.elephant[s][d].to != NONE) t.elephant_points[s].add(t.elephant[s][d].to);
    }
  }
  for (int s = 0; s < 90; ++s) t.reach[s] = t.near[s] | t.horse_points[s] | t.elephant_points[s];
  for (int s = 0; s < 90; ++s) {
    if (in_palace(s, RED)) t.palace[0].add(s);
    if (in_palace(s, BLACK)) t.palace[1].add(s);
  }
  return t;
}

}  // namespace

const Tables TABLES = build_tables();
const Tables& tables() { return TABLES; }

}  // namespace detail

using namespace detail;

namespace {

inline int find_king(const Board& b, std::uint8_t colour) {
  const void* p = std::memchr(b.cells.data(), colour | KING, BOARD_CELLS);
  return p ? static_cast<int>(static_cast<const std::uint8_t*>(p) - b.cells.data()) : -1;
}

inline bool free_for(const Board& b, int sq, std::uint8_t colour) {
  const PieceCode c = b[sq];
  return c == 0 || piece_color(c) != colour;
}

// Visits the pseudo-legal targets of the piece on s in generation order
// until `visit` answers true; answers whether it did.
template <class Visit>
inline bool visit_targets(const Board& b, int s, const Tables& T, Visit&& visit) {
  const PieceCode code = b[s];
  if (!code) return false;
  const std::uint8_t colour = piece_color(code);
  switch (piece_type(code)) {
    case KING: {
      for (const std::uint8_t q : T.ortho[s])
        if (q != NONE && in_palace(q, colour) && free_for(b, q, colour) && visit(q)) return true;
      // Facing: the first piece met up or down the file is the other side's
      // king, and the first one on the board (lowest square).
      const PieceCode other_king = (colour ^ COLOR_MASK) | KING;
      for (int d = 2; d < 4; ++d) {
        const std::uint8_t* q = T.ray[s][d];
        while (*q != NONE && b[*q] == 0) ++q;
        if (*q != NONE && b[*q] == other_king && find_king(b, colour ^ COLOR_MASK) == *q) {
          if (visit(*q)) return true;
          break;
        }
      }
      break;
    }
    case ADVISOR:
      for (const std::uint8_t q : T.diag[s])
        if (q != NONE && in_palace(q, colour) && free_for(b, q, colour) && visit(q)) return true;
      break;
    case ELEPHANT:
      for (const StepPair& e : T.elephant[s])
        if (e.to != NONE && on_own_half(e.to, colour) && b[e.via] == 0 && free_for(b, e.to, colour) &&
            visit(e.to))
          return true;
      break;
    case HORSE:
      for (const StepPair& h : T.horse[s])
        if (h.to != NONE && b[h.via] == 0 && free_for(b, h.to, colour) && visit(h.to)) return true;
      break;
    case CHARIOT:
      for (int d = 0; d < 4; ++d) {
        for (const std::uint8_t* q = T.ray[s][d]; *q != NONE; ++q) {
          const PieceCode c = b[*q];
          if (c == 0) {
            if (visit(*q)) return true;
            continue;
          }
          if (piece_color(c) != colour && visit(*q)) return true;
          break;
        }
      }
      break;
    case CANNON:
      for (int d = 0; d < 4; ++d) {
        const std::uint8_t* q = T.ray[s][d];
        for (; *q != NONE; ++q) {
          if (b[*q] != 0) break;
          if (visit(*q)) return true;
        }
        if (*q == NONE) continue;
        for (++q; *q != NONE; ++q) {
          const PieceCode c = b[*q];
          if (c == 0) continue;
          if (piece_color(c) != colour && visit(*q)) return true;
          break;
        }
      }
      break;
    case SOLDIER: {
      const std::uint8_t ahead = T.ortho[s][colour == RED ? 2 : 3];
      if (ahead != NONE && free_for(b, ahead, colour) && visit(ahead)) return true;
      if (crossed_river(s, colour)) {
        const std::uint8_t l = T.ortho[s][1];
        const std::uint8_t r = T.ortho[s][0];
        if (l != NONE && free_for(b, l, colour) && visit(l)) return true;
        if (r != NONE && free_for(b, r, colour) && visit(r)) return true;
      }
      break;
    }
    default:
      break;
  }
  return false;
}

// Pseudo-legal targets in generation order.
inline void gen_targets(const Board& b, int s, const Tables& T, TargetList& out) {
  out.count = 0;
  visit_targets(b, s, T, [&out](std::uint8_t q) {
    out.squares[out.count++] = q;
    return false;
  });
}

inline bool attacked(const Board& b, int t, std::uint8_t c, const Tables& T) {
  const PieceCode K = c | KING, A = c | ADVISOR, B = c | ELEPHANT, N = c | HORSE, R = c | CHARIOT,
                  C = c | CANNON, P = c | SOLDIER;
  // Lines: chariot, facing king, cannon.
  for (int d = 0; d < 4; ++d) {
    const std::uint8_t* q = T.ray[t][d];
    while (*q != NONE && b[*q] == 0) ++q;
    if (*q == NONE) continue;
    const PieceCode first = b[*q];
    if (first == R) return true;
    if (first == K && d >= 2 && in_palace(*q, c)) return true;
    for (++q; *q != NONE; ++q) {
      const PieceCode c2 = b[*q];
      if (c2 == 0) continue;
      if (c2 == C) return true;
      break;
    }
  }
  // Horse.
  for (const StepPair& h : T.horse_attackers[t])
    if (h.to != NONE && b[h.to] == N && b[h.via] == 0) return true;
  // Soldier.
  if (c == RED) {
    if (t >= 9 && b[t - 9] == P) return true;
    const std::uint8_t l = T.ortho[t][1], r = T.ortho[t][0];
    if (l != NONE && l >= 45 && b[l] == P) return true;
    if (r != NONE && r >= 45 && b[r] == P) return true;
  } else {
    if (t < 81 && b[t + 9] == P) return true;
    const std::uint8_t l = T.ortho[t][1], r = T.ortho[t][0];
    if (l != NONE && l <= 44 && b[l] == P) return true;
    if (r != NONE && r <= 44 && b[r] == P) return true;
  }
  // King step, advisor: only into the attacker's palace.
  if (in_palace(t, c)) {
    for (const std::uint8_t q : T.ortho[t])
      if (q != NONE && b[q] == K) return true;
    for (const std::uint8_t q : T.diag[t])
      if (q != NONE && b[q] == A) return true;
  }
  // Elephant: only on the attacker's own half.
  if (on_own_half(t, c)) {
    for (const StepPair& e : T.elephant[t])
      if (e.to != NONE && b[e.to] == B && b[e.via] == 0) return true;
  }
  return false;
}

inline Attackers collect_attackers(const Board& b, int t, std::uint8_t c, const Tables& T) {
  Attackers out;
  const PieceCode K = c | KING, A = c | ADVISOR, B = c | ELEPHANT, N = c | HORSE, R = c | CHARIOT,
                  C = c | CANNON, P = c | SOLDIER;
  for (int d = 0; d < 4; ++d) {
    const std::uint8_t* q = T.ray[t][d];
    while (*q != NONE && b[*q] == 0) ++q;
    if (*q == NONE) continue;
    const PieceCode first = b[*q];
    if (first == R || (first == K && d >= 2 && in_palace(*q, c)) ||
        (first == K && q == T.ray[t][d] && in_palace(t, c)))
      out.add(*q);
    for (++q; *q != NONE; ++q) {
      const PieceCode c2 = b[*q];
      if (c2 == 0) continue;
      if (c2 == C) out.add(*q);
      break;
    }
  }
  for (const StepPair& h : T.horse_attackers[t])
    if (h.to != NONE && b[h.to] == N && b[h.via] == 0) out.add(h.to);
  const std::uint8_t l = T.ortho[t][1], r = T.ortho[t][0];
  if (c == RED) {
    if (t >= 9 && b[t - 9] == P) out.add(t - 9);
    if (l != NONE && l >= 45 && b[l] == P) out.add(l);
    if (r != NONE && r >= 45 && b[r] == P) out.add(r);
  } else {
    if (t < 81 && b[t + 9] == P) out.add(t + 9);
    if (l != NONE && l <= 44 && b[l] == P) out.add(l);
    if (r != NONE && r <= 44 && b[r] == P) out.add(r);
  }
  if (in_palace(t, c))
    for (const std::uint8_t q : T.diag[t])
      if (q != NONE && b[q] == A) out.add(q);
  if (on_own_half(t, c))
    for (const StepPair& e : T.elephant[t])
      if (e.to != NONE && b[e.to] == B && b[e.via] == 0) out.add(e.to);
  return out;
}

// Whether the piece on a (an attacker of t before the move s -> q, not
// captured by it) still attacks t after it.
inline bool still_attacks(const Board& after, int a, int t, const Tables& T) {
  const PieceCode code = after[a];
  switch (piece_type(code)) {
    case CHARIOT:
    case CANNON:
    case KING: {
      const std::uint8_t d = T.dir[t][a];
      int between = 0;
      for (const std::uint8_t* p = T.ray[t][d]; *p != a; ++p)
        if (after[*p]) ++between;
      return between == (piece_type(code) == CANNON ? 1 : 0);
    }
    case HORSE:
      for (const StepPair& h : T.horse_attackers[t])
        if (h.to == a) return after[h.via] == 0;
      return false;
    case ELEPHANT:
      for (const StepPair& e : T.elephant[t])
        if (e.to == a) return after[e.via] == 0;
      return false;
    default:
      return true;  // advisor, soldier and king step cannot be blocked
  }
}

// Attacks on t by colour c along one ray from t.
inline bool ray_attack(const Board& b, int t, int d, std::uint8_t c, const Tables& T) {
  const std::uint8_t* q = T.ray[t][d];
  while (*q != NONE && b[*q] == 0) ++q;
  if (*q == NONE) return false;
  const PieceCode first = b[*q];
  if (first == (c | CHARIOT)) return true;
  if (first == (c | KING)) {
    if (d >= 2 && in_palace(*q, c)) return true;                 // facing
    if (q == T.ray[t][d] && in_palace(t, c)) return true;        // king step
  }
  for (++q; *q != NONE; ++q) {
    const PieceCode c2 = b[*q];
    if (c2 == 0) continue;
    return c2 == (c | CANNON);
  }
  return false;
}

// Whether t is attacked by colour c after the move s -> q (not a move of the
// piece on t), given that it was not attacked before. Only the rays of t
// through s or q, the legs and eyes at s, and the moved piece itself can have
// changed.
inline bool new_attack(const Board& after, int s, int q, int t, std::uint8_t c, const Tables& T) {
  const std::uint8_t ds = T.dir[t][s];
  const std::uint8_t dq = T.dir[t][q];
  if (ds != NONE && ray_attack(after, t, ds, c, T)) return true;
  if (dq != NONE && dq != ds && ray_attack(after, t, dq, c, T)) return true;
  const int tf = T.file[t], tr = T.rank[t];
  if (std::abs(T.file[s] - tf) == 1 && std::abs(T.rank[s] - tr) == 1) {
    for (const StepPair& h : T.horse_attackers[t])
      if (h.via == s && after[h.to] == (c | HORSE)) return true;
    if (on_own_half(t, c))
      for (const StepPair& e : T.elephant[t])
        if (e.via == s && after[e.to] == (c | ELEPHANT)) return true;
  }
  const PieceCode moved = after[q];
  if (piece_color(moved) != c) return false;
  switch (piece_type(moved)) {
    case HORSE:
      for (const StepPair& h : T.horse_attackers[t])
        if (h.to == q) return after[h.via] == 0;
      return false;
    case ADVISOR:
      return std::abs(T.file[q] - tf) == 1 && std::abs(T.rank[q] - tr) == 1 && in_palace(t, c);
    case ELEPHANT:
      if (!on_own_half(t, c)) return false;
      for (const StepPair& e : T.elephant[t])
        if (e.to == q) return after[e.via] == 0;
      return false;
    case SOLDIER:
      if (c == RED) {
        if (q + 9 == t) return true;
        return q >= 45 && T.rank[q] == tr && std::abs(T.file[q] - tf) == 1;
      }
      if (q == t + 9) return true;
      return q <= 44 && T.rank[q] == tr && std::abs(T.file[q] - tf) == 1;
    default:
      return false;  // king, chariot, cannon: along the rays above
  }
}

inline bool same_line(const Tables& T, int a, int b) {
  return T.file[a] == T.file[b] || T.rank[a] == T.rank[b];
}

inline bool diag_adjacent(const Tables& T, int a, int b) {
  return std::abs(T.file[a] - T.file[b]) == 1 && std::abs(T.rank[a] - T.rank[b]) == 1;
}

// Points whose occupancy can change the attacks on a king on `king`: its
// file, its rank and the four diagonal neighbours (horse legs, elephant eyes).
inline bool relevant(const Tables& T, int q, int king) { return T.near[king].has(q); }

// Every point a piece of this type (not a chariot or cannon) on s may step to.
inline const SquareSet& leaper_reach(const Tables& T, PieceCode type, int s) {
  return type == HORSE      ? T.horse_points[s]
         : type == ADVISOR  ? T.diag_points[s]
         : type == ELEPHANT ? T.elephant_points[s]
                            : T.ortho_points[s];
}

// Whether the move from s to q leaves the own king (on `king`) unattacked.
// Only the occupancy of the king's lines and diagonal neighbours, and the
// removal of a captured piece, change the attacks on the king; a move that
// touches none of these keeps the king's state as it is. Every other move is
// tested on the board after it.
inline bool move_is_legal(const Board& b, int s, int q, int king, bool in_check, std::uint8_t opp,
                          const Tables& T, const Attackers* checkers = nullptr) {
  if (s != king) {
    if (!in_check) {
      if (!relevant(T, s, king) && !same_line(T, q, king)) return true;
      Board after = b;
      after[q] = after[s];
      after[s] = 0;
      return !new_attack(after, s, q, king, opp, T);
    }
    if (b[q] == 0 && !relevant(T, s, king) && !relevant(T, q, king)) return false;
    if (checkers && checkers->count != 0xFF) {
      // Attacked afterwards: by a checker that was neither captured nor cut
      // off, or by an attack the move opens.
      Board after = b;
      after[q] = after[s];
      after[s] = 0;
      for (std::uint8_t i = 0; i < checkers->count; ++i) {
        const int a = checkers->sq[i];
        if (a != q && still_attacks(after, a, king, T)) return false;
      }
      return !new_attack(after, s, q, king, opp, T);
    }
  }
  Board after = b;
  after[q] = after[s];
  after[s] = 0;
  return !attacked(after, s == king ? q : king, opp, T);
}

template <class Visit>
inline void for_each_legal(const Board& b, Visit&& visit) {
  const Tables& T = tables();
  const std::uint8_t side = b.side();
  const int king = find_king(b, side);
  if (king < 0) return;
  const std::uint8_t opp = side ^ COLOR_MASK;
  const bool in_check = attacked(b, king, opp, T);
  TargetList targets;
  for (int s = 0; s < BOARD_CELLS; ++s) {
    const PieceCode c = b[s];
    if (!c || piece_color(c) != side) continue;
    gen_targets(b, s, T, targets);
    for (std::uint8_t i = 0; i < targets.count; ++i) {
      const int q = targets.squares[i];
      if (move_is_legal(b, s, q, king, in_check, opp, T)) {
        if (!visit(s, q)) return;
      }
    }
  }
}

}  // namespace

TargetList piece_targets(const Board& board, int square) {
  TargetList out;
  if (square < 0 || square >= BOARD_CELLS) return out;
  gen_targets(board, square, tables(), out);
  return out;
}

bool is_attacked(const Board& board, int target, std::uint8_t attacker) {
  if (target < 0 || target >= BOARD_CELLS) return false;
  return attacked(board, target, attacker, tables());
}

bool side_in_check(const Board& board) {
  const int king = find_king(board, board.side());
  if (king < 0) return true;
  return attacked(board, king, board.side() ^ COLOR_MASK, tables());
}

bool is_possible_position(const Board& board) {
  const std::uint8_t mover = board.side() ^ COLOR_MASK;
  const int own = find_king(board, board.side());
  const int moved = find_king(board, mover);
  if (own < 0 || moved < 0) return false;
  return !attacked(board, moved, board.side(), tables());
}

MoveList legal_moves(const Board& board) {
  MoveList out;
  out.reserve(48);
  for_each_legal(board, [&out](int s, int q) {
    out.emplace_back(static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(q));
    return true;
  });
  return out;
}

int count_legal_moves(const Board& board) {
  int n = 0;
  for_each_legal(board, [&n](int, int) {
    ++n;
    return true;
  });
  return n;
}

bool has_legal_move(const Board& board) {
  const Tables& T = tables();
  const std::uint8_t side = board.side();
  const int king = find_king(board, side);
  if (king < 0) return false;
  return detail::has_legal_move_with(board, king, attacked(board, king, side ^ COLOR_MASK, T));
}

Board board_after_move(const Board& board, BoardMove move) {
  Board after = board;
  after[move.second] = after[move.first];
  after[move.first] = 0;
  after.flip_side();
  return after;
}

namespace {
std::uint64_t perft_rec(const Board& b, int depth) {
  if (depth == 1) return static_cast<std::uint64_t>(count_legal_moves(b));
  std::uint64_t total = 0;
  for_each_legal(b, [&](int s, int q) {
    total += perft_rec(board_after_move(b, {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(q)}),
                       depth - 1);
    return true;
  });
  return total;
}
}  // namespace

std::uint64_t perft(const Board& board, int depth) {
  if (depth <= 0) return 1;
  return perft_rec(board, depth);
}

namespace detail {

int king_square(const Board& b, std::uint8_t colour) { return find_king(b, colour); }

bool attacked_by(const Board& b, int target, std::uint8_t attacker) {
  return attacked(b, target, attacker, tables());
}

bool attack_after_move(const Board& after, int s, int q, int target, bool attacked_before) {
  const Tables& T = tables();
  const std::uint8_t c = piece_color(after[q]);
  if (attacked_before || s == target || q == target) return attacked(after, target, c, T);
  return new_attack(after, s, q, target, c, T);
}


// For a chariot or cannon on s away from the king's lines: those of its
// targets that QuietSkip::may_matter can pass, in generation order.
// Candidate points of a slider on s: deduplicated, on its lines.
struct SliderCandidates {
  std::uint8_t sq[12];
  int n = 0;
  void consider(int s, int x, const Tables& T) {
    if (x < 0 || x >= BOARD_CELLS || x == s || T.dir[s][x] == NONE || n >= 12) return;
    for (int i = 0; i < n; ++i)
      if (sq[i] == x) return;
    sq[n++] = static_cast<std::uint8_t>(x);
  }
};

// The points where a slider on s can answer a check of the king on `king`: the
// crossings of its lines with the king's, the king's diagonal neighbours and
// the checkers.
template <class Checkers>
inline SliderCandidates check_answer_points(int s, int king, const Checkers& checkers, const Tables& T) {
  SliderCandidates c;
  c.consider(s, T.rank[king] * 9 + T.file[s], T);
  c.consider(s, T.rank[s] * 9 + T.file[king], T);
  for (const std::uint8_t x : T.diag[king])
    if (x != NONE) c.consider(s, x, T);
  for (std::uint8_t i = 0; i < checkers.count; ++i) c.consider(s, checkers.sq[i], T);
  return c;
}

// Those of the candidate points that the slider on s reaches, in generation
// order.
inline void slider_targets_among(const Board& b, int s, const SliderCandidates& c, const Tables& T,
                                 TargetList& out, const SquareSet& occupied);

inline void sparse_slider_targets(const Board& b, int s, const QuietSkip& skip, const Tables& T, TargetList& out,
                                  const SquareSet& occupied) {
  const int k = skip.king;
  SliderCandidates c;
  c.consider(s, T.rank[k] * 9 + T.file[s], T);
  c.consider(s, T.rank[s] * 9 + T.file[k], T);
  slider_targets_among(b, s, c, T, out, occupied);
}

inline void slider_targets_among(const Board& b, int s, const SliderCandidates& cands, const Tables& T,
                                 TargetList& out, const SquareSet& occupied) {
  out.count = 0;
  const std::uint8_t* cand = cands.sq;
  const int n = cands.n;
  const PieceCode code = b[s];
  const std::uint8_t colour = piece_color(code);
  const bool cannon = piece_type(code) == CANNON;
  // Keep the reachable ones.
  std::uint8_t keep[12];
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const int x = cand[i];
    const std::uint8_t d = T.dir[s][x];
    const int between = (occupied & T.ray_prefix[s][d][T.ray_index[s][x]]).count_upto_two();
    const PieceCode there = b[x];
    bool target;
    if (!cannon)
      target = between == 0 && (there == 0 || piece_color(there) != colour);
    else
      target = there == 0 ? between == 0 : (between == 1 && piece_color(there) != colour);
    if (target) keep[m++] = static_cast<std::uint8_t>(x);
  }
  // Generation order: direction, then distance from s.
  auto key = [&](int x) {
    return T.dir[s][x] * 16 + std::abs(T.file[x] - T.file[s]) + std::abs(T.rank[x] - T.rank[s]);
  };
  for (int i = 1; i < m; ++i)
    for (int j = i; j > 0 && key(keep[j]) < key(keep[j - 1]); --j) std::swap(keep[j], keep[j - 1]);
  for (int i = 0; i < m; ++i) out.squares[out.count++] = keep[i];
}

bool has_legal_move_with(const Board& board, int king, bool in_check) {
  BoardMove unused;
  return find_legal_move_with(board, king, in_check, unused);
}

bool ReplyMemory::any_legal(const Board& board, int king, bool in_check) {
  const Tables& T = tables();
  const std::uint8_t side = board.side();
  const std::uint8_t opp = side ^ COLOR_MASK;
  BoardMove* list = m[in_check ? 1 : 0];
  Attackers checkers;
  bool checkers_ready = false;
  for (int i = 0; i < SLOTS; ++i) {
    const int s = list[i].first, q = list[i].second;
    const PieceCode c = board[s];
    if (!c || piece_color(c) != side) continue;
    if (!visit_targets(board, s, T, [q](int x) { return x == q; })) continue;
    bool legal;
    if (!in_check || s == king) {
      legal = move_is_legal(board, s, q, king, in_check, opp, T);
    } else {
      if (!checkers_ready) {
        checkers = collect_attackers(board, king, opp, T);
        checkers_ready = true;
      }
      legal = move_is_legal(board, s, q, king, in_check, opp, T, &checkers);
    }
    if (!legal) continue;
    const BoardMove hit = list[i];
    for (int j = i; j > 0; --j) list[j] = list[j - 1];
    list[0] = hit;
    return true;
  }
  return false;
}

bool find_legal_move_with(const Board& board, int king, bool in_check, BoardMove& found) {
  const Tables& T = tables();
  auto hit = [&found](int s, int q) {
    found = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(q)};
    return true;
  };
  const std::uint8_t side = board.side();
  const std::uint8_t opp = side ^ COLOR_MASK;
  TargetList targets;
  // The answer does not depend on the order. Outside check, first look for a
  // move that needs no attack test at all (a piece away from the king's lines
  // and diagonal neighbours going to a point off its lines); start from the
  // side's own home ranks, where its pieces usually stand.
  const bool red = side == RED;
  if (!in_check) {
    for (SquareSet own = pieces_of(board, side); !own.empty();) {
      const int s = red ? own.pop_low() : own.pop_high();
      if (s == king || relevant(T, s, king)) continue;
      if (visit_targets(board, s, T, [&](int q) { return !same_line(T, q, king) && hit(s, q); })) return true;
    }
  }
  // Then the king, then every other piece with the full test.
  if (visit_targets(board, king, T,
                    [&](int q) { return move_is_legal(board, king, q, king, in_check, opp, T) && hit(king, q); }))
    return true;
  Attackers checkers;
  if (in_check) checkers = collect_attackers(board, king, opp, T);
  // With one checker, a move of another piece helps only by taking it, by
  // landing between it and the king (or on a horse's leg or an elephant's
  // eye), or, against a cannon, by taking its screen away.
  bool answer_only = false;
  SquareSet answers;
  int screen = -1;
  if (in_check && checkers.count == 1) {
    const int c = checkers.sq[0];
    answer_only = true;
    answers.add(c);
    const std::uint8_t d = T.dir[king][c];
    switch (piece_type(board[c])) {
      case CHARIOT:
      case CANNON:
      case KING:
        if (d != NONE) {
          const SquareSet between = T.ray_prefix[king][d][T.ray_index[king][c]];
          answers = answers | between;
          if (piece_type(board[c]) == CANNON) {
            SquareSet on = between & occupied_squares(board);
            if (!on.empty()) screen = on.pop_low();
          }
        }
        break;
      case HORSE:
        for (const StepPair& h : T.horse_attackers[king])
          if (h.to == c) answers.add(h.via);
        break;
      case ELEPHANT:
        for (const StepPair& e : T.elephant[king])
          if (e.to == c) answers.add(e.via);
        break;
      default:
        break;
    }
  }
  SquareSet helpful, occupied;
  bool helpful_ready = false, occupied_ready = false;
  for (SquareSet own = pieces_of(board, side); !own.empty();) {
    const int s = red ? own.pop_low() : own.pop_high();
    const PieceCode c = board[s];
    if (s == king) continue;
    const PieceCode type = piece_type(c);
    const bool answering = answer_only && s != screen;
    if (answering && type != CHARIOT && type != CANNON && type != KING && !leaper_reach(T, type, s).meets(answers))
      continue;
    if (answering && (type == CHARIOT || type == CANNON)) {
      // Only the answering points of its lines can help (any legal move
      // will do, so their order does not matter).
      if (!occupied_ready) {
        occupied = occupied_squares(board);
        occupied_ready = true;
      }
      for (SquareSet on = answers & T.lines[s]; !on.empty();) {
        const int x = on.pop_low();
        if (x == s) continue;
        const std::uint8_t d = T.dir[s][x];
        const int between = (occupied & T.ray_prefix[s][d][T.ray_index[s][x]]).count_upto_two();
        const PieceCode there = board[x];
        const bool reach = type == CHARIOT ? between == 0 && (there == 0 || piece_color(there) != side)
                           : there == 0    ? between == 0
                                           : between == 1 && piece_color(there) != side;
        if (reach && move_is_legal(board, s, x, king, in_check, opp, T, &checkers)) return hit(s, x);
      }
      continue;
    }
    if (in_check && checkers.count != 0xFF && (type == CHARIOT || type == CANNON) && !relevant(T, s, king)) {
      const SliderCandidates cands = check_answer_points(s, king, checkers, T);
      if (!occupied_ready) {
        occupied = occupied_squares(board);
        occupied_ready = true;
      }
      slider_targets_among(board, s, cands, T, targets, occupied);
    } else {
      // In check, a leaper away from the king's lines and diagonal neighbours
      // helps only by landing on them or by a capture.
      if (in_check && type != CHARIOT && type != CANNON && !relevant(T, s, king)) {
        if (!helpful_ready) {
          helpful = T.lines[king] | T.diag_points[king] | pieces_of(board, opp);
          helpful_ready = true;
        }
        if (!leaper_reach(T, type, s).meets(helpful)) continue;
      }
      if (visit_targets(board, s, T, [&](int q) {
            return (!answering || answers.has(q)) &&
                   move_is_legal(board, s, q, king, in_check, opp, T, in_check ? &checkers : nullptr) && hit(s, q);
          }))
        return true;
      continue;
    }
    for (std::uint8_t k = 0; k < targets.count; ++k) {
      if (answering && !answers.has(targets.squares[k])) continue;
      if (move_is_legal(board, s, targets.squares[k], king, in_check, opp, T, in_check ? &checkers : nullptr))
        return hit(s, targets.squares[k]);
    }
  }
  return false;
}

namespace {

// The points a defender's move a -> q (not a cannon's capture) needs to stay
// as they are: a, q, and the leg, eye or path between them.
inline SquareSet move_points(const Board& b, int a, int q, const Tables& T) {
  SquareSet out;
  out.add(a);
  out.add(q);
  switch (piece_type(b[a])) {
    case HORSE:
      for (const StepPair& h : T.horse[a])
        if (h.to == q) out.add(h.via);
      break;
    case ELEPHANT:
      for (const StepPair& e : T.elephant[a])
        if (e.to == q) out.add(e.via);
      break;
    case CHARIOT:
    case CANNON: {
      const std::uint8_t d = T.dir[a][q];
      if (d != NONE) out = out | T.ray_prefix[a][d][T.ray_index[a][q]];
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace

void ReplyGuards::prepare(const Board& b, int their_king) {
  // A king's step to t survives a move that leaves no point of t's lines and
  // diagonal neighbours and lands on no point from which t can be attacked;
  // any other reply survives a move that does the same for the king's own
  // point (so gives no check) and stays off the reply's own points.
  const Tables& T = tables();
  const std::uint8_t side = b.side();
  const std::uint8_t opp = side ^ COLOR_MASK;
  n = 0;
  Board d = b;
  d.flip_side();
  const int k = their_king;
  for (const std::uint8_t t : T.ortho[k]) {
    if (t == NONE || !in_palace(t, opp) || !free_for(d, t, opp)) continue;
    Board after = d;
    after[t] = after[k];
    after[k] = 0;
    if (attacked(after, t, side, T)) continue;
    g[n].from = T.near[t];
    g[n].to = T.reach[t];
    g[n].to.add(k);
    g[n].far = false;
    ++n;
  }
  // Two other replies with no point in common leave only the moves that
  // touch the king's surroundings; more would add nothing.
  SquareSet first_points;
  int others = 0;
  // Pieces away from the king first: their replies also serve after a move
  // that touches the king's surroundings without giving check.
  const SquareSet all_own = pieces_of(d, opp);
  const SquareSet far_own = all_own.without(T.near[k]);
  for (int pass = 0; pass < 2; ++pass)
  for (SquareSet own = pass == 0 ? far_own : (all_own & T.near[k]); others < 2 && !own.empty();) {
    const int a = opp == RED ? own.pop_low() : own.pop_high();
    const PieceCode type = piece_type(d[a]);
    if (type == KING) continue;
    // Every reply of a piece shares its point a: one per piece is enough.
    visit_targets(d, a, T, [&](int q) {
      if (type == CANNON && d[q] != 0) return false;
      const SquareSet points = move_points(d, a, q, T);
      if (others == 1 && points.meets(first_points)) return false;
      if (!move_is_legal(d, a, q, k, false, side, T)) return false;
      if (others == 0) first_points = points;
      g[n].from = T.near[k];
      g[n].to = T.reach[k] | points;
      // (Landing on the king's lines could make a screen for a cannon.)
      g[n].far = pass == 0 && !T.lines[k].has(q);
      g[n].points = points;
      ++n;
      ++others;
      return true;
    });
  }
}

bool first_move_leaving_no_reply(const Board& b, int own_king, bool own_check, int their_king,
                                 const ReplyGuards& guards, BoardMove& out, ReplyMemory* replies) {
  const Tables& T = tables();
  const std::uint8_t side = b.side();
  const std::uint8_t opp = side ^ COLOR_MASK;
  if (own_king < 0) return false;
  const int k = their_king;
  TargetList targets;
  Attackers checkers;
  if (own_check) checkers = collect_attackers(b, own_king, opp, T);
  const SquareSet occupied = occupied_squares(b);
  for (SquareSet own = pieces_of(b, side); !own.empty();) {
    const int s = own.pop_low();
    const SquareSet allow = guards.allow_from(s);
    if (allow.empty()) continue;
    const PieceCode type = piece_type(b[s]);
    if (type == CHARIOT || type == CANNON) {
      // Only the allowed points of its lines, in generation order.
      targets.count = 0;
      for (int dir = 0; dir < 4; ++dir) {
        for (SquareSet on = T.ray_prefix[s][dir][9] & allow; !on.empty();) {
          const int x = dir == 0 || dir == 2 ? on.pop_low() : on.pop_high();
          const int between = (occupied & T.ray_prefix[s][dir][T.ray_index[s][x]]).count_upto_two();
          const PieceCode there = b[x];
          const bool reach = type == CHARIOT ? between == 0 && (there == 0 || piece_color(there) != side)
                             : there == 0    ? between == 0
                                             : between == 1 && piece_color(there) != side;
          if (reach) targets.squares[targets.count++] = static_cast<std::uint8_t>(x);
        }
      }
    } else {
      if (type != KING && !leaper_reach(T, type, s).meets(allow)) continue;
      gen_targets(b, s, T, targets);
    }
    for (std::uint8_t i = 0; i < targets.count; ++i) {
      const int q = targets.squares[i];
      if (!allow.has(q)) continue;
      Board after = b;
      after[q] = after[s];
      after[s] = 0;
      after.flip_side();
      int dk = k;
      bool check;
      if (q != dk) {
        check = new_attack(after, s, q, dk, side, T);
      } else {
        dk = find_king(after, opp);
        check = dk < 0 || attacked(after, dk, side, T);
      }
      if (!check && q != k && guards.far_reply_survives(q)) continue;
      if (!move_is_legal(b, s, q, own_king, own_check, opp, T, own_check ? &checkers : nullptr)) continue;
      if (replies && dk >= 0 && replies->any_legal(after, dk, check)) continue;
      BoardMove found;
      if (dk >= 0 && find_legal_move_with(after, dk, check, found)) {
        if (replies) replies->remember(check, found);
      } else {
        out = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(q)};
        return true;
      }
    }
  }
  return false;
}

void LegalCursor::reset(const Board& b) {
  const int k = find_king(b, b.side());
  reset(b, k, k >= 0 && attacked(b, k, b.side() ^ COLOR_MASK, tables()));
}

void LegalCursor::reset(const Board& b, int king_square, bool king_attacked) {
  board = &b;
  king = king_square;
  in_check = king_attacked;
  square = king < 0 ? BOARD_CELLS : -1;
  todo = king < 0 ? SquareSet{} : pieces_of(b, b.side());
  skip = nullptr;
  guards = nullptr;
  unchecked = false;
  hot = nullptr;
  checkers_ready = false;
  occupied_ready = false;
  helpful_ready = false;
  index = 0;
  targets.count = 0;
}

bool LegalCursor::legal(BoardMove m) {
  if (in_check && m.first != king) ensure_checkers();
  return move_is_legal(*board, m.first, m.second, king, in_check, board->side() ^ COLOR_MASK, tables(),
                       in_check ? &checkers : nullptr);
}

void LegalCursor::ensure_checkers() {
  if (checkers_ready) return;
  const Attackers a = collect_attackers(*board, king, board->side() ^ COLOR_MASK, tables());
  checkers = a;
  checkers_ready = true;
}

bool LegalCursor::next(BoardMove& out) {
  const Tables& T = tables();
  const Board& b = *board;
  const std::uint8_t side = b.side();
  const std::uint8_t opp = side ^ COLOR_MASK;
  while (true) {
    while (index < targets.count) {
      const int q = targets.squares[index++];
      if (guards && !guard_pass.has(q)) continue;
      // With a skip, the square sets decide where they can; a build with
      // ZENTHO_VERIFY_SKIP checks each such decision against may_matter.
      if (!hot) {
        if (skip && !skip->may_matter(b, square, q)) continue;
      } else if (hot_ray != NONE && T.dir[skip->king][q] == hot_ray) {
        if (!ray_hits.has(q)) {
#ifdef ZENTHO_VERIFY_SKIP
          if (skip->may_matter(b, square, q)) std::abort();
#endif
          continue;
        }
      } else if (!hot->has(q)) {
#ifdef ZENTHO_VERIFY_SKIP
        if (skip->may_matter(b, square, q)) std::abort();
#endif
        continue;
      }
#ifdef ZENTHO_VERIFY_SKIP
      if (skip && !skip->may_matter(b, square, q)) std::abort();
#endif
      if (in_check && square != king) ensure_checkers();
      if (unchecked || move_is_legal(b, square, q, king, in_check, opp, T, in_check ? &checkers : nullptr)) {
        out = {static_cast<std::uint8_t>(square), static_cast<std::uint8_t>(q)};
        return true;
      }
    }
    if (todo.empty()) {
      square = BOARD_CELLS;
      return false;
    }
    square = todo.pop_low();
    index = 0;
    hot = nullptr;
    if (guards) {
      guard_pass = T.near[guard_king].has(square) ? SquareSet{~std::uint64_t{0}, ~std::uint64_t{0}}
                                                  : T.reach[guard_king] | guards->allow_from(square);
      if (guard_pass.empty()) {
        targets.count = 0;
        continue;
      }
    }
    const PieceCode type = piece_type(b[square]);
    if (in_check && (type == CHARIOT || type == CANNON) && !relevant(T, square, king)) {
      // In check, a piece away from the king's lines and diagonal
      // neighbours can only help by landing on them or by taking a checker.
      ensure_checkers();
      if (checkers.count != 0xFF) {
        const SliderCandidates c = check_answer_points(square, king, checkers, T);
        if (!occupied_ready) {
          occupied = occupied_squares(b);
          occupied_ready = true;
        }
        slider_targets_among(b, square, c, T, targets, occupied);
        continue;
      }
    }
    if (in_check && type != KING && type != CHARIOT && type != CANNON && !relevant(T, square, king)) {
      // In check, such a leaper helps only by landing on them or by a capture.
      if (!helpful_ready) {
        helpful = T.near[king] | pieces_of(b, opp);
        helpful_ready = true;
      }
      if (!leaper_reach(T, type, square).meets(helpful)) {
        targets.count = 0;
        continue;
      }
    }
    if (skip && !relevant(T, square, skip->king)) {
      if (type == CHARIOT || type == CANNON) {
        // Only the points where its lines cross the king's lines can matter:
        // test just those, in generation order.
        if (!occupied_ready) {
          occupied = occupied_squares(b);
          occupied_ready = true;
        }
        sparse_slider_targets(b, square, *skip, T, targets, occupied);
        hot = &skip->matter[type];
        hot_ray = NONE;
        continue;
      }
      // A leaper away from the king's lines matters only by what it does at
      // its target; a piece none of whose steps reaches such a point is passed.
      hot = &skip->matter[type];
      hot_ray = NONE;
      if (type != KING && !leaper_reach(T, type, square).meets(*hot)) {
#ifdef ZENTHO_VERIFY_SKIP
        gen_targets(b, square, T, targets);
        for (int i = 0; i < targets.count; ++i)
          if (skip->may_matter(b, square, targets.squares[i])) std::abort();
#endif
        targets.count = 0;
        continue;
      }
    } else if (skip && !skip->opens_lines(b, square)) {
      // Its targets off the king's lines matter only as they would for a
      // piece away from them.
      hot = &skip->matter[type];
      // Behind the first two pieces of its ray, leaving changes nothing there.
      const std::uint8_t ds = T.dir[skip->king][square];
      hot_ray = ds != NONE && skip->among_first_two(ds, square) ? ds : NONE;
      if (hot_ray != NONE) ray_hits = skip->along_own_ray(b, square, ds);
    }
    gen_targets(b, square, T, targets);
  }
}

void QuietSkip::prepare(const Board& b, int king_square, const ReplyWitnesses* w) {
  const Tables& T = tables();
  king = king_square;
  witnesses = w;
  vacated_from = -1;
  const std::uint8_t c = b.side();
  for (int d = 0; d < 4; ++d) {
    std::uint8_t n = 0;
    for (const std::uint8_t* q = T.ray[king][d]; *q != NONE && n < 4; ++q)
      if (b[*q]) ray_occ[d][n++] = *q;
    ray_occ_count[d] = n;
  }
  // The targets that matter for a piece not standing on the target's ray of
  // the king and not opening a line by leaving. Two witnesses never share a
  // point, so every move survives them; what is left is whether the piece
  // attacks the king from its target, directly or as a cannon's new screen.
  // On a ray, a piece landing before (or on) its first piece becomes the
  // first piece; one landing after it, up to (or on) the second piece,
  // becomes the second.
  auto king_attack = [&](int x, int d) {
    return (d >= 2 && in_palace(x, c)) || (x == T.ray[king][d][0] && in_palace(king, c));
  };
  SquareSet first, second, screen, king_first;
  const SquareSet& own_palace = T.palace[c == RED ? 0 : 1];
  for (int d = 0; d < 4; ++d) {
    const std::uint8_t n = ray_occ_count[d];
    const SquareSet* prefix = T.ray_prefix[king][d];
    const SquareSet whole = prefix[9];
    if (n == 0) {
      first = first | whole;
      if (d >= 2) king_first = king_first | (whole & own_palace);
      continue;
    }
    const int o1 = ray_occ[d][0];
    const int i1 = T.ray_index[king][o1];
    const SquareSet zone1 = prefix[i1 + 1];
    first = first | zone1;
    if (b[o1] == (c | CANNON)) screen = screen | prefix[i1];
    if (d >= 2) king_first = king_first | (zone1 & own_palace);
    const SquareSet zone2 = n > 1 ? prefix[T.ray_index[king][ray_occ[d][1]] + 1].without(zone1) : whole.without(zone1);
    if (n > 1 && b[ray_occ[d][1]] == (c | CANNON)) screen.add(o1);
    second = second | zone2;
    // The first piece stays: it cannot attack by itself, since the king is
    // not attacked now, unless as a chariot or king it would have.
    if (b[o1] == (c | CHARIOT) || (b[o1] == (c | KING) && king_attack(o1, d))) screen = screen | zone2;
  }
  if (in_palace(king, c))
    for (int d = 0; d < 4; ++d)
      if (T.ray[king][d][0] != NONE) king_first.add(T.ray[king][d][0]);
  SquareSet own_steps;  // what a piece does by itself, wherever it stands
  own_steps.add(king);
  for (SquareSet& m : steps) m = own_steps;
  steps[ADVISOR] = own_steps | T.diag_points[king];
  steps[ELEPHANT] = own_steps | T.elephant_points[king];
  steps[HORSE] = own_steps | T.horse_points[king];
  steps[SOLDIER] = own_steps | T.ortho_points[king];
  for (int t = 0; t < 8; ++t) matter[t] = steps[t] | screen;
  matter[KING] = matter[KING] | king_first;
  matter[CHARIOT] = matter[CHARIOT] | first;
  matter[CANNON] = matter[CANNON] | second;
  // Diagonal neighbours that are the leg or eye of a horse or elephant of the
  // side to move aimed at the king.
  for (bool& l : leg_attacker) l = false;
  auto mark = [&](std::uint8_t v) {
    for (int i = 0; i < 4; ++i)
      if (T.diag[king][i] == v) leg_attacker[i] = true;
  };
  for (const StepPair& h : T.horse_attackers[king])
    if (h.to != NONE && b[h.to] == (c | HORSE)) mark(h.via);
  for (const StepPair& e : T.elephant[king])
    if (e.to != NONE && b[e.to] == (c | ELEPHANT)) mark(e.via);
}

// The rays of the king through s and q, read as they are after the move:
// its first two pieces come from the first three before it and q.
bool QuietSkip::ray_after(const Board& b, int s, int q, int d) const {
  const Tables& T = tables();
  const PieceCode moved = b[s];
  const std::uint8_t c = piece_color(moved);
  const bool q_on = T.dir[king][q] == d;
  const int qdist = std::abs(T.file[q] - T.file[king]) + std::abs(T.rank[q] - T.rank[king]);
  bool q_done = !q_on;
  std::uint8_t seq[2];
  PieceCode code[2];
  int n = 0;
  const std::uint8_t cnt = ray_occ_count[d];
  for (std::uint8_t i = 0; i < cnt && n < 2; ++i) {
    const std::uint8_t p = ray_occ[d][i];
    if (p == s) continue;
    if (!q_done) {
      const int pdist = std::abs(T.file[p] - T.file[king]) + std::abs(T.rank[p] - T.rank[king]);
      if (qdist <= pdist) {
        q_done = true;
        seq[n] = static_cast<std::uint8_t>(q);
        code[n++] = moved;
        if (p == q) continue;  // a capture: the moved piece takes its place
        if (n == 2) break;
      }
    }
    seq[n] = p;
    code[n++] = b[p];
  }
  if (n < 2 && !q_done && cnt < 4) {
    seq[n] = static_cast<std::uint8_t>(q);
    code[n++] = moved;
  } else if (n < 2 && cnt == 4) {
    return true;  // beyond what is kept: be safe
  }
  if (n == 0) return false;
  if (code[0] == (c | CHARIOT)) return true;
  if (code[0] == (c | KING) &&
      ((d >= 2 && in_palace(seq[0], c)) || (seq[0] == T.ray[king][d][0] && in_palace(king, c))))
    return true;
  return n == 2 && code[1] == (c | CANNON);
}

SquareSet QuietSkip::along_own_ray(const Board& b, int s, int d) const {
  const Tables& T = tables();
  const PieceCode moved = b[s];
  const std::uint8_t c = piece_color(moved);
  const PieceCode type = piece_type(moved);
  // The pieces of the ray that stay, nearest first.
  int rest[2];
  int n = 0;
  for (std::uint8_t i = 0; i < ray_occ_count[d] && n < 2; ++i)
    if (ray_occ[d][i] != s) rest[n++] = ray_occ[d][i];
  const SquareSet* prefix = T.ray_prefix[king][d];
  const SquareSet whole = prefix[9];
  auto king_attack = [&](int x) {
    return (d >= 2 && in_palace(x, c)) || (x == T.ray[king][d][0] && in_palace(king, c));
  };
  SquareSet out;
  // Landing before (or on) the first piece that stays: the moved piece leads.
  const SquareSet zone1 = n > 0 ? prefix[T.ray_index[king][rest[0]] + 1] : whole;
  if (type == CHARIOT) out = out | zone1;
  if (type == KING) out = out | (zone1 & (d >= 2 ? T.palace[c == RED ? 0 : 1] : SquareSet{}));
  if (type == KING && in_palace(king, c)) out.add(T.ray[king][d][0]);
  if (n > 0 && b[rest[0]] == (c | CANNON)) out = out | prefix[T.ray_index[king][rest[0]]];
  if (n > 1 && b[rest[1]] == (c | CANNON)) out.add(rest[0]);
  if (n == 0) return (out & zone1) | steps[type];
  // Landing behind it: the first piece that stays leads.
  const bool lead_attacks = b[rest[0]] == (c | CHARIOT) || (b[rest[0]] == (c | KING) && king_attack(rest[0]));
  const SquareSet zone2 = (n > 1 ? prefix[T.ray_index[king][rest[1]] + 1] : whole).without(zone1);
  if (lead_attacks || type == CANNON) out = out | zone2;
  if (lead_attacks || (n > 1 && b[rest[1]] == (c | CANNON))) out = out | whole.without(zone1).without(zone2);
  return out | steps[type];
}

bool QuietSkip::opens_lines(const Board& b, int s) const {
  const Tables& T = tables();
  if (diag_adjacent(T, s, king)) {
    for (int i = 0; i < 4; ++i)
      if (T.diag[king][i] == s && leg_attacker[i]) return true;
  }
  const std::uint8_t ds = T.dir[king][s];
  if (ds == NONE) return false;
  // Any target off the ray of s will do: the ray then only loses s.
  if (vacated_from != s) {
    vacated_from = s;
    vacate_attacks = ray_after(b, s, king, ds);
  }
  return vacate_attacks;
}

bool QuietSkip::may_matter(const Board& b, int s, int q) const {
  const Tables& T = tables();
  if (q == king || !witnesses->survives(q)) return true;
  const PieceCode moved = b[s];
  const PieceCode type = piece_type(moved);
  auto ray_attack_after = [&](int d) { return ray_after(b, s, q, d); };
  const std::uint8_t ds = T.dir[king][s];
  const std::uint8_t dq = T.dir[king][q];
  if (ds != NONE) {
    if (dq == ds) {
      if (ray_attack_after(ds)) return true;
    } else {
      // The same for every target off that ray: worked out once per piece.
      if (vacated_from != s) {
        vacated_from = s;
        vacate_attacks = ray_attack_after(ds);
      }
      if (vacate_attacks) return true;
    }
  }
  if (dq != NONE) {
    if (dq != ds && ray_attack_after(dq)) return true;
    if (type == SOLDIER && T.ray[king][dq][0] == q) return true;
  }
  if (diag_adjacent(T, s, king)) {
    for (int i = 0; i < 4; ++i)
      if (T.diag[king][i] == s && leg_attacker[i]) return true;
  }
  switch (type) {
    case HORSE:
      return T.horse_step[king][q];
    case ADVISOR:
      return diag_adjacent(T, q, king);
    case ELEPHANT:
      return std::abs(T.file[q] - T.file[king]) == 2 && std::abs(T.rank[q] - T.rank[king]) == 2;
    default:
      return false;
  }
}

ReplyWitnesses find_reply_witnesses(const Board& b, std::uint8_t defender, int king) {
  const Tables& T = tables();
  ReplyWitnesses w;
  if (king < 0) return w;
  auto disjoint = [&w](std::uint8_t a, std::uint8_t q, std::uint8_t v) {
    if (w.count == 0) return true;
    for (const std::uint8_t x : w.squares[0])
      if (x != NONE && (x == a || x == q || x == v)) return false;
    return true;
  };
  auto add = [&](int s, std::uint8_t q, std::uint8_t via) {
    if (b[q] != 0 || same_line(T, q, king) || (via != NONE && b[via] != 0)) return;
    if (!disjoint(static_cast<std::uint8_t>(s), q, via)) return;
    w.squares[w.count][0] = static_cast<std::uint8_t>(s);
    w.squares[w.count][1] = q;
    w.squares[w.count][2] = via;
    ++w.count;
  };
  const bool red = defender == RED;
  for (SquareSet own = pieces_of(b, defender); w.count < 2 && !own.empty();) {
    const int s = red ? own.pop_low() : own.pop_high();
    const PieceCode c = b[s];
    if (s == king || relevant(T, s, king)) continue;
    switch (piece_type(c)) {
      case ADVISOR:
        for (const std::uint8_t q : T.diag[s])
          if (w.count < 2 && q != NONE && in_palace(q, defender)) add(s, q, NONE);
        break;
      case ELEPHANT:
        for (const StepPair& e : T.elephant[s])
          if (w.count < 2 && e.to != NONE && on_own_half(e.to, defender)) add(s, e.to, e.via);
        break;
      case HORSE:
        for (const StepPair& h : T.horse[s])
          if (w.count < 2 && h.to != NONE) add(s, h.to, h.via);
        break;
      case CHARIOT:
      case CANNON:
        for (const std::uint8_t q : T.ortho[s])
          if (w.count < 2 && q != NONE) add(s, q, NONE);
        break;
      case SOLDIER: {
        const std::uint8_t ahead = T.ortho[s][defender == RED ? 2 : 3];
        if (ahead != NONE) add(s, ahead, NONE);
        if (crossed_river(s, defender))
          for (const std::uint8_t q : {T.ortho[s][1], T.ortho[s][0]})
            if (w.count < 2 && q != NONE) add(s, q, NONE);
        break;
      }
      default:
        break;
    }
  }
  return w;
}

void legal_moves_into(const Board& board, MoveList& out) {
  out.clear();
  for_each_legal(board, [&out](int s, int q) {
    out.emplace_back(static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(q));
    return true;
  });
}

}  // namespace detail

}  // namespace zentho::records
