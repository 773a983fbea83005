/*
 * Compares the fast move rules and the forced-mate search with slow, literal versions written
 * here, then pins the answers of the mate report. Boards come from seeded random placement and
 * from games played out at random; both sides must agree on move lists, on the winning line and on
 * the number of nodes visited. The literal search builds on the literal legal moves, which in turn
 * rest on the literal attack test, so a difference is best traced from the bottom up. The
 * remaining tests fix whole solutions, flags, error texts and the exact node at which the budget
 * ends.
 */
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "records/chess_board.h"
#include "records/chess_mate.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"

using namespace zentho::records;

namespace {

// --- A literal, slow statement of the rules, to check the fast ones ---------

bool ref_is_attacked(const Board& b, int t, std::uint8_t c) {
  // Answers whether colour c attacks cell t by trying each piece of that colour in turn. What
  // stands on t does not matter, so empty cells can be asked about too.
  const int tf = t % 9, tr = t / 9;
  // Counts the pieces strictly between two cells: 0 is an open line, 1 a single cannon screen. The
  // cells must share a file or a rank, otherwise the walk could miss its end and leave the board,
  // so callers test that first.
  auto first_between_is = [&](int from, int to) {  // squares strictly between empty
    const int df = (to % 9 > from % 9) - (to % 9 < from % 9);
    const int dr = (to / 9 > from / 9) - (to / 9 < from / 9);
    int n = 0;
    for (int f = from % 9 + df, r = from / 9 + dr; f != to % 9 || r != to / 9; f += df, r += dr)
      if (b[r * 9 + f]) ++n;
    return n;
  };
  // Files 3 to 5, on ranks 0 to 2 for red (cells below 27) and ranks 7 to 9 for black (cells from
  // 63).
  auto palace = [](int sq, std::uint8_t col) {
    const int f = sq % 9;
    return f >= 3 && f <= 5 && (col == RED ? sq < 27 : sq > 62);
  };
  for (int i = 0; i < 90; ++i) {
    if (i == t || !b[i] || piece_color(b[i]) != c) continue;
    const int f = i % 9, r = i / 9, adf = std::abs(tf - f), adr = std::abs(tr - r);
    switch (piece_type(b[i])) {
      case KING:
        if (adf + adr == 1 && palace(t, c)) return true;
        // Facing kings: a king in its palace attacks along an open file at any distance, which is
        // what forbids leaving the two kings face to face.
        if (palace(i, c) && f == tf && r != tr && first_between_is(i, t) == 0) return true;
        break;
      case ADVISOR:
        if (adf == 1 && adr == 1 && palace(t, c)) return true;
        break;
      case ELEPHANT:
        // An elephant stays on its own half, and the cell midway must be empty: from 2 to 22 that
        // is 1 * 9 + 3 = 12.
        if ((c == RED ? t <= 44 : t >= 45) && adf == 2 && adr == 2 && !b[(r + tr) / 2 * 9 + (f + tf) / 2])
          return true;
        break;
      case HORSE:
        // The blocking cell is the one next to the horse along the longer leg: from 1 to 20 it is
        // cell 10.
        if (adf == 1 && adr == 2 && !b[(r + (tr > r ? 1 : -1)) * 9 + f]) return true;
        if (adf == 2 && adr == 1 && !b[r * 9 + f + (tf > f ? 1 : -1)]) return true;
        break;
      case CHARIOT:
        // Exactly one of file and rank is shared, so the two cells lie on one straight line.
        if ((f == tf) != (r == tr) && first_between_is(i, t) == 0) return true;
        break;
      case CANNON:
        if ((f == tf) != (r == tr) && first_between_is(i, t) == 1) return true;
        break;
      case SOLDIER:
        if (f == tf && tr == r + (c == RED ? 1 : -1)) return true;
        // Sideways steps count only once the soldier has crossed the river: red from cell 45 up,
        // black from 44 down.
        if (r == tr && adf == 1 && (c == RED ? i >= 45 : i <= 44)) return true;
        break;
    }
  }
  return false;
}

MoveList ref_legal_moves(const Board& b) {
  MoveList out;
  const std::uint8_t side = b.side();
  int king = -1;
  for (int i = 0; i < 90 && king < 0; ++i)
    if (b[i] == (side | KING)) king = i;
  // Without a king there are no legal moves, so in the search the loss of a king ends the line
  // like mate.
  if (king < 0) return out;
  for (int s = 0; s < 90; ++s) {
    if (!b[s] || piece_color(b[s]) != side) continue;
    // Candidate moves come from the tested library; only the filter for exposed kings is literal
    // here. King targets get their own reference below.
    for (const auto q : piece_targets(b, s)) {
      Board a = b;
      a[q] = a[s];
      a[s] = 0;
      // When the king itself moves, its new cell must be tested, not the one it left.
      if (!ref_is_attacked(a, s == king ? q : king, side ^ COLOR_MASK)) out.emplace_back(s, q);
    }
  }
  return out;
}

std::vector<int> ref_king_targets(const Board& b, int s) {
  std::vector<int> out;
  const std::uint8_t c = piece_color(b[s]);
  const int f = s % 9, r = s / 9;
  // The order of the steps is part of the expected result, because the lists are compared element
  // by element.
  static constexpr int STEPS[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (const auto& st : STEPS) {
    const int nf = f + st[0], nr = r + st[1];
    if (nf < 0 || nf > 8 || nr < 0 || nr > 9) continue;
    const int q = nr * 9 + nf;
    const bool palace = nf >= 3 && nf <= 5 && (c == RED ? q < 27 : q > 62);
    if (palace && (!b[q] || piece_color(b[q]) != c)) out.push_back(q);
  }
  int other = -1;
  for (int i = 0; i < 90 && other < 0; ++i)
    if (b[i] == ((c ^ COLOR_MASK) | KING)) other = i;
  // The facing king is also a target, however far away. The walk ends at the latest on that king,
  // since its cell is not empty. If a random board holds several enemy kings, the lowest cell is
  // used.
  if (other >= 0 && other % 9 == f) {
    const int step = other > s ? 9 : -9;
    int q = s + step;
    while (!b[q]) q += step;
    if (q == other) out.push_back(q);
  }
  return out;
}

// Literal recursive search.
std::optional<MoveList> ref_search(const Board& b, int depth, bool mover, bool quiet_ok, bool checks_only,
                                   std::uint32_t& counter) {
  // Each call counts as one node, and the search gives up on the 2,000,000th. Depth counts single
  // moves of either side, so n attacker moves need depth 2n - 1.
  if (++counter > 1999999) return std::nullopt;
  const MoveList moves = ref_legal_moves(b);
  if (mover) {
    // In checks-only mode a quiet move is allowed just where quiet_ok is set, which is the first
    // call; deeper attacker nodes must give check.
    const bool quiet = quiet_ok || !checks_only;
    for (const auto& m : moves) {
      const Board after = board_after_move(b, m);
      // A move that leaves no legal reply wins at once, be it mate or stalemate, and even if it is
      // a quiet move in checks-only mode.
      if (ref_legal_moves(after).empty()) return MoveList{m};
      bool check = true;
      for (int i = 0; i < 90; ++i)
        if (after[i] == (after.side() | KING)) {
          check = ref_is_attacked(after, i, after.side() ^ COLOR_MASK);
          break;
        }
      if (depth >= 2 && (quiet || check)) {
        auto r = ref_search(after, depth - 1, false, false, checks_only, counter);
        // Running out and finding no mate both return nothing; the counter tells them apart, and
        // here it stops further moves from being tried.
        if (counter > 1999999) return std::nullopt;
        if (r) {
          MoveList line{m};
          line.insert(line.end(), r->begin(), r->end());
          return line;
        }
      }
    }
    return std::nullopt;
  }
  // A defender without moves has already lost, so the result is an empty line and not a missing
  // one.
  if (moves.empty()) return MoveList{};
  std::optional<MoveList> kept;
  for (const auto& m : moves) {
    auto r = ref_search(board_after_move(b, m), depth - 1, true, false, checks_only, counter);
    if (!r) return std::nullopt;
    // The line kept is the one after the defender's first legal reply. The reply itself is not
    // added, so a line lists the attacker's moves only.
    if (!kept) kept = r;
  }
  return kept;
}

Board random_board(std::mt19937_64& rng) {
  Board b;
  static constexpr PieceCode KINDS[] = {9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23};
  const int n = 4 + static_cast<int>(rng() % 14);
  // Draws may hit the same cell, so a board can hold fewer than the 4 to 17 pieces drawn. Kings
  // are among the kinds, so it may also lack one or have several.
  for (int k = 0; k < n; ++k) b[static_cast<int>(rng() % 90)] = KINDS[rng() % 14];
  // Kings mostly in their palaces, sometimes anywhere.
  if (rng() % 4) {
    b[static_cast<int>(3 + rng() % 3 + 9 * (rng() % 3))] = RED_KING;
    b[static_cast<int>(3 + rng() % 3 + 9 * (7 + rng() % 3))] = BLACK_KING;
  }
  b.set_side(rng() % 2 ? RED : BLACK);
  return b;
}

std::string iccs_line(const std::optional<MoveList>& line) {
  // Keeps "none" apart from the empty text of an empty line. The space after each move is part of
  // the expected texts further down.
  if (!line) return "none";
  std::string s;
  for (const auto& [f, t] : *line) s += move_to_iccs(f, t) + " ";
  return s;
}

}  // namespace

TEST(RulesReference, RandomBoardsMatchLiteralRules) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    const Board b = random_board(rng);
    // Every seventh cell is enough per board; over the many boards the pieces fall differently
    // around them.
    for (int t = 0; t < 90; t += 7)
      for (const std::uint8_t c : {RED, BLACK})
        ASSERT_EQ(is_attacked(b, t, c), ref_is_attacked(b, t, c)) << board_to_fen(b) << " t=" << t;
    for (int s = 0; s < 90; ++s)
      if (piece_type(b[s]) == KING) {
        const TargetList t = piece_targets(b, s);
        ASSERT_EQ(std::vector<int>(t.begin(), t.end()), ref_king_targets(b, s)) << board_to_fen(b) << " s=" << s;
      }
    const MoveList ref = ref_legal_moves(b);
    // The order must match too, because the search answers with the first mate in move order.
    ASSERT_EQ(legal_moves(b), ref) << board_to_fen(b);
    ASSERT_EQ(has_legal_move(b), !ref.empty()) << board_to_fen(b);
    ASSERT_EQ(count_legal_moves(b), static_cast<int>(ref.size()));
  }
}

