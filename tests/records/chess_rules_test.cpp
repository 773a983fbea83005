#include <gtest/gtest.h>

#include <random>
#include <set>

#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"

using namespace zentho::records;

namespace {

Board fen(std::string_view text) {
  auto b = parse_fen_board(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Board{});
}

int sq(const char* p) { return (p[1] - '0') * 9 + (p[0] - 'a'); }

bool has_move(const MoveList& moves, const char* iccs) {
  for (const auto& [f, t] : moves)
    if (move_to_iccs(f, t) == iccs) return true;
  return false;
}

}  // namespace

TEST(Perft, StartPosition) {
  const Board b = fen(START_FEN);
  EXPECT_EQ(perft(b, 1), 44u);
  EXPECT_EQ(perft(b, 2), 1920u);
  EXPECT_EQ(perft(b, 3), 79666u);
  EXPECT_EQ(perft(b, 4), 3290240u);
}

TEST(Perft, MiddleGame) {
  const Board b = fen("r1ba1a3/4kn3/2n1b4/pNp1p1p1p/4c4/6P2/P1P2R2P/1CcC5/9/2BAKAB2 w");
  EXPECT_EQ(perft(b, 1), 38u);
  EXPECT_EQ(perft(b, 2), 1128u);
  EXPECT_EQ(perft(b, 3), 43929u);
  EXPECT_EQ(perft(b, 4), 1339047u);
}

TEST(LegalMoves, StartOrderAndCount) {
  const MoveList moves = legal_moves(fen(START_FEN));
  ASSERT_EQ(moves.size(), 44u);
  EXPECT_EQ(move_to_iccs(moves[0].first, moves[0].second), "a0a1");
  EXPECT_EQ(count_legal_moves(fen(START_FEN)), 44);
  EXPECT_TRUE(has_legal_move(fen(START_FEN)));
  EXPECT_FALSE(side_in_check(fen(START_FEN)));
}

TEST(LegalMoves, FacingKingsAndOpeningTheFile) {
  // Kings face each other on file e: red to move is in check.
  EXPECT_TRUE(side_in_check(fen("4k4/9/9/9/9/9/9/9/9/4K4 w")));
  // The red chariot on e4 is the only thing between the kings: it may only
  // move along the file.
  const MoveList moves = legal_moves(fen("4k4/9/9/9/9/4R4/9/9/9/3K5 w"));
  EXPECT_TRUE(has_move(moves, "e4d4"));  // not pinned: red king is on d0
  const MoveList pinned = legal_moves(fen("4k4/9/9/9/9/4R4/9/9/9/4K4 w"));
  for (const auto& [f, t] : pinned) {
    if (f == sq("e4")) EXPECT_EQ(t % 9, 4) << move_to_iccs(f, t);
  }
  EXPECT_TRUE(has_move(pinned, "e4e9"));
  EXPECT_FALSE(has_move(pinned, "e4d4"));
}

TEST(LegalMoves, PinnedChariotAgainstChariot) {
  const MoveList moves = legal_moves(fen("3k5/9/9/9/4r4/9/9/4R4/9/4K4 w"));
  for (const auto& [f, t] : moves)
    if (f == sq("e2")) EXPECT_EQ(t % 9, 4) << move_to_iccs(f, t);
  EXPECT_TRUE(has_move(moves, "e2e5"));
}

TEST(Attacks, CannonScreensAndHorseLeg) {
  // One screen: check; two screens: none.
  EXPECT_TRUE(side_in_check(fen("3k5/9/9/9/9/4c4/9/4P4/9/4K4 w")));
  EXPECT_FALSE(side_in_check(fen("3k5/9/9/9/9/4c4/4p4/4P4/9/4K4 w")));
  // Black horse on f2 attacks e0 unless its leg f1 is taken.
  EXPECT_TRUE(side_in_check(fen("3k5/9/9/9/9/9/9/5n3/9/4K4 w")));
  EXPECT_FALSE(side_in_check(fen("3k5/9/9/9/9/9/9/5n3/5A3/4K4 w")));
  const TargetList blocked = piece_targets(fen("3k5/9/9/9/9/9/9/5n3/5A3/4K4 w"), sq("f2"));
  for (const auto t : blocked) EXPECT_NE(t / 9, 0) << int(t);
}

TEST(Targets, ElephantAdvisorSoldier) {
  // Red elephant on e4 (its own bank) never crosses.
  const TargetList e = piece_targets(fen("3k5/9/9/9/9/4B4/9/9/9/4K4 w"), sq("e4"));
  for (const auto t : e) EXPECT_LE(t, 44);
  EXPECT_EQ(e.count, 2);
  // Advisor on e1 stays in the palace: 4 diagonal targets.
  EXPECT_EQ(piece_targets(fen("3k5/9/9/9/9/9/9/9/4A4/4K4 w"), sq("e1")).count, 4);
  // Advisor on d0 has only e1.
  EXPECT_EQ(piece_targets(fen("3k5/9/9/9/9/9/9/9/9/3AK4 w"), sq("d0")).count, 1);
  // Soldier before the river: forward only; after: forward and sideways.
  EXPECT_EQ(piece_targets(fen("3k5/9/9/9/9/9/4P4/9/9/4K4 w"), sq("e3")).count, 1);
  EXPECT_EQ(piece_targets(fen("3k5/9/9/9/4P4/9/9/9/9/4K4 w"), sq("e5")).count, 3);
  EXPECT_EQ(piece_targets(fen(START_FEN), 45).count, 0);  // empty point
}

