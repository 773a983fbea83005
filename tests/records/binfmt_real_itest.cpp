// Real record files written by other programs: every XQF, CBR and CBL file opens, and where
// the same game is known from elsewhere the content matches.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "records/chess_board.h"
#include "records/file_cbl.h"
#include "records/file_cbr.h"
#include "records/file_xqf.h"
#include "records/file_zt.h"
#include "records/chess_rules.h"
#include "records/ecco.h"
#include "records/move_tree.h"

#include <iostream>
#include <random>
#include <set>
#include "records/result_text.h"
#include "records/support/binfmt_support.h"
#include "support/real_files.h"

namespace zentho::records {
namespace {

using testing::all_lines;
using testing::fixture;
using testing::main_line_notations;
using testing::read_file_bytes;

// Opens a file in three steps: header and tree from the bytes, the tree made into moves by the
// strict conversion, then both joined into one game. The first step that fails ends it, and its
// error is moved into the result, which has another type than the step's own.
Result<ChessInfo> open_xqf(const std::string& name) {
  auto bytes = read_file_bytes(fixture("xqf/" + name));
  auto game = parse_xqf_bytes(ByteSpan(bytes));
  if (!game) return std::move(game).take_error();
  auto moves = tree_to_moves(game->tree, false);
  if (!moves) return std::move(moves).take_error();
  return chess_info_from_xqf(game->header, std::move(*moves));
}

// Carriage returns, trailing spaces and blank lines are dropped, so files with either kind of line
// end compare alike. A file that cannot be opened gives an empty list, which callers have to check
// for.
std::vector<std::string> split_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// These three hold a move from an empty point (a second 仕 move from e1 in BadMoveTest3,
// similar faults in the others); the strict conversion refuses them, the lenient one drops the
// bad moves. Every other XQF file opens.
const std::set<std::string> kDamagedXqf = {"wk-BadMoveTest3.xqf", "wk-bad_035.xqf", "wk-WildHouse.xqf"};

TEST(RealXqf, EveryFileOpensOrIsRefusedAsDamaged) {
  ZENTHO_NEED_REAL_FILES();
  // Three tests go by this list. A further file that the strict conversion refuses has to be named
  // in it, or these tests fail.
  const auto& damaged = kDamagedXqf;
  for (const auto& entry : std::filesystem::directory_iterator(fixture("xqf"))) {
    std::string name = entry.path().filename().string();
    if (name == "qt-corrupt-fat-dir.xqf") continue;  // not an XQF file; checked below
    auto info = open_xqf(name);
    if (damaged.count(name)) {
      ASSERT_FALSE(info.ok()) << name;
      EXPECT_EQ(info.error(), "数据错误！");
      // Parsed again because open_xqf hands back only the error. The parse succeeds: the fault is
      // in the moves, not in the file's structure.
      auto bytes = read_file_bytes(entry.path());
      auto game = parse_xqf_bytes(ByteSpan(bytes));
      ASSERT_TRUE(game.ok());
      auto lenient = tree_to_moves(game->tree, true);
      ASSERT_TRUE(lenient.ok());
      // The lenient conversion may lose fewer than 12 entries: a tree of 100 needs at least 89
      // moves. The 12 is added on the left because subtracting from an unsigned size could wrap
      // around.
      EXPECT_GT(lenient->size() + 12, game->tree.size()) << name;
      continue;
    }
    EXPECT_TRUE(info.ok()) << name << ": " << (info.ok() ? "" : info.error());
  }
}

TEST(RealXqf, EveryMoveIsLegal) {
  ZENTHO_NEED_REAL_FILES();
  std::size_t files = 0, opened = 0, checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixture("xqf"))) {
    // Damaged files are counted too; the sum after the loop needs them.
    ++files;
    std::string name = entry.path().filename().string();
    auto info = open_xqf(name);
    if (kDamagedXqf.count(name)) continue;
    ASSERT_TRUE(info.ok()) << name << ": " << info.error();
    ++opened;
    std::size_t illegal = 0;
    // Moves refer to their followers by id, and the index turns an id into a place in the list.
    MoveIndex index(info->moves);
    for (std::size_t i = 0; i < info->moves.size(); ++i)
      for (const auto& id : next_ids(info->moves[i])) {
        std::size_t c = index.find(id);
        // A follower's id must lead to a move of the same list; a dangling one ends the test
        // before it is used as an index.
        ASSERT_NE(c, kNoMove);
        // The position stored with a move is the one after it, so the follower's move is judged on
        // this board.
        auto board = parse_fen_board(info->moves[i].fen);
        ASSERT_TRUE(board);
        auto f = xy_to_square(info->moves[c].from), t = xy_to_square(info->moves[c].to);
        ASSERT_TRUE(f && t);
        auto legal = legal_moves(*board);
        if (std::find(legal.begin(), legal.end(), BoardMove(*f, *t)) == legal.end()) ++illegal;
        ++checked;
      }
    EXPECT_EQ(illegal, 0u) << entry.path().filename();
  }
  // Holds only if each listed damaged file is really in the folder and each other file has opened,
  // so a stale name in the list shows up here.
  EXPECT_EQ(opened + kDamagedXqf.size(), files);
  EXPECT_GT(checked, 2000u);  // the moves of every tree, variations included
}