TEST(RulesReference, GamePositionsMatchLiteralRules) {
  std::mt19937_64 rng(5);
  Board b = *parse_fen_board(START_FEN);
  for (int ply = 0; ply < 5000; ++ply) {
    const MoveList ref = ref_legal_moves(b);
    ASSERT_EQ(legal_moves(b), ref) << board_to_fen(b);
    // Restarts when a game is over and at every 150th ply, so that fuller boards keep coming up.
    if (ref.empty() || ply % 150 == 149) {
      b = *parse_fen_board(START_FEN);
      continue;
    }
    b = board_after_move(b, ref[rng() % ref.size()]);
  }
}

TEST(MateSearch, MatchesLiteralSearchOnSparseBoards) {
  std::mt19937_64 rng(23);
  int lines = 0;
  for (int i = 0; i < 1500; ++i) {
    Board b = random_board(rng);
    // Random placement may leave out a king, and such boards are skipped.
    if (!board_with_both_kings(board_to_fen(b))) continue;
    for (const int depth : {1, 3}) {
      for (const bool checks_only : {true, false}) {
        std::uint32_t c1 = 0, c2 = 0;
        const auto fast = search_forced_mate(b, static_cast<std::uint8_t>(depth), true, true, checks_only, c1);
        const auto slow = ref_search(b, depth, true, true, checks_only, c2);
        ASSERT_EQ(iccs_line(fast), iccs_line(slow)) << board_to_fen(b) << " depth " << depth;
        // Equal counters mean that a shortcut in the fast search still has to charge the nodes the
        // plain search would visit.
        ASSERT_EQ(c1, c2) << board_to_fen(b);
        lines += fast.has_value();
      }
    }
    // A search that starts with the defender to move.
    std::uint32_t c1 = 0, c2 = 0;
    // Depth 2 with the defender to move is one reply followed by one attacker move.
    const auto fast = search_forced_mate(b, 2, false, false, true, c1);
    const auto slow = ref_search(b, 2, false, false, true, c2);
    ASSERT_EQ(iccs_line(fast), iccs_line(slow)) << board_to_fen(b) << " defender first";
    ASSERT_EQ(c1, c2) << board_to_fen(b);
  }
  // Guards against a run in which both searches merely agree on finding nothing.
  EXPECT_GT(lines, 20);
}

