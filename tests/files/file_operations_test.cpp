// deal_file: delete, rename, copy and move below the record root, never overwriting.
#include <gtest/gtest.h>

#include <cerrno>

#include "files/chess_file.h"
#include "files/file_operations.h"
#include "files/save_game.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zentho;
namespace zt = zentho::testing;
using files::DealFileRequest;
using zt::RecordingIndex;
using zt::TempDir;
using zt::read_file;
using zt::write_file;

namespace {

struct Root {
  TempDir tmp;
  fs::path root = tmp / "棋谱";
  Root() { fs::create_directories(root); }
  fs::path operator/(const std::string& rel) const { return root / rel; }
};

// Passes r.root as the limit for every request. The request's fields are the mode, the path, the
// sources and the new name; for the paste modes the path is the target folder and the sources are
// what goes into it.
Status deal(const Root& r, DealFileRequest req, RecordingIndex& index) { return files::deal_file(req, r.root, index); }

// The fault hook is set through a free function and outlives the test that set it. Clearing it in
// a destructor also covers a failed ASSERT, which returns from the test early.
struct HookReset {
  ~HookReset() { files::set_file_operation_fault_hook({}); }
};

}  // namespace

TEST(DealFile, ModelAndMissingPath) {
  Root r;
  RecordingIndex index;
  write_file(r / "a.xqf", "x");
  EXPECT_EQ(deal(r, {"del", (r / "none.xqf").string(), {}, ""}, index).error(), "File or directory does not exist");
  // The file exists here, so the error can only come from the unknown mode.
  EXPECT_EQ(deal(r, {"zap", (r / "a.xqf").string(), {}, ""}, index).error(), "错误的模式！");
}

TEST(DealFile, DeleteStaysBelowTheRecordRoot) {
  Root r;
  RecordingIndex index;
  write_file(r.tmp / "outside.xqf", "x");
  auto st = deal(r, {"del", (r.tmp / "outside.xqf").string(), {}, ""}, index);
  ASSERT_FALSE(st);
  // Matched as a part of the text because the message also carries the path.
  EXPECT_NE(st.error().find("只能操作棋谱目录内的文件"), std::string::npos);
  EXPECT_TRUE(fs::exists(r.tmp / "outside.xqf"));
  // A link inside the root that points out is removed itself, never what it points to.
  fs::create_directory_symlink(r.tmp.path(), r / "link");
  // The link leads to the directory that holds both outside.xqf and the root, so a delete that
  // followed it would take them all.
  ASSERT_TRUE(deal(r, {"del", (r / "link").string(), {}, ""}, index));
  EXPECT_TRUE(fs::exists(r.tmp / "outside.xqf"));
  // A folder goes with everything in it and is reported with a trailing backslash.
  fs::create_directories(r / "sub/deep");
  write_file(r / "sub/deep/g.xqf", "x");
  ASSERT_TRUE(deal(r, {"del", (r / "sub").string(), {}, ""}, index));
  EXPECT_FALSE(fs::exists(r / "sub"));
  ASSERT_EQ(index.calls.back().kind, "remove");
  // The folder is one entry, not one for each file inside it; the index has to treat the trailing
  // backslash as a prefix for sub\deep\g.xqf and the like.
  EXPECT_EQ(index.calls.back().removed, std::vector<std::string>{(r / "sub").string() + "\\"});
  // The root itself is refused.
  EXPECT_FALSE(deal(r, {"del", r.root.string(), {}, ""}, index));
  EXPECT_TRUE(fs::exists(r.root));
}

TEST(DealFile, DeleteReportsIndexCleanUpFailure) {
  Root r;
  RecordingIndex index;
  index.fail_with = "索引忙";
  write_file(r / "a.xqf", "x");
  // The file is deleted before the index is told, and an index failure does not bring it back. The
  // caller gets an error although the file is gone, with the index's own text at the end.
  EXPECT_EQ(deal(r, {"del", (r / "a.xqf").string(), {}, ""}, index).error(), "文件已删除，但索引清理失败: 索引忙");
  EXPECT_FALSE(fs::exists(r / "a.xqf"));
}