TEST(RealXqf, CorruptFileGivesNoCrash) {
  ZENTHO_NEED_REAL_FILES();
  auto bytes = read_file_bytes(fixture("xqf/qt-corrupt-fat-dir.xqf"));
  auto game = parse_xqf_bytes(ByteSpan(bytes));
  ASSERT_TRUE(game.ok());
  // The signature is not checked: the header's bytes give a position without kings and no moves.
  for (bool lenient : {false, true}) {
    // Strict and lenient agree here, since there is no move for either of them to refuse or drop.
    auto moves = tree_to_moves(game->tree, lenient);
    ASSERT_TRUE(moves.ok()) << moves.error();
    // The list always begins with a root entry for the starting position, so a game without moves
    // has size 1, not 0.
    ASSERT_EQ(moves->size(), 1u);
    EXPECT_EQ(moves->at(0).id, "root");
  }
  auto info = open_xqf("qt-corrupt-fat-dir.xqf");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->moves[0].fen, "9/3C5/9/1p2b4/5P3/9/9/3p5/9/R8 w");
}

TEST(RealXqf, MoveListsMatchExpectedFiles) {
  ZENTHO_NEED_REAL_FILES();
  struct Case {
    const char* xqf;
    const char* expected;
  };
  for (auto c : {Case{"wk-test1.xqf", "expected/wk-test1_move.txt"},
                 Case{"wk-ucci_test1.xqf", "expected/wk-ucci_test1_move.txt"}}) {
    auto info = open_xqf(c.xqf);
    ASSERT_TRUE(info.ok()) << c.xqf;
    auto lines = split_lines(fixture(c.expected).string());
    // The expected file holds the FEN on its first line, the result on its last and the moves
    // between them. With fewer than three lines there would be no move to compare.
    ASSERT_GE(lines.size(), 3u);
    std::string fen = lines.front();
    std::string result = lines.back();
    std::vector<std::string> expected(lines.begin() + 1, lines.end() - 1);
    EXPECT_EQ(main_line_notations(info->moves), expected) << c.xqf;
    // The placement matches; the expected file forces red to move.
    EXPECT_EQ(info->moves[0].fen.substr(0, info->moves[0].fen.find(' ')), fen.substr(0, fen.find(' ')));
    // The expected text is turned into a result code and back, so another spelling of the same
    // result still matches.
    EXPECT_EQ(info->result, std::string(game_result_text(game_result_from_code(parse_result_text(result).code))));
  }
}

TEST(RealXqf, VariationsMatchTheKnownLines) {
  ZENTHO_NEED_REAL_FILES();
  auto info = open_xqf("wk-test_5_variations.xqf");
  ASSERT_TRUE(info.ok());
  // Each line runs from the first move to an end of the tree, so moves before a branch are
  // repeated in each line that shares them.
  auto lines = all_lines(info->moves);
  std::vector<std::vector<std::string>> expected = {
      {"炮二平五", "炮８平５", "马二进三", "马８进７", "兵三进一", "车９平８"},
      {"炮二平五", "炮８平５", "马二进三", "马８进７", "车一平二", "车９进１", "车二进六", "车９平４"},
      {"炮二平五", "炮８平５", "马二进三", "马８进７", "车一平二", "卒７进１", "兵七进一", "车９进１"},
      {"炮二平五", "炮８平５", "马二进三", "马８进７", "车一进一", "车９平８", "车一平六", "马２进３", "马八进七", "卒３进１"},
      {"炮二平六", "马８进７", "马二进三", "车９平８", "车一平二"}};
  // Takes its argument by value and sorts the copy, so the lines are compared as a set: the order
  // of the variations in the file is not checked here.
  auto sorted = [](auto v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(lines), sorted(expected));

  auto g = open_xqf("wk-game_varations.xqf");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(all_lines(g->moves).size(), 6u);
  EXPECT_EQ(g->title, "中炮对屏风马");
  EXPECT_EQ(g->red_player, "红方棋手");
  EXPECT_EQ(g->black_player, "黑方棋手");
}