// Positions of played-out games (captures preferred, so that the boards thin
// out the way real games do), searched by both.
TEST(MateSearch, MatchesLiteralSearchOnGamePositions) {
  std::mt19937_64 rng(41);
  int lines = 0;
  int positions = 0;
  for (int game = 0; game < 60; ++game) {
    Board b = *parse_fen_board(START_FEN);
    for (int ply = 0; ply < 160; ++ply) {
      const MoveList moves = ref_legal_moves(b);
      if (moves.empty()) break;
      if (ply >= 20 && ply % 10 == 0) {
        int pieces = 0;
        for (int i = 0; i < 90; ++i) pieces += b[i] != 0;
        // The literal search grows quickly with the number of pieces, so depth 3 is kept for 18 or
        // fewer, and its exhaustive form for 12 or fewer.
        const int depth = pieces <= 18 ? 3 : 1;
        for (const bool checks_only : {true, false}) {
          if (depth == 3 && !checks_only && pieces > 12) continue;
          std::uint32_t c1 = 0, c2 = 0;
          const auto fast = search_forced_mate(b, static_cast<std::uint8_t>(depth), true, true, checks_only, c1);
          const auto slow = ref_search(b, depth, true, true, checks_only, c2);
          ASSERT_EQ(iccs_line(fast), iccs_line(slow)) << board_to_fen(b) << " depth " << depth;
          ASSERT_EQ(c1, c2) << board_to_fen(b);
          lines += fast.has_value();
          ++positions;
        }
      }
      std::vector<BoardMove> captures;
      for (const auto& m : moves)
        if (b[m.second]) captures.push_back(m);
      // When a capture exists, one is taken three times out of four.
      b = board_after_move(b, !captures.empty() && rng() % 4 ? captures[rng() % captures.size()]
                                                              : moves[rng() % moves.size()]);
    }
  }
  EXPECT_GT(positions, 300);
  EXPECT_GT(lines, 3);
}