TEST(DealFile, RenameRecordFileNameRules) {
  // One rule and one text for every name.
  const char* kName = files::kBadNameText;
  const char* kRecord = files::kBadNameText;
  struct Case {
    const char* name;
    // The device names are refused in either letter case and also when more dots follow, as in
    // con.abc.xqf, where the part before the first dot decides.
    const char* error;  // nullptr: renamed
  } cases[] = {{"CON.xqf", kRecord}, {"con.abc.xqf", kRecord}, {"COM7.pgn", kRecord}, {"a/b.xqf", kName},
               {"a.", kName},        {"a ", kName},           {"  ", kName},          {"..", kName},
               {".hidden.xqf", kName}, {"a\\b.xqf", kName},    {"a\nb.xqf", kName},     {"新.xqf", nullptr}};
  // A new root for each case keeps a renamed file or an index call from leaking into the next one.
  for (const auto& c : cases) {
    Root r;
    RecordingIndex index;
    write_file(r / "旧.xqf", "game");
    auto st = deal(r, {"rename", (r / "旧.xqf").string(), {}, c.name}, index);
    if (c.error) {
      // A rename that wrongly succeeds is turned into "ok", so the comparison fails with a
      // readable value and error() is not asked of a success.
      EXPECT_EQ(st ? std::string("ok") : st.error(), c.error) << c.name;
      EXPECT_TRUE(fs::exists(r / "旧.xqf")) << c.name;
    } else {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(read_file(r / c.name), "game");
      ASSERT_EQ(index.calls.size(), 1u);
      // A renamed file reaches the index as a single after_save call that carries the new path and
      // the old one together.
      EXPECT_EQ(index.calls[0].kind, "after_save");
      EXPECT_EQ(index.calls[0].saved[0], (r / c.name).string());
      EXPECT_EQ(index.calls[0].removed[0], (r / "旧.xqf").string());
    }
  }
}

TEST(DealFile, RenameNeverOverwritesAndFoldersMoveTheirIndex) {
  Root r;
  RecordingIndex index;
  write_file(r / "a.xqf", "A");
  write_file(r / "b.xqf", "B");
  EXPECT_FALSE(deal(r, {"rename", (r / "a.xqf").string(), {}, "b.xqf"}, index));
  EXPECT_EQ(read_file(r / "b.xqf"), "B");
  EXPECT_EQ(read_file(r / "a.xqf"), "A");

  fs::create_directory(r / "旧");
  // The trailing slash on the source is dropped: the index sees the old path with one backslash
  // and no slash before it.
  ASSERT_TRUE(deal(r, {"rename", (r / "旧").string() + "/", {}, "新"}, index));
  EXPECT_TRUE(fs::is_directory(r / "新"));
  // Folders are reported as "renamed", unlike files. The old path ends in a backslash and the new
  // one does not.
  ASSERT_EQ(index.calls.back().kind, "renamed");
  EXPECT_EQ(index.calls.back().removed[0], (r / "旧").string() + "\\");
  EXPECT_EQ(index.calls.back().saved[0], (r / "新").string());
}