TEST(RealXqf, KnownShapesOfOtherVersions) {
  ZENTHO_NEED_REAL_FILES();
  struct Case {
    const char* file;
    const char* fen;
    // Half-moves of the main line alone, variations not counted.
    std::size_t main_plies;
    // The number of ends in the tree: 1 means no variations. The last row has 0, because a bare
    // position counts as no line, not as one empty line.
    std::size_t lines;
  };
  for (auto c : {Case{"wk-v11-shiqing357.xqf", "2b1ka2N/6R2/bR7/9/1C2r3C/9/9/9/c1r3p2/c2K5 w", 15, 5},
                 Case{"wk-v12-meihua-03.xqf", "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w", 59, 17},
                 Case{"wk-v13-zhuxiangzhai-hetu15.xqf", "5k3/2PPa2PP/b3bC2P/9/5N3/9/9/4pn3/4p4/5K3 w", 34, 22},
                 Case{"wk-v15-wan-vs-lin-2001.xqf", "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w", 139, 1},
                 Case{"wk-v16-chiyin-xianglong.xqf", "3ak4/4a4/4b4/9/2p6/5R2P/9/9/4p1p2/5K2R w", 63, 74},
                 Case{"wk-v10-jianghu-133.xqf", "P2k1a3/2P1a1N2/b8/6p2/9/2p4R1/2p4R1/8B/1rrc1p3/4K2C1 w", 47, 15},
                 Case{"eleeye-SAMPLE.xqf", "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/9/1C5C1/9/RN2K2NR w", 75, 1},
                 Case{"hbsxcjp-01.xqf", "5a3/4ak2r/6R2/8p/9/9/9/B4N2B/4K4/3c5 w", 7, 7},
                 Case{"wk-v10-3busha-1478.xqf", "4kab2/3Pa2N1/5P3/9/7n1/9/9/9/9/4K4 w", 0, 0}}) {
    auto info = open_xqf(c.file);
    ASSERT_TRUE(info.ok()) << c.file;
    EXPECT_EQ(info->moves[0].fen, c.fen) << c.file;
    EXPECT_EQ(main_line_notations(info->moves).size(), c.main_plies) << c.file;
    EXPECT_EQ(all_lines(info->moves).size(), c.lines) << c.file;
  }
}

// Loads one game of a library by its place in the list and gives its main line. An index out of
// range or a step that fails gives an empty list without a reason, so a caller has to make sure
// that it expects moves.
std::vector<std::string> cbl_main_line(const std::string& cbl, std::size_t index) {
  auto lib = open_cbl_library(fixture("cbl/" + cbl));
  if (!lib || index >= lib->games.size()) return {};
  auto bytes = load_cbl_bytes(fixture("cbl/" + cbl));
  // The library lists the games, but reading one takes the file's bytes together with its entry.
  if (!bytes) return {};
  auto parsed = load_cbl_entry_game(ByteSpan(*bytes), lib->games[index]);
  if (!parsed) return {};
  auto info = parsed_game_to_chess_info(*parsed);
  if (!info) return {};
  return main_line_notations(info->moves);
}

TEST(RealCbl, EveryLibraryOpensAndEveryGameLoads) {
  ZENTHO_NEED_REAL_FILES();
  for (const auto& entry : std::filesystem::directory_iterator(fixture("cbl"))) {
    auto lib = open_cbl_library(entry.path());
    ASSERT_TRUE(lib) << entry.path();
    EXPECT_FALSE(lib->games.empty()) << entry.path();
    auto bytes = load_cbl_bytes(entry.path());
    ASSERT_TRUE(bytes.ok());
    std::size_t loaded = 0;
    for (const auto& g : lib->games) {
      auto parsed = load_cbl_entry_game(ByteSpan(*bytes), g);
      // A game that fails is left uncounted and does not stop the loop, so the comparison below
      // tells how many of the library were lost.
      if (!parsed) continue;
      auto info = parsed_game_to_chess_info(*parsed);
      if (info) ++loaded;
    }
    EXPECT_EQ(loaded, lib->games.size()) << entry.path();
  }
}

