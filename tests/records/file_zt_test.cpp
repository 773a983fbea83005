/*
 * Checks the path that takes a ChessInfo to a ZtV1, on to compressed bytes, and back again, along
 * with the date, ecco number and notation helpers. The helper plain stops halfway and hands out
 * the uncompressed bytes, so tests can compare or damage the layout by offset, while round_trip
 * runs the whole path. Tree tests mostly fill ZtV1 nodes directly, because that allows child
 * numbers which are repeated, cyclic or out of range. The remaining tests cover decompression
 * limits and writing to a file.
 */
#include <gtest/gtest.h>

#include <random>

#include "records/chess_board.h"
#include "records/file_zt.h"
#include "records/move_tree.h"

#include <unistd.h>
#include "records/support/binfmt_support.h"

namespace zentho::records {
namespace {

using testing::tree_signature;

// The smallest game used here: a single "root" entry. Its FEN is the normal start, so the record
// made from it carries no initial FEN and the byte offsets used below stay fixed.
ChessInfo root_only() {
  ChessInfo info;
  Move r;
  r.id = "root";
  r.fen = std::string(START_FEN);
  info.moves.push_back(r);
  return info;
}

// Undoes only the compression step of encode_zt_bytes. A decompression failure is reported without
// ending the test, and the caller then gets an empty vector.
std::vector<std::uint8_t> plain(const ZtV1& z) {
  auto packed = encode_zt_bytes(z);
  auto out = zstd_decompress(ByteSpan(packed));
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::vector<std::uint8_t>{};
}

// Takes the game by value so it can be moved into the conversion while the caller keeps its own
// object to compare against.
ChessInfo round_trip(ChessInfo info) {
  auto bytes = encode_zt_bytes(chess_info_to_zt(std::move(info)));
  auto z = decode_zt_bytes(ByteSpan(bytes));
  EXPECT_TRUE(z.ok()) << (z.ok() ? "" : z.error());
  return zt_to_chess_info(*z);
}

TEST(ZtRecord, RootOnlyGameIsSixtyOneBytes) {
  auto bytes = plain(chess_info_to_zt(root_only()));
  // Bytes 0-1 are the version, low byte first, 2-9 the title length, 10 the initial FEN tag and
  // 11-18 the node count, here 1. The other 15 bytes are the root node. These 34 and the 27
  // appended below make 61.
  std::vector<std::uint8_t> expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), 4, 0);   // four absent texts
  expected.push_back(0);                   // result
  expected.insert(expected.end(), 4, 0);   // four absent texts
  expected.insert(expected.end(), 8, 0);   // date
  expected.insert(expected.end(), 7, 0);   // seven absent texts
  expected.insert(expected.end(), 3, 0);   // kind, ecco number, position
  EXPECT_EQ(bytes.size(), 61u);
  EXPECT_EQ(bytes, expected);
}

TEST(ZtRecord, HeaderTextsReadBackInCanonicalForms) {
  // The field is a pointer to member, so one loop can set and read back a different text of
  // ChessInfo for each row.
  struct Case {
    std::string ChessInfo::*field;
    std::string written;
    std::string read;
  };
  // Rows whose two texts differ show where the record is lossy. A leading space is enough to turn
  // "1-0" into "*", and a player name of spaces only becomes empty, yet spaces around a real name
  // survive.
  const std::vector<Case> cases = {
      {&ChessInfo::result, "红胜", "1-0"},
      {&ChessInfo::result, " 1-0", "*"},
      {&ChessInfo::result, "和棋", "1/2-1/2"},
      {&ChessInfo::chess_nature, "开局库", "布局"},
      {&ChessInfo::chess_nature, "残局教学", "残局"},
      {&ChessInfo::chess_nature, "排局创作", "排局"},
      {&ChessInfo::chess_nature, "杀法", ""},
      {&ChessInfo::date, "2023-05-01", "2023-05-01"},
      // separators and short parts keep the date (a literal digits-only number would give 0020-23-51)
      {&ChessInfo::date, "2023.5.1", "2023-05-01"},
      {&ChessInfo::date, "1989年1月21日", "1989-01-21"},
      {&ChessInfo::date, "1985", "1985-00-00"},
      {&ChessInfo::date, "198503", "1985-03-00"},
      {&ChessInfo::date, "", ""},
      {&ChessInfo::red_player, "   ", ""},
      {&ChessInfo::red_player, " 胡荣华 ", " 胡荣华 "},
      {&ChessInfo::category, "对局", ""},
      {&ChessInfo::ecco, "123", "123"},
  };
  for (const auto& c : cases) {
    ChessInfo info = root_only();
    // The dot binds tighter than .*, so this reads as info.*(c.field).
    info.*c.field = c.written;
    EXPECT_EQ(round_trip(info).*c.field, c.read) << c.written;
  }
}