TEST(DealFile, RenameLibrary) {
  Root r;
  RecordingIndex index;
  zt::make_library(r / "甲.ztl", {"t"});
  // Same name: nothing happens.
  ASSERT_TRUE(deal(r, {"rename", (r / "甲.ztl").string(), {}, "甲"}, index));
  // The new name lacks the extension and is completed to 甲.ztl before it is compared with the
  // present name, so the index is not called.
  EXPECT_TRUE(index.calls.empty());
  // Other letter case of the same file passes.
  ASSERT_TRUE(deal(r, {"rename", (r / "甲.ztl").string(), {}, "甲.ZTL"}, index));
  EXPECT_TRUE(fs::exists(r / "甲.ZTL"));
  // Library names are trimmed and get a lower-case .ztl, so " 乙 " becomes 乙.ztl even though the
  // source ends in .ZTL. Names of ordinary files are not trimmed: "a " is refused there.
  ASSERT_TRUE(deal(r, {"rename", (r / "甲.ZTL").string(), {}, " 乙 "}, index));
  EXPECT_TRUE(fs::exists(r / "乙.ztl"));
  EXPECT_EQ(index.calls.back().kind, "renamed");
  zt::make_library(r / "丙.ztl", {"u"});
  // The collision is found only after 丙 has been completed to 丙.ztl.
  EXPECT_EQ(deal(r, {"rename", (r / "乙.ztl").string(), {}, "丙"}, index).error(), "目标名称已存在，请使用其他名称");
  EXPECT_EQ(deal(r, {"rename", (r / "乙.ztl").string(), {}, "a|b"}, index).error(),
            files::kBadNameText);
  write_file(r / "坏.ztl", "not a library");
  // A library is opened before it is renamed, so a file that only has the extension fails and
  // keeps its name.
  auto st = deal(r, {"rename", (r / "坏.ztl").string(), {}, "好"}, index);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; the rest of the message is the reason for the failed
  // open.
  EXPECT_EQ(st.error().rfind("无法打开棋库: ", 0), 0u);
  EXPECT_TRUE(fs::exists(r / "坏.ztl"));
}

TEST(DealFile, PastePlanFailsBeforeAnythingIsCopied) {
  Root r;
  RecordingIndex index;
  fs::create_directories(r / "x");
  fs::create_directories(r / "y");
  fs::create_directories(r / "to");
  write_file(r / "x/g.xqf", "1");
  write_file(r / "y/g.xqf", "2");
  write_file(r / "x/h.xqf", "3");
  const std::string to = (r / "to").string();
  // The same file name twice in one batch.
  EXPECT_EQ(deal(r, {"copyPaste", to, {(r / "x/h.xqf").string(), (r / "x/g.xqf").string(), (r / "y/g.xqf").string()}, ""},
                 index)
                .error(),
            "目标文件夹中已存在同名文件：g.xqf");
  // h.xqf and the first g.xqf come before the duplicate and are valid on their own, so an empty
  // folder shows that the whole list is checked before the first copy.
  EXPECT_TRUE(fs::is_empty(r / "to"));
  // Names differing in letter case are two files here.
  write_file(r / "y/G.xqf", "4");
  // Needs a file system that tells letter case apart; otherwise G.xqf would replace g.xqf in y and
  // collide in the target.
  EXPECT_TRUE(deal(r, {"copyPaste", to, {(r / "x/g.xqf").string(), (r / "y/G.xqf").string()}, ""}, index));
  EXPECT_EQ(read_file(r / "to/G.xqf"), "4");
  // A folder source, and a file as the target.
  EXPECT_EQ(deal(r, {"copyPaste", to, {(r / "x").string()}, ""}, index).error(),
            "源棋谱文件不存在或不是文件：" + (r / "x").string());
  // The target is an ordinary file, yet it gets the same text as a CBL library.
  EXPECT_EQ(deal(r, {"copyPaste", (r / "x/h.xqf").string(), {(r / "y/g.xqf").string()}, ""}, index).error(),
            "粘贴目标必须是文件夹，不能是 CBL 棋库");
}