TEST(RealCbl, CompactGamesReplayLegally) {
  ZENTHO_NEED_REAL_FILES();
  // Variations of compact records name their parent position by ply; a wrong reading of that
  // number shows up as moves from empty points or illegal moves.
  for (auto name : {"wk-old-canju-shengsi.cbl", "qt-old-zichudong.cbl", "qt-old-juzhongmi-canju.cbl",
                    "qt-old-bjyxgj3.cbl", "qt-old-lvqin.cbl", "qt-old-geren-jingxuan.cbl"}) {
    auto path = fixture(std::string("cbl/") + name);
    auto lib = open_cbl_library(path);
    ASSERT_TRUE(lib) << name;
    auto bytes = load_cbl_bytes(path);
    ASSERT_TRUE(bytes.ok());
    std::size_t illegal = 0, variations = 0;
    for (const auto& g : lib->games) {
      auto parsed = load_cbl_entry_game(ByteSpan(*bytes), g);
      ASSERT_TRUE(parsed) << name << " " << parsed_game_title(g);
      auto info = parsed_game_to_chess_info(*parsed);
      ASSERT_TRUE(info);
      MoveIndex index(info->moves);
      for (std::size_t i = 0; i < info->moves.size(); ++i) {
        auto ids = next_ids(info->moves[i]);
        // More than one follower marks a branch; the variations are what this test is about.
        if (ids.size() > 1) ++variations;
        auto board = parse_fen_board(info->moves[i].fen);
        ASSERT_TRUE(board);
        // Worked out once per position, since all followers start from the same board.
        auto legal = legal_moves(*board);
        for (const auto& id : ids) {
          const Move& c = info->moves[index.find(id)];
          auto f = xy_to_square(c.from), t = xy_to_square(c.to);
          if (std::find(legal.begin(), legal.end(), BoardMove(*f, *t)) == legal.end()) {
            ++illegal;
          }
        }
      }
    }
    // Game 41 of the juzhongmi collection shows twice a king stepping onto the open file of
    // the other king (将６平５); the compact form checks only the side to move.
    EXPECT_EQ(illegal, std::string(name) == "qt-old-juzhongmi-canju.cbl" ? 2u : 0u) << name;
    if (std::string(name) == "wk-old-canju-shengsi.cbl") {
      // Without a branch in this library, a count of no illegal moves would prove nothing about
      // how variations are attached.
      EXPECT_GT(variations, 0u);
    }
  }
}

TEST(RealCbl, NamesAndGameCounts) {
  ZENTHO_NEED_REAL_FILES();
  auto longhua = open_cbl_library(fixture("cbl/wk-1989-longhua.cbl"));
  ASSERT_TRUE(longhua);
  // 38 entries hold a record, but the last one (a near copy of game 37) has its "holds a
  // game" flag bit clear (flags 5), so the library lists 37 games.
  EXPECT_EQ(longhua->games.size(), 37u);
  // The title speaks of 35 games while the library lists 37, so the title must not be used as a
  // count.
  EXPECT_EQ(longhua->info_texts[0], "1989年龙化杯象棋名师邀请赛35局");
  // Kept alive to the end of the test: the second opening is compared by address, which means
  // something only while the first library still exists.
  auto he = open_cbl_library(fixture("cbl/wk-he-shunan.cbl"));
  ASSERT_TRUE(he);
  EXPECT_EQ(he->games.size(), 13u);
  EXPECT_EQ(he->info_texts[0], "何顺安专辑");
  // Opening a library again answers the cached one.
  EXPECT_EQ(open_cbl_library(fixture("cbl/wk-he-shunan.cbl")).get(), he.get());
}

TEST(RealCbl, MainLinesMatchTheXqfFilesOfTheSameGames) {
  ZENTHO_NEED_REAL_FILES();
  // The first std::pair fixes the element type for the braces after it. Each number is the game's
  // place in the library, counted from 0.
  for (auto [index, xqf] : {std::pair{0, "wk-hsa-00.xqf"}, {4, "wk-hsa-04.xqf"}, {12, "wk-hsa-12.xqf"}}) {
    auto info = open_xqf(xqf);
    ASSERT_TRUE(info.ok());
    auto expected = main_line_notations(info->moves);
    // cbl_main_line answers a failure with an empty list, so an empty expectation would let a
    // broken library pass.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(cbl_main_line("wk-he-shunan.cbl", static_cast<std::size_t>(index)), expected) << xqf;
  }
}