TEST(MateCheck, NoSearchFillsFlags) {
  auto r = mate_check_report(std::string(START_FEN), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r.ok());
  const auto& j = r.value();
  EXPECT_EQ(j["fen"], START_FEN);
  EXPECT_EQ(j["side"], "w");
  EXPECT_EQ(j["legal_move_count"], 44);
  EXPECT_EQ(j["legal_moves"][0], "a0a1");
  EXPECT_FALSE(j["in_check"].get<bool>());
  EXPECT_FALSE(j["dead"].get<bool>());
  EXPECT_TRUE(j["mate_in"].is_null());
  EXPECT_TRUE(j["solution"].is_null());
  // A limit of 0 means no search, just like a missing limit.
  auto zero = mate_check_report(std::string(START_FEN), std::nullopt, 0, false);
  EXPECT_TRUE(zero.value()["mate_in"].is_null());
}

TEST(MateCheck, MateInOneAndItsDepth) {
  // The chariot on a8 holds rank 8 and the red king on d0 holds the open d file. Closing the f
  // file with b1f1 then leaves the king on e9 without a move, though it is not in check.
  const std::string fen = "4k4/R8/9/9/9/9/9/9/1R7/3K5 w";
  auto r = mate_check_report(fen, std::nullopt, 1, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["mate_in"], 1);
  // b1f1 comes first in move order: it leaves black no legal reply.
  EXPECT_EQ(r.value()["solution"].dump(), R"(["b1f1"])");
  // Two moves: a quiet first move, then mate.
  const std::string two = "4k4/9/R8/9/9/9/9/9/1R7/3K5 w";
  auto one_move = mate_check_report(two, std::nullopt, 1, false);
  EXPECT_TRUE(one_move.value()["mate_in"].is_null());
  auto two_moves = mate_check_report(two, std::nullopt, 2, false);
  ASSERT_FALSE(two_moves.value()["mate_in"].is_null()) << two_moves.value().dump();
  EXPECT_EQ(two_moves.value()["mate_in"], 2);
  EXPECT_EQ(two_moves.value()["solution"].size(), 2u);
}

