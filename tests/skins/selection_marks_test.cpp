// The folder of custom selection-mark images: listing, importing, and the two command rows.
#include "skins/selection_marks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "app/commands.h"
#include "support/command_harness.h"
#include "files/folder_tree.h"
#include "image_fixtures.h"
#include "skins/skin_images.h"

namespace zentho::skins {
namespace {

using testing::Bytes;

// Gives each test its own temporary folder, removed afterwards, with src_ for the files to import
// and marks_ for the target. marks_ is only a path at first, so tests can see whether listing or
// importing creates it.
class MarkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp ? tmp : "/tmp") + "/marks-XXXXXX";
    // mkdtemp replaces the X letters inside t, so base_ may be taken from t only after this call.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    base_ = t;
    marks_ = *resolve_mark_folder(base_);
    src_ = base_ / "src";
    fs::create_directories(src_);
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const Bytes& b) {
    // The first write into marks_ thereby creates that folder as well.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  fs::path put(const std::string& name, const Bytes& b) {
    // Names are UTF-8 in the sources, and some contain full-width brackets.
    fs::path p = src_ / fs::u8path(name);
    write(p, b);
    return p;
  }
  fs::path base_, marks_, src_;
};

// The extension is matched without regard to case, but the sorting is by bytes: "A.png" comes
// before "a.gif", and "x.png" before "x（2）.png" because the dot is smaller than the first byte of
// the bracket.
TEST_F(MarkDir, ListsOnlyRegularImageFilesSortedByBytes) {
  EXPECT_EQ(marks_, base_ / "resources" / "mark");
  auto none = list_selection_marks(marks_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(marks_));  // listing never creates the folder

  Bytes png = testing::make_png(2, 2);
  for (const char* n : {"b.PNG", "a.txt", "A.png", "a.gif", "x.png", "x（2）.png", "noext", ".x.png.tmp-abc123"})
    write(marks_ / fs::u8path(n), png);
  fs::create_directories(marks_ / "c.png");                      // a folder with an image's name
  fs::path outside = put("outside.png", png);
  fs::create_symlink(outside, marks_ / "link.png");              // a link out of the folder
  fs::create_symlink(marks_ / "A.png", marks_ / "inner.png");    // links are never listed
  auto got = list_selection_marks(marks_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{"A.png", "a.gif", "b.PNG", "x.png", "x（2）.png"}));
}

// A missing folder gives an empty list, but a path that exists and is not a folder is an error.
// Only the start of the message is compared, as the rest is detail.
TEST_F(MarkDir, ListingAFolderThatIsAFileFails) {
  write(marks_, {1, 2, 3});
  auto got = list_selection_marks(marks_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("无法读取标记素材目录：", 0), 0u) << got.error();
}