TEST(RealCbr, MainLineAndComments) {
  ZENTHO_NEED_REAL_FILES();
  // The same game with and without comments, so a comment in the record must not shift the reading
  // of the moves after it.
  for (auto name : {"cbr/wk-test2.cbr", "cbr/wk-test2-nocomments.cbr"}) {
    auto bytes = read_file_bytes(fixture(name));
    auto game = parse_cbr_bytes(ByteSpan(bytes));
    ASSERT_TRUE(game) << name;
    auto moves = tree_to_moves(game->tree, true);
    ASSERT_TRUE(moves.ok());
    auto info = chess_info_from_header(game->header, std::move(*moves));
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(main_line_notations(info.moves), (std::vector<std::string>{"炮二平五", "炮８平５"})) << name;
    EXPECT_EQ(info.moves[0].fen, std::string(START_FEN));
  }
  auto bytes = read_file_bytes(fixture("cbr/wk-test2.cbr"));
  auto game = parse_cbr_bytes(ByteSpan(bytes));
  ASSERT_TRUE(game);
  EXPECT_EQ(game->header.title, "Test");
  auto moves = tree_to_moves(game->tree, true);
  ASSERT_TRUE(moves.ok());
  // Entry 0 is the starting position and entry 1 the first move, so a comment is kept in both
  // places.
  EXPECT_FALSE(moves->at(0).note.empty());
  EXPECT_FALSE(moves->at(1).note.empty());
}


TEST(RealXqf, RealGamesSurviveBothWriters) {
  ZENTHO_NEED_REAL_FILES();
  // The first differing entry of two tree signatures, or "" when they are equal.
  auto first_difference = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Runs to the longer of the two lists, with "(none)" for a missing entry; otherwise a lost or
    // added move at the end would go unseen.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
      if (x != y) return x + "\n  vs\n" + y;
    }
    return std::string();
  };
  for (const auto& entry : std::filesystem::directory_iterator(fixture("xqf"))) {
    std::string name = entry.path().filename().string();
    if (kDamagedXqf.count(name)) continue;
    auto info = open_xqf(name);
    ASSERT_TRUE(info.ok()) << name << ": " << info.error();
    // Signatures are compared instead of the games themselves, so a failure can name the first
    // entry that differs.
    auto sig = testing::tree_signature(info->moves);
    auto bytes = chess_info_to_xqf_bytes(*info);
    ASSERT_TRUE(bytes.ok()) << name;
    auto game = parse_xqf_bytes(ByteSpan(*bytes));
    ASSERT_TRUE(game.ok());
    // The strict conversion is used on our own output: a move the writer spoiled has to fail and
    // not be dropped.
    auto moves = tree_to_moves(game->tree, false);
    ASSERT_TRUE(moves.ok()) << name;
    // Characters GBK cannot hold (here U+FFFD from malformed bytes) come back as references.
    auto xqf_sig = sig;
    // U+FFFD is 65533 in decimal and three bytes in UTF-8. The search starts anew after each
    // replacement and ends because the new text does not contain those bytes.
    for (auto& line : xqf_sig)
      for (std::size_t at; (at = line.find("\xEF\xBF\xBD")) != std::string::npos;) line.replace(at, 3, "&#65533;");
    EXPECT_EQ(first_difference(testing::tree_signature(*moves), xqf_sig), "") << name;
    // Made from the opened game and not from the XQF copy, so the references put in for GBK do not
    // get into this comparison.
    auto zt = encode_zt_bytes(chess_info_to_zt(*info));
    auto z = decode_zt_bytes(ByteSpan(zt));
    ASSERT_TRUE(z.ok()) << name;
    auto back = zt_to_chess_info(*z);
    // zt keeps no blank notes.
    auto blanked = info->moves;
    // Only notes made up of white space are emptied in the expected copy; any other note has to
    // come back unchanged, spaces included.
    for (auto& m : blanked)
      if (trim_unicode(m.note).empty()) m.note.clear();
    EXPECT_EQ(first_difference(testing::tree_signature(back.moves), testing::tree_signature(blanked)), "") << name;
  }
}


