// transform: files, folder trees and CBL libraries converted into new files, never over old ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "files/convert_files.h"
#include "files/load_games.h"
#include "files/pgn_games.h"
#include "files/save_game.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"
#include "support/real_files.h"

namespace fs = std::filesystem;
using namespace zentho;
namespace zt = zentho::testing;
using zt::RecordingIndex;
using zt::TempDir;
using zt::small_game;
using zt::write_file;

namespace {

// The ASSERT leaves only this helper, so after a failed save the calling test goes on and fails at
// its own checks.
void save(const fs::path& p, const std::string& title) {
  ASSERT_TRUE(files::save_chess_file(p, small_game(title), true));
}

// Lists one folder level, subfolders included. It is sorted because a directory is read in no
// fixed order, and the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const fs::path kReal = ZENTHO_FIXTURES_DIR;

}  // namespace

TEST(Transform, TargetTypeIsCheckedFirst) {
  TempDir tmp;
  RecordingIndex index;
  save(tmp / "a.xqf", "a");
  // The folder holds a file that could be converted, and the listing below shows that a refused
  // target leaves it untouched.
  for (const char* t : {"cbl", "ztl", "txt"})
    EXPECT_EQ(files::transform({}, {tmp.path().string()}, t, index).error(),
              "不支持的转换目标格式；CBL 棋库只读，不能作为输出格式");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.xqf"});
  // The target is accepted in any case, and the new file gets the extension in lower case.
  ASSERT_TRUE(files::transform({}, {tmp.path().string()}, "PGN", index));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"a.pgn", "a.xqf"}));
  EXPECT_EQ(index.calls.back().saved, std::vector<std::string>{(tmp / "a.pgn").string()});
}

TEST(Transform, WorkListLimit) {
  TempDir tmp;
  RecordingIndex index;
  fs::create_directories(tmp / "d");
  // Files already in the target format count; named files count whatever they are.
  for (int i = 0; i < 4999; ++i) write_file(tmp / "d" / (std::to_string(i) + ".zt"), "");
  // This file is never created. It still counts, which brings the list to exactly 5000 and so just
  // within the limit; the second name makes it 5001.
  std::vector<std::string> named{(tmp / "x.txt").string()};
  EXPECT_TRUE(files::transform(named, {(tmp / "d").string()}, "zt", index));
  named.push_back((tmp / "y.txt").string());
  EXPECT_EQ(files::transform(named, {(tmp / "d").string()}, "zt", index).error(),
            "处理文件数量超过限制 (5000)，请分批操作。");
}

// One run over a folder that holds taken names, a library, a subfolder and a link back to its own
// parent.
TEST(Transform, FreeNamesSkipsAndLinkLoops) {
  TempDir tmp;
  RecordingIndex index;
  fs::create_directories(tmp / "d/sub");
  save(tmp / "d/a.xqf", "a");
  // Both a.zt and "a (1).zt" are taken, so the converted a.xqf has to become "a (2).zt" and the
  // two old files stay.
  save(tmp / "d/a.zt", "old");
  save(tmp / "d/a (1).zt", "old1");
  save(tmp / "d/sub/game.pgn", "p");
  zt::make_library(tmp / "d/lib.ztl", {"x"});
  // Following this link would lead back into the same folder without end. A single game.zt in the
  // subfolder shows that the walk does not go round.
  fs::create_directory_symlink(tmp / "d", tmp / "d/sub/loop");
  ASSERT_TRUE(files::transform({(tmp / "gone.xqf").string()}, {(tmp / "d").string()}, "zt", index));
  EXPECT_EQ(names_in(tmp / "d"), (std::vector<std::string>{"a (1).zt", "a (2).zt", "a.xqf", "a.zt", "lib.ztl", "sub"}));
  EXPECT_EQ(names_in(tmp / "d/sub"), (std::vector<std::string>{"game.pgn", "game.zt", "loop"}));
  // The new file is opened to make sure that it holds the game from a.xqf and not a copy of one of
  // the old files.
  auto g = files::load_games_from_paths({(tmp / "d/a (2).zt").string()}, true);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->front().title, "a");
  // Converting to the files' own format writes nothing.
  index.calls.clear();
  // The index is still told of the run, with an empty list of saved files.
  ASSERT_TRUE(files::transform({(tmp / "d/sub/game.pgn").string()}, {}, "pgn", index));
  EXPECT_TRUE(index.calls.back().saved.empty());
}

