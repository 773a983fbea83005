#include <gtest/gtest.h>

#include "records/chess_board.h"
#include "records/chess_rules.h"
#include "records/chess_util.h"

#include <random>

using namespace zentho::records;

TEST(PieceList, FromAndToFen) {
  const PieceList start = fen_to_pieces(START_FEN);
  ASSERT_EQ(start.size(), 32u);
  EXPECT_EQ(start.front(), (PieceInfo{'b', 'r', 'a', 9, 0, 0}));
  EXPECT_EQ(start.back(), (PieceInfo{'w', 'r', 'i', 0, 8, 9}));
  EXPECT_EQ(pieces_to_fen(start, 'w'), START_FEN);
  EXPECT_TRUE(pieces_to_fen(start, 'x').ends_with(" b"));
}

TEST(PieceList, LenientReading) {
  // H occupies column 1 without a piece; the row is cut at column 9.
  PieceList p = fen_to_pieces("1H7k/9/9/9/9/9/9/9/9/9/9/R8 w");
  ASSERT_EQ(p.size(), 0u);  // k beyond column 9 dropped; eleventh row ignored
  p = fen_to_pieces("1H1k5");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].column, 3);
  p = fen_to_pieces("0k");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].column, 0);
  PieceList q = fen_to_pieces(START_FEN);
  const PieceInfo removed = remove_piece_at(q, 1);
  EXPECT_EQ(removed.piece, 'n');
  EXPECT_EQ(q.size(), 31u);
  EXPECT_EQ(q[1].piece, 'b');
}

TEST(Iccs, Conversions) {
  EXPECT_EQ(move_to_iccs(25, 22), "h2e2");
  auto m = parse_iccs_move("h2e2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->from_file, U'h');
  EXPECT_EQ(m->to_file, U'e');
  EXPECT_EQ(m->from_rank, 2);
  EXPECT_EQ(m->to_rank, 2);
  EXPECT_TRUE(parse_iccs_move("H2e2xyz"));
  EXPECT_FALSE(parse_iccs_move("h2e"));
  EXPECT_FALSE(parse_iccs_move("hhee"));
  EXPECT_FALSE(parse_iccs_move(""));
  EXPECT_FALSE(parse_iccs_move("\xe4\xb8"));
}

TEST(TextHelpers, RandomFullwidthEcco) {
  std::mt19937_64 rng(3);
  const std::string id = random_alnum(rng, 6);
  ASSERT_EQ(id.size(), 6u);
  for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_EQ(to_fullwidth_digits("炮2平5"), "炮２平５");
  EXPECT_EQ(to_fullwidth_digits("炮二平五x"), "炮二平五x");
  EXPECT_EQ(extract_ecco_code("A00 起马局"), "A00");
  EXPECT_EQ(extract_ecco_code("中炮 (c45), 变例"), "C45");
  EXPECT_EQ(extract_ecco_code("F01 A1 A001"), "");
  EXPECT_EQ(extract_ecco_code("没有"), "");
}

TEST(Notation, TableOfMoves) {
  struct Case {
    const char* fen;
    int fc, fr, tc, tr;
    const char* text;
  };
  const Case cases[] = {
      {START_FEN.data(), 7, 7, 4, 7, "炮二平五"},
      {START_FEN.data(), 1, 0, 2, 2, "马２进３"},
      {START_FEN.data(), 7, 9, 6, 7, "马二进三"},
      {START_FEN.data(), 5, 9, 4, 8, "仕四进五"},
      // Two red chariots on file a (rows 5 and 9).
      {"4k4/9/9/9/9/R8/9/9/9/R3K4 w", 0, 5, 0, 3, "前车进二"},
      {"4k4/9/9/9/9/R8/9/9/9/R3K4 w", 0, 9, 0, 8, "后车进一"},
      // Two black chariots on one file: the larger row is in front.
      {"r3k4/9/9/9/r8/9/9/9/9/4K4 b", 0, 4, 0, 5, "前车进１"},
      {"r3k4/9/9/9/r8/9/9/9/9/4K4 b", 0, 0, 0, 1, "后车进１"},
      // Three red soldiers on one file.
      {"4k4/9/P8/P8/P8/9/9/9/9/4K4 w", 0, 2, 0, 1, "前兵进一"},
      {"4k4/9/P8/P8/P8/9/9/9/9/4K4 w", 0, 3, 1, 3, "二兵平八"},
      {"4k4/9/P8/P8/P8/9/9/9/9/4K4 w", 0, 4, 1, 4, "后兵平八"},
      // Advisors on one file keep the file number.
      {"4k4/9/9/9/9/9/9/3A5/4K4/3A5 w", 3, 9, 4, 8, "仕六进五"},
      // Black vertical moves.
      {"r3k4/9/9/9/9/9/9/9/9/4K4 b", 0, 0, 0, 1, "车１进１"},
      {"4k4/r8/9/9/9/9/9/9/9/4K4 b", 0, 1, 0, 0, "车１退１"},
  };
  for (const Case& c : cases) {
    auto text = chinese_move_notation(static_cast<std::uint8_t>(c.fc), static_cast<std::uint8_t>(c.fr),
                                      static_cast<std::uint8_t>(c.tc), static_cast<std::uint8_t>(c.tr),
                                      fen_to_pieces(c.fen));
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text) << c.fen;
  }
  EXPECT_FALSE(chinese_move_notation(4, 4, 4, 5, fen_to_pieces(START_FEN)));

  // Two chariots on one point (a hand-made list): the one earlier in the list counts as front.
  PieceList same = fen_to_pieces("4k4/9/9/9/9/R8/9/9/9/4K4 w");
  same.push_back(same[1]);
  EXPECT_EQ(chinese_move_notation(0, 5, 0, 4, same), "前车进一");
  same.push_back(fen_to_pieces("4k4/9/9/9/9/9/9/R8/9/4K4 w")[1]);
  EXPECT_EQ(chinese_move_notation(0, 5, 0, 4, same), "前车进一");
  EXPECT_EQ(chinese_move_notation(0, 7, 0, 6, same), "后车进一");
}

