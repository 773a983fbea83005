/*
 * Saves small games with save_file_inner and compares the result, the content on disk and the
 * calls recorded by RecordingIndex. A plain path becomes a file whose format follows its
 * extension, while a path of the form "<library>\<title>.zt" changes one entry of a library. The
 * rule behind most checks is that a refused or failed save leaves the old bytes, no temporary file
 * and no index call. Each test works in its own TempDir, but the write fault hook is shared state
 * and has to be reset after use. The last test covers the numbering of file names.
 */
#include "files/save_game.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>

#include "files/chess_file.h"
#include "files/load_games.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

namespace zentho::files {
namespace {

using testing::library_titles;
using testing::make_library;
using testing::read_file;
using testing::RecordingIndex;
using testing::small_game;
using testing::TempDir;
using testing::vpath;
using testing::write_file;

// The names are sorted because directory iteration has no fixed order. Names with a leading dot
// are listed too, so a forgotten temporary file shows up whatever it is called.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SaveFile, ExtensionChoosesTheFormat) {
  TempDir dir;
  RecordingIndex index;
  struct Case {
    std::string name;
    std::string error;  // empty: written
  } cases[] = {
      {"x.txt", "不支持的文件类型: txt"},
      {"noext", "不支持的文件类型: "},
      {"X.PGN", ""},
      {"g.zt", ""},
      {"g.xqf", ""},
      {"g.dxq", ""},
  };
  for (const auto& c : cases) {
    auto r = save_file_inner((dir / c.name).string(), small_game("标题"), false, index);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, "ok!");
      auto back = load_games_from_paths({(dir / c.name).string()}, true);
      ASSERT_TRUE(back) << c.name << ": " << back.error();
      // Three entries are the root position and the two moves of small_game, so the moves survive
      // the trip through each format.
      EXPECT_EQ(back->front().moves.size(), 3u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The message ends with the extension, which is empty for "noext". The check after it shows
      // that the type is refused before any file is created.
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(dir / c.name));
    }
  }
  // The upper-case extension selects the PGN format, and the file keeps its name as given.
  EXPECT_TRUE(read_file(dir / "X.PGN").starts_with("[Game \"Chinese Chess\"]\n"));
  // Every written file was handed to the index, nothing else; no temporary file is left.
  ASSERT_EQ(index.calls.size(), 4u);
  // The calls follow the order of the table. The first two rows are refused and leave no call, so
  // the third row, X.PGN, comes first among the four.
  EXPECT_EQ(index.calls[0].saved[0], (dir / "X.PGN").string());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"X.PGN", "g.dxq", "g.xqf", "g.zt"}));
}

TEST(SaveFile, CreateOnlyNeverTouchesAnExistingFile) {
  TempDir dir;
  RecordingIndex index;
  const fs::path a = dir / "a.xqf";
  write_file(a, "old bytes");
  auto r = save_file_inner(a.string(), small_game("t"), true, index);
  ASSERT_FALSE(r);
  // The error is the system's own text for EEXIST, not a message of the save code.
  EXPECT_EQ(r.error(), os_error_text(EEXIST));
  EXPECT_EQ(read_file(a), "old bytes");
  EXPECT_TRUE(index.calls.empty());
  // Without createOnly the file is replaced through a temporary file that does not remain.
  ASSERT_TRUE(save_file_inner(a.string(), small_game("t"), false, index));
  // "XQ" opens an XQF file, so the old bytes are really gone.
  EXPECT_TRUE(read_file(a).starts_with("XQ"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.xqf"});
  // The name rule applies to a new name.
  r = save_file_inner((dir / "con.xqf").string(), small_game("t"), true, index);
  // "con" is a device name on Windows and is refused here as well, although this system would
  // accept it.
  EXPECT_EQ(r.error(), kBadNameText);
  // Also when the save writes a new file under a name of its own (the system's save dialog):
  // a backslash or a line break would make a name that rename refuses.
  for (const char* bad : {"a\\b.xqf", "a\nb.xqf", ".h.xqf"}) {
    r = save_file_inner((dir / bad).string(), small_game("t"), false, index);
    // error() is read only when the save was refused, so an unexpected success is reported as "ok"
    // and the loop goes on.
    EXPECT_EQ(r ? std::string("ok") : r.error(), kBadNameText) << bad;
    EXPECT_FALSE(fs::exists(dir / bad));
  }
}

TEST(SaveFile, FailedStepLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  RecordingIndex index;
  const fs::path a = dir / "a.pgn";
  write_file(a, "previous");
  for (const char* step : {"write", "fsync", "rename"}) {
    // The hook is asked with the name of each step. It returns the errno that the step shall fail
    // with, or 0 to let it run.
    set_write_fault_hook([step](std::string_view s) { return s == step ? EIO : 0; });
    auto r = save_file_inner(a.string(), small_game("t"), false, index);
    // The hook is cleared before the first ASSERT, because a failed ASSERT leaves the test at once
    // and the fault would stay active for later tests.
    set_write_fault_hook(nullptr);
    ASSERT_FALSE(r) << step;
    EXPECT_EQ(r.error(), os_error_text(EIO)) << step;
    EXPECT_EQ(read_file(a), "previous") << step;
    // With "rename" the temporary file is already complete when the step fails, and it has to be
    // removed all the same.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.pgn"}) << step;
  }
  // A create-only write that fails removes the new file it created.
  set_write_fault_hook([](std::string_view s) { return s == "fsync" ? ENOSPC : 0; });
  auto r = save_file_inner((dir / "new.zt").string(), small_game("t"), true, index);
  set_write_fault_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "new.zt"));
  // Covers all four failed saves of this test: the index hears of a file only after the save has
  // succeeded.
  EXPECT_TRUE(index.calls.empty());
}