TEST(MateCheck, MatedAndStalemated) {
  auto mated = mate_check_report("1R2k4/R8/9/9/9/9/9/9/9/3K5 b", std::nullopt, std::nullopt, false).value();
  EXPECT_TRUE(mated["in_check"].get<bool>());
  EXPECT_TRUE(mated["checkmate"].get<bool>());
  EXPECT_TRUE(mated["dead"].get<bool>());
  EXPECT_FALSE(mated["stalemate"].get<bool>());
  EXPECT_EQ(mated["legal_move_count"], 0);
  // Rank 8 is held by the chariot and e9 by the red king on the open e file, so black cannot move
  // while d9 itself is not attacked.
  auto stale = mate_check_report("3k5/R8/9/9/9/9/9/9/9/4K4 b", std::nullopt, std::nullopt, false).value();
  EXPECT_FALSE(stale["in_check"].get<bool>());
  EXPECT_TRUE(stale["stalemate"].get<bool>());
  EXPECT_TRUE(stale["dead"].get<bool>());
}

TEST(MateCheck, SideOverrideAndErrors) {
  auto b = mate_check_report(std::string(START_FEN), std::string("B"), std::nullopt, false);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value()["side"], "b");
  EXPECT_TRUE(b.value()["fen"].get<std::string>().ends_with(" b"));
  // An empty override keeps the side given in the FEN, while an unknown word is an error.
  EXPECT_EQ(mate_check_report(std::string(START_FEN), std::string(""), std::nullopt, false).value()["side"], "w");
  EXPECT_EQ(mate_check_report(std::string(START_FEN), std::string("x"), std::nullopt, false).error(),
            "无法识别的行棋方: x");
  EXPECT_EQ(mate_check_report("4k4/9/9/9/9/9/9/9/9/9 w", std::nullopt, std::nullopt, false).error(),
            "FEN 解析失败（或缺少将/帅）");
  EXPECT_EQ(mate_check_report("not a fen", std::nullopt, 3, false).error(), "FEN 解析失败（或缺少将/帅）");
}

TEST(MateCheck, ExhaustedBudgetIsNotAnError) {
  auto r = mate_check_report(std::string(START_FEN), std::nullopt, 10, true);
  ASSERT_TRUE(r.ok());
  // Running out shows as a null mate_in, the same as finding no mate; the other fields are still
  // filled.
  EXPECT_TRUE(r.value()["mate_in"].is_null());
  EXPECT_EQ(r.value()["legal_move_count"], 44);
}

// A mate whose second move gives no check: only the exhaustive search finds it.
TEST(MateCheck, ExactAllowsQuietLaterMoves) {
  const std::string fen = "2P1k4/9/9/6P2/9/9/9/5N3/9/5K3 w";
  auto checks = mate_check_report(fen, std::nullopt, 3, false);
  ASSERT_TRUE(checks.ok());
  EXPECT_TRUE(checks.value()["mate_in"].is_null());
  auto exact = mate_check_report(fen, std::nullopt, 3, true);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact.value()["mate_in"], 3);
  EXPECT_EQ(exact.value()["solution"].dump(), R"(["f2e4","g6g7","e4f6"])");
  // The second move of that line is quiet.
  Board b = *parse_fen_board(fen);
  b = board_after_move(b, {static_cast<std::uint8_t>(2 * 9 + 5), static_cast<std::uint8_t>(4 * 9 + 4)});
  // The solution follows the defender's first legal reply, so the same reply has to be played here
  // for g6g7 to fit.
  b = board_after_move(b, legal_moves(b).front());
  b = board_after_move(b, {static_cast<std::uint8_t>(6 * 9 + 6), static_cast<std::uint8_t>(7 * 9 + 6)});
  EXPECT_FALSE(side_in_check(b));
}

