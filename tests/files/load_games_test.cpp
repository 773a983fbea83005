/*
 * Checks how paths become games. The extension, in either case, picks the reader; a path that runs
 * through a library names one game by its title; and a missing record file ends in an attempt to
 * find it in a CBL library, which gives the error its wording. One bad path fails the whole list.
 * Further tests count the games of a file and check that a file of many games opens as its first
 * one. Error texts are mostly compared in full, with the path and the system's reason.
 */
#include "files/load_games.h"

#include <gtest/gtest.h>

#include <random>

#include "files/chess_file.h"
#include "files/file_ztl.h"
#include "files/pgn_games.h"
#include "records/file_pgn.h"
#include "records/legacy_text.h"
#include "records/file_cbl.h"
#include "support/game_gen.h"
#include "support/temp_dir.h"
#include "support/real_files.h"

namespace zentho::files {
namespace {

using testing::TempDir;
using testing::write_file;

// The flag selects repeatable move ids such as "1.1" over new ones for each load;
// GamesInsideALibrary checks both.
Result<std::vector<ChessInfo>> load(std::vector<std::string> paths, bool deterministic = false) {
  return load_games_from_paths(paths, deterministic);
}

TEST(LoadGames, EmptyListIsAnEmptyArray) {
  auto bytes = parse_file_content({});
  ASSERT_TRUE(bytes);
  // 0x90 is MessagePack's one-byte form of an array with no elements.
  EXPECT_EQ(*bytes, records::Bytes{0x90});
}

TEST(LoadGames, FilesByExtension) {
  TempDir dir;
  write_file(dir / "NOTE.DXQ", "[DhtmlXQ_movelist]7747[/DhtmlXQ_movelist]");
  write_file(dir / "g.pgn", "1. 炮二平五 马8进7");
  write_file(dir / "words.dxq", "no game here");
  write_file(dir / "bad.cbr", "not a cbr record at all");
  write_file(dir / "lib.ztl", "x");
  write_file(dir / "lib.CBL", "x");
  std::filesystem::create_directories(dir / "folder");
  // Record files that exist but cannot be read (folders with a record file's name).
  for (const char* name : {"dir.zt", "dir.xqf", "dir.pgn", "dir.dxq"}) std::filesystem::create_directories(dir / name);
  write_file(dir / "short.xqf", "XQ");
  const std::string d = path_text(dir.path());
  // On Linux a folder can be opened for reading, but the read then fails with error 21. The
  // folders named like record files use this to reach each format's own read error.
  const std::string eisdir = "Is a directory (os error 21)";
  auto games = load({d + "/NOTE.DXQ", d + "/g.pgn"});
  ASSERT_TRUE(games) << games.error();
  // The moves include the root position, so one move gives 2 and the two half-moves of g.pgn give
  // 3.
  EXPECT_EQ((*games)[0].moves.size(), 2u);
  EXPECT_EQ((*games)[1].moves.size(), 3u);
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  // The folder without an extension and the library files are refused by name alone. The pair of
  // g.pgn and words.dxq shows that a good first file does not rescue the list. The missing .xqf
  // reports a failed CBL recovery and not a failed read.
  for (const Case& c : {Case{{d + "/folder"}, "文件缺少有效后缀: " + d + "/folder"},
                        Case{{d + "/lib.ztl"}, "不支持的文件类型: .ztl"},
                        Case{{d + "/lib.CBL"}, "不支持的文件类型: .cbl"},
                        Case{{d + "/words.dxq"}, "DXQ 内容解析失败: " + d + "/words.dxq"},
                        Case{{d + "/bad.cbr"}, "无法解析 CBR 库文件: " + d + "/bad.cbr"},
                        Case{{d + "/g.pgn", d + "/words.dxq"}, "DXQ 内容解析失败: " + d + "/words.dxq"},
                        Case{{d + "/dir.zt"}, "加载 ZT 文件 " + d + "/dir.zt 失败: 读取文件失败: " + eisdir},
                        Case{{d + "/dir.xqf"}, "解析 XQF 失败 (" + d + "/dir.xqf): 读取 XQF 文件失败 (" + d +
                                                   "/dir.xqf): " + eisdir},
                        Case{{d + "/short.xqf"}, "解析 XQF 失败 (" + d + "/short.xqf): XQF 文件不完整：不足 1024 字节"},
                        Case{{d + "/dir.pgn"}, "读取 PGN 失败 (" + d + "/dir.pgn): " + eisdir},
                        Case{{d + "/dir.dxq"}, "读取 DXQ 失败 (" + d + "/dir.dxq): " + eisdir},
                        Case{{d + "/missing.xqf"},
                             "无法从 CBL 恢复 (" + d + "/missing.xqf): 无效路径，无法获取父目录: " + d + "/missing.xqf"}}) {
    auto r = load(c.paths);
    ASSERT_FALSE(r) << c.paths[0];
    EXPECT_EQ(r.error(), c.error);
    // The packed form has to refuse the same lists that the plain loader refuses.
    EXPECT_FALSE(parse_file_content(c.paths));
  }
  auto bad_pgn = load({d + "/g.pgn", d + "/none.pgn"});
  ASSERT_FALSE(bad_pgn);
}

TEST(LoadGames, CountsTheGamesOfAFile) {
  TempDir dir;
  // The shape of a large real collection: 1,125 games, each a tag block and its moves.
  std::string many;
  for (int i = 1; i <= 1125; ++i)
    many += "[Event \"第" + std::to_string(i) + "局\"]\n[Red \"甲\"]\n[Black \"乙\"]\n\n1. 炮二平五 马8进7 2. 马二进三 车9平8 *\n\n";
  write_file(dir / "many.PGN", many);
  write_file(dir / "one.pgn", "[Event \"x\"]\n1. 炮二平五 马8进7 *\n");
  write_file(dir / "bare.pgn", "1. 炮二平五 马8进7");
  write_file(dir / "g.xqf", "not read");
  std::filesystem::create_directories(dir / "dir.pgn");
  struct Case {
    const char* name;
    std::size_t games;
  };
  // g.xqf holds no valid record and still counts as 1, so its content is not parsed for the count.
  // bare.pgn has no tags at all, yet its moves count as one game.
  for (const Case& c : {Case{"many.PGN", 1125}, Case{"one.pgn", 1}, Case{"bare.pgn", 1}, Case{"g.xqf", 1}}) {
    auto n = count_file_games(dir / c.name);
    ASSERT_TRUE(n) << c.name << ": " << n.error();
    EXPECT_EQ(*n, c.games) << c.name;
  }
  auto many_games = load_games_of_file(dir / "many.PGN");
  ASSERT_TRUE(many_games);
  EXPECT_EQ(many_games->size(), 1125u);
  for (const char* bad : {"dir.pgn", "missing.pgn"}) {
    auto n = count_file_games(dir / bad);
    ASSERT_FALSE(n) << bad;
    // rfind with position 0 is a test for a prefix; the system's reason after it is left open.
    EXPECT_EQ(n.error().rfind("读取 PGN 失败: ", 0), 0u) << n.error();
  }
}

// A file of many games opens as its first game, the same game whatever the file's encoding,
// however long that game is and wherever the second game begins.
TEST(LoadGames, OpensTheFirstGameOfAFileOfManyGames) {
  TempDir dir;
  const std::string game = "[Event \"第一局\"]\n[Red \"甲\"]\n\n1. 炮二平五 马8进7 2. 马二进三 车9平8 *\n\n";
  const std::string other = "[Event \"另一局\"]\n[Red \"丙\"]\n\n1. 相三进五 *\n\n";
  // A comment of 300 KB whose lines start with "[" (not tags while inside braces) and the
  // second game after it: the first game reaches past the first slices read.
  std::string comment = "{";
  while (comment.size() < 300 * 1024) comment += "\n[这不是标签] 注释";
  comment += "}\n";
  const std::string long_first = "[Event \"长局\"]\n\n1. 炮二平五 " + comment + "马8进7 *\n\n";
  std::string many = game, many_long = long_first;
  // The comma runs both appends on each turn, so each text gets 1124 more games after its first,
  // 1125 in all.
  for (int i = 0; i < 1124; ++i) many += other, many_long += other;
  std::string utf16 = "\xFF\xFE";
  // Builds little-endian UTF-16 after its byte order mark by putting a zero byte behind each
  // character. That works only while the text is plain ASCII.
  for (unsigned char c : std::string("[Event \"x\"]\n1. c3c4 *\n\n[Event \"y\"]\n1. h2e2 *\n")) utf16 += static_cast<char>(c), utf16 += '\0';
  write_file(dir / "many.pgn", many);
  write_file(dir / "gbk.pgn", records::encode_gbk(many));
  write_file(dir / "long.pgn", many_long);
  write_file(dir / "utf16.pgn", utf16);
  struct Case {
    const char* name;
    const char* event;
    std::size_t moves;  // the root included
  };
  // The first two files hold the same text in two encodings and must give the same game: four
  // half-moves and the root make 5. The long game has two half-moves, so 3, and the UTF-16 one has
  // a single move, so 2.
  for (const Case& c : {Case{"many.pgn", "第一局", 5}, Case{"gbk.pgn", "第一局", 5}, Case{"long.pgn", "长局", 3},
                        Case{"utf16.pgn", "x", 2}}) {
    auto games = load({path_text(dir / c.name)});
    ASSERT_TRUE(games) << c.name << ": " << games.error();
    EXPECT_EQ((*games)[0].event, c.event) << c.name;
    EXPECT_EQ((*games)[0].moves.size(), c.moves) << c.name;
  }
  // The long game keeps its whole comment: the game read from the whole text.
  auto games = load({path_text(dir / "long.pgn")});
  // The reference goes the slow way, splitting the whole text and parsing its first part. The size
  // check on the reference keeps the comparison from passing with two notes cut short alike.
  auto whole = records::parse_pgn_text(split_pgn_games(many_long).front());
  ASSERT_TRUE(games && whole);
  EXPECT_GT(whole->moves[1].note.size(), 290u * 1024);
  EXPECT_EQ((*games)[0].moves[1].note, whole->moves[1].note);
}

TEST(LoadGames, GamesInsideALibrary) {
  TempDir dir;
  // A fixed seed gives the same random game on each run.
  std::mt19937 rng(4);
  auto lib = create_ztl_file(dir / "lib.ztl", ZtlInfo{"lib"});
  ASSERT_TRUE(lib);
  testing::GenOptions opt;
  opt.plies = 12;
  ChessInfo game = testing::random_game(rng, opt, 1);
  game.title = "第一局";
  ASSERT_TRUE(ztl_push_game(*lib, records::chess_info_to_zt(game)));
  // Pushing a game changes only the library in memory; it must be written out before load can find
  // it on disk.
  ASSERT_TRUE(write_ztl_file(*lib, dir / "lib.ztl"));
  const std::string base = path_text(dir / "lib.ztl");

  // A game in a library is addressed as the library's path, a backslash, the title and .zt.
  auto fixed = load({base + "\\第一局.zt"}, true);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ((*fixed)[0].title, "第一局");
  EXPECT_EQ((*fixed)[0].moves[1].id, "1.1");
  EXPECT_EQ(testing::tree_shape((*fixed)[0]), testing::tree_shape(game));
  // The same path behind the Windows long-path prefix has to find the same game, here on any
  // system.
  auto fresh = load({"\\\\?\\" + base + "\\第一局.zt"}, false);
  ASSERT_TRUE(fresh) << fresh.error();
  // A fresh id keeps the "1." in front and differs from the fixed form only after it.
  EXPECT_NE((*fresh)[0].moves[1].id, "1.1");
  EXPECT_TRUE((*fresh)[0].moves[1].id.starts_with("1."));

  // An unknown title ends in the CBL attempt on the library's own path.
  auto missing = load({base + "\\无此局.zt"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法从 CBL 恢复 (" + base + "\\无此局.zt): 解析 CBL 格式失败: " + base);
}

TEST(LoadGames, GamesInsideACblLibrary) {
  ZENTHO_NEED_REAL_FILES();
  const std::filesystem::path cbl = std::filesystem::path(ZENTHO_FIXTURES_DIR) / "cbl" / "wk-he-shunan.cbl";
  auto lib = records::open_cbl_library(cbl);
  ASSERT_TRUE(lib);
  ASSERT_FALSE(lib->games.empty());
  const std::string title = records::parsed_game_title(lib->games[2]);
  // Entries of a CBL library are addressed with .cbr where a ZTL library uses .zt. The extension
  // is not part of the title, so the error below names the entry without it.
  auto games = load({path_text(cbl) + "\\" + title + ".cbr"});
  ASSERT_TRUE(games) << games.error();
  EXPECT_GT((*games)[0].moves.size(), 10u);
  auto none = load({path_text(cbl) + "\\no such game.cbr"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "无法从 CBL 恢复 (" + path_text(cbl) + "\\no such game.cbr): 在 CBL 库中未找到条目: no such game");
}

}  // namespace
}  // namespace zentho::files