TEST(SaveFile, XqfOfTheStartPosition) {
  TempDir dir;
  RecordingIndex index;
  auto game = small_game("开局");
  game.moves.resize(1);  // the root alone
  // The root still links to the move that was just cut off, so the link is cleared as well.
  game.moves[0].next.reset();
  game.chess_nature = "残局教学";
  ASSERT_TRUE(save_file_inner((dir / "s.xqf").string(), game, false, index));
  std::string bytes = read_file(dir / "s.xqf");
  // The length is asserted first because the lines below read single bytes, up to index 64.
  ASSERT_GE(bytes.size(), 1024u);
  const int squares[32] = {10, 20, 30, 40, 50, 60, 70, 80, 12, 72, 3, 23, 43, 63, 83, 9,
                           19, 29, 39, 49, 59, 69, 79, 89, 17, 77, 6, 26, 46, 66, 86, 0};
  for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[16 + i]), squares[i]) << i;
  EXPECT_EQ(bytes[50], 0);
  EXPECT_EQ(bytes[64], 3);
  auto back = load_games_from_paths({(dir / "s.xqf").string()}, true);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->front().moves[0].fen, game.moves[0].fen);
}

// The path title names the entry to look for and the game title the name it shall have. With "A"
// in the path and "B" in the game, entry A becomes B in its old place, unless B is already taken.
// The index is then told that B was saved and A removed.
TEST(SaveFile, LibraryEntryRoutes) {
  TempDir dir;
  const fs::path lib = dir / "L.ztl";
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::string path_title;  // the entry named by the path
    std::string game_title;
    // With create_only the path title decides alone: a game titled "whatever" saved to "A" is
    // stored as "A".
    bool create_only;
    std::string error;
    // The order counts too: a replaced or retitled entry keeps its place, and a new one goes to
    // the end.
    std::vector<std::string> after;
    std::string saved_key;  // title of the key handed to the index
    std::string removed_key;
  } cases[] = {
      {"append", {"X"}, "A", "A", false, "", {"X", "A"}, "A", ""},
      {"replace", {"A", "X"}, "A", "A", false, "", {"A", "X"}, "A", ""},
      {"retitle to a free title", {"A", "X"}, "A", "B", false, "", {"B", "X"}, "B", "A"},
      {"retitle to a taken title", {"A", "B"}, "A", "B", false, "棋库中已存在同名棋谱，请更换标题", {"A", "B"}, "", ""},
      // The entry A is gone and B belongs to another game: refused, B is not overwritten.
      {"retitle, old entry gone", {"B"}, "A", "B", false, "棋库中已存在同名棋谱，请更换标题", {"B"}, "", ""},
      {"blank title keeps the path title", {"A"}, "A", "   ", false, "", {"A"}, "A", ""},
      {"create only, taken", {"A"}, "A", "A", true, "棋库中已存在同名棋谱，请更换标题", {"A"}, "", ""},
      {"create only, free", {"X"}, "A", "whatever", true, "", {"X", "A"}, "A", ""},
      {"title with a tab", {"X"}, "A", "B\tC", false, "棋谱标题不能含路径分隔符或控制字符", {"X"}, "", ""},
  };
  for (const auto& c : cases) {
    // The library is rebuilt for each row, so no row depends on the one before.
    fs::remove(lib);
    make_library(lib, c.before);
    // The raw bytes are kept, not just the titles, so a refusal that rewrote the library with the
    // same entries would still be noticed.
    const std::string before = read_file(lib);
    RecordingIndex index;
    auto r = save_file_inner(vpath(lib, c.path_title), small_game(c.game_title), c.create_only, index);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      ASSERT_EQ(index.calls.size(), 1u) << c.what;
      EXPECT_EQ(index.calls[0].saved[0], vpath(lib, c.saved_key)) << c.what;
      if (c.removed_key.empty())
        EXPECT_TRUE(index.calls[0].removed.empty()) << c.what;
      else
        EXPECT_EQ(index.calls[0].removed, std::vector<std::string>{vpath(lib, c.removed_key)}) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
      EXPECT_EQ(read_file(lib), before) << c.what;
      EXPECT_TRUE(index.calls.empty()) << c.what;
    }
    // Checked for refused rows too, where `after` equals `before`.
    EXPECT_EQ(library_titles(lib), c.after) << c.what;
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"L.ztl"});
  // A FIFO or a folder where the library should be: an error, never a blocked reader.
  ASSERT_EQ(::mkfifo((dir / "F.ztl").c_str(), 0600), 0);
  fs::create_directory(dir / "D.ztl");
  RecordingIndex index;
  for (const char* lib_name : {"F.ztl", "D.ztl"})
    for (bool create_only : {false, true})
      EXPECT_EQ(save_file_inner(vpath(dir / lib_name, "A"), small_game("A"), create_only, index).error(),
                "不是普通文件: " + (dir / lib_name).string());
}

TEST(UniquePath, NumbersTheName) {
  TempDir dir;
  write_file(dir / "g.zt", "");
  write_file(dir / "g (1).zt", "");
  // "g.zt" and "g (1).zt" are taken, so the first free number is 2. It goes before the extension.
  EXPECT_EQ(unique_path_in_dir(dir.path(), "g.zt"), dir / "g (2).zt");
  EXPECT_EQ(unique_path_in_dir(dir.path(), "h.zt"), dir / "h.zt");
  fs::create_directory(dir / ".zt");
  // A name that is just a dot and letters has no extension in std::filesystem, so the number goes
  // to its end. A folder counts as a taken name like a file.
  EXPECT_EQ(unique_path_in_dir(dir.path(), ".zt"), dir / ".zt (1)");
}

}  // namespace
}  // namespace zentho::files