TEST(Transform, DamagedFilesAreRefusedAndTheOthersConverted) {
  TempDir tmp;
  RecordingIndex index;
  std::vector<std::string> list;
  for (int i = 1; i <= 5; ++i) {
    fs::path p = tmp / ("g" + std::to_string(i) + ".xqf");
    // The damaged file sits in the middle so that the files after it show that the run goes on.
    if (i == 3) write_file(p, "XQ damaged");
    else save(p, "g");
    list.push_back(p.string());
  }
  write_file(tmp / "bad.cbl", "not a library");
  list.push_back((tmp / "bad.cbl").string());
  auto r = files::transform(list, {}, "pgn", index);
  // Unreadable sources do not fail the call; they are returned in the refused list in the order of
  // the input, here entries 2 and 5.
  ASSERT_TRUE(r) << r.error();
  for (int i : {1, 2, 4, 5}) EXPECT_TRUE(fs::exists(tmp / ("g" + std::to_string(i) + ".pgn"))) << i;
  EXPECT_FALSE(fs::exists(tmp / "g3.pgn"));
  ASSERT_EQ(r->refused.size(), 2u);
  EXPECT_EQ(r->refused[0].path, list[2]);
  EXPECT_EQ(r->refused[0].game, 0u);
  EXPECT_FALSE(r->refused[0].reason.empty());
  EXPECT_EQ(r->refused[1].path, list[5]);
  EXPECT_EQ(r->refused[1].reason, "解析 CBL 失败: " + list[5]);
  // Only the four files really written reach the index, the same number that the report gives.
  EXPECT_EQ(index.calls.back().saved.size(), 4u);
  auto j = files::transform_report_json(*r);
  EXPECT_EQ(j["written"], 4);
  EXPECT_EQ(j["refused"].size(), 2u);
}

TEST(Transform, MultiGamePgnBecomesOneFilePerGame) {
  TempDir tmp;
  RecordingIndex index;
  // The second game has a comment with a line starting with a square bracket. It must not be taken
  // for a tag, or the file would split into more than three games.
  write_file(tmp / "m.pgn",
             "[Event \"一\"]\n[Red \"甲\"]\n\n1. 炮二平五 马8进7 *\n\n"
             "[Event \"二\"]\n[Red \"乙\"]\n\n1. 兵七进一 {a comment\n[not a tag]} 卒7进1 *\n\n"
             "[Event \"三\"]\n\n1. 马二进三 *\n");
  ASSERT_TRUE(files::transform({(tmp / "m.pgn").string()}, {}, "zt", index));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"m (1).zt", "m (2).zt", "m.pgn", "m.zt"}));
  // The files are named in the order they were written: the first game takes the plain name m.zt
  // and the next ones the numbered names. A sorted listing would put "m (1).zt" first.
  auto games = files::load_games_from_paths(
      {(tmp / "m.zt").string(), (tmp / "m (1).zt").string(), (tmp / "m (2).zt").string()}, true);
  ASSERT_TRUE(games) << games.error();
  EXPECT_EQ((*games)[0].event, "一");
  EXPECT_EQ((*games)[1].red_player, "乙");
  EXPECT_EQ((*games)[1].moves.size(), 3u);  // root and two moves
  EXPECT_EQ((*games)[2].event, "三");
  // Opening the file by path gives its first game.
  auto first = files::load_games_from_paths({(tmp / "m.pgn").string()}, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->front().event, "一");
}

