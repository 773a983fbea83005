// Real PGN and DhtmlXQ files written by other programs, opened the way the board opens them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "files/chess_file.h"
#include "files/load_games.h"
#include "records/chess_util.h"
#include "records/file_pgn.h"
#include "records/file_ubb.h"
#include "records/game_msgpack.h"
#include "records/move_id.h"
#include "records/move_tree.h"
#include "support/real_files.h"
#include "support/temp_dir.h"

namespace zentho::files {
namespace {

namespace fs = std::filesystem;
const fs::path kReal = testing::real_files_dir();

std::vector<std::string> main_points(const ChessInfo& g) {
  std::vector<std::string> out;
  records::MoveIndex index(g.moves);
  for (std::size_t i : records::main_line(g.moves, index))
    if (g.moves[i].id != "root") out.push_back(g.moves[i].from + ">" + g.moves[i].to);
  return out;
}

std::vector<std::string> main_notation(const ChessInfo& g) {
  std::vector<std::string> out;
  records::MoveIndex index(g.moves);
  for (std::size_t i : records::main_line(g.moves, index))
    if (g.moves[i].id != "root") out.push_back(g.moves[i].notation);
  return out;
}

// The first game of a file; a file that does not open ends the test (ASSERT_NO_FATAL_FAILURE).
void open_one(const fs::path& p, ChessInfo& out) {
  auto games = load_games_from_paths({path_text(p)}, false);
  ASSERT_TRUE(games) << p << ": " << games.error();
  ASSERT_FALSE(games->empty()) << p;
  out = (*games)[0];
  ASSERT_FALSE(out.moves.empty()) << p;
}

// The games of a file that holds several, one text each (split before every Event tag).
std::vector<std::string> split_games(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = text.find("[Event");
  while (pos != std::string::npos) {
    std::size_t next = text.find("[Event", pos + 1);
    out.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  return out;
}

TEST(RealPgn, SingleGamesOpenWithTheirMoves) {
  ZENTHO_NEED_REAL_FILES();
  struct Case {
    const char* file;
    std::size_t plies;
    const char* result;
  };
  for (const Case& c : {Case{"wk-test.pgn", 25, ""}, Case{"wk-test2.pgn", 102, "1/2-1/2"},
                        Case{"wk-endgame_test.pgn", 25, ""}, Case{"eleeye-SAMPLE.pgn", 75, "1-0"},
                        Case{"eleeye-ccgc-01.pgn", 26, "0-1"}, Case{"eleeye-ccgc-02.pgn", 61, "1/2-1/2"},
                        Case{"eleeye-ccgc-07.pgn", 105, "1-0"}, Case{"wk-online-draw.pgn", 233, "1/2-1/2"},
                        Case{"wukong-game_uci.pgn", 95, ""}}) {
    ChessInfo g;
    ASSERT_NO_FATAL_FAILURE(open_one(kReal / "pgn" / c.file, g));
    EXPECT_EQ(main_points(g).size(), c.plies) << c.file;
    if (*c.result) {
      EXPECT_EQ(g.result, c.result) << c.file;
    }
  }
  ChessInfo end;
  ASSERT_NO_FATAL_FAILURE(open_one(kReal / "pgn" / "wk-endgame_test.pgn", end));
  EXPECT_EQ(end.moves[0].fen, "3aka3/2c1n4/4bP3/9/4N4/9/9/9/9/4K4 w");
  ASSERT_FALSE(main_notation(end).empty());
  EXPECT_EQ(main_notation(end).front(), "马五进六");
  ChessInfo t2;
  ASSERT_NO_FATAL_FAILURE(open_one(kReal / "pgn" / "wk-test2.pgn", t2));
  ASSERT_FALSE(main_notation(t2).empty());
  EXPECT_EQ(main_notation(t2).front(), "相七进五");
}

TEST(RealPgn, ChineseAndCoordinateFormsOfOneGameAgree) {
  ZENTHO_NEED_REAL_FILES();
  ChessInfo zh;
  ASSERT_NO_FATAL_FAILURE(open_one(kReal / "pgn" / "hbsxcjp-01.zh.pgn", zh));
  ChessInfo iccs;
  ASSERT_NO_FATAL_FAILURE(open_one(kReal / "pgn" / "hbsxcjp-01.iccs.pgn", iccs));
  EXPECT_FALSE(main_points(zh).empty());
  EXPECT_EQ(main_points(zh), main_points(iccs));
  EXPECT_EQ(zh.result, "红胜");
  ASSERT_GT(zh.moves.size(), 1u);
  EXPECT_FALSE(zh.moves[1].note.empty());
  // The XQF form of the same game.
  ChessInfo xqf;
  ASSERT_NO_FATAL_FAILURE(open_one(kReal / "xqf" / "hbsxcjp-01.xqf", xqf));
  EXPECT_EQ(main_points(xqf), main_points(zh));
  ChessInfo sample_pgn;
  ASSERT_NO_FATAL_FAILURE(open_one(kReal / "pgn" / "eleeye-SAMPLE.pgn", sample_pgn));
  ChessInfo sample_xqf;
  ASSERT_NO_FATAL_FAILURE(open_one(kReal / "xqf" / "eleeye-SAMPLE.xqf", sample_xqf));
  EXPECT_EQ(main_points(sample_pgn), main_points(sample_xqf));
}

// Files in notations the reader does not know (WXF with full-width letters, WinBoard SAN) or
// holding many games: refused with the reader's text, never opened as a game without moves.
// Notations the PGN reader does not read. (wukong-xqdb_traditional.pgn holds 15 games in
// traditional notation: by path it opens as its first game.)
const char* const kOtherDialects[] = {"wukong-xqdb_international.pgn", "wukong-winboard-1.pgn"};

TEST(RealPgn, EveryOtherFileOpensWithItsMoves) {
  ZENTHO_NEED_REAL_FILES();
  std::size_t opened = 0;
  for (const auto& entry : fs::directory_iterator(kReal / "pgn")) {
    const std::string name = entry.path().filename().string();
    if (std::find(std::begin(kOtherDialects), std::end(kOtherDialects), name) != std::end(kOtherDialects)) continue;
    auto bytes = parse_file_content({path_text(entry.path())});
    ASSERT_TRUE(bytes) << name << ": " << bytes.error();
    ASSERT_FALSE(bytes->empty());
    EXPECT_EQ((*bytes)[0], 0x91) << name;  // one game
    ChessInfo g;
    ASSERT_NO_FATAL_FAILURE(open_one(entry.path(), g));
    EXPECT_FALSE(main_points(g).empty()) << name;
    ++opened;
  }
  EXPECT_EQ(opened, 12u);
}

TEST(RealPgn, OtherDialectsAreRefusedCleanly) {
  ZENTHO_NEED_REAL_FILES();
  for (const char* f : kOtherDialects) {
    auto games = load_games_from_paths({path_text(kReal / "pgn" / f)}, false);
    ASSERT_FALSE(games) << f << " opened with " << (*games)[0].moves.size() << " moves";
    EXPECT_TRUE(games.error().starts_with("PGN 格式错误 (")) << f << ": " << games.error();
  }
}

TEST(RealDhtmlxq, WebPagesMatchTheirPgnGames) {
  ZENTHO_NEED_REAL_FILES();
  const std::string trad = testing::read_file(kReal / "pgn" / "wukong-xqdb_traditional.pgn");
  std::vector<std::string> games = split_games(trad);
  ASSERT_EQ(games.size(), 15u);
  const std::pair<const char*, int> pages[] = {{"44", 0}, {"45", 1}, {"59", 2}, {"65", 3}, {"69", 4},
                                               {"73", 5}, {"80", 6}, {"85", 7}, {"98", 8}};
  testing::TempDir dir;
  for (auto [page, index] : pages) {
    // The saved page itself opens: its one record stands inside the HTML.
    fs::path html = dir / (std::string(page) + ".html");
    fs::copy_file(kReal / "dhtmlxq" / ("wukong-" + std::string(page) + ".html"), html);
    ASSERT_EQ(count_dhtmlxq_records_in_file(html), 1u) << page;
    ChessInfo from_page;
    ASSERT_NO_FATAL_FAILURE(open_one(html, from_page));
    EXPECT_FALSE(from_page.title.empty()) << page;
    EXPECT_FALSE(from_page.red_player.empty()) << page;
    auto pgn = records::parse_pgn_text(games[static_cast<std::size_t>(index)]);
    ASSERT_TRUE(pgn) << page << ": " << pgn.error();
    EXPECT_EQ(main_points(from_page), main_points(*pgn)) << page;
    EXPECT_EQ(main_notation(from_page), main_notation(*pgn)) << page;
    EXPECT_EQ(from_page.red_player, pgn->red_player) << page;
    if (std::string(page) == "85") {
      ChessInfo uci;
      ASSERT_NO_FATAL_FAILURE(open_one(kReal / "pgn" / "wukong-game_uci.pgn", uci));
      EXPECT_EQ(main_points(uci), main_points(from_page));
    }
  }
}

TEST(RealDhtmlxq, LargeTextWithThousandsOfVariations) {
  ZENTHO_NEED_REAL_FILES();
  testing::TempDir dir;
  fs::path dxq = dir / "big.dxq";
  fs::copy_file(kReal / "dhtmlxq" / "vschess-dhtmlxq.txt", dxq);
  ChessInfo g;
  ASSERT_NO_FATAL_FAILURE(open_one(dxq, g));
  EXPECT_EQ(g.title, "仙人指路全集（史上最全最新版）");
  EXPECT_EQ(main_points(g).size(), 53u);
  EXPECT_GT(g.moves.size(), 5000u);
  EXPECT_FALSE(g.moves[0].note.empty());
  std::size_t notes = 0;
  for (const auto& m : g.moves) notes += m.note.empty() ? 0 : 1;
  EXPECT_GT(notes, 250u);
  // Written again and read back, the tree keeps its shape.
  auto again = records::parse_ubb_text(records::write_ubb_text(g));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->moves.size(), g.moves.size());
  EXPECT_EQ(main_points(*again), main_points(g));
}

// Opening a DhtmlXQ file answers from the reader's compact form: the same bytes as the answer
// of the games read as records, with the ids drawn alike (every real DhtmlXQ file, also as a
// saved page and a .dxq text).
TEST(RealDhtmlxq, OpeningAnswersTheBytesOfTheReadGames) {
  ZENTHO_NEED_REAL_FILES();
  testing::TempDir dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kReal / "dhtmlxq")) files.push_back(e.path());
  fs::copy_file(kReal / "dhtmlxq" / "wukong-44.html", dir / "page.htm");
  fs::copy_file(kReal / "dhtmlxq" / "vschess-dhtmlxq.txt", dir / "big.dxq");
  files.push_back(dir / "page.htm");
  files.push_back(dir / "big.dxq");
  for (const fs::path& f : files) {
    const std::vector<std::string> paths{path_text(f), path_text(f)};
    records::thread_move_id_rng().seed(5);
    auto answer = parse_file_content(paths);
    ASSERT_TRUE(answer) << f << ": " << answer.error();
    records::thread_move_id_rng().seed(5);
    auto games = load_games_from_paths(paths, false);
    ASSERT_TRUE(games) << f;
    EXPECT_EQ(*answer, records::games_to_msgpack(*games)) << f;
  }
}

}  // namespace
}  // namespace zentho::files