TEST(Rules, NoKing) {
  const Board b = fen("3k5/9/9/9/9/9/9/9/9/9 w");
  EXPECT_TRUE(side_in_check(b));
  EXPECT_TRUE(legal_moves(b).empty());
  EXPECT_FALSE(has_legal_move(b));
}

TEST(PointAndEats, ChariotAndCannonAtStart) {
  std::vector<ChessPieceInfo> pieces;
  for (const PieceInfo& p : fen_to_pieces(START_FEN))
    pieces.push_back({p.column, p.row, std::string(1, p.side), std::string(1, p.piece)});
  auto r = get_point_and_eats(pieces, {0, 9, "w", "r"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().dump(), R"({"eats":[],"points":["0,8","0,7"]})");
  r = get_point_and_eats(pieces, {1, 7, "w", "c"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["eats"].dump(), R"(["1,0"])");
  r = get_point_and_eats(pieces, {9, 7, "w", "c"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid selected piece");
  r = get_point_and_eats(pieces, {0, 9, "w", "K"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().dump(), R"({"eats":[],"points":[]})");
}

// The list-based targets agree with the board rules on random positions.
TEST(PointAndEats, AgreesWithBoardRules) {
  std::mt19937_64 rng(7);
  Board b = fen(START_FEN);
  for (int ply = 0; ply < 400; ++ply) {
    const MoveList moves = legal_moves(b);
    if (moves.empty()) {
      b = fen(START_FEN);
      continue;
    }
    const char side = b.side() == RED ? 'w' : 'b';
    std::vector<ChessPieceInfo> pieces;
    for (const PieceInfo& p : fen_to_pieces(board_to_fen(b)))
      pieces.push_back({p.column, p.row, std::string(1, p.side), std::string(1, p.piece)});
    for (const ChessPieceInfo& sel : pieces) {
      if (sel.square[0] != side) continue;
      const int from = (9 - sel.y) * 9 + sel.x;
      std::set<std::string> expected;
      for (const auto& [f, t] : moves)
        if (f == from) expected.insert(std::to_string(t % 9) + "," + std::to_string(9 - t / 9));
      auto r = get_point_and_eats(pieces, sel);
      ASSERT_TRUE(r.ok());
      std::set<std::string> got;
      for (const auto& v : r.value()["eats"]) got.insert(v.get<std::string>());
      for (const auto& v : r.value()["points"]) got.insert(v.get<std::string>());
      ASSERT_EQ(got, expected) << board_to_fen(b) << " piece " << int(sel.x) << "," << int(sel.y);
    }
    b = board_after_move(b, moves[rng() % moves.size()]);
  }
}

TEST(ChessPieceInfoJson, ObjectAndArrayForms) {
  auto a = chess_piece_info_from_json(nlohmann::json::parse(R"({"x":1,"y":2,"square":"w","piece_type":"c","z":0})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->x, 1);
  EXPECT_EQ(a->piece_type, "c");
  auto b = chess_piece_info_from_json(nlohmann::json::parse(R"([3,4,"b","p"])"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->square, "b");
  auto c = chess_piece_info_from_json(nlohmann::json::parse(R"([0,0,"红","r"])"));
  ASSERT_TRUE(c.ok());  // one character, though not one byte
  EXPECT_EQ(c->square, "红");
}

// Refusals carry the typed decoders' wording, like every other argument.
TEST(ChessPieceInfoJson, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"x":1,"y":2,"square":"w"})", "missing field `piece_type`"},
      {R"({"piece_type":"p"})", "missing field `x`"},
      {R"([1,2,"ww","p"])", R"(invalid value: string "ww", expected a character)"},
      {R"([1,2,"","p"])", R"(invalid value: string "", expected a character)"},
      {R"([1,2,"w",7])", "invalid type: integer `7`, expected a character"},
      {R"([256,2,"w","p"])", "invalid value: integer `256`, expected u8"},
      {R"([1,-1,"w","p"])", "invalid value: integer `-1`, expected u8"},
      {R"([1.5,2,"w","p"])", "invalid type: floating point `1.5`, expected u8"},
      {R"({"x":"1","y":2,"square":"w","piece_type":"p"})", R"(invalid type: string "1", expected u8)"},
      {R"([1,2,"w"])", "invalid length 3, expected struct ChessPieceInfo with 4 elements"},
      {R"([1,2,"w","p",0])", "invalid length 5, expected fewer elements in array"},
      {R"("w")", R"(invalid type: string "w", expected struct ChessPieceInfo)"},
      {"null", "invalid type: null, expected struct ChessPieceInfo"},
  };
  for (const auto& [text, error] : cases) {
    auto r = chess_piece_info_from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// A side text other than w and b is kept: such a piece is nobody's own piece
// when red or black moves, and a selected piece with it plays black's rules.
TEST(PointAndEats, OtherSideTextsAreKept) {
  std::vector<ChessPieceInfo> pieces = {{0, 9, "w", "r"}, {0, 8, "红", "p"}};
  auto r = get_point_and_eats(pieces, {0, 9, "w", "r"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().dump(), R"({"eats":["0,8"],"points":["1,9","2,9","3,9","4,9","5,9","6,9","7,9","8,9"]})");

  pieces = {{4, 4, "红", "p"}, {4, 6, "w", "p"}};
  r = get_point_and_eats(pieces, {4, 4, "红", "p"});
  ASSERT_TRUE(r.ok()) << r.error();
  // Black's rules: forward is y + 1, not yet across the river at y 4.
  EXPECT_EQ(r.value().dump(), R"({"eats":[],"points":["4,5"]})");
  r = get_point_and_eats(pieces, {4, 5, "红", "p"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().dump(), R"({"eats":["4,6"],"points":["3,5","5,5"]})");
}