// Damaged copies of real files: flipped bytes, cut tails and huge length fields never crash
// the readers (the fuzz targets go further; this runs in every test pass).
TEST(RealFiles, DamagedCopiesAreHandled) {
  ZENTHO_NEED_REAL_FILES();
  // The fixed seed repeats the same damage in each run, so a crash can be found again.
  std::mt19937_64 rng(2024);
  // Takes the bytes by value and changes the copy, so each round damages the undamaged original
  // and faults do not pile up.
  auto mutate = [&](testing::Bytes b) {
    // The cases below take a remainder by the size, which must not be zero.
    if (b.empty()) return b;
    switch (rng() % 4) {
      case 0:
        for (int k = 0; k < 8; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        break;
      // The new size is below the old one, so at least one byte is lost, and the result may be
      // empty.
      case 1: b.resize(rng() % b.size()); break;
      case 2: {
        std::size_t at = rng() % b.size();
        // Four bytes of FF read as the largest unsigned 32-bit number or as −1 when signed. Near
        // the end fewer than four are written.
        for (std::size_t k = at; k < at + 4 && k < b.size(); ++k) b[k] = 0xFF;
        break;
      }
      // Puts 64 equal bytes somewhere inside, which moves everything after them and leaves stored
      // offsets pointing at the wrong place.
      default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), 64, static_cast<std::uint8_t>(rng()));
    }
    return b;
  };
  auto xqf = read_file_bytes(fixture("xqf/wk-v16-bgn-final5.xqf"));
  auto cbr = read_file_bytes(fixture("cbr/wk-test2.cbr"));
  auto classic = read_file_bytes(fixture("cbl/wk-he-shunan.cbl"));
  auto v21 = read_file_bytes(fixture("cbl/qt-old-bjyxgj3.cbl"));
  // This library is stored packed. Its unpacked bytes are damaged as well as the packed ones,
  // because damage to packed data may already be stopped at unpacking and never reach the game
  // reader.
  auto packed = parse_cbl_container(ByteSpan(v21));
  ASSERT_EQ(packed.kind, CblContainer::Kind::Unpacked);
  auto final5 = open_xqf("wk-v16-bgn-final5.xqf");
  ASSERT_TRUE(final5.ok());
  auto zt = encode_zt_bytes(chess_info_to_zt(*final5));
  for (int round = 0; round < 300; ++round) {
    auto x = mutate(xqf);
    // The results do not matter, only that both conversions return. A file refused by the parser
    // is a good outcome too.
    if (auto g = parse_xqf_bytes(ByteSpan(x)); g.ok()) {
      (void)tree_to_moves(g->tree, false);
      (void)tree_to_moves(g->tree, true);
    }
    auto c = mutate(cbr);
    if (auto g = parse_cbr_bytes(ByteSpan(c))) {
      // The lenient conversion drops bad moves instead of failing, so it has to succeed on
      // whatever tree the parser let through.
      EXPECT_TRUE(tree_to_moves(g->tree, true).ok());
    }
    for (const testing::Bytes* lib_bytes : {&classic, &packed.unpacked, &v21}) {
      auto l = mutate(*lib_bytes);
      auto container = parse_cbl_container(ByteSpan(l));
      // A view, not a copy: it points into container or l, and both have to stay alive until the
      // games have been read.
      ByteSpan bytes = container.kind == CblContainer::Kind::Unpacked ? ByteSpan(container.unpacked) : ByteSpan(l);
      if (container.kind == CblContainer::Kind::Invalid) continue;
      if (auto lib = build_cbl_library(bytes))
        for (const auto& g : lib->games)
          if (auto parsed = load_cbl_entry_game(bytes, g)) (void)parsed_game_to_chess_info(*parsed);
    }
    auto z = mutate(zt);
    if (auto r = decode_zt_bytes(ByteSpan(z)); r.ok()) (void)zt_to_chess_info(*r);
    auto plain = zstd_decompress(ByteSpan(zt));
    ASSERT_TRUE(plain.ok());
    // The decompressed bytes are damaged directly and given to decode_zt_v1, since damage to the
    // compressed file may be caught by the decompression before any record is read.
    auto p2 = mutate(*plain);
    if (auto r = decode_zt_v1(ByteSpan(p2)); r.ok()) (void)zt_to_chess_info(*r);
  }
}

}  // namespace
}  // namespace zentho::records