TEST(ZtRecord, DateNumbers) {
  // The number is year * 10000 + month * 100 + day, here 20230000 + 500 + 1. A missing month or
  // day counts as 0, so "1985" gives 19850000, and 0 as a whole means no date.
  EXPECT_EQ(zt_date_number("2023-05-01"), 20230501u);
  EXPECT_EQ(zt_date_number("2023.5.1"), 20230501u);
  EXPECT_EQ(zt_date_number("20230501"), 20230501u);
  EXPECT_EQ(zt_date_number("1985"), 19850000u);
  EXPECT_EQ(zt_date_number("1985年3月"), 19850300u);
  // A time of day after the date is left aside.
  EXPECT_EQ(zt_date_number("2023-05-01 10:30"), 20230501u);
  // Texts that hold digits but no date: no four-digit year, a month or day out of range.
  for (const char* text : {"20世纪30年代", "09-11-09", "2023-13-01", "2023-00-10", "2023-05-32", "2023-05-00",
                           "123", "12345", "1234567", "202313", "第3轮", "１９８５"})
    EXPECT_EQ(zt_date_number(text), 0u) << text;
}

TEST(ZtRecord, EccoNumberAndText) {
  ChessInfo info = root_only();
  info.ecco = "123";
  auto z = chess_info_to_zt(info);
  EXPECT_EQ(z.ecco, "123");
  EXPECT_EQ(z.ecco_number, 123);
  // With the text gone, the number alone has to restore "123".
  z.ecco.reset();
  EXPECT_EQ(zt_to_chess_info(z).ecco, "123");
  EXPECT_FALSE(zt_ecco_number("A01"));
  EXPECT_FALSE(zt_ecco_number("70000"));
  EXPECT_EQ(zt_ecco_number("+7"), 7);
  EXPECT_EQ(zt_ecco_number(" 0000123 "), 123);  // leading zeros read as a number does
  // 65535 is the largest 16-bit value. The next number must be refused, not wrapped round to 0.
  EXPECT_EQ(zt_ecco_number("65535"), 65535);
  EXPECT_FALSE(zt_ecco_number("65536"));
  EXPECT_FALSE(zt_ecco_number("+"));
}

TEST(ZtRecord, InitialFenStoredOnlyWhenNotTheStart) {
  ChessInfo info = root_only();
  EXPECT_FALSE(chess_info_to_zt(info).initial_fen);
  // The outer spaces are trimmed before storing, but the side field stays part of the stored text.
  info.moves[0].fen = "  4k4/9/9/9/9/9/9/9/9/4K4 w ";
  EXPECT_EQ(chess_info_to_zt(info).initial_fen, "4k4/9/9/9/9/9/9/9/9/4K4 w");
}