TEST(Transform, CblLibraryBecomesAFolderAndNeverOverwrites) {
  ZENTHO_NEED_REAL_FILES();
  TempDir tmp;
  RecordingIndex index;
  fs::copy_file(kReal / "cbl/wk-he-shunan.cbl", tmp / "lib.cbl");
  // The 13 games go into a folder named after the library, next to it.
  ASSERT_TRUE(files::transform({(tmp / "lib.cbl").string()}, {}, "xqf", index));
  auto first = names_in(tmp / "lib");
  EXPECT_EQ(first.size(), 13u);
  // The same conversion again into the folder that now exists: every name is taken, so 13 more
  // files appear beside the first ones.
  ASSERT_TRUE(files::transform({(tmp / "lib.cbl").string()}, {}, "xqf", index));
  auto second = names_in(tmp / "lib");
  EXPECT_EQ(second.size(), 26u);
  // The first run's files are kept as they were; the second run's names are all new.
  for (const auto& n : first) EXPECT_TRUE(std::find(second.begin(), second.end(), n) != second.end()) << n;
}

// A tag block that follows move text starts a new game, even when it has no moves itself, as the
// third one in the second case. Tags inside braces or after a semicolon are comment text and split
// nothing.
TEST(SplitPgnGames, TagBlocksAfterMoveText) {
  struct Case {
    const char* text;
    std::size_t games;
  } cases[] = {
      {"[A \"1\"]\n[B \"2\"]\n\n1. C2.5 *\n", 1},
      {"[A \"1\"]\n1. C2.5 *\n[A \"2\"]\n1. C2.5 *\n[A \"3\"]\n", 3},
      {"1. C2.5 *\n", 1},
      {"[A \"1\"]\n1. C2.5 { x\n[A \"2\"]\n} *\n", 1},
      {"[A \"1\"]\n1. C2.5 ; [A \"2\"]\n*\n", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(files::split_pgn_games(c.text).size(), c.games) << c.text;
}

TEST(Transform, DiskFullMidwayKeepsSourcesAndReportsWhatWasWritten) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  std::vector<std::string> list;
  for (int i = 1; i <= 3; ++i) {
    save(tmp / ("g" + std::to_string(i) + ".xqf"), "g");
    list.push_back((tmp / ("g" + std::to_string(i) + ".xqf")).string());
  }
  const std::string before = zt::read_file(tmp / "g2.xqf");
  int writes = 0;
  // The hook is asked at each step of a write and returns an errno to fail it, or 0 to let it
  // pass. The step name is tested before the counter goes up, so only real writes count, and the
  // second one reports a full disk.
  files::set_write_fault_hook([&](std::string_view step) { return step == "write" && ++writes == 2 ? ENOSPC : 0; });
  auto st = files::transform(list, {}, "zt", index);
  // The hook refers to the local counter, so it has to be removed before this test ends, and
  // before an ASSERT can leave it early.
  files::set_write_fault_hook({});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("(os error 28)"), std::string::npos) << st.error();
  EXPECT_TRUE(fs::exists(tmp / "g1.zt"));
  EXPECT_FALSE(fs::exists(tmp / "g2.zt"));  // the unfinished file is removed
  EXPECT_FALSE(fs::exists(tmp / "g3.zt"));
  EXPECT_EQ(zt::read_file(tmp / "g2.xqf"), before);
  // The index is told of the file that was finished although the run as a whole failed.
  EXPECT_EQ(index.calls.back().saved, std::vector<std::string>{(tmp / "g1.zt").string()});
}

TEST(Transform, FileVanishingBeforeItsTurnIsSkipped) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  save(tmp / "a.xqf", "a");
  fs::create_directories(tmp / "d");
  // A missing file, listed first, and a missing folder are both passed over without an error, and
  // the file between them is still converted.
  ASSERT_TRUE(files::transform({(tmp / "gone.xqf").string(), (tmp / "a.xqf").string()}, {(tmp / "nofolder").string()},
                               "dxq", index));
  EXPECT_TRUE(fs::exists(tmp / "a.dxq"));
}

