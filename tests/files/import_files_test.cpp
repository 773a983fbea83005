// import_chess_files: copies into a folder of the record tree, never over an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/file_operations.h"
#include "files/import_files.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zentho;
namespace zt = zentho::testing;
using zt::read_file;
using zt::write_file;

TEST(ImportChessFiles, KindsFreeNamesAndSkips) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  const fs::path root = tmp / "棋谱", src = tmp / "src";
  fs::create_directories(root / "Games");
  fs::create_directories(src / "folder");
  write_file(root / "a.pgn", "old");
  write_file(src / "a.pgn", "new");
  write_file(src / "x.cbl", "c");
  write_file(src / "notes.txt", "t");
  write_file(src / "b.xqf", "b");
  auto r = files::import_chess_files(
      "", {(src / "a.pgn").string(), (src / "x.cbl").string(), (src / "notes.txt").string(), (src / "folder").string(),
           (src / "b.xqf").string(), (root / "a.pgn").string()},
      root, index);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"a (1).pgn", "x.cbl", "b.xqf"}));
  EXPECT_EQ(read_file(root / "a.pgn"), "old");
  EXPECT_EQ(read_file(root / "a (1).pgn"), "new");
  EXPECT_EQ(read_file(root / "x.cbl"), "c");  // a CBL library is copied whole
  // The index receives full paths in import order, while the caller gets bare file names.
  EXPECT_EQ(index.calls.back().saved, (std::vector<std::string>{(root / "a (1).pgn").string(), (root / "x.cbl").string(),
                                                                (root / "b.xqf").string()}));
  // Letter case makes two folders: games/x.xqf next to Games/x.xqf is imported.
  fs::create_directories(root / "games");
  write_file(root / "games/x.xqf", "lower");
  auto c = files::import_chess_files((root / "Games").string(), {(root / "games/x.xqf").string()}, root, index);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, std::vector<std::string>{"x.xqf"});
  // Targets outside the record root and missing folders are refused before any copy.
  EXPECT_EQ(files::import_chess_files((tmp / "none").string(), {(src / "b.xqf").string()}, root, index).error(),
            "目标目录不存在或不是文件夹！");
  // The source folder lies outside the record root, so it is not accepted as a target even though
  // it exists.
  EXPECT_FALSE(files::import_chess_files(src.string(), {(root / "a.pgn").string()}, root, index));
  EXPECT_FALSE(fs::exists(src / "a (1).pgn"));
}

TEST(ImportChessFiles, StopsAtTheFirstFailedCopy) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  const fs::path root = tmp / "棋谱";
  fs::create_directories(root);
  write_file(tmp / "1.xqf", "1");
  ASSERT_EQ(::mkfifo((tmp / "f.xqf").c_str(), 0644), 0);  // not a regular file: skipped, never blocks
  write_file(tmp / "2.xqf", "2");
  write_file(tmp / "3.xqf", "3");
  int copies = 0;
  // Counts only the steps named "copy", because && skips the increment for others. The second one
  // fails with EIO. That has to be 2.xqf, which works only if the FIFO before it never reaches the
  // copy step.
  files::set_file_operation_fault_hook([&](std::string_view step) { return step == "copy" && ++copies == 2 ? EIO : 0; });
  auto r = files::import_chess_files(
      "", {(tmp / "1.xqf").string(), (tmp / "f.xqf").string(), (tmp / "2.xqf").string(), (tmp / "3.xqf").string()},
      root, index);
  files::set_file_operation_fault_hook({});
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(r.error().rfind("复制失败 [" + (root / "2.xqf").string() + "]: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::exists(root / "1.xqf"));
  EXPECT_FALSE(fs::exists(root / "2.xqf"));
  EXPECT_FALSE(fs::exists(root / "3.xqf"));
  // The file copied before the failure stays on disk, and the index must still be told of it, or
  // the two would disagree.
  EXPECT_EQ(index.calls.back().saved, std::vector<std::string>{(root / "1.xqf").string()});
}

// Two games in one PGN become two files. The first takes the plain name and the second the next
// free one, as if two files with equal names had been imported. The text of the second game is
// carried over byte for byte.
TEST(ImportChessFiles, MultiGamePgnBecomesOneFilePerGame) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  const fs::path root = tmp / "棋谱";
  fs::create_directories(root);
  write_file(tmp / "m.pgn", "[Event \"1\"]\n1. C2.5 *\n[Event \"2\"]\n1. C8.5 *\n");
  auto r = files::import_chess_files("", {(tmp / "m.pgn").string()}, root, index);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"m.pgn", "m (1).pgn"}));
  EXPECT_EQ(read_file(root / "m (1).pgn"), "[Event \"2\"]\n1. C8.5 *\n");
}
