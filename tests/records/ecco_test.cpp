/*
 * Checks opening codes and names derived through a loadable library, mostly against a stub that
 * the tests load from a folder set by the build. Hand-made games from game_of go into
 * classify_opening and fill_ecco, and the names come back through ecco_lookup. The stub keeps its
 * last input text and its init count in globals, so a test can see what the library was really
 * sent. The first test uses the overloads without a library argument, which must find none.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <random>

#include "records/chess_board.h"
#include "records/ecco.h"
#include "records/support/binfmt_support.h"

namespace zentho::records {
namespace {

// The local static loads the library on the first call and keeps it for the whole run, so later
// tests share one handle and the init count stays at 1.
EccoLibrary* stub() {
  static std::unique_ptr<EccoLibrary> lib = load_ecco_library_from(ZENTHO_ECCO_STUB_DIR);
  return lib.get();
}

// The returned string is a copy; the stub's own buffer changes with the next EccoIndex call.
std::string last_text() {
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(stub()->handle, "EccoStubLastText"));
  return fn();
}

ChessInfo game_of(std::vector<std::pair<std::string, std::string>> line, std::string fen = std::string(START_FEN)) {
  ChessInfo info;
  Move r;
  r.id = "root";
  r.fen = fen;
  info.moves.push_back(r);
  for (std::size_t i = 0; i < line.size(); ++i) {
    Move m;
    m.id = "m" + std::to_string(i);
    m.from = line[i].first;
    m.to = line[i].second;
    // The link must be set before the push, while back() is still the preceding move.
    info.moves.back().next = m.id;
    info.moves.push_back(m);
  }
  return info;
}

TEST(Ecco, WithoutLibraryNothingIsDerived) {
  // No library lies below the test program's folder.
  EXPECT_EQ(ecco_library(), nullptr);
  auto r = ecco_lookup(std::string("B20"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"available":false,"version":"","code":"B20","opening":"","variation":""})");
  ChessInfo info = game_of({{"7,7", "4,7"}});
  fill_ecco(info);
  EXPECT_EQ(info.ecco, "");
  // Even without a library a code already present is tidied: the first word is kept and put in
  // upper case.
  info.ecco = "a20 x";
  fill_ecco(info);
  EXPECT_EQ(info.ecco, "A20");
  EXPECT_FALSE(lookup_ecco_code("B20"));
}

TEST(Ecco, LoadsTheLibraryOnceAndLooksUpNames) {
  ASSERT_NE(stub(), nullptr);
  EXPECT_NE(stub()->path.find("resources/ecco/libecco64.so"), std::string::npos);
  auto init_calls = reinterpret_cast<int (*)()>(dlsym(stub()->handle, "EccoStubInitCalls"));
  EXPECT_EQ(init_calls(), 1);
  // The lookup ignores the outer spaces, the lower case and the words after the code, while the
  // answer keeps the text as given apart from the trimming. The stub returns this variation in GBK
  // and the opening in UTF-8, so both decodings are covered.
  auto r = ecco_lookup(stub(), std::string("  b20 中炮 "));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(),
            R"({"available":true,"version":"stub 1.0","code":"b20 中炮","opening":"中炮对左三步虎","variation":"转列炮"})");
  auto blank = ecco_lookup(stub(), std::string("   "));
  EXPECT_EQ((*blank)["code"], "");
  EXPECT_EQ((*blank)["opening"], "");
  EXPECT_FALSE(lookup_ecco_code(stub(), "C99"));  // unknown code: null opening
}

TEST(Ecco, ClassifiesTheMainLine) {
  ChessInfo info = game_of({{"7,7", "4,7"}, {"7,0", "6,2"}, {"7,9", "6,7"}, {"8,0", "7,0"}});
  auto c = classify_opening(stub(), info.moves);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, "B10");
  EXPECT_EQ(c->opening, "中炮");
  EXPECT_EQ(c->variation, "");
  // Each move takes four characters. Red counts files from column 8 down, so column 7 to 4 gives
  // C2.5; black counts from column 0 up, so 7 to 6 gives N8+7.
  EXPECT_EQ(last_text(), "C2.5N8+7N2+3R9.8");
  fill_ecco(stub(), info);
  EXPECT_EQ(info.ecco, "B10");

  ChessInfo pawn = game_of({{"2,6", "2,5"}});
  auto p = classify_opening(stub(), pawn.moves);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, "E01");
  EXPECT_EQ(p->variation, "对卒底炮");

  // A code that is not three letters or digits gives nothing.
  EXPECT_FALSE(classify_opening(stub(), game_of({{"7,9", "6,7"}}).moves));
}

TEST(Ecco, OnlyStandardStartsWithRedToMove) {
  // The first position has the standard placement but black to move, the second has red to move
  // but only two kings; either difference alone prevents a code.
  for (std::string fen : {std::string("rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR b"),
                          std::string("3k5/9/9/9/9/9/9/9/9/4K4 w")}) {
    ChessInfo info = game_of({{"7,7", "4,7"}}, fen);
    fill_ecco(stub(), info);
    EXPECT_EQ(info.ecco, "");
  }
  ChessInfo kept = game_of({{"7,7", "4,7"}});
  // This line of moves would give B10, but a text already present is not replaced.
  kept.ecco = "未知";
  fill_ecco(stub(), kept);
  EXPECT_EQ(kept.ecco, "未知");
}

TEST(Ecco, AtMostSixtyMoves) {
  std::mt19937_64 rng(5);
  ChessInfo long_game = testing::generated_game(rng, 80, 0);
  std::string codes = opening_move_codes(long_game.moves);
  // Sixty moves of four characters make 240; the rest of the game is left out.
  EXPECT_EQ(codes.size(), 240u);
}

TEST(Ecco, IncompleteLibraryIsPassedOver) {
  auto lib = load_ecco_library_from(ZENTHO_ECCO_MIXED_DIR);
  ASSERT_TRUE(lib);
  EXPECT_NE(lib->path.find("/ecco/libecco.so"), std::string::npos);
  EXPECT_EQ(ecco_library_candidates("/x").size(), 8u);
  EXPECT_EQ(ecco_library_candidates("/x")[0], "/x/resources/ecco/libecco64.so");
  EXPECT_EQ(ecco_library_candidates("/x")[7], "/x/libecco.so");
}

TEST(Ecco, PointsAndTexts) {
  EXPECT_EQ(xy_to_square("4,9"), 4);
  // Squares count from the row y = 9 upwards, nine to a row: (9 - 0) * 9 + 4 = 85.
  EXPECT_EQ(xy_to_square(" +4 , 0 "), 85);
  EXPECT_EQ(xy_to_square("0000000004,09"), 4);  // leading zeros are only zeros
  EXPECT_FALSE(xy_to_square("9,0"));
  EXPECT_FALSE(xy_to_square("4,99999999999999999999"));
  EXPECT_FALSE(xy_to_square("4"));
  EXPECT_EQ(decode_c_text(nullptr), "");
  EXPECT_EQ(decode_c_text("\xd6\xd0"), "中");
  EXPECT_EQ(decode_c_text("abc"), "abc");
  std::vector<Move> moves(3);
  moves[1].id = "root";
  std::size_t pos = 0;
  // The search passes over entry 0 and leaves pos one past the match, so the next call goes on
  // from there.
  EXPECT_EQ(next_root_move(moves, pos), &moves[1]);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(next_root_move(moves, pos), nullptr);
}

}  // namespace
}  // namespace zentho::records