// Every occupancy of a row (all 512) in the first, a middle and the last row, written by the
// list and by the grid as the rows are filled one move at a time: the counts of empty cells
// and the letters as a plain reading of the cells gives them.
TEST(PlacementGrid, EveryRowPatternWritesItsFen) {
  for (int row : {0, 4, 9}) {
    for (unsigned mask = 0; mask < 512; ++mask) {
      PieceList list;
      std::string text;
      int empty = 0;
      for (int c = 0; c < 9; ++c) {
        if (!(mask >> c & 1u)) {
          ++empty;
          continue;
        }
        PieceInfo p;
        p.side = c % 2 ? 'b' : 'w';
        p.piece = "kabnrcpkr"[c];
        set_piece_point(p, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(row));
        list.push_back(p);
        if (empty) text += static_cast<char>('0' + empty);
        empty = 0;
        text += p.side == 'w' ? static_cast<char>(p.piece - 'a' + 'A') : p.piece;
      }
      if (empty) text += static_cast<char>('0' + empty);
      std::string expected;
      for (int r = 0; r < 10; ++r) expected += (r ? "/" : "") + (r == row ? text : std::string("9"));
      expected += " w";
      ASSERT_EQ(pieces_to_fen(list, 'w'), expected) << mask;
      ASSERT_EQ(PlacementGrid(list).fen('w'), expected) << mask;
      // The same row reached by moves: every piece stepped in from the row below (or above).
      const int from_row = row == 9 ? 8 : row + 1;
      PieceList below = list;
      for (PieceInfo& p : below) set_piece_point(p, p.column, static_cast<std::uint8_t>(from_row));
      PlacementGrid grid(below);
      for (const PieceInfo& p : list) grid.move(p.column, from_row, p.column, row);
      ASSERT_EQ(grid.fen('w'), expected) << mask;
    }
  }
}

