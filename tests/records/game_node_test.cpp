/*
 * Checks how tree_to_moves flattens a GameTree into a move list with ids, points, notation and
 * FENs. Tests grow a tree with add_child, whose returned index names the parent for later calls,
 * then convert it in strict or lenient mode. Strict mode turns an unplayable move into an error
 * for the whole tree, while lenient mode drops that move with everything below it.
 */
#include <gtest/gtest.h>

#include "records/chess_board.h"
#include "records/game_node.h"
#include "records/move_tree.h"

namespace zentho::records {
namespace {

const std::string kStart(START_FEN);

TEST(GameNodeTree, RootWithoutChildren) {
  GameTree t(kStart);
  t[0].comment = "开局";
  auto moves = tree_to_moves(t, false);
  ASSERT_TRUE(moves.ok());
  ASSERT_EQ(moves->size(), 1u);
  EXPECT_EQ((*moves)[0].id, "root");
  EXPECT_EQ((*moves)[0].note, "开局");
  EXPECT_EQ((*moves)[0].fen, kStart);
  EXPECT_FALSE((*moves)[0].next);
}

TEST(GameNodeTree, MovesVariationsAndIds) {
  GameTree t(kStart);
  auto a = t.add_child(0, "", std::string("h2e2"));
  auto b = t.add_child(a, "好", std::string("h9g7"));
  t.add_child(b, std::nullopt, std::string("h0g2"));
  auto v = t.add_child(a, std::nullopt, std::string("b9c7"));
  (void)v;
  auto moves = tree_to_moves(t, false);
  ASSERT_TRUE(moves.ok());
  const auto& m = *moves;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1].notation, "炮二平五");
  EXPECT_EQ(m[1].from, "7,7");
  EXPECT_EQ(m[1].to, "4,7");
  EXPECT_EQ(m[1].piece, "wc");
  EXPECT_EQ(m[1].fen, "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b");
  EXPECT_EQ(m[1].id.substr(0, 2), "1.");
  // The id is "1." plus seven more characters.
  EXPECT_EQ(m[1].id.size(), 9u);
  EXPECT_EQ(m[2].id.substr(0, 2), "2.");
  EXPECT_EQ(m[2].note, "好");
  // the main line comes first, then the variation of the same parent
  EXPECT_EQ(m[3].notation, "马二进三");
  EXPECT_EQ(m[4].notation, "马２进３");
  // Children stay in the order they were added, so the main continuation is listed ahead of the
  // variation.
  EXPECT_EQ(m[1].next, Next(std::vector<std::string>{m[2].id, m[4].id}));
  EXPECT_EQ(m[2].next, Next(m[3].id));
}

TEST(GameNodeTree, LettersBeyondIAreDroppedInBothModes) {
  GameTree t(kStart);
  // Files run from a to i, so "j0" is no point. The reply below this node goes with it, although
  // it would be playable by itself.
  auto bad = t.add_child(0, std::nullopt, std::string("j0a0"));
  t.add_child(bad, std::nullopt, std::string("h9g7"));
  t.add_child(0, std::nullopt, std::string("中国"));
  t.add_child(0, std::nullopt, std::nullopt);
  t.add_child(0, std::nullopt, std::string("b0c2"));
  for (bool lenient : {false, true}) {
    auto moves = tree_to_moves(t, lenient);
    ASSERT_TRUE(moves.ok());
    ASSERT_EQ(moves->size(), 2u);
    EXPECT_EQ((*moves)[1].notation, "马八进七");
  }
}

TEST(GameNodeTree, StrictFailsLenientDrops) {
  GameTree t(kStart);
  t.add_child(0, std::nullopt, std::string("h2e2"));
  // Point e4 is empty at the start.
  auto empty_from = t.add_child(0, std::nullopt, std::string("e4e5"));
  t.add_child(empty_from, std::nullopt, std::string("h9g7"));
  t.add_child(0, std::nullopt, std::string("a0a"));  // not a move of two points
  auto strict = tree_to_moves(t, false);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), "数据错误！");
  auto lenient = tree_to_moves(t, true);
  ASSERT_TRUE(lenient.ok());
  ASSERT_EQ(lenient->size(), 2u);
  // With one child left, next is a plain string and not a list.
  EXPECT_EQ((*lenient)[0].next, Next((*lenient)[1].id));
}

TEST(GameNodeTree, CaptureAndSideField) {
  // The side field lets black move first, and the side then alternates with each ply.
  GameTree t("4k4/9/9/9/9/9/9/9/4r4/3K5 b");
  auto c = t.add_child(0, std::nullopt, std::string("e1d1"));
  t.add_child(c, std::nullopt, std::string("d0d1"));
  auto moves = tree_to_moves(t, false);
  ASSERT_TRUE(moves.ok());
  EXPECT_EQ((*moves)[1].fen, "4k4/9/9/9/9/9/9/9/3r5/3K5 w");
  EXPECT_EQ((*moves)[2].fen, "4k4/9/9/9/9/9/9/9/3K5/9 b");  // the chariot is gone

  GameTree no_side("4k4/9/9/9/9/9/9/9/4R4/3K5");
  no_side.add_child(0, std::nullopt, std::string("e1e2"));
  auto m2 = tree_to_moves(no_side, false);
  ASSERT_TRUE(m2.ok());
  // Without a side field, the FEN after red's move must still name black as next.
  EXPECT_EQ((*m2)[1].fen.back(), 'b');
}

TEST(GameNodeTree, DeepChainConvertsAndReleasesFlat) {
  GameTree t(kStart);
  NodeIndex cur = 0;
  // Four hops bring both horses home, so the chain can go on without running out of moves.
  // Recursion over it would go 300,000 calls deep.
  const char* hops[4] = {"b0c2", "b9c7", "c2b0", "c7b9"};
  for (std::size_t i = 0; i < 300'000; ++i) cur = t.add_child(cur, std::nullopt, std::string(hops[i % 4]));
  auto moves = tree_to_moves(t, false);
  ASSERT_TRUE(moves.ok());
  EXPECT_EQ(moves->size(), 300'001u);
  EXPECT_EQ(moves->back().id.substr(0, 7), "300000.");
}

}  // namespace
}  // namespace zentho::records