TEST(ZtRecord, DecodingErrors) {
  // Returns "ok" on success and the error text otherwise, so both outcomes can be compared as
  // strings. It works on uncompressed bytes.
  auto fail = [](std::vector<std::uint8_t> plain_bytes) {
    auto r = decode_zt_v1(ByteSpan(plain_bytes));
    return r.ok() ? std::string("ok") : r.error();
  };
  EXPECT_EQ(fail({1}), "Zt 数据过短，无法读取版本号");
  // The first two bytes give version 2, which is refused by number before the body is looked at.
  EXPECT_EQ(fail({2, 0, 0}), "不支持的 ZT 棋谱版本: 2（当前最高 1）");

  auto good = plain(chess_info_to_zt(root_only()));
  auto tagged = good;
  // Tag 0 marks an absent text. A 2 must be an error and not pass as "present".
  tagged[10] = 2;  // the initial FEN's option tag
  EXPECT_EQ(fail(tagged).rfind("解析 Zt V1 失败: ", 0), 0u);

  // Bytes 2-9 are the length, low byte first, so the 1 at offset 7 is worth 2^40, with only two
  // bytes of text behind it. The decoder has to report the end of input instead of allocating that
  // much.
  std::vector<std::uint8_t> huge = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'};  // title length 2^40
  EXPECT_EQ(fail(huge), "解析 Zt V1 失败: unexpected end of input");

  std::vector<std::uint8_t> many_nodes = good;
  // Offset 18 is the highest byte of the eight-byte count that starts at 11. Such a count must end
  // in an error result, not in a huge allocation.
  many_nodes[18] = 0x7F;  // node count with a high byte set
  EXPECT_EQ(fail(many_nodes).rfind("解析 Zt V1 失败: ", 0), 0u);

  auto bad_utf8 = good;
  bad_utf8[2] = 1;  // title of one byte 0xFF
  // The title bytes start at offset 10, right after the length. 0xFF can't occur in valid UTF-8.
  bad_utf8.insert(bad_utf8.begin() + 10, 0xFF);
  EXPECT_EQ(fail(bad_utf8).rfind("解析 Zt V1 失败: ", 0), 0u);

  auto extra = good;
  // Bytes after a complete record are ignored.
  extra.insert(extra.end(), {9, 9, 9});
  EXPECT_EQ(fail(extra), "ok");

  // Cuts start at 2 so that the version is whole and the failure comes from the body. Each shorter
  // prefix must fail.
  for (std::size_t cut = 2; cut < good.size(); ++cut)
    EXPECT_NE(fail(std::vector<std::uint8_t>(good.begin(), good.begin() + cut)), "ok") << cut;

  std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5};
  auto r = decode_zt_bytes(ByteSpan(junk));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Zt 解压失败: ", 0), 0u);
  auto packed = encode_zt_bytes(chess_info_to_zt(root_only()));
  // Dropping the last byte leaves an incomplete compressed frame, which must fail as well.
  packed.pop_back();
  EXPECT_FALSE(decode_zt_bytes(ByteSpan(packed)).ok());
}

TEST(ZtRecord, DecompressionIsCapped) {
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  auto packed = zstd_compress(ByteSpan(zeros));
  ASSERT_TRUE(packed.ok());
  auto small = zstd_decompress(ByteSpan(*packed), 1000);
  EXPECT_FALSE(small.ok());
  // The limit is inclusive: output of exactly 1 << 20 bytes still passes.
  auto whole = zstd_decompress(ByteSpan(*packed), 1 << 20);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), zeros.size());
}

// Builds a record in which children[i] becomes the child list of node i, taken over unchecked.
// Each move goes from a point to the one nine lower, which is one row up the board, since points
// are row * 9 + column from the top.
ZtV1 shaped(std::vector<std::vector<std::uint32_t>> children) {
  // Nodes on a chain of red horse and black horse moves that stay legal-looking.
  ZtV1 z;
  z.nodes.resize(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    z.nodes[i].children = children[i];
    z.nodes[i].from = 64 + static_cast<std::uint8_t>(i % 9);
    z.nodes[i].to = 55 + static_cast<std::uint8_t>(i % 9);
  }
  return z;
}

TEST(ZtMoves, DeterministicIdsAndNext) {
  auto info = zt_to_chess_info(shaped({{1}, {2, 4}, {3}, {}, {}}));
  ASSERT_EQ(info.moves.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& m : info.moves) ids.push_back(m.id);
  // An id is the depth, a dot and the node number. Node 4 is the second child of node 1, so it is
  // "2.4", and it comes after node 3 because a first child's line is finished before its sibling.
  EXPECT_EQ(ids, (std::vector<std::string>{"root", "1.1", "2.2", "3.3", "2.4"}));
  // Two children give a list, a single one a plain string, and none leaves next unset.
  EXPECT_EQ(info.moves[1].next, Next(std::vector<std::string>{"2.2", "2.4"}));
  EXPECT_EQ(info.moves[2].next, Next(std::string("3.3")));
  EXPECT_FALSE(info.moves[3].next);
  EXPECT_FALSE(info.moves[4].next);
}

