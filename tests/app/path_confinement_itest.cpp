// Hostile path arguments against the destructive record commands, through zentho-invoke
// --batch: a NUL inside a path, and links inside the record root named so that the path
// ends in "/", "/." or "/sub/..". Nothing outside the record root may change.
#include "support/invoke_batch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using zentho::testing::batch_call;

namespace {

struct Batch : zentho::testing::InvokeBatch {
  fs::path outside;  // a folder beside the resource folder, holding one file
  Batch() : InvokeBatch("zentho-confine-") {
    outside = base / "outside";
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "keep.xqf") << "x";
  }
  bool outside_intact() const {
    return fs::exists(outside / "keep.xqf") && fs::is_directory(outside / "sub") && !fs::exists(outside / "made");
  }
};

const std::string kNul("\0", 1);

TEST(PathConfinement, NulInsideAPathArgumentIsRefusedByEveryCommand) {
  Batch b;
  // The text before the NUL names the outside file or folder; as a whole the text lies below
  // the record root ("keep.xqf\0" and "made\0" are taken away by the ".." after them).
  const std::string after = "/../../resources/棋谱";
  const std::string file = (b.outside / "keep.xqf").string() + kNul + after + "/x.xqf";
  const std::string folder = (b.outside / "made").string() + kNul + after;
  const std::string shown_file = (b.outside / "keep.xqf").string() + "\\0" + after + "/x.xqf";
  const std::string shown_folder = (b.outside / "made").string() + "\\0" + after;
  auto out = b.run({
      batch_call("deal_file", {{"model", "del"}, {"path", file}, {"dealPaths", json::array()}, {"newName", ""}}),
      batch_call("batch_delete", {{"filePaths", {file}}, {"ztlGames", json::array()}}),
      batch_call("create_folder", {{"path", folder}, {"name", "made"}}),
      batch_call("batch_delete", {{"filePaths", json::array()},
                                  {"ztlGames", {{{"path", file}, {"indices", {0}}, {"expectedTitles", {"a"}}}}}}),
      batch_call("get_chess_files", {{"currentPath", folder}}),
  });
  ASSERT_EQ(out.size(), 5u);
  const std::string refusal = "路径中含有空字符 (NUL)，无法打开: ";
  EXPECT_EQ(out[0], json({{"error", refusal + shown_file}}));
  EXPECT_EQ(out[1], json({{"error", refusal + shown_file}}));
  EXPECT_EQ(out[2], json({{"error", refusal + shown_folder}}));
  EXPECT_EQ(out[3], json({{"error", refusal + shown_file}}));
  EXPECT_EQ(out[4], json({{"error", refusal + shown_folder}}));
  EXPECT_TRUE(b.outside_intact());
}

TEST(PathConfinement, LinkedFolderSpelledAsItsTargetRemovesOnlyTheLink) {
  // Each spelling names the link "ln" inside the root, which points at the outside folder.
  for (const std::string tail : {"ln/", "ln/.", "ln/sub/..", "ln//"}) {
    for (const std::string cmd : {"deal_file", "batch_delete"}) {
      SCOPED_TRACE(cmd + " " + tail);
      Batch b;
      fs::create_directory_symlink(b.outside, b.root / "ln");
      const std::string path = b.root.string() + "/" + tail;
      json args = cmd == "deal_file"
                      ? json{{"model", "del"}, {"path", path}, {"dealPaths", json::array()}, {"newName", ""}}
                      : json{{"filePaths", {path}}, {"ztlGames", json::array()}};
      auto out = b.run({batch_call(cmd, args)});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], json({{"ok", nullptr}}));
      EXPECT_TRUE(b.outside_intact());
      EXPECT_FALSE(fs::exists(fs::symlink_status(b.root / "ln")));
    }
  }
}

TEST(PathConfinement, FolderCreatedThroughALinkIsRefused) {
  Batch b;
  fs::create_directory_symlink(b.outside, b.root / "ln");
  auto out = b.run({
      batch_call("create_folder", {{"path", (b.root / "ln").string()}, {"name", "made"}}),
      batch_call("create_folder", {{"path", (b.root / "ln").string() + "/"}, {"name", "made"}}),
      batch_call("create_folder", {{"path", b.root.string()}, {"name", "made"}}),
  });
  ASSERT_EQ(out.size(), 3u);
  const std::string refusal = "只能操作棋谱目录内的文件: ";
  EXPECT_EQ(out[0], json({{"error", refusal + (b.root / "ln" / "made").string()}}));
  EXPECT_EQ(out[1], json({{"error", refusal + (b.root / "ln" / "made").string()}}));
  EXPECT_EQ(out[2], json({{"ok", nullptr}}));
  EXPECT_TRUE(fs::is_directory(b.root / "made"));
  EXPECT_TRUE(b.outside_intact());
}

}  // namespace

TEST(PathConfinement, WritesIntoALinkedFolderOfTheRootAreRefused) {
  // "ln" inside the root leads to the outside folder; a trailing "/" makes the name check see
  // a folder below the root.
  Batch b;
  fs::create_directory_symlink(b.outside, b.root / "ln");
  std::ofstream(b.base / "g.xqf") << "x";
  const std::string ln = (b.root / "ln").string() + "/";
  const json info = zentho::testing::batch_game("t");
  auto out = b.run({
      batch_call("import_chess_files", {{"dirPath", ln}, {"filePaths", {(b.base / "g.xqf").string()}}}),
      batch_call("save_file", {{"path", ln + "made.xqf"}, {"info", info}, {"createOnly", true}}),
      batch_call("create_ztl", {{"parentPath", ln}, {"ztlInfo", {{"name", "made"}}}}),
      batch_call("save_file_to_disk", {{"path", ln + "made.bin"}, {"bytes", {1, 2}}}),
  });
  ASSERT_EQ(out.size(), 4u);
  const std::string refusal = "只能操作棋谱目录内的文件: ";
  EXPECT_EQ(out[0], json({{"error", refusal + ln}}));
  EXPECT_EQ(out[1], json({{"error", refusal + ln + "made.xqf"}}));
  EXPECT_EQ(out[2], json({{"error", refusal + ln + "made.ztl"}}));
  EXPECT_EQ(out[3], json({{"error", refusal + ln + "made.bin"}}));
  EXPECT_TRUE(b.outside_intact());
  EXPECT_EQ(std::distance(fs::directory_iterator(b.outside), fs::directory_iterator()), 2);
}
