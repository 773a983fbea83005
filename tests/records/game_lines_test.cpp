#include <gtest/gtest.h>

#include "records/chess_board.h"
#include "records/game_from_fen.h"
#include "records/game_positions.h"

using namespace zentho::records;

namespace {
std::string next_of(const Move& m) {
  const auto ids = next_ids(m);
  return ids.empty() ? std::string() : ids[0];
}
}  // namespace

TEST(FenMoves, StartWithTwoMoves) {
  auto r = parse_fen_moves_text(std::string(START_FEN) + " moves h2e2 h9g7");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& list = r.value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "root");
  EXPECT_EQ(list[0].fen, START_FEN);
  EXPECT_EQ(list[1].from, "7,7");
  EXPECT_EQ(list[1].to, "4,7");
  EXPECT_EQ(list[1].piece, "wc");
  EXPECT_EQ(list[1].notation, "炮二平五");
  EXPECT_TRUE(list[1].fen.ends_with(" b"));
  EXPECT_EQ(list[2].piece, "bn");
  EXPECT_EQ(list[2].notation, "马８进７");
  EXPECT_TRUE(list[2].fen.ends_with(" w"));
  EXPECT_EQ(next_of(list[0]), list[1].id);
  EXPECT_EQ(next_of(list[1]), list[2].id);
  EXPECT_FALSE(list[2].next);
  EXPECT_TRUE(list[1].id.starts_with("1."));
  EXPECT_EQ(list[1].id.size(), 8u);
  EXPECT_TRUE(list[2].id.starts_with("2."));
  auto again = parse_fen_moves_text(std::string(START_FEN) + " moves h2e2 h9g7");
  EXPECT_NE(again.value()[1].id, list[1].id);
}

TEST(FenMoves, Errors) {
  EXPECT_EQ(parse_fen_moves_text(START_FEN).error(), "无moves类型Fen码得不到棋步！");
  auto root_only = parse_fen_moves_text(std::string(START_FEN) + " moves");
  ASSERT_TRUE(root_only.ok());
  EXPECT_EQ(root_only.value().size(), 1u);
  for (const char* tail : {" moves e4e5", " moves h2", " moves - - 0 1", " moves h2h2", " moves z2e2", " moves H2E2"})
    EXPECT_EQ(parse_fen_moves_text(std::string(START_FEN) + tail).error(), "数据错误！") << tail;
  // A capture removes the piece on the to-point.
  auto cap = parse_fen_moves_text(std::string(START_FEN) + " moves h2h9");
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(cap.value()[1].fen, "rnbakabCr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C7/9/RNBAKABNR b");
}

TEST(GamePositions, MainLineVariationAndRepetition) {
  auto r = parse_fen_moves_text(std::string(START_FEN) + " moves h2e2 h9g7");
  ASSERT_TRUE(r.ok());
  std::vector<Move> game = r.value();
  auto positions = collect_game_positions(game);
  ASSERT_EQ(positions.size(), 3u);
  const std::uint64_t start_hash = board_zobrist_hash(*parse_fen_board(START_FEN));
  for (const auto& p : positions) {
    EXPECT_TRUE(p.main_seen);
    EXPECT_TRUE(p.reference.empty());
    if (p.fen_hash == start_hash) EXPECT_EQ(p.next, std::vector<std::uint64_t>{6367});
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end(),
                             [](const auto& a, const auto& b) { return a.fen_hash < b.fen_hash; }));

  // A variation at the root: its code goes to reference, its position is off the main line.
  Move var;
  var.id = "1.var";
  var.from = "1,7";
  var.to = "4,7";
  var.piece = "wc";
  var.fen = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/4C2C1/9/RNBAKABNR b";
  game[0].next = Next{std::vector<std::string>{game[1].id, var.id}};
  game.push_back(var);
  // A move that does not fit (from an empty point) is left out.
  Move bad;
  bad.id = "2.bad";
  bad.from = "4,4";
  bad.to = "4,5";
  bad.fen = START_FEN;
  game[2].next = Next{std::vector<std::string>{game[2].id.empty() ? "" : bad.id}};
  game.push_back(bad);  // returns to the start position: merged with the root
  positions = collect_game_positions(game);
  bool saw_var = false;
  for (const auto& p : positions) {
    if (p.fen_hash == start_hash) {
      EXPECT_EQ(p.next, std::vector<std::uint64_t>{6367});
      EXPECT_EQ(p.reference, std::vector<std::uint64_t>{(1 + 63) * 90 + (4 + 63)});
      EXPECT_TRUE(p.main_seen);
    }
    if (p.fen_hash == board_zobrist_hash(*parse_fen_board(var.fen))) {
      saw_var = true;
      EXPECT_FALSE(p.main_seen);
    }
  }
  EXPECT_TRUE(saw_var);
  EXPECT_EQ(positions.size(), 4u);

  // Without a root nothing is on the main line.
  game.erase(game.begin());
  for (const auto& p : collect_game_positions(game)) {
    EXPECT_FALSE(p.main_seen);
    EXPECT_TRUE(p.next.empty());
  }
  EXPECT_EQ(next_ids_list(game[0]).size(), 1u);
}

// Point texts are decimal numbers with an optional "+"; moves that do not fit
// the position (empty from-point, a piece of the side not to move, an own piece
// on the to-point, no movement) are left out.
TEST(GamePositions, PointTextsAndMovesThatDoNotFit) {
  struct Child {
    const char* from;
    const char* to;
  };
  const Child children[] = {
      {"+7,7", "4,7"},  {"7,+7", "+4,+7"}, {"07,07", "4,7"}, {"1,7", "1,0"},  // read
      {"7,7", "4, 7"},  {"7 ,7", "4,7"},   {"-1,7", "4,7"},  {"+,7", "4,7"},  {"7,", "4,7"},
      {"7,7,1", "4,7"}, {"9,7", "4,7"},    {"7,10", "4,7"},  {"7,7", ""},     {"７,7", "4,7"},
      {"7,7", "7,9"},   {"7,7", "7,7"},    {"4,5", "4,4"},   {"1,2", "1,3"},
  };
  std::vector<Move> game;
  Move root;
  root.id = "root";
  root.fen = START_FEN;
  std::vector<std::string> ids = {"missing"};  // the main line ends at the root
  for (std::size_t i = 0; i < std::size(children); ++i) {
    Move m;
    m.id = "c" + std::to_string(i);
    m.from = children[i].from;
    m.to = children[i].to;
    ids.push_back(m.id);
    game.push_back(m);
  }
  root.next = Next{ids};
  game.insert(game.begin(), root);
  const auto positions = collect_game_positions(game);
  ASSERT_EQ(positions.size(), 1u);  // the children have no readable FEN
  EXPECT_TRUE(positions[0].main_seen);
  EXPECT_TRUE(positions[0].next.empty());
  EXPECT_EQ(positions[0].reference, (std::vector<std::uint64_t>{(1 + 63) * 90 + 1, 6367}));
}