// The grid's FEN after each move is the list's FEN, captures and a null move included; a list
// with two pieces on one point is written as the list writes it.
TEST(PlacementGrid, FollowsTheList) {
  auto play = [](PieceList& list, int fc, int fr, int tc, int tr) {
    std::size_t from = 0;
    while (list[from].column != fc || list[from].row != fr) ++from;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (i != from && list[i].column == tc && list[i].row == tr) {
        remove_piece_at(list, i);
        if (i < from) --from;
        break;
      }
    set_piece_point(list[from], static_cast<std::uint8_t>(tc), static_cast<std::uint8_t>(tr));
  };
  const int moves[][4] = {{7, 7, 4, 7}, {7, 0, 6, 2}, {4, 7, 4, 3}, {4, 3, 4, 3}, {6, 2, 4, 3}, {0, 9, 0, 8}};
  PieceList list = fen_to_pieces(START_FEN);
  PlacementGrid grid(list);
  char side = 'w';
  for (const auto& m : moves) {
    play(list, m[0], m[1], m[2], m[3]);
    grid.move(m[0], m[1], m[2], m[3]);
    side = side == 'w' ? 'b' : 'w';
    EXPECT_EQ(grid.fen(list, side), pieces_to_fen(list, side));
  }

  PieceList shared = fen_to_pieces("4k4/9/9/9/9/9/9/9/9/R3K4 w");
  shared.push_back(shared[0]);  // a second king on black's king's point
  PlacementGrid g2(shared);
  play(shared, 4, 0, 4, 1);
  g2.move(4, 0, 4, 1);
  EXPECT_EQ(g2.fen(shared, 'b'), pieces_to_fen(shared, 'b'));
  EXPECT_EQ(g2.fen(shared, 'b'), "4k4/4k4/9/9/9/9/9/9/9/R3K4 b");
}

// Played on the grid alone, an exact grid gives the list's notation of every legal move and
// the list's FEN after each move: random games from the start and from crowded files.
TEST(PlacementGrid, ExactGridAnswersAsTheList) {
  const std::string_view starts[] = {START_FEN, "3k5/4P4/4P4/4P4/4P4/9/9/9/9/4K4 w", "3k5/9/9/2P1P1P2/2P1P1P2/9/9/9/9/4K4 w",
                          "2bak4/4a4/4b4/9/4r4/4r4/9/4R4/4R4/3K5 b", "4k4/9/9/9/9/2p1p1p2/2p1p1p2/2p3p2/9/3K5 b"};
  std::mt19937 rng(7);
  std::size_t checked = 0;
  for (std::string_view fen : starts) {
    for (int game = 0; game < 6; ++game) {
      Board board = *parse_fen_board(fen);
      PieceList list = fen_to_pieces(fen);
      PlacementGrid grid(list);
      ASSERT_TRUE(grid.exact());
      for (int ply = 0; ply < 60; ++ply) {
        const PieceList here = fen_to_pieces(board_to_fen(board));
        const MoveList moves = legal_moves(board);
        if (moves.empty()) break;
        for (const auto& [from, to] : moves) {
          const int fc = from % 9, fr = 9 - from / 9, tc = to % 9, tr = 9 - to / 9;
          auto want = chinese_move_notation(static_cast<std::uint8_t>(fc), static_cast<std::uint8_t>(fr),
                                            static_cast<std::uint8_t>(tc), static_cast<std::uint8_t>(tr), here);
          ASSERT_TRUE(want);
          ASSERT_EQ(grid.notation(fc, fr, tc, tr), *want) << board_to_fen(board);
          ++checked;
        }
        // Every piece to every point, legal or not, and to the tenth file a DhtmlXQ digit can name.
        if (ply % 8 == 0)
          for (const PieceInfo& p : here)
            for (int tc = 0; tc <= 9; ++tc)
              for (int tr = 0; tr <= 9; ++tr) {
                auto want = chinese_move_notation(p.column, p.row, static_cast<std::uint8_t>(tc),
                                                  static_cast<std::uint8_t>(tr), here);
                ASSERT_TRUE(want);
                ASSERT_EQ(grid.notation(p.column, p.row, tc, tr), *want) << board_to_fen(board) << " " << tc << tr;
              }
        const auto mv = moves[std::uniform_int_distribution<std::size_t>(0, moves.size() - 1)(rng)];
        grid.move(mv.first % 9, 9 - mv.first / 9, mv.second % 9, 9 - mv.second / 9);
        board = board_after_move(board, mv);
        const char side = board.side() == RED ? 'w' : 'b';
        ASSERT_TRUE(grid.exact());
        ASSERT_EQ(grid.fen(side), pieces_to_fen(fen_to_pieces(board_to_fen(board)), side));
      }
    }
  }
  EXPECT_GT(checked, 10000u);
}

