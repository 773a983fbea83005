#include <gtest/gtest.h>

#include <random>

#include "records/chess_board.h"
#include "records/file_xqf.h"
#include "records/support/binfmt_support.h"

namespace zentho::records {
namespace {

using testing::Bytes;
using testing::tree_signature;

ChessInfo root_game(const std::string& fen = std::string(START_FEN)) {
  ChessInfo info;
  Move r;
  r.id = "root";
  r.fen = fen;
  info.moves.push_back(r);
  return info;
}

Move mv(std::string id, std::string from, std::string to, std::string note = {}) {
  Move m;
  m.id = std::move(id);
  m.from = std::move(from);
  m.to = std::move(to);
  m.note = std::move(note);
  return m;
}

Result<ChessInfo> read_back(const Bytes& bytes) {
  auto game = parse_xqf_bytes(ByteSpan(bytes));
  if (!game) return std::move(game).take_error();
  auto moves = tree_to_moves(game->tree, false);
  if (!moves) return std::move(moves).take_error();
  return chess_info_from_xqf(game->header, std::move(*moves));
}

TEST(XqfWriter, ParseXy) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  for (auto c : {Case{"4,9", nullptr}, Case{"+4,9", nullptr},
                 Case{"4, 9", "Failed to parse y: invalid digit found in string"},
                 Case{"4", "Invalid coordinate format"}, Case{"1,2,3", "Invalid coordinate format"},
                 Case{"4,256", "Failed to parse y: number too large to fit in target type"},
                 Case{",1", "Failed to parse x: cannot parse integer from empty string"},
                 Case{"-1,1", "Failed to parse x: invalid digit found in string"},
                 // the first fault from the left is reported
                 Case{"4,300x", "Failed to parse y: number too large to fit in target type"},
                 Case{"4,30x0", "Failed to parse y: invalid digit found in string"},
                 Case{"+,9", "Failed to parse x: invalid digit found in string"}}) {
    auto r = parse_xy(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, (std::pair<std::uint8_t, std::uint8_t>{4, 9}));
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(XqfWriter, HeaderBytes) {
  ChessInfo info = root_game("rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR b");
  info.result = "红胜";  // result words count, not only 1-0
  info.chess_nature = "\u3000残局教学 ";  // any white space around the type word
  info.title = std::string(200, 'x');
  auto bytes = chess_info_to_xqf_bytes(info);
  ASSERT_TRUE(bytes.ok());
  const Bytes& b = *bytes;
  EXPECT_EQ(b[0], 'X');
  EXPECT_EQ(b[1], 'Q');
  EXPECT_EQ(b[2], 18);
  EXPECT_EQ(b[50], 1);
  EXPECT_EQ(b[51], 1);
  EXPECT_EQ(b[64], 3);
  EXPECT_EQ(b[80], 127);
  EXPECT_EQ(b[207], 'x');
  EXPECT_EQ(b[208], 0);  // the event's length byte is untouched
  // byte 16 + i holds slot (i + 1) mod 32: slot 1 is the red horse on b0 (square 10)
  EXPECT_EQ(b[16], 10);
  EXPECT_EQ(b[47], 0);  // slot 0, the red chariot on a0
  auto back = read_back(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->moves[0].fen, info.moves[0].fen);
  EXPECT_EQ(back->result, "1-0");
}

TEST(XqfWriter, GbkTextsAreNeverCutInsideACharacter) {
  Bytes buf(1024, 0);
  // 8 two-byte characters: 15 bytes allowed, so only 7 of them fit
  put_pascal_string(buf, 304, "一二三四五六七八", 16);
  EXPECT_EQ(buf[304], 14);
  EXPECT_EQ(read_pascal_string(ByteSpan(buf), 304), "一二三四五六七");
  // a character outside GBK becomes a numeric reference, kept whole or left out
  put_pascal_string(buf, 320, "ab😀", 16);
  EXPECT_EQ(read_pascal_string(ByteSpan(buf), 320), "ab&#128512;");
  put_pascal_string(buf, 336, "abcdefgh😀", 16);
  EXPECT_EQ(read_pascal_string(ByteSpan(buf), 336), "abcdefgh");
}

TEST(XqfWriter, BlanksAroundTheRootFenAreNoFields) {
  auto bytes = chess_info_to_xqf_bytes(root_game("  4k4/9/9/9/9/9/9/9/9/3K5   b "));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ((*bytes)[50], 1);
  auto back = read_back(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->moves[0].fen, "4k4/9/9/9/9/9/9/9/9/3K5 b");
}

TEST(XqfWriter, SingleElephantLeavesTheOtherSlotEmpty) {
  auto bytes = chess_info_to_xqf_bytes(root_game("2bak4/9/9/9/9/9/9/9/9/4K4 w"));
  ASSERT_TRUE(bytes.ok());
  // slot 18 is the first black elephant, slot 22 the second: bytes 16 + 17 and 16 + 21
  EXPECT_EQ((*bytes)[16 + 17], 2 * 10 + 9);
  EXPECT_EQ((*bytes)[16 + 21], 90);
}

TEST(XqfWriter, PiecesWithoutASlotAreRefusedNotDropped) {
  // A recognised position can hold more of a kind than the 32 slots: such a game is refused
  // with its reason, never written with pieces left out.
  struct Case {
    const char* fen;
    const char* refusal;  // nullptr: every piece has a slot
  } cases[] = {
      {"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C2C1/9/RNBAKABNR w",
       "局面里有 3 个红炮，XQF 棋谱每方最多只能记 2 个，无法保存；请改存为 zt 或 PGN 格式"},
      {"3k5/9/9/pppppp3/9/9/9/9/9/4K4 b", "局面里有 6 个黑卒，XQF 棋谱每方最多只能记 5 个，无法保存；请改存为 zt 或 PGN 格式"},
      {"3k5/9/9/9/9/9/9/9/4K4/3K5 w", "局面里有 2 个红帅，XQF 棋谱每方最多只能记 1 个，无法保存；请改存为 zt 或 PGN 格式"},
      {"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w", nullptr},
      {"3k5/9/9/ppppp4/9/9/9/9/9/4K4 b", nullptr},
  };
  for (const auto& c : cases) {
    auto bytes = chess_info_to_xqf_bytes(root_game(c.fen));
    if (!c.refusal) {
      ASSERT_TRUE(bytes) << c.fen << ": " << bytes.error();
      auto back = read_back(*bytes);
      ASSERT_TRUE(back) << c.fen;
      EXPECT_EQ(back->moves[0].fen, c.fen);
      continue;
    }
    ASSERT_FALSE(bytes) << c.fen;
    EXPECT_EQ(bytes.error(), c.refusal) << c.fen;
  }
  EXPECT_EQ(piece_slot_refusal("1C2C2C1/4k4 w", "DhtmlXQ"),
            "局面里有 3 个红炮，DhtmlXQ 棋谱每方最多只能记 2 个，无法保存；请改存为 zt 或 PGN 格式");
}

TEST(XqfWriter, VariationFlagsAndOrder) {
  ChessInfo info = root_game();
  info.moves[0].next = std::vector<std::string>{"a", "b", "c"};
  info.moves.push_back(mv("a", "7,7", "4,7"));
  info.moves.push_back(mv("b", "1,7", "4,7", "注"));
  info.moves.push_back(mv("c", "1,9", "2,7"));
  info.moves[1].next = std::string("a2");
  info.moves.push_back(mv("a2", "7,0", "6,2"));
  auto bytes = chess_info_to_xqf_bytes(info);
  ASSERT_TRUE(bytes.ok());
  const Bytes& b = *bytes;
  std::size_t p = 1024;
  EXPECT_EQ(b[p], 'X');
  EXPECT_EQ(b[p + 2], 0x80);
  p += 4;
  EXPECT_EQ(b[p + 2], 0x80 | 0x40);  // a: continuation and a sibling
  p += 4;
  EXPECT_EQ(b[p + 2], 0x00);  // a2 written before b
  EXPECT_EQ(b[p], 7 * 10 + 9 + 24);
  p += 4;
  EXPECT_EQ(b[p + 2], 0x40 | 0x20);  // b: sibling and a note
  EXPECT_EQ(b[p + 4] | (b[p + 5] << 8), 2 + 767);
  p += 8 + 2;
  EXPECT_EQ(b[p + 2], 0x00);  // c: the last child
  auto back = read_back(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(tree_signature(back->moves).size(), 5u);
}

TEST(XqfWriter, BadPointsFailTheSave) {
  ChessInfo info = root_game();
  info.moves[0].next = std::string("a");
  info.moves.push_back(mv("a", "9,7", "4,7"));
  auto r = chess_info_to_xqf_bytes(info);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid move_str format");
  info.moves[1].from = "x";
  EXPECT_EQ(chess_info_to_xqf_bytes(info).error(), "Invalid coordinate format");
}

TEST(XqfWriter, CyclicNextIsWrittenOnce) {
  ChessInfo info = root_game();
  info.moves[0].next = std::string("a");
  info.moves.push_back(mv("a", "7,7", "4,7"));
  info.moves[1].next = std::vector<std::string>{"root", "a"};
  auto bytes = chess_info_to_xqf_bytes(info);
  ASSERT_TRUE(bytes.ok());
  auto back = read_back(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->moves.size(), 2u);
}

TEST(XqfReader, HeaderOnlyAndStartRecord) {
  ChessInfo info = root_game("4k4/9/9/9/9/9/9/9/9/3K5 b");
  auto bytes = chess_info_to_xqf_bytes(info);
  ASSERT_TRUE(bytes.ok());
  Bytes b(bytes->begin(), bytes->begin() + 1024);
  auto back = read_back(b);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->moves.size(), 1u);
  EXPECT_EQ(back->moves[0].fen, "4k4/9/9/9/9/9/9/9/9/3K5 b");

  Bytes short_file(1023, 0);
  EXPECT_FALSE(parse_xqf_bytes(ByteSpan(short_file)).ok());

  // A start record without the continuation flag ends the moves.
  ChessInfo moved = root_game();
  moved.moves[0].next = std::string("a");
  moved.moves.push_back(mv("a", "7,7", "4,7"));
  auto mb = chess_info_to_xqf_bytes(moved);
  ASSERT_TRUE(mb.ok());
  (*mb)[1024 + 2] = 0;
  auto cut = read_back(*mb);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->moves.size(), 1u);
}

TEST(XqfReader, PlainVersionAndTexts) {
  // Version 10: squares in slot order, plain records of 8 + n bytes.
  Bytes b(1024, 0);
  b[0] = 'X';
  b[1] = 'Q';
  b[2] = 10;
  for (int i = 0; i < 32; ++i) b[16 + i] = 90;
  b[16 + 4] = 4 * 10 + 0;   // red king e0
  b[16 + 20] = 4 * 10 + 9;  // black king e9
  b[16 + 0] = 0 * 10 + 0;   // red chariot a0
  b[16 + 16] = 0 * 10 + 0;  // a later slot on the same point wins: black chariot
  b[80] = 200;              // the title runs over the following fields
  for (int i = 0; i < 200; ++i) b[81 + i] = 'T';
  b[51] = 3;
  b[64] = 2;
  // start record with a GBK comment, then black's chariot a0 -> a1 with a UTF-8 (BOM) comment
  std::string gbk = encode_gbk("开局");
  Bytes body = {'X', 'Q', 0xF0, 0};
  testing::append_u32(body, static_cast<std::uint32_t>(gbk.size()));
  body.insert(body.end(), gbk.begin(), gbk.end());
  std::string u8 = "\xEF\xBB\xBF好";
  Bytes rec = {0 + 24, 1 + 32, 0, 0};
  testing::append_u32(rec, static_cast<std::uint32_t>(u8.size()));
  rec.insert(rec.end(), u8.begin(), u8.end());
  body.insert(body.end(), rec.begin(), rec.end());
  b.insert(b.end(), body.begin(), body.end());
  auto game = parse_xqf_bytes(ByteSpan(b));
  ASSERT_TRUE(game.ok());
  EXPECT_EQ(game->header.title, std::string(200, 'T').substr(0, 200));
  // side byte 0 but the first move is black's: black to move
  EXPECT_EQ(game->tree[0].fen, "4k4/9/9/9/9/9/9/9/9/r3K4 b");
  EXPECT_EQ(game->tree[0].comment, "开局");
  auto moves = tree_to_moves(game->tree, false);
  ASSERT_TRUE(moves.ok());
  EXPECT_EQ((*moves)[1].note, "好");
  auto info = chess_info_from_xqf(game->header, *moves);
  EXPECT_EQ(info.result, "1/2-1/2");
  EXPECT_EQ(info.chess_nature, "中局");
}

TEST(XqfReader, ZeroKeysOfScrambledVersions) {
  // Version 18 with all key bytes 0: squares rotated by one slot, comment lengths + 767.
  ChessInfo info = root_game();
  info.moves[0].note = "根";
  auto bytes = chess_info_to_xqf_bytes(info);
  ASSERT_TRUE(bytes.ok());
  auto game = parse_xqf_bytes(ByteSpan(*bytes));
  ASSERT_TRUE(game.ok());
  EXPECT_EQ(game->tree[0].fen, std::string(START_FEN));
  EXPECT_EQ(game->tree[0].comment, "根");
}

TEST(XqfReader, TruncationsNeverFail) {
  std::mt19937_64 rng(3);
  ChessInfo game = testing::generated_game(rng, 20, 6);
  auto bytes = chess_info_to_xqf_bytes(game);
  ASSERT_TRUE(bytes.ok());
  for (std::size_t cut = 1024; cut <= bytes->size(); ++cut) {
    Bytes part(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(cut));
    auto g = parse_xqf_bytes(ByteSpan(part));
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(tree_to_moves(g->tree, false).ok()) << cut;
  }
}

TEST(XqfRoundTrip, GeneratedGames) {
  std::mt19937_64 rng(11);
  struct Case {
    std::size_t plies, variations;
    const char* fen;
  };
  for (auto c : {Case{0, 0, ""}, Case{12, 0, ""}, Case{40, 15, ""}, Case{90, 40, ""},
                 Case{20, 5, "3akab2/9/4b4/9/9/9/9/4B4/4A4/3AK4 w"}}) {
    ChessInfo game = testing::generated_game(rng, c.plies, c.variations, c.fen);
    game.chess_nature = "中局";
    game.result = "0-1";
    game.date = "2001.3.14";
    auto bytes = chess_info_to_xqf_bytes(game);
    ASSERT_TRUE(bytes.ok());
    auto back = read_back(*bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(tree_signature(back->moves), tree_signature(game.moves));
    EXPECT_EQ(back->title, game.title);
    EXPECT_EQ(back->red_player, game.red_player);
    EXPECT_EQ(back->event, game.event);
    EXPECT_EQ(back->date, game.date);
    EXPECT_EQ(back->result, "0-1");
    EXPECT_EQ(back->chess_nature, "中局");
    EXPECT_EQ(back->time_control, "");
  }
}

TEST(XqfHelpers, CellsAndSquares) {
  EXPECT_EQ(square_index("a9"), 0u);
  EXPECT_EQ(square_index("i0"), 89u);
  EXPECT_FALSE(square_index("j0"));
  EXPECT_FALSE(square_index("a"));
  std::string cells = expand_fen_cells("rheakaehr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RHEAKAEHR w");
  EXPECT_EQ(cells.size(), 92u);
  EXPECT_EQ(cells.substr(0, 9), "rnbakabnr");
  EXPECT_EQ(cells_to_fen(cells.substr(0, 90)), "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR");
  EXPECT_EQ(decode_bom_or_gbk(as_bytes(std::string_view("\xFF\xFE" "a\0", 4))), "a");
  EXPECT_EQ(decode_bom_or_gbk(as_bytes(std::string_view("\xFE\xFF" "\0a", 4))), "a");
  EXPECT_EQ(decode_bom_or_gbk(as_bytes("\xC4\xE3")), "你");
  EXPECT_EQ(decode_bom_or_gbk(as_bytes("\xC4")), "\xEF\xBF\xBD");
}

TEST(XqfHelpers, EuroSignSurvivesGbk) {
  // Code page 936 writes the euro sign as the single byte 0x80; reading must give it back.
  EXPECT_EQ(encode_gbk("a€中"), "a\x80\xD6\xD0");
  EXPECT_EQ(decode_bom_or_gbk(as_bytes("a\x80\xD6\xD0")), "a€中");
  EXPECT_EQ(decode_bom_or_gbk(as_bytes("\x81\x80")), "亐");  // 0x80 as a trail byte
  ChessInfo info = root_game();
  info.title = "票价€5";
  info.moves[0].note = "€";
  auto bytes = chess_info_to_xqf_bytes(info);
  ASSERT_TRUE(bytes.ok());
  auto back = read_back(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->title, "票价€5");
  EXPECT_EQ(back->moves[0].note, "€");
}

}  // namespace
}  // namespace zentho::records