// Endgames and middle games of real records that spend most of the node budget: the
// node count after each iteration and the answer, as the plain search gives them.
TEST(MateSearch, NodeCountsOfHeavySearchesArePinned) {
  struct Case {
    const char* fen;
    bool exact;
    std::vector<std::uint32_t> counts;  // cumulative, one per iteration searched
    const char* line;                   // of the last iteration
  };
  const Case cases[] = {
      {"5k3/4a4/3a5/9/9/9/9/3K5/4C4/5C3 w", true, {1, 69, 2449, 84426}, "none"},
      {"9/3k3c1/1C7/R8/9/9/9/9/9/5K2N w",
       false,
       {1, 78, 310, 820, 1754, 3289, 5753, 9684, 16690, 30047, 61315, 135374, 342824},
       "none"},
      {"c1b1kabn1/4a4/4c4/p3C1p1p/2p4r1/6P2/P1P1P3P/4C4/3RA4/1NBK1AB2 w", true, {1, 80, 3637, 385952}, "none"},
      {"r3kab1r/4a4/c1c1b4/p3p3p/2p2R3/1R7/P3P3P/N3C1p2/9/2BAKAB2 w", true, {1, 96, 4650, 216526}, "none"},
      {"1rb1kab2/4a4/2n1c1c1n/pC2p1p1p/2p4r1/5NP2/P1P1P3P/2N1C4/3R5/1RBAKAB2 w", true, {1, 123, 13039}, "none"},
      {"3k1a3/5RN2/b3b4/9/1C1r4C/9/9/9/c5p2/c3K4 w", true, {1, 115, 7173}, "f8f9 i5i8 f9d9 "},
  };
  for (const auto& c : cases) {
    const Board b = *parse_fen_board(c.fen);
    std::uint32_t counter = 0;
    std::vector<std::uint32_t> counts;
    std::optional<MoveList> line;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      // The counter is carried over from one depth to the next. In the first case depth 1 visits
      // only the root, and depth 3 adds 68 nodes to give 69.
      line = search_forced_mate(b, static_cast<std::uint8_t>(2 * i + 1), true, true, !c.exact, counter);
      counts.push_back(counter);
    }
    EXPECT_EQ(counts, c.counts) << c.fen;
    EXPECT_EQ(iccs_line(line), c.line) << c.fen;
  }
  // The literal search agrees where it is quick enough.
  for (const auto& [fen, depth, exact] : {std::tuple{"5k3/4a4/3a5/9/9/9/9/3K5/4C4/5C3 w", 5, true},
                                          std::tuple{"3k1a3/5RN2/b3b4/9/1C1r4C/9/9/9/c5p2/c3K4 w", 5, true},
                                          std::tuple{"9/3k3c1/1C7/R8/9/9/9/9/9/5K2N w", 11, false}}) {
    const Board b = *parse_fen_board(fen);
    // Here one depth runs from zero, so the counts are not the totals pinned above: for the first
    // board depth 5 alone takes 2449 - 69 = 2380 nodes.
    std::uint32_t c1 = 0, c2 = 0;
    const auto fast = search_forced_mate(b, static_cast<std::uint8_t>(depth), true, true, !exact, c1);
    const auto slow = ref_search(b, depth, true, true, !exact, c2);
    EXPECT_EQ(iccs_line(fast), iccs_line(slow)) << fen;
    EXPECT_EQ(c1, c2) << fen;
  }
}

// A mate in five found late in the budget (after 1,726,440 nodes).
TEST(MateCheck, MateFoundLateInTheBudget) {
  auto mate = mate_check_report("2baka3/3cn1P2/3N5/9/9/9/9/9/4K4/9 w", std::nullopt, 10, true);
  ASSERT_TRUE(mate.ok());
  EXPECT_EQ(mate.value()["mate_in"], 5);
  // Only red's moves are listed: five entries for a mate in five.
  EXPECT_EQ(mate.value()["solution"].dump(), R"(["d7b6","e1e2","e2e1","e1e2","b6d7"])");
}

// Subtrees met again are not searched again; the budget must still run out at the node where
// the plain search runs out, including inside such a subtree. Started close to the budget's
// end, the search either completes as it would from zero or answers nothing with the counter
// at the budget.
TEST(MateSearch, BudgetRunsOutWhereThePlainSearchDoes) {
  const Board b = *parse_fen_board("3k1a3/5RN2/b3b4/9/1C1r4C/9/9/9/c5p2/c3K4 w");
  std::uint32_t nodes = 0;
  const auto full = ref_search(b, 5, true, true, false, nodes);
  ASSERT_TRUE(full);
  ASSERT_GT(nodes, 5000u);
  // Every 61st starting point, so that some runs out inside a subtree met before.
  std::vector<std::uint32_t> lefts{nodes - 1, nodes, nodes + 1, 3 * nodes};
  for (std::uint32_t left = 1; left < nodes; left += 61) lefts.push_back(left);
  for (const std::uint32_t left : lefts) {
    // Leaves exactly this many nodes before the counter reaches the budget.
    std::uint32_t counter = MATE_NODE_BUDGET - left;
    const auto line = search_forced_mate(b, 5, true, true, false, counter);
    // The node that brings the counter to the budget is already refused. With left equal to nodes
    // the last node is lost, so nodes + 1 is the smallest allowance that completes.
    if (left > nodes) {
      EXPECT_EQ(iccs_line(line), iccs_line(full)) << left;
      EXPECT_EQ(counter, MATE_NODE_BUDGET - left + nodes) << left;
    } else {
      EXPECT_FALSE(line) << left;
      EXPECT_EQ(counter, MATE_NODE_BUDGET) << left;
    }
  }
}