TEST(ZtMoves, RootOnlyRecord) {
  ZtV1 z;
  z.nodes.resize(1);
  auto info = zt_to_chess_info(z);
  ASSERT_EQ(info.moves.size(), 1u);
  EXPECT_EQ(info.moves[0].id, "root");
  EXPECT_EQ(info.moves[0].fen, std::string(START_FEN));
  EXPECT_FALSE(info.moves[0].next);
  // A FEN that can't be read falls back to the start position.
  z.initial_fen = "not a fen";
  EXPECT_EQ(zt_to_chess_info(z).moves[0].fen, std::string(START_FEN));
}

TEST(ZtMoves, RandomIdLengthFollowsNodeCount) {
  // The random part grows from 4 to 6 characters just past 200 nodes. Adding the "1." prefix makes
  // ids of 6 and 8 characters.
  for (auto [count, len] : {std::pair{200, 4}, {201, 6}}) {
    std::vector<std::vector<std::uint32_t>> kids(static_cast<std::size_t>(count));
    for (int i = 0; i + 1 < count; ++i) kids[static_cast<std::size_t>(i)] = {static_cast<std::uint32_t>(i + 1)};
    auto ids = label_zt_nodes_random(shaped(kids));
    EXPECT_EQ(ids[0], "root");
    EXPECT_EQ(ids[1].size(), 2u + static_cast<std::size_t>(len));
    EXPECT_EQ(ids[1].substr(0, 2), "1.");
  }
}

TEST(ZtMoves, EmptyFromPointAndUnreachedNodes) {
  ZtV1 z;
  z.nodes.resize(3);
  z.nodes[0].children = {1};
  z.nodes[1].from = 40;  // e5 is empty at the start
  z.nodes[1].to = 81;    // a0 holds a red chariot
  auto info = zt_to_chess_info(z);
  ASSERT_EQ(info.moves.size(), 2u);  // node 2 is never reached
  EXPECT_EQ(info.moves[1].piece, "b?");
  EXPECT_EQ(info.moves[1].notation, "");
  // Moving from the empty point still clears the target, so the a0 chariot disappears and the last
  // row begins with "1N". The side to move changes too.
  EXPECT_EQ(info.moves[1].fen, "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/1NBAKABNR b");
}

TEST(ZtMoves, DamagedTreesNeitherCrashNorLoop) {
  // The root lists node 1 twice, a missing node 7 and itself; node 1 lists a missing node 99 and
  // node 2, whose move starts off the board. Only the first visit to node 1 survives, so the
  // root's next becomes a plain string.
  ZtV1 z = shaped({{1, 7, 1, 0}, {2, 99}, {1, 2}});
  z.nodes[2].from = 200;  // off the board
  auto info = zt_to_chess_info(z);
  EXPECT_EQ(info.moves.size(), 2u);
  EXPECT_EQ(info.moves[0].next, Next(std::string("1.1")));
  EXPECT_FALSE(info.moves[1].next);
}

TEST(ZtMoves, MillionPlyChainNeedsNoDeepStack) {
  ZtV1 z;
  const std::size_t n = 1'000'000;
  z.nodes.resize(n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    z.nodes[i].children = {static_cast<std::uint32_t>(i + 1)};
    // a red horse and a black horse going back and forth
    static const std::uint8_t hops[4][2] = {{82, 65}, {1, 18}, {65, 82}, {18, 1}};
    // Points 82 to 65 are b0 to c2, and 1 to 18 are b9 to a7. The next two plies undo them, so the
    // position repeats every four plies.
    z.nodes[i + 1].from = hops[i % 4][0];
    z.nodes[i + 1].to = hops[i % 4][1];
  }
  auto bytes = encode_zt_bytes(z);
  auto back = decode_zt_bytes(ByteSpan(bytes));
  ASSERT_TRUE(back.ok());
  auto info = zt_to_chess_info(*back);
  EXPECT_EQ(info.moves.size(), n);
  EXPECT_EQ(info.moves[1].notation, "马八进七");
}

