/*
 * Checks how positions travel between FEN text, the 90-cell board and its hash. Text is parsed
 * into a board, cells are read as rank * 9 + file with red's home rank at 0, and the board is
 * written back and compared. The hash tests parse small boards and replay the key generator by
 * hand, which pins the order in which keys are drawn. The tests share no state, and the random one
 * uses a fixed seed.
 */
#include <gtest/gtest.h>

#include <random>

#include "records/chess_board.h"
#include "records/chess_util.h"

using namespace zentho::records;

TEST(Fen, StartRoundTrip) {
  auto b = parse_fen_board(START_FEN);
  ASSERT_TRUE(b);
  // FEN lists black's back row first, yet cells count from red's, so the last row of the text
  // lands on cells 0 to 8. A code is colour plus kind: red's cannon is 8 + 6 = 14, black's king 16
  // + 1 = 17.
  const std::uint8_t rank0[9] = {13, 12, 11, 10, 9, 10, 11, 12, 13};
  for (int f = 0; f < 9; ++f) EXPECT_EQ((*b)[f], rank0[f]);
  EXPECT_EQ((*b)[2 * 9 + 1], 14);
  EXPECT_EQ((*b)[2 * 9 + 7], 14);
  EXPECT_EQ((*b)[3 * 9 + 4], 15);
  EXPECT_EQ((*b)[9 * 9 + 4], 17);
  EXPECT_EQ(b->side(), RED);
  EXPECT_EQ(board_to_fen(*b), START_FEN);
}

TEST(Fen, SideWordsAndExtraFields) {
  const std::string placement = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR";
  for (const char* side : {" r", " W", " R", " w"}) {
    auto b = parse_fen_board(placement + side);
    ASSERT_TRUE(b) << side;
    EXPECT_EQ(b->side(), RED);
  }
  auto b = parse_fen_board(placement + " b - - 0 1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->side(), BLACK);
  // Writing keeps just the placement and the side letter; the extra fields are not stored.
  EXPECT_EQ(board_to_fen(*b), placement + " b");
  auto spaced = parse_fen_board("\t\n  " + placement + " \r\n\t B  \n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->side(), BLACK);
  // Unicode blanks separate the fields too (U+3000, U+00A0).
  EXPECT_TRUE(parse_fen_board(placement + "\u3000w"));
  EXPECT_TRUE(parse_fen_board(placement + "\u00a0w"));
}

TEST(Fen, MalformedTextsYieldNothing) {
  const char* bad[] = {
      "",
      "w",
      "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR",  // one word
      "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/RNBAKABNR w",  // 9 rows
      "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR/9 w",  // 11 rows
      "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR/ w",  // trailing slash
      "rnbakabnr/9/1c5c1/p1p1p1p1p/9//P1P1P1P1P/1C5C1/9/RNBAKABNR w",  // empty row
      "rnbakabnr/8/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w",  // sums to 8
      "rnbakabnr/9/1c5c2/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w",  // sums to 10
      "rnbakabnr/90/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w",  // digit 0
      "rnbakabnr/09/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w",
      "rnbakabnr/9k/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w",  // letter after 9
      "rhbakabhr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w",  // H
      "rnekakenr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w",  // E
      "rnbakabnr/９/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w",  // full-width 9
      "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR wb",
      "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR red",
      "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR x",
      "//////////// w",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_fen_board(text)) << text;
}

TEST(Fen, RandomBytesNeverCrash) {
  std::mt19937_64 rng(1);
  // The last three bytes together form U+3000, but they are drawn singly, so the strings also hold
  // broken UTF-8.
  const std::string alphabet = "rnbakcpRNBAKCP0123456789/ wb\t-\xe3\x80\x80";
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 80, ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    // A string that happens to parse must give a board that survives writing and reading again.
    if (auto b = parse_fen_board(s)) EXPECT_EQ(parse_fen_board(board_to_fen(*b)), b);
  }
}

TEST(Fen, BothKings) {
  EXPECT_TRUE(board_with_both_kings(START_FEN));
  EXPECT_FALSE(board_with_both_kings("9/9/9/9/9/9/9/9/9/4K4 w"));
  EXPECT_FALSE(board_with_both_kings("4k4/9/9/9/9/9/9/9/9/9 w"));
  EXPECT_FALSE(board_with_both_kings("garbage"));
}

TEST(PieceText, Codes) {
  EXPECT_EQ(piece_code_text(14), "wc");
  EXPECT_EQ(piece_code_text(17), "bk");
  EXPECT_EQ(piece_code_text(9), "wk");
  EXPECT_EQ(piece_code_text(23), "bp");
  // Code 0, an empty cell, has no kind and falls back to "b?".
  EXPECT_EQ(piece_code_text(0), "b?");
}

TEST(Zobrist, SideKeyEmptyBoardAndStability) {
  auto b = parse_fen_board(START_FEN).value();
  Board other = b;
  other.flip_side();
  EXPECT_EQ(board_zobrist_hash(b) ^ board_zobrist_hash(other), zobrist_side_key());
  // Neither an empty cell nor red to move adds a key, so the side key enters the hash for black
  // only.
  EXPECT_EQ(board_zobrist_hash(parse_fen_board("9/9/9/9/9/9/9/9/9/9 w").value()), 0u);
  // Fixed generator: the first key (red king on cell 0) is the first
  // xorshift64 output of the seed.
  std::uint64_t x = 0x123456789abcdef0ULL;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  EXPECT_EQ(board_zobrist_hash(parse_fen_board("9/9/9/9/9/9/9/9/9/K8 w").value()), x);
  // A black soldier on cell 89: row 13, the last of the 1,260 keys.
  std::uint64_t y = 0x123456789abcdef0ULL, k1260 = 0, side = 0;
  // Keys run by kind, then by cell: 13 * 90 + 89 = 1259 counted from zero, which is output 1260.
  // The side key is the next output, 1261.
  for (int i = 1; i <= 1261; ++i) {
    y ^= y << 13;
    y ^= y >> 7;
    y ^= y << 17;
    if (i == 1260) k1260 = y;
    if (i == 1261) side = y;
  }
  EXPECT_EQ(board_zobrist_hash(parse_fen_board("8p/9/9/9/9/9/9/9/9/9 w").value()), k1260);
  EXPECT_EQ(zobrist_side_key(), side);
}

TEST(Whitespace, Normalize) {
  EXPECT_EQ(normalize_whitespace("  a \t b\n"), "a b");
  // Runs of Unicode blanks shrink to one plain space, and those at the ends vanish.
  EXPECT_EQ(normalize_whitespace("\u3000x\u2003y\u0085"), "x y");
  EXPECT_EQ(normalize_whitespace(""), "");
}