namespace {

// `n` copies of one small XQF game, g0.xqf … written without a flush each.
std::vector<std::string> xqf_copies(const fs::path& dir, int n) {
  // The game is encoded once and the same bytes are written n times, which keeps a list of more
  // than a thousand files quick to make.
  auto bytes = files::game_file_bytes(small_game("g"), "xqf");
  EXPECT_TRUE(bytes);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    fs::path p = dir / ("g" + std::to_string(i) + ".xqf");
    write_file(p, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    out.push_back(p.string());
  }
  return out;
}

}  // namespace

TEST(Transform, RunsOverSeveralChunksKeepOneByOneNamesAndFirstFailure) {
  // Chunks are prepared ahead of the writes: a name taken in an earlier chunk is still seen; a
  // damaged file is refused in its place, and nothing after the first failed write is written,
  // though its chunk was already read.
  TempDir tmp;
  RecordingIndex index;
  auto list = xqf_copies(tmp.path(), 1100);
  write_file(tmp / "bad.xqf", "XQ damaged");
  // The work list has 1102 entries: 600 games, g5 again at index 600, the damaged file at 601,
  // then the other 500 games.
  std::vector<std::string> work(list.begin(), list.begin() + 600);
  work.push_back(list[5]);  // again, in the second chunk: "g5 (1).zt"
  work.push_back((tmp / "bad.xqf").string());
  work.insert(work.end(), list.begin() + 600, list.end());  // into the third chunk
  int writes = 0;
  // The damaged file uses up no write, so from g600 on, game k is write number k + 2. Write 1050
  // is therefore g1048, the first file that must not exist, and 1049 files come before it.
  files::set_write_fault_hook([&](std::string_view step) { return step == "write" && ++writes == 1050 ? ENOSPC : 0; });
  auto st = files::transform(work, {}, "zt", index);
  files::set_write_fault_hook({});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("(os error 28)"), std::string::npos) << st.error();
  const auto& saved = index.calls.back().saved;
  ASSERT_EQ(saved.size(), 1049u);
  EXPECT_EQ(saved[599], (tmp / "g599.zt").string());
  // The second g5 takes its place in the order of the input, and g600 follows it directly because
  // the damaged file between them saved nothing.
  EXPECT_EQ(saved[600], (tmp / "g5 (1).zt").string());
  EXPECT_EQ(saved[601], (tmp / "g600.zt").string());
  EXPECT_TRUE(fs::exists(tmp / "g1047.zt"));
  EXPECT_FALSE(fs::exists(tmp / "g1048.zt"));
  // This last file of the list would come after the failed write, so it must be missing as well.
  EXPECT_FALSE(fs::exists(tmp / "g1099.zt"));
}

TEST(Transform, FailedSyncOfAnEarlierChunkEndsTheRun) {
  // The sync of a chunk runs while the next one is written; its failure is still answered.
  TempDir tmp;
  RecordingIndex index;
  auto list = xqf_copies(tmp.path(), 1100);
  int syncs = 0;
  // Only the first fsync fails, with an input/output error; the later ones pass. The error has to
  // be carried over from the first chunk to the end of the second.
  files::set_write_fault_hook([&](std::string_view step) { return step == "fsync" && ++syncs == 1 ? EIO : 0; });
  auto st = files::transform(list, {}, "zt", index);
  files::set_write_fault_hook({});
  ASSERT_FALSE(st);
  // The start of the message names the sync, which tells this failure from one of the write
  // itself.
  EXPECT_EQ(st.error().rfind("写入后同步到磁盘失败: ", 0), 0u) << st.error();
  // Stopped after the chunk it was found in: the third chunk is not written.
  EXPECT_EQ(index.calls.back().saved.size(), 1024u);
  // With 1024 files in two chunks, a chunk is 512 files, and g1024 would be the first file of the
  // third.
  EXPECT_FALSE(fs::exists(tmp / "g1024.zt"));
}