TEST(BoardNotation, Examples) {
  auto board = [](const char* fen) { return *parse_fen_board(fen); };
  // Board indexes count rows from the bottom: "h2" is 2 * 9 + 7 = 25 and "a0" is 0. Zt nodes count
  // from the top, where a0 is 81, so the two can't be mixed.
  auto idx = [](const char* p) { return (p[1] - '0') * 9 + (p[0] - 'a'); };
  struct Case {
    const char* fen;
    const char* from;
    const char* to;
    const char* text;
  };
  // Same pieces on one file need a prefix: front or rear for two, middle for three, a number for
  // four. When two files both hold doubled pawns, the file number replaces the piece name, as in
  // "前七进一".
  for (auto c : {Case{START_FEN.data(), "h2", "e2", "炮二平五"},
                 Case{"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR b", "b9", "c7", "马２进３"},
                 Case{"3k5/9/9/9/R8/9/R8/9/9/4K4 w", "a5", "a6", "前车进一"},
                 Case{"3k5/9/9/9/R8/9/R8/9/9/4K4 w", "a3", "b3", "后车平八"},
                 Case{"3k5/9/9/2P1P4/2P1P4/9/9/9/9/4K4 w", "c6", "c7", "前七进一"},
                 Case{"3k5/9/9/2P6/2P6/2P6/9/9/9/4K4 w", "c5", "b5", "中兵平八"},
                 Case{"3k5/9/2P6/2P6/2P6/2P6/9/9/9/4K4 w", "c6", "c7", "二兵进一"},
                 Case{"3k5/9/9/9/9/9/9/9/4A4/3AK4 w", "e1", "d2", "仕五进六"},
                 Case{"3k5/9/9/9/9/9/9/9/9/3K5 b", "d9", "d8", "将４进１"}}) {
    EXPECT_EQ(board_move_notation(board(c.fen), idx(c.from), idx(c.to)), c.text) << c.fen << " " << c.from;
  }
}

TEST(ZtRoundTrip, GeneratedGamesKeepTreeNotesAndFens) {
  std::mt19937_64 rng(7);
  for (auto [plies, variations] : {std::pair{0, 0}, {1, 0}, {40, 0}, {30, 12}, {80, 40}}) {
    ChessInfo game = testing::generated_game(rng, static_cast<std::size_t>(plies), static_cast<std::size_t>(variations));
    ChessInfo back = round_trip(game);
    EXPECT_EQ(tree_signature(back.moves), tree_signature(game.moves));
    // Texts the zt record does not keep are made anew the same way.
    MoveIndex a(game.moves), b(back.moves);
    auto la = main_line(game.moves, a), lb = main_line(back.moves, b);
    ASSERT_EQ(la.size(), lb.size());
    // Entry 0 is the root, which has no move. The lines hold indexes into their own lists, so
    // equal steps may sit at different indexes.
    for (std::size_t i = 1; i < la.size(); ++i) {
      EXPECT_EQ(back.moves[lb[i]].notation, game.moves[la[i]].notation);
      EXPECT_EQ(back.moves[lb[i]].piece, game.moves[la[i]].piece);
    }
    EXPECT_EQ(back.title, game.title);
    EXPECT_EQ(back.red_player, game.red_player);
    EXPECT_EQ(back.result, game.result);
  }
}

TEST(ZtRoundTrip, ContinuationListedTwiceGivesABareSecondNode) {
  ChessInfo info = root_only();
  info.moves[0].next = std::vector<std::string>{"a", "a"};
  Move a;
  a.id = "a";
  a.from = "7,7";
  a.to = "4,7";
  a.note = "note";
  info.moves.push_back(a);
  auto z = chess_info_to_zt(info);
  // The root plus one node per listing makes three. Only the first listing carries the note.
  ASSERT_EQ(z.nodes.size(), 3u);
  EXPECT_EQ(z.nodes[1].note, "note");
  EXPECT_FALSE(z.nodes[2].note);
}

TEST(ZtFile, SaveWritesTheEncodedBytes) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The duplicate descriptor keeps the temporary file reachable even once f is closed. Both share
  // one file offset, hence the rewind before reading.
  int fd = dup(fileno(f));
  ASSERT_TRUE(save_zt_file(f, root_only()).ok());
  std::FILE* again = fdopen(fd, "rb");
  std::rewind(again);
  std::vector<std::uint8_t> bytes;
  int c;
  while ((c = std::fgetc(again)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
  std::fclose(again);
  EXPECT_EQ(bytes, encode_zt_bytes(chess_info_to_zt(root_only())));
}

}  // namespace
}  // namespace zentho::records