// A CBL library copied from outside into a folder (the CBL dialog's import) is a new file there;
// a library of the same name is still never overwritten.
TEST(DealFile, CopiesACblLibraryIntoAFolder) {
  Root r;
  RecordingIndex index;
  // A second temporary directory, so the source is not even near the root.
  zt::TempDir outside;
  fs::create_directories(r / "to");
  write_file(outside / "games.CBL", "library bytes");
  const std::string source = (outside / "games.CBL").string();
  ASSERT_TRUE(deal(r, {"copyPaste", (r / "to").string(), {source}, ""}, index));
  EXPECT_EQ(read_file(r / "to/games.CBL"), "library bytes");
  EXPECT_EQ(read_file(outside / "games.CBL"), "library bytes");
  EXPECT_EQ(index.calls.back().saved, std::vector<std::string>{(r / "to/games.CBL").string()});
  // The first copy is still in the folder, so the same request now collides with it.
  EXPECT_EQ(deal(r, {"copyPaste", (r / "to").string(), {source}, ""}, index).error(),
            "目标文件夹中已存在同名文件：games.CBL");
  fs::create_directories(r / "moved");
  // Inside the root a CBL library can also be moved like any other file.
  ASSERT_TRUE(deal(r, {"cutPaste", (r / "moved").string(), {(r / "to/games.CBL").string()}, ""}, index));
  EXPECT_EQ(read_file(r / "moved/games.CBL"), "library bytes");
}

TEST(DealFile, PasteIntoItsOwnFolder) {
  Root r;
  RecordingIndex index;
  write_file(r / "g.xqf", "1");
  // Moving a file to where it already is succeeds and leaves it alone. Copying it there would need
  // two files of one name, so the file collides with itself.
  EXPECT_TRUE(deal(r, {"cutPaste", r.root.string(), {(r / "g.xqf").string()}, ""}, index));
  EXPECT_EQ(read_file(r / "g.xqf"), "1");
  EXPECT_EQ(deal(r, {"copyPaste", r.root.string(), {(r / "g.xqf").string()}, ""}, index).error(),
            "目标文件夹中已存在同名文件：g.xqf");
}

TEST(DealFile, MoveAcrossFileSystemsCopiesChecksThenDeletes) {
  HookReset reset;
  Root r;
  RecordingIndex index;
  fs::create_directories(r / "to");
  write_file(r / "a.xqf", "AAAA");
  write_file(r / "b.xqf", "BBBB");
  // The hook gets the name of a step and returns the errno it should fail with, or 0 to let it
  // run. EXDEV is what rename gives across file systems, so the copying path runs on a single one.
  files::set_file_operation_fault_hook([](std::string_view step) { return step == "rename" ? EXDEV : 0; });
  ASSERT_TRUE(deal(r, {"cutPaste", (r / "to").string(), {(r / "a.xqf").string()}, ""}, index));
  EXPECT_EQ(read_file(r / "to/a.xqf"), "AAAA");
  EXPECT_FALSE(fs::exists(r / "a.xqf"));
  // The source cannot be removed: the copy stays, is indexed, and the error names the source.
  files::set_file_operation_fault_hook([](std::string_view step) {
    // The rename fails again to force the copy, and then the removal of the source fails too.
    return step == "rename" ? EXDEV : step == "remove_source" ? EACCES : 0;
  });
  auto st = deal(r, {"cutPaste", (r / "to").string(), {(r / "b.xqf").string()}, ""}, index);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("副本已保存但未删除源文件 [" + (r / "b.xqf").string() + "]: ", 0), 0u);
  EXPECT_TRUE(fs::exists(r / "b.xqf"));
  EXPECT_EQ(read_file(r / "to/b.xqf"), "BBBB");
  ASSERT_EQ(index.calls.back().kind, "saved_games");
  EXPECT_EQ(index.calls.back().saved, std::vector<std::string>{(r / "to/b.xqf").string()});
  // The source still exists, so it must not be reported as removed; the index then knows both
  // files.
  EXPECT_TRUE(index.calls.back().removed.empty());
}

