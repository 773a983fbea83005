/*
 * Checks the readers for single-game CBR files and CBL libraries, in both the classic and the
 * compact V21 layout. The support builders make a valid image in memory, and a test then changes a
 * size, a field or a move and looks at which stage refuses it. CBR bytes become a tree and then a
 * move list. CBL bytes pass a container check, then a library listing, then the loading of one
 * game, so a damaged game can be listed and fail only when loaded. Tests of the path-based calls
 * first write the image to a temporary folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <unistd.h>

#include "records/chess_board.h"
#include "records/file_cbl.h"
#include "records/file_cbr.h"
#include "records/support/binfmt_support.h"

namespace zentho::records {
namespace {

using namespace zentho::records::testing;
// The side letter is left out on purpose: the reader adds it, as the side correction test shows.
const std::string kPlacement = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR";

// v1 point byte: column << 4 | row from black's home rank
std::uint8_t v1(int col, int row) { return static_cast<std::uint8_t>(col << 4 | row); }
// v2 point byte: FEN cell index
std::uint8_t v2(int col, int row) { return static_cast<std::uint8_t>(row * 9 + col); }

// A failed EXPECT does not stop the function, and ASSERT cannot be used where a value is returned,
// so the explicit return keeps a failed parse from being dereferenced.
ChessInfo cbr_info(const Bytes& b) {
  auto g = parse_cbr_bytes(ByteSpan(b));
  EXPECT_TRUE(g);
  if (!g) return {};
  auto moves = tree_to_moves(g->tree, true);
  return chess_info_from_header(g->header, std::move(*moves));
}

TEST(CbrReader, BothVersionsReadTheSameGame) {
  for (int version : {1, 2}) {
    // The same column and row are encoded for each version: point (7, 7) is 0x77 in version 1 and
    // 7 * 9 + 7 = 70 in version 2.
    auto pt = version == 1 ? v1 : v2;
    // In the first number of a record, 4 marks a comment and 1 the end of a line. The closing 3 is
    // the stored result, which must read back as a draw.
    Bytes b = build_cbr(version, "对局", kPlacement, false,
                        {{4, 0, 0, "开局"},
                         {0, pt(7, 7), pt(4, 7), ""},
                         {4 | 1, pt(7, 0), pt(6, 2), "应着"}},
                        3);
    ChessInfo info = cbr_info(b);
    EXPECT_EQ(info.title, "对局") << version;
    EXPECT_EQ(info.result, "1/2-1/2");
    ASSERT_EQ(info.moves.size(), 3u);
    EXPECT_EQ(info.moves[0].note, "开局");
    EXPECT_EQ(info.moves[1].notation, "炮二平五");
    EXPECT_EQ(info.moves[2].notation, "马８进７");
    EXPECT_EQ(info.moves[2].note, "应着");
    EXPECT_EQ(info.referee, "");
  }
}

TEST(CbrReader, LengthAndVersionChecks) {
  Bytes b = build_cbr(1, "", kPlacement, false, {});
  ASSERT_EQ(b.size(), 1958u);
  // 1954 bytes is the shortest version 1 file accepted, and it gives a game without moves; one
  // byte less is refused.
  b.resize(1954);
  auto g = parse_cbr_bytes(ByteSpan(b));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->tree.has_children(0));
  b.resize(1953);
  EXPECT_FALSE(parse_cbr_bytes(ByteSpan(b)));
  Bytes v3 = build_cbr(2, "", kPlacement, false, {});
  // Byte 19 holds the version, so the 19-byte buffer below ends just before it.
  v3[19] = 3;
  EXPECT_FALSE(parse_cbr_bytes(ByteSpan(v3)));
  Bytes tiny(19, 0);
  EXPECT_FALSE(parse_cbr_bytes(ByteSpan(tiny)));
}

TEST(CbrReader, PointBytes) {
  // version 1: 0x79 is h0, 0x77 h2; version 2: cell 0 is a9, 89 is i0
  Bytes one = build_cbr(1, "", kPlacement, false, {{1, 0x79, 0x77, ""}});
  auto g1 = parse_cbr_bytes(ByteSpan(one));
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->tree[1].move_text, "h0h2");
  // A board has 90 cells, so 89 is the last valid index: row 9, column 8. The first record does
  // not end its line, so the second one is reached and its to byte is tested.
  Bytes two = build_cbr(2, "", kPlacement, false, {{0, 0, 89, ""}, {1, 89, 90, ""}});
  auto g2 = parse_cbr_bytes(ByteSpan(two));
  ASSERT_TRUE(g2);
  ASSERT_EQ(g2->tree.size(), 2u);  // the to byte 90 ends the moves
  EXPECT_EQ(g2->tree[1].move_text, "a9i0");
}

TEST(CbrReader, RootCommentRecordsAndLineEnds) {
  Bytes b = build_cbr(2, "", kPlacement, false,
                      {{4, 5, 5, "一"},
                       {1, v2(7, 7), v2(4, 7), ""},   // line ends, stack empty: next is a root child
                       {1, v2(1, 7), v2(4, 7), ""},
                       {4, 5, 5, "二"},               // a second root comment ends the reading
                       {1, v2(1, 9), v2(2, 7), ""}});
  auto g = parse_cbr_bytes(ByteSpan(b));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->tree[0].comment, "一");
  // Both moves hang from the root because the first one ended its line with no branch point
  // waiting. The tree size of 3 is the root plus these two, which proves that the move after the
  // second root comment was not read.
  EXPECT_EQ(g->tree.children(0).size(), 2u);
  EXPECT_EQ(g->tree.size(), 3u);
}

TEST(CbrReader, CommentTextsAndCutLengths) {
  // A character outside the basic plane (a surrogate pair) is kept.
  Bytes b = build_cbr(2, "𠀋名", kPlacement, false, {{4 | 1, v2(7, 7), v2(4, 7), "𠀋好"}});
  ChessInfo info = cbr_info(b);
  EXPECT_EQ(info.title, "𠀋名");
  EXPECT_EQ(info.moves[1].note, "𠀋好");
  // A comment length beyond the end keeps what is there.
  Bytes cut = build_cbr(2, "", kPlacement, false, {{4 | 1, v2(7, 7), v2(4, 7), "好棋"}});
  // The comment's length field now says 1000 bytes, although only two characters, four bytes,
  // follow.
  put_u32(cut, 2214 + 4, 1000);
  auto g = parse_cbr_bytes(ByteSpan(cut));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->tree[1].comment, "好棋");
  // The bytes are a high surrogate without its partner, then "a"; the lone half is dropped. The
  // literal is split because the hex escape would otherwise take in the "a", and the explicit
  // length keeps the zero bytes.
  EXPECT_EQ(read_utf16_field(as_bytes(std::string_view("\x00\xD8" "a\x00", 4)), 0, 4), "a");
}

TEST(CbrReader, SideCorrectionAndEcco) {
  // The first move starts on row 2, where a black cannon stands, so the side to move becomes
  // black.
  Bytes b = build_cbr(2, "", kPlacement, false, {{1, v2(7, 2), v2(4, 2), ""}});
  b[2036] = 'B';
  b[2037] = '2';
  b[2038] = '0';
  auto g = parse_cbr_bytes(ByteSpan(b));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->tree[0].fen, kPlacement + " b");
  EXPECT_EQ(g->header.ecco, "B20");
}

// ---- CBL ----

Bytes cbr_game(const std::string& title) {
  return build_cbr(2, title, kPlacement, false, {{1, v2(7, 7), v2(4, 7), ""}});
}

// The number fills both the first and the last group, so different numbers give different
// identifiers and guid(2) used twice gives a true duplicate.
std::string guid(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08X-0000-4000-8000-%012X}", n, n);
  return buf;
}

// The process id in the folder name keeps runs at the same time from overwriting each other's
// files. The stream is a temporary, so it is closed and the data written before the path is
// returned.
std::filesystem::path write_temp(const Bytes& b, const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("zentho-cbl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

TEST(CblClassic, EmptyLibraryKeepsItsTexts) {
  Bytes b = build_classic_cbl({"名", "二", "作者", "四", "五", "六", "说明"}, {});
  auto lib = build_cbl_library(ByteSpan(b));
  ASSERT_TRUE(lib);
  EXPECT_TRUE(lib->games.empty());
  EXPECT_EQ(lib->info_texts[2], "作者");
  EXPECT_EQ(lib->info_texts[6], "说明");
  // The entry table starts at 66624, so this length is one byte short of it.
  b.resize(66623);
  EXPECT_FALSE(build_cbl_library(ByteSpan(b)));
}

TEST(CblClassic, EntriesBlocksSortAndIdentifiers) {
  std::vector<ClassicEntry> entries = {
      {2, 5, 1, guid(1), cbr_game("甲")},
      {0, 0, 2, "", {}},  // no game, two blocks: the next record starts 8192 bytes later
      {2, 2, 1, guid(2), cbr_game("乙")},
      {2, 2, 1, guid(3), cbr_game("丙")},
  };
  Bytes b = build_classic_cbl({}, entries);
  auto lib = build_cbl_library(ByteSpan(b));
  ASSERT_TRUE(lib);
  ASSERT_EQ(lib->games.size(), 3u);
  // Games are ordered by the second number of their entries, 2, 2, 5, and equal numbers keep the
  // order of the file.
  EXPECT_EQ(lib->games[0].header.title, "乙");
  EXPECT_EQ(lib->games[1].header.title, "丙");
  EXPECT_EQ(lib->games[2].header.title, "甲");
  // Records follow the four entries of 276 bytes. The first game takes one block of 4096 and the
  // entry without a game takes two, so this one starts at block 3.
  EXPECT_EQ(lib->games[0].start, 66624u + 4 * 276 + 3 * 4096);
  auto parsed = load_cbl_entry_game(ByteSpan(b), lib->games[2]);
  ASSERT_TRUE(parsed);
  auto info = parsed_game_to_chess_info(*parsed);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->moves[1].notation, "炮二平五");
  EXPECT_EQ(parsed_game_title(lib->games[2]), "甲");

  auto dup = entries;
  // An identifier used by two entries refuses the whole library, not just the second game.
  dup[3].guid = guid(2);
  EXPECT_FALSE(build_cbl_library(ByteSpan(build_classic_cbl({}, dup))));
  auto bad_id = entries;
  Bytes bb = build_classic_cbl({}, bad_id);
  // Stepping over three entries of 276 bytes reaches the fourth one, so the change is in the entry
  // while the record keeps its identifier.
  bb[66624 + 276 * 3 + 20 + 40]++;  // record identifier no longer matches
  EXPECT_FALSE(build_cbl_library(ByteSpan(bb)));
  auto big = entries;
  big[0].record.resize(5000);  // larger than its one block
  EXPECT_FALSE(build_cbl_library(ByteSpan(build_classic_cbl({}, big))));
  Bytes truncated = build_classic_cbl({}, entries);
  // A single byte missing at the end is enough to refuse the library.
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(build_cbl_library(ByteSpan(truncated)));
}

CompactRecord compact_game(const std::string& title) {
  CompactRecord r;
  start_squares(r.squares);
  r.title = title;
  r.event = "赛事";
  r.opening_comment = "说明||第二行";
  // The start position has number 7 and the moves count on from it. The first move names parent 7
  // and becomes 8; the next two both name 8, which makes them alternative replies. Points hold the
  // column in the high half and the row in the low half, so 0x77 to 0x47 is column 7 to 4 on row
  // 7.
  r.base = 7;
  r.result = 1;
  // 炮二平五, 马８进７, then a variation of black's reply 马２进３ (same parent number)
  r.moves = {{7, 0x77, 0x47, 0x51, 0x24, "好"},
             {8, 0x70, 0x62, 0x17, 0x06, ""},
             {8, 0x10, 0x22, 0x11, 0x02, "变||着"}};
  return r;
}

TEST(CblV21, CompactGamesStoredAndCompressed) {
  std::vector<Bytes> recs = {build_compact_record(compact_game("a/b")), build_compact_record(compact_game("二"))};
  CompactRecord bad = compact_game("坏");
  bad.result = 9;
  // The record with result 9 goes in the middle. It is left out of the list but still uses up its
  // number, so the titles below begin with 1 and 3.
  recs.insert(recs.begin() + 1, build_compact_record(bad));
  // Stored (0) and compressed (1) files must give exactly the same library.
  for (std::uint32_t comp : {0u, 1u}) {
    Bytes file = build_v21_cbl({"库", "", "作者", "", "五", "六", "描述||下一行"}, recs, comp);
    auto path = write_temp(file, "v21-" + std::to_string(comp) + ".cbl");
    auto lib = open_cbl_library(path);
    ASSERT_TRUE(lib) << comp;
    EXPECT_EQ(lib->info_texts[0], "库");
    EXPECT_EQ(lib->info_texts[4], "五");
    EXPECT_EQ(lib->info_texts[6], "描述\n下一行");
    ASSERT_EQ(lib->games.size(), 2u);
    EXPECT_EQ(parsed_game_title(lib->games[0]), "1 a_b");
    EXPECT_EQ(parsed_game_title(lib->games[1]), "3 二");
    // The game is loaded from these unpacked bytes and not from the file image, which is still
    // packed when compression is 1.
    auto bytes = load_cbl_bytes(path);
    ASSERT_TRUE(bytes.ok());
    auto parsed = load_cbl_entry_game(ByteSpan(*bytes), lib->games[0]);
    ASSERT_TRUE(parsed);
    auto info = parsed_game_to_chess_info(*parsed);
    ASSERT_TRUE(info);
    const auto& m = info->moves;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].note, "说明\n第二行");
    EXPECT_EQ(m[0].fen, std::string(START_FEN));
    // The id joins the depth in the game with the place in the record list: the variation is the
    // third move stored but the second ply, hence 2.cbl2_3.
    EXPECT_EQ(m[1].id, "1.cbl2_1");
    EXPECT_EQ(m[1].notation, "炮二平五");
    EXPECT_EQ(m[1].note, "好");
    EXPECT_EQ(m[1].from, "7,7");
    EXPECT_EQ(m[1].piece, "wc");
    EXPECT_EQ(m[2].id, "2.cbl2_2");
    EXPECT_EQ(m[3].notation, "马２进３");
    EXPECT_EQ(m[3].note, "变\n着");
    // A position with several replies lists them all, the first stored one in front.
    EXPECT_EQ(m[1].next, Next(std::vector<std::string>{"2.cbl2_2", "2.cbl2_3"}));
    EXPECT_EQ(info->result, "1-0");
    EXPECT_EQ(info->event, "赛事");
    EXPECT_EQ(info->chess_nature, "全局");
  }
}

TEST(CblV21, ContainerChecks) {
  std::vector<Bytes> recs = {build_compact_record(compact_game("x"))};
  Bytes good = build_v21_cbl({}, recs, 1);
  // The unpacked length is a little-endian number at offset 16. The next cases claim one byte less
  // and one byte more than the stream yields, and both must fail.
  std::uint32_t len = static_cast<std::uint32_t>(good[16] | good[17] << 8 | good[18] << 16 | good[19] << 24);
  auto path_long = write_temp(build_v21_cbl({}, recs, 1, len - 1), "long.cbl");  // inflates to L + 1
  auto r = load_cbl_bytes(path_long);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCblContainerError);
  EXPECT_FALSE(open_cbl_library(path_long));
  auto short_data = write_temp(build_v21_cbl({}, recs, 1, len + 1), "short.cbl");
  EXPECT_FALSE(load_cbl_bytes(short_data).ok());
  Bytes huge = good;
  // This is 512 MiB plus one byte, just over the limit.
  put_u32(huge, 16, 536870913);
  EXPECT_EQ(parse_cbl_container(ByteSpan(huge)).kind, CblContainer::Kind::Invalid);
  Bytes comp4 = good;
  put_u32(comp4, 12, 4);
  EXPECT_EQ(parse_cbl_container(ByteSpan(comp4)).kind, CblContainer::Kind::Invalid);
  Bytes stored = build_v21_cbl({}, recs, 0);
  EXPECT_EQ(parse_cbl_container(ByteSpan(stored)).kind, CblContainer::Kind::AsIs);
  // Stored data must match the claimed length too, so one extra byte turns a valid file into an
  // invalid one.
  stored.push_back(0);
  EXPECT_EQ(parse_cbl_container(ByteSpan(stored)).kind, CblContainer::Kind::Invalid);
  // A compressed stream that claims 512 MiB but holds a little: refused without a big allocation.
  Bytes liar = good;
  put_u32(liar, 16, 536870912);
  EXPECT_EQ(parse_cbl_container(ByteSpan(liar)).kind, CblContainer::Kind::Invalid);
  // Data left after the records makes the library fail.
  EXPECT_FALSE(build_cbl_library(ByteSpan(build_v21_cbl({}, recs, 0, 0, 3))));
  // Seven bytes cannot hold the fields at offsets 12 and 16.
  Bytes seven = {'C', 'C', 'B', 'r', 'i', 'd', 'g'};
  EXPECT_EQ(parse_cbl_container(ByteSpan(seven)).kind, CblContainer::Kind::Invalid);
}

TEST(CblV21, CommentLinesMustFitExactly) {
  for (int extra : {-1, 1}) {
    CompactRecord r = compact_game("x");
    // The record claims one line end too few or too many for its comments.
    r.extra_line_ends = extra;
    Bytes rec = build_compact_record(r);
    Bytes file = build_v21_cbl({}, {rec}, 0);
    auto lib = build_cbl_library(ByteSpan(file));
    // The library still opens and lists the game, since the mismatch shows only when the game
    // itself is loaded.
    ASSERT_TRUE(lib);
    ASSERT_EQ(lib->games.size(), 1u);
    EXPECT_FALSE(load_cbl_entry_game(ByteSpan(file), lib->games[0])) << extra;
  }
}

TEST(CblV21, BadMovesRefuseTheGame) {
  struct Case {
    CompactMove move;
  };
  // Each case breaks one rule for a first move. The start has number 7, so 7 is the only parent
  // that exists at this point and both 6 and 9 are refused. In 0x4A the low half is 10, while rows
  // run from 0 to 9.
  for (auto c : {CompactMove{6, 0x77, 0x47, 0x51, 0x24, ""},    // parent before the start
                 CompactMove{9, 0x77, 0x47, 0x51, 0x24, ""},    // parent not yet reached
                 CompactMove{7, 0x44, 0x43, 0x51, 0x24, ""},    // empty from point
                 CompactMove{7, 0x70, 0x62, 0x17, 0x06, ""},    // black piece, red to move
                 CompactMove{7, 0x79, 0x89, 0x11, 0x02, ""},    // onto its own chariot
                 CompactMove{7, 0x77, 0x47, 0xA1, 0x24, ""},    // notation index beyond the table
                 CompactMove{7, 0x77, 0x4A, 0x51, 0x24, ""}}) {  // row 10
    CompactRecord r = compact_game("x");
    // The single bad move replaces the valid ones, so nothing else can cause the refusal.
    r.moves = {c};
    Bytes file = build_v21_cbl({}, {build_compact_record(r)}, 0);
    auto lib = build_cbl_library(ByteSpan(file));
    ASSERT_TRUE(lib);
    ASSERT_EQ(lib->games.size(), 1u);
    EXPECT_FALSE(load_cbl_entry_game(ByteSpan(file), lib->games[0]));
  }
}

TEST(CblCache, SameFileIsServedFromTheCache) {
  Bytes file = build_v21_cbl({"缓存"}, {build_compact_record(compact_game("x"))}, 0);
  auto path = write_temp(file, "cache.cbl");
  auto a = open_cbl_library(path);
  auto b = open_cbl_library(path);
  ASSERT_TRUE(a);
  // Equal pointers show that the second call returned the same library object and did not build
  // another.
  EXPECT_EQ(a.get(), b.get());
  // A changed file is read anew.
  file.push_back(0);
  // The stream is closed at the end of this statement, so the longer file is complete before it is
  // opened again.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  EXPECT_FALSE(open_cbl_library(path));  // now has a trailing byte: invalid
  // Twenty different paths are more than the cache's 16 places, so entries have to be dropped
  // along the way.
  for (int i = 0; i < 20; ++i) {
    auto p = write_temp(build_v21_cbl({std::to_string(i)}, {}, 0), "many-" + std::to_string(i) + ".cbl");
    ASSERT_TRUE(open_cbl_library(p));
  }
  EXPECT_LE(cbl_cache_size(), 16u);
  EXPECT_FALSE(open_cbl_library(path.parent_path() / "missing.cbl"));
}

TEST(CblNames, SanitizeFileName) {
  // A name that is empty after trimming gets a default; otherwise each forbidden character becomes
  // one underscore, so "<>" gives two.
  EXPECT_EQ(sanitize_file_name("   "), "未命名棋谱");
  EXPECT_EQ(sanitize_file_name("红方:黑方"), "红方_黑方");
  EXPECT_EQ(sanitize_file_name("<>"), "__");
  EXPECT_EQ(sanitize_file_name(" a|b?c*d\"e/f\\g "), "a_b_c_d_e_f_g");
}

TEST(CblNames, RepeatedTitlesAreNumberedInLibraryOrder) {
  struct Case {
    std::vector<std::string> titles, names;
  };
  // In the third list the second "t" would become "t (2)", but the last game already has that
  // title, so it takes "t (3)". Empty titles are numbered the same way and get no default name
  // here.
  const Case cases[] = {
      {{"a", "b", "a", "a"}, {"a", "b", "a (2)", "a (3)"}},
      // a later game's own title is never taken by an earlier repeat
      {{"t", "t", "t (2)"}, {"t", "t (3)", "t (2)"}},
      {{"", ""}, {"", " (2)"}},
  };
  for (const auto& c : cases) {
    CblLibrary lib;
    for (const auto& t : c.titles) {
      CblGame g;
      g.header.title = t;
      lib.games.push_back(g);
    }
    EXPECT_EQ(cbl_entry_names(lib), c.names) << c.titles.size();
  }
}

}  // namespace
}  // namespace zentho::records
