// parse_img and gif_to_chess through zentho-invoke: the real X11 clipboard filled by xclip
// (needs a display: the gui label runs under xvfb-run), the models beside a resource folder
// of the test's own (the fixed-output models of data/e2e, which such builds accept).
#include "recognition/image.h"
#include "recognition_fixtures.h"
#include "support/run_process.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace zentho::recognition {
namespace {

namespace fs = std::filesystem;
// Placement and side to move only, without move counters. The command prints it as a JSON string,
// so the tests below add the quotes and the line end.
constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";

using testing::ClipboardOwner;

class InvokeRecognition : public ::testing::Test {
 protected:
  // Set while the fixture is constructed, so it is ready before SetUp; the test's name gives each
  // test a folder of its own.
  fs::path dir = testing::fresh_test_dir("recognition-invoke",
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (run under xvfb-run)";
    // The models must be in place before invoke starts a process, since that process finds them
    // through the ZENTHO_RESOURCE_DIR set next.
    testing::install_e2e_models(dir / "res");
    ::setenv("ZENTHO_RESOURCE_DIR", (dir / "res").c_str(), 1);
    // A plain picture is enough: the models answer the same board whatever they are shown.
    auto png = encode_png(testing::solid_image(500, 400, 60));
    ASSERT_TRUE(png);
    testing::write_bytes(dir / "board.png", *png);
  }
  void TearDown() override { ::unsetenv("ZENTHO_RESOURCE_DIR"); }
  // args is the command's JSON argument text. Failures show as status 1 with the message in err,
  // results as JSON in out.
  testing::ProcessResult invoke(const std::string& name, const std::string& args = "{}") {
    return testing::run_process({ZENTHO_INVOKE, name, args}, "", 60);
  }
};

TEST_F(InvokeRecognition, PictureOnTheClipboard) {
  // The picture is on the clipboard only while owner lives, so invoke has to run inside its scope.
  ClipboardOwner owner("image/png", dir / "board.png");
  auto r = invoke("parse_img");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("\"") + kStart + "\"\n");
}

TEST_F(InvokeRecognition, PictureOnTheClipboardIsNoTextToPaste) {
  // The owner hands its picture out for any type asked for: the text paste must not take it.
  ClipboardOwner owner("image/png", dir / "board.png");
  auto r = invoke("paste", R"({"kind":"txt"})");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("剪贴板当前没有文本内容！"), std::string::npos) << r.err;
}

TEST_F(InvokeRecognition, CopiedFilesAndText) {
  testing::write_bytes(dir / "copied", std::vector<std::uint8_t>{});
  {
    // This format names the operation on its first line and the files after it, so the reader must
    // skip "copy".
    const std::string list = "copy\nfile://" + (dir / "board.png").string() + "\n";
    testing::write_bytes(dir / "copied", std::vector<std::uint8_t>(list.begin(), list.end()));
    ClipboardOwner owner("x-special/gnome-copied-files", dir / "copied");
    auto r = invoke("parse_img");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("\"") + kStart + "\"\n");
  }
  {
    testing::write_bytes(dir / "notes.txt", {'n', 'o'});
    // A URI list ends its lines with CR LF. A CR left on the name would give a file that cannot be
    // read, not the parse error expected below.
    const std::string list = "file://" + (dir / "notes.txt").string() + "\r\n";
    testing::write_bytes(dir / "uris", std::vector<std::uint8_t>(list.begin(), list.end()));
    ClipboardOwner owner("text/uri-list", dir / "uris");
    auto r = invoke("parse_img");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("无法解析图像文件: "), std::string::npos) << r.err;
  }
  {
    // Plain text is neither a picture nor a file list, even though it comes from the same
    // notes.txt.
    ClipboardOwner owner("UTF8_STRING", dir / "notes.txt");
    auto r = invoke("parse_img");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("粘贴板中没有图片，请检查！"), std::string::npos) << r.err;
  }
}

TEST_F(InvokeRecognition, GifToRecord) {
  testing::write_bytes(dir / "对局.gif", testing::gif_bytes(640, 640, {0, 255}));
  // The record is written beside the GIF under the same base name, here with non-ASCII characters
  // carried through the JSON argument.
  auto r = invoke("gif_to_chess", R"({"files":[")" + (dir / "对局.gif").string() + R"("],"targetType":"zt"})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(fs::exists(dir / "对局.zt"));
  // The target type is checked even when there is no file to convert.
  auto bad = invoke("gif_to_chess", R"({"files":[],"targetType":"cbr"})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("不支持的目标棋谱类型: cbr"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace zentho::recognition