TEST(PlacementGrid, ExactOnlyForOnePieceAPointOfKnownKind) {
  PieceList list = fen_to_pieces("4k4/9/9/9/9/9/9/9/9/R3K4 w");
  EXPECT_TRUE(PlacementGrid(list).exact());
  PieceList shared = list;
  shared.push_back(shared[0]);
  EXPECT_FALSE(PlacementGrid(shared).exact());
  PieceList off = list;
  off[0].row = 10;
  EXPECT_FALSE(PlacementGrid(off).exact());
  PieceList unknown = list;
  unknown[0].piece = 'x';
  EXPECT_FALSE(PlacementGrid(unknown).exact());
  PieceList no_side = list;
  no_side[0].side = '?';
  EXPECT_FALSE(PlacementGrid(no_side).exact());
  // A move off the board ends it too.
  PlacementGrid grid(list);
  grid.move(0, 9, 9, 9);
  EXPECT_FALSE(grid.exact());
}

TEST(Notation, NamesAndNumbers) {
  EXPECT_EQ(piece_name_zh('k', 'w'), "帅");
  EXPECT_EQ(piece_name_zh('p', 'b'), "卒");
  EXPECT_EQ(piece_name_zh('n', 'x'), "马");
  EXPECT_EQ(piece_name_zh('a', 'x'), "未知");
  EXPECT_EQ(piece_name_zh('z', 'w'), "未知");
  EXPECT_EQ(parse_notation_number("五", true).value(), 5);
  EXPECT_EQ(parse_notation_number("7", false).value(), 7);
  EXPECT_EQ(parse_notation_number("５", false).error(), "无效的数字: ５");
  EXPECT_EQ(parse_notation_number("x", true).error(), "无效的中文数字");
}

TEST(Patterns, FindMovesAndFen) {
  auto moves = regex_find_all(chinese_move_regex(), "1. 炮二平五 马８进７ 2. 前车进二");
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[1].groups[1], "马８进７");
  auto iccs = regex_find_all(iccs_move_regex(), "H2-E2 h9g7 xh2e2 a0a1");
  ASSERT_EQ(iccs.size(), 3u);
  EXPECT_EQ(iccs[0].groups[1], "H2");
  EXPECT_EQ(iccs[0].groups[2], "E2");
  const std::string text = std::string("位置: ") + std::string(START_FEN) + " - - 0 1";
  auto fen = regex_find(fen_in_text_regex(), text);
  ASSERT_TRUE(fen);
  EXPECT_EQ(fen->groups[1], START_FEN);
  EXPECT_FALSE(regex_find(fen_in_text_regex(), "no fen here"));
  EXPECT_TRUE(regex_find_all(chinese_move_regex(), "\xff\xfe").empty());  // invalid UTF-8
}