// Imports good and bad paths in a single call, to show that a failing one does not stop those
// after it.
TEST_F(MarkDir, ImportOutcomesPerPath) {
  Bytes png = testing::make_png(3, 3);
  fs::path x = put("x.png", png);
  fs::path jpeg = put("Photo.JPG", testing::make_jpeg(4, 4));
  fs::path text = put("notes.txt", {'h', 'i'});
  fs::path broken = put("broken.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0});
  fs::path folder = src_ / "folder.png";
  fs::create_directories(folder);
  fs::path huge = src_ / "huge.png", exact = src_ / "exact.png";
  std::ofstream(huge).close();
  // resize_file fills up with zero bytes, which spares the test from writing a large buffer. This
  // file is one byte over the limit.
  fs::resize_file(huge, kMaxSkinImageBytes + 1);
  std::ofstream(exact).close();
  fs::resize_file(exact, kMaxSkinImageBytes);
  // A link already in the folder under the name of an import: it is a clash, never a way out.
  fs::path victim = put("victim.png", {'k', 'e', 'e', 'p'});
  fs::create_directories(marks_);
  fs::create_symlink(victim, marks_ / "y.png");
  fs::path y = put("y.png", png);

  struct Case {
    fs::path path;
    std::string file, value, error_prefix;
  };
  // The order matters: the first x.png takes the name, so the same path given again becomes
  // "x（2）.png". An empty value marks a case that has to fail, and error_prefix is then the start
  // of its message.
  const std::vector<Case> cases = {
      {x, "x.png", "x.png", ""},
      {x, "x.png", "x（2）.png", ""},
      {jpeg, "Photo.JPG", "Photo.jpg", ""},
      {y, "y.png", "y（2）.png", ""},
      {text, "notes.txt", "", "标记素材请选择 PNG、JPG、JPEG、JFIF、WebP、BMP、GIF 或 ICO 图片"},
      {broken, "broken.png", "", "图片损坏、格式不支持或尺寸过大："},
      {folder, "folder.png", "", kMarkSourceText},
      {huge, "huge.png", "", kMarkSourceText},
      {exact, "exact.png", "", "图片损坏、格式不支持或尺寸过大："},  // 64 MiB itself passes the size check
      {src_ / "missing.png", "missing.png", "", "无法读取标记图片："},
      {fs::path("/"), "", "", kMarkSourceText},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  auto out = import_selection_marks(marks_, paths);
  // One outcome for each path in the given order, so results and cases can be matched by index.
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(out[i].file, c.file);
    if (c.value.empty()) {
      EXPECT_FALSE(out[i].value);
      ASSERT_TRUE(out[i].error);
      EXPECT_EQ(out[i].error->rfind(c.error_prefix, 0), 0u) << *out[i].error;
    } else {
      ASSERT_TRUE(out[i].value) << out[i].error.value_or("");
      EXPECT_FALSE(out[i].error);
      // The copy has the same bytes as its source, also under a changed name; importing does not
      // encode the image again.
      EXPECT_EQ(testing::file_bytes(marks_ / fs::u8path(*out[i].value)), testing::file_bytes(c.path));
    }
  }
  // Only the imported files (and the link left alone) are in the folder; nothing outside it.
  EXPECT_EQ(testing::sorted_names(marks_), (std::vector<std::string>{"Photo.jpg", "x.png", "x（2）.png", "y.png", "y（2）.png"}));
  // Nothing was left next to the target folder either, such as a temporary file.
  EXPECT_EQ(testing::sorted_names(base_), (std::vector<std::string>{"resources", "src"}));
  EXPECT_EQ(testing::sorted_names(base_ / "resources"), std::vector<std::string>{"mark"});
  // The clashing link y.png pointed at this file. Its old content shows that the import did not
  // write through the link.
  EXPECT_EQ(testing::file_bytes(victim), (Bytes{'k', 'e', 'e', 'p'}));
}

// Messages that name the board folder or same-named skins are reworded for marks; one that names
// neither passes through unchanged.
TEST(MarkMessages, BoardAndSkinWordsBecomeMarkWords) {
  EXPECT_EQ(mark_import_message("无法写入棋盘目录：x"), "无法写入标记素材目录：x");
  EXPECT_EQ(mark_import_message(kTooManySameNameText), "同名标记素材太多，请重命名后再导入");
  EXPECT_EQ(mark_import_message("复制图片失败：y"), "复制图片失败：y");
}

// The command rows through the dispatcher, with the file work on the blocking pool.
struct Harness : app::CommandHarness {
  fs::path root;
  explicit Harness(bool with_resources) : CommandHarness(app::register_skins_commands, std::chrono::seconds(20)) {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp ? tmp : "/tmp") + "/mark-cmd-XXXXXX";
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    root = t;
    // Without this state the commands have no resource folder, which is the case that
    // with_resources = false tests.
    if (with_resources) app.states.manage(std::make_shared<files::ResourceDir>(files::ResourceDir{root}));
  }
  ~Harness() {
    // The runtime is stopped before the folder is removed, so that no file work is still using it.
    runtime.shutdown();
    fs::remove_all(root);
  }
};

TEST(MarkCommands, ListAndImportThroughTheDispatcher) {
  Harness h(true);
  auto empty = h.call("list_selection_marks", app::Json::object());
  ASSERT_EQ(empty.kind, app::Reply::Kind::Json) << empty.error;
  EXPECT_EQ(empty.json, app::Json::array());

  // Both an empty list and 33 paths are refused with the same text. The count is checked before
  // any file work, so the resources folder does not exist afterwards.
  std::vector<std::string> many(33, (h.root / "a.png").string());
  for (const auto& paths : {std::vector<std::string>{}, many}) {
    auto r = h.call("import_selection_marks", app::Json{{"paths", paths}});
    EXPECT_EQ(r.error, kMarkImportCountText);
  }
  EXPECT_FALSE(fs::exists(h.root / "resources"));

  Bytes png = testing::make_png(2, 2);
  fs::path src = h.root / "p.png";
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  // One good and one missing path: the command itself still succeeds, and the failure stands only
  // in the entry of its file.
  auto imported = h.call("import_selection_marks", app::Json{{"paths", app::Json::array({src.string(), "/nope/q.gif"})}});
  ASSERT_EQ(imported.kind, app::Reply::Kind::Json) << imported.error;
  // Also fixes the key order and the explicit nulls of the reply. The expected text stops inside
  // the second error, before the detail of the missing file.
  EXPECT_EQ(imported.json_dump().rfind(R"([{"file":"p.png","value":"p.png","error":null},{"file":"q.gif","value":null,"error":"无法读取标记图片：)", 0), 0u)
      << imported.json_dump();
  auto listed = h.call("list_selection_marks", app::Json::object());
  EXPECT_EQ(listed.json, app::Json::array({"p.png"}));
}

TEST(MarkCommands, UnknownResourceFolderIsTheError) {
  Harness h(false);
  const std::string text = "无法定位标记素材目录: 无法确定程序的资源目录";
  EXPECT_EQ(h.call("list_selection_marks", app::Json::object()).error, text);
  EXPECT_EQ(h.call("import_selection_marks", app::Json{{"paths", app::Json::array({"/x.png"})}}).error, text);
  // The number of paths is checked before the folder is looked up, so an empty list gives the
  // count error even here.
  EXPECT_EQ(h.call("import_selection_marks", app::Json{{"paths", app::Json::array()}}).error, kMarkImportCountText);
}

}  // namespace
}  // namespace zentho::skins
