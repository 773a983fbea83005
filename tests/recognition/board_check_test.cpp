// The plausibility check and the grid-to-board mapping.
#include "recognition/board_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zentho::recognition {
namespace {

// Feeds hand-written positions to the plausibility check and hand-written letter grids to the
// board mapping, and compares the exact results. Placements are parsed here with red to move. A
// placement that does not parse is recorded as a failure and replaced by an empty board, so the
// remaining rows still run. The check reports a single problem, so some rows break two rules at
// once to pin down which is reported first.
records::Board from_fen(const std::string& placement) {
  auto b = records::parse_fen_board(placement + " w");
  EXPECT_TRUE(b) << placement;
  return b ? *b : records::Board{};
}

struct Case {
  const char* what;
  const char* placement;
  std::optional<std::string> problem;
};

// Placement rows run from rank 9 down to rank 0, so a king in the fourth row stands on rank 6. In
// the last row a soldier on rank 0 is reported ahead of the three chariots.
TEST(RecognizedPosition, FirstProblemOfTheBoard) {
  const Case cases[] = {
      {"start position", "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR", std::nullopt},
      {"empty board: red's king first", "9/9/9/9/9/9/9/9/9/9", "缺少红帅"},
      {"only black's king missing", "9/9/9/9/9/9/9/9/9/4K4", "缺少黑将"},
      {"two kings on different files", "3k5/9/9/9/9/9/9/9/9/4K4", std::nullopt},
      {"kings facing on one file", "4k4/9/9/9/9/9/9/9/9/4K4", "将帅照面（中间无子）"},
      {"a horse between the kings", "4k4/9/9/9/4n4/9/9/9/9/4K4", std::nullopt},
      {"three red chariots", "3k5/9/9/9/9/9/9/R8/R8/R3K4", "红车 有 3 个（最多 2 个）"},
      {"six black soldiers", "3k5/9/9/p1p1p1p1p/p8/9/9/9/9/4K4", "黑卒 有 6 个（最多 5 个）"},
      {"red soldier behind its start (rank 2)", "3k5/9/9/9/9/9/9/P8/9/4K4", "兵位置不对（退后了或不在兵位上）"},
      {"red soldier on rank 3, file 1", "3k5/9/9/9/9/9/1P7/9/9/4K4", "兵位置不对（退后了或不在兵位上）"},
      {"red soldier across the river on file 1", "3k5/9/9/9/1P7/9/9/9/9/4K4", std::nullopt},
      {"black soldier across the river on file 1", "3k5/9/9/9/9/1p7/9/9/9/4K4", std::nullopt},
      {"black soldier behind its start", "3k5/p8/9/9/9/9/9/9/9/4K4", "卒位置不对（退后了或不在兵位上）"},
      {"red elephant on (4, 2)", "3k5/9/9/9/9/9/9/4B4/9/4K4", std::nullopt},
      {"red elephant on (4, 4)", "3k5/9/9/9/9/4B4/9/9/9/4K4", "相不在自己的田字点上（过河或位置错了）"},
      {"black advisors on (5, 9) and (4, 8)", "3k1a3/4a4/9/9/9/9/9/9/9/4K4", std::nullopt},
      {"black advisor on (4, 9)", "3ka4/9/9/9/9/9/9/9/9/3K5", "士不在九宫的那五个点上"},
      {"red king outside its palace", "3k5/9/9/9/9/9/9/9/9/K8", "帅不在九宫内"},
      {"black king on rank 6", "9/9/9/3k5/9/9/9/9/9/4K4", "将不在九宫内"},
      {"lower index first: red king on rank 0 before black advisor on rank 9", "a2k5/9/9/9/9/9/9/9/9/K8",
       "帅不在九宫内"},
      {"position rules before counts", "3k5/9/9/9/9/9/9/R8/R8/R3K3P", "兵位置不对（退后了或不在兵位上）"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_recognized_position(from_fen(c.placement)), c.problem) << c.what;
}

TEST(RecognizedPosition, SideToMoveIsNotRead) {
  auto board = from_fen("rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR");
  // The board was parsed with red to move, so only this byte differs from the start position
  // accepted above.
  board[records::SIDE_BYTE] = records::BLACK;
  EXPECT_EQ(check_recognized_position(board), std::nullopt);
}

TEST(GridToBoard, TopRowIsBlacksBackRankAndUnknownLettersAreEmpty) {
  std::array<char32_t, 90> cells;
  cells.fill(U'.');
  EXPECT_EQ(records::board_to_fen(grid_to_board(cells)), "9/9/9/9/9/9/9/9/9/9 w");
  const std::u32string rows[10] = {U"rnbakabnr", U".........", U".c.....c.", U"p.p.p.p.p", U"xxxxxxxxx",
                                   U"....?....", U"P.P.P.P.P", U".C.....C.", U".........", U"RNBAKABNR"};
  // Cells are stored row by row from the top of the picture, nine to a row. The rows of x and ?
  // must come out as empty ranks.
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 9; ++c) cells[static_cast<std::size_t>(r * 9 + c)] = rows[r][static_cast<std::size_t>(c)];
  // The mapping turns the rows over: the bottom left cell, 9 * 9 + 0 = 81, lands at board index 0.
  auto board = grid_to_board(cells);
  EXPECT_EQ(records::board_to_fen(board), "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w");
  EXPECT_EQ(board[0], records::RED | records::CHARIOT);  // rank 0, file 0: bottom-left of the picture
}

TEST(PieceNames, ByColourAndType) {
  EXPECT_EQ(piece_name_cn(true, 1), "帅");
  EXPECT_EQ(piece_name_cn(false, 7), "卒");
  EXPECT_EQ(piece_name_cn(false, 4), "马");
  // Types run from 1 to 7; the values just outside, 0 and 8, get the general word for a piece.
  EXPECT_EQ(piece_name_cn(true, 0), "棋子");
  EXPECT_EQ(piece_name_cn(true, 8), "棋子");
}

}  // namespace
}  // namespace zentho::recognition