TEST(DealFile, FailedCopyReportsWhatWasDoneAndLeavesNoPartialFile) {
  HookReset reset;
  Root r;
  RecordingIndex index;
  fs::create_directories(r / "to");
  write_file(r / "a.xqf", "A");
  write_file(r / "b.xqf", "B");
  int copies = 0;
  // The counter moves only on "copy" steps because && stops early on others. a.xqf makes it 1 and
  // passes; b.xqf makes it 2 and fails with ENOSPC.
  files::set_file_operation_fault_hook([&](std::string_view step) { return step == "copy" && ++copies == 2 ? ENOSPC : 0; });
  auto st = deal(r, {"copyPaste", (r / "to").string(), {(r / "a.xqf").string(), (r / "b.xqf").string()}, ""}, index);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("复制失败 [" + (r / "to/b.xqf").string() + "]: ", 0), 0u);
  // The message also reports how removing the unfinished copy went.
  EXPECT_NE(st.error().find("；清理未完成副本: Ok(())"), std::string::npos);
  EXPECT_TRUE(fs::exists(r / "to/a.xqf"));
  EXPECT_FALSE(fs::exists(r / "to/b.xqf"));
  EXPECT_TRUE(fs::exists(r / "b.xqf"));
  // The finished copy of a.xqf is not rolled back, so the index must learn of it even though the
  // call as a whole fails.
  EXPECT_EQ(index.calls.back().saved, std::vector<std::string>{(r / "to/a.xqf").string()});
}

TEST(DealFile, MoveSourcesMustLieBelowTheRoot) {
  Root r;
  RecordingIndex index;
  write_file(r.tmp / "outside.xqf", "x");
  // A move deletes its source, so the source must obey the same limit as a delete.
  EXPECT_FALSE(deal(r, {"cutPaste", r.root.string(), {(r.tmp / "outside.xqf").string()}, ""}, index));
  EXPECT_TRUE(fs::exists(r.tmp / "outside.xqf"));
  // Copying in from outside reads only and is allowed; pasting outside the root is not.
  EXPECT_TRUE(deal(r, {"copyPaste", r.root.string(), {(r.tmp / "outside.xqf").string()}, ""}, index));
  fs::create_directories(r.tmp / "elsewhere");
  // The source exists because the copy just above put it in the root, so the refusal can only be
  // about the target.
  EXPECT_FALSE(deal(r, {"copyPaste", (r.tmp / "elsewhere").string(), {(r / "outside.xqf").string()}, ""}, index));
  EXPECT_TRUE(fs::is_empty(r.tmp / "elsewhere"));
}

TEST(DealFile, PasteIntoALinkedFolderNamesTheRootNotACblLibrary) {
  Root r;
  RecordingIndex index;
  fs::create_directories(r.tmp / "outside");
  fs::create_directory_symlink(r.tmp / "outside", r / "ln");
  write_file(r / "a.xqf", "x");
  const fs::path ln = r / "ln";
  // The link's own path lies below the root but what it points to does not, so the target is
  // judged after links are resolved. The message still shows the path as it was given.
  EXPECT_EQ(deal(r, {"copyPaste", ln.string(), {(r / "a.xqf").string()}, ""}, index).error(),
            "只能操作棋谱目录内的文件: " + ln.string());
  EXPECT_TRUE(fs::is_empty(r.tmp / "outside"));
  // A link to a folder inside the root is a folder to paste into.
  fs::create_directories(r / "in");
  fs::create_directory_symlink(r / "in", r / "in-link");
  ASSERT_TRUE(deal(r, {"copyPaste", (r / "in-link").string(), {(r / "a.xqf").string()}, ""}, index));
  EXPECT_TRUE(fs::exists(r / "in" / "a.xqf"));
  write_file(r / "lib.cbl", "");
  // The file is empty, so the refusal does not depend on readable library contents.
  EXPECT_EQ(deal(r, {"copyPaste", (r / "lib.cbl").string(), {(r / "a.xqf").string()}, ""}, index).error(),
            "粘贴目标必须是文件夹，不能是 CBL 棋库");
}