// mate_check keeps what it learnt from one iteration for the next ones: its answers are those
// of iterating the literal search with one shared counter.
TEST(MateCheck, IterationsAgreeWithTheLiteralSearch) {
  std::mt19937_64 rng(57);
  int mates = 0;
  for (int i = 0; i < 400; ++i) {
    const Board b = random_board(rng);
    const std::string fen = board_to_fen(b);
    if (!board_with_both_kings(fen)) continue;
    for (const bool exact : {false, true}) {
      std::optional<MoveList> slow;
      std::uint32_t counter = 0;
      // Depths 1 and 3 match the report's limit of two moves. The loop stops at the first mate,
      // and the counter runs on between depths.
      for (int depth = 1; depth <= 3 && !slow; depth += 2) slow = ref_search(b, depth, true, true, !exact, counter);
      const auto report = mate_check_report(fen, std::nullopt, 2, exact);
      ASSERT_TRUE(report.ok());
      const auto& solution = report.value()["solution"];
      std::string fast = "none";
      if (!solution.is_null()) {
        fast.clear();
        for (const auto& m : solution) fast += m.get<std::string>() + " ";
      }
      ASSERT_EQ(fast, iccs_line(slow)) << fen << (exact ? " exact" : "");
      mates += slow.has_value();
    }
  }
  EXPECT_GT(mates, 20);
}

// Positions a few plies before the end of real games (the record fixtures), with the answers
// of the plain search: found or not within the budget, and the whole line. The last move of
// each line is the first mate in move order, also where the search found a later one first.
TEST(MateCheck, RealRecordAnswersArePinned) {
  struct Case {
    const char* fen;
    bool exact;
    const char* solution;  // "null" where the budget runs out first
  };
  // Neither mode covers the other within the budget: the second board is solved by checks alone,
  // the third only by the exhaustive search.
  const Case cases[] = {
      {"3c1a3/4ak2r/6R2/8p/9/6N2/9/B7B/4K4/9 w", true, R"(["g4e5","g7f7","e5g6"])"},
      {"3c1a3/4ak2r/6R2/8p/9/6N2/9/B7B/4K4/9 w", false, R"(["g4e5","g7f7","e5g6"])"},
      {"3k5/5R3/2cab4/2p1R4/2b6/4P4/3N5/3CB4/1r1p5/4K4 w", true, "null"},
      {"3k5/5R3/2cab4/2p1R4/2b6/4P4/3N5/3CB4/1r1p5/4K4 w", false, R"(["d3e5","e6d6","d6g6","e5d7"])"},
      {"5k3/3Pa1P1P/b3b3P/9/9/9/9/3N1n3/4p4/3p1K3 b", true, R"(["e8f7","d0e0"])"},
      {"5k3/3Pa1P1P/b3b3P/9/9/9/9/3N1n3/4p4/3p1K3 b", false, "null"},
      {"2b1k2C1/3na2N1/5c3/p4P2p/9/3r5/P3R3P/8B/4A4/3AK4 w", true, R"(["h8f7","f7g9","e3e8"])"},
      {"2b1k2C1/3na2N1/5c3/p4P2p/9/3r5/P3R3P/8B/4A4/3AK4 w", false, "null"},
      {"4k4/4a4/4b3b/3N2N1p/p2C2p2/2B1C4/9/2n6/4A4/2c1KAB2 w", true, R"(["g6h8","e1d0","h8f7","d5f5"])"},
      {"5k3/4P4/3P5/4P1p2/3P5/4P1p2/5p3/5p3/6p2/4K4 w", true, R"(["e0d0","e6e7","e7f7","d0e0","f7f8"])"},
  };
  for (const auto& c : cases) {
    const auto r = mate_check_report(c.fen, std::nullopt, 30, c.exact);
    ASSERT_TRUE(r.ok()) << c.fen;
    EXPECT_EQ(r.value()["solution"].dump(), c.solution) << c.fen << (c.exact ? " exact" : "");
  }
}
