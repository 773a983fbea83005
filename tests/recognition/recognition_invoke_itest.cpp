// parse_img and gif_to_chess through zentho-invoke: the real X11 clipboard filled by xclip
// (needs a display: the gui label runs under xvfb-run), the models beside a resource folder
// of the test's own (the fixed-output models of data/e2e, which such builds accept).
#include "recognition/image.h"
#include "recognition_fixtures.h"
#include "support/run_process.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace zentho::recognition {
namespace {

namespace fs = std::filesystem;
constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";

// xclip owning the clipboard with `data` of `type` until stopped.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& type, const fs::path& data) {
    std::vector<std::string> args = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", data.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, "/usr/bin/xclip", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Owned once xclip answers; its TARGETS list says so.
    testing::ProcessResult r;
    for (int i = 0; i < 100; ++i) {
      r = testing::run_process({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, "", 5);
      if (r.out.find(type) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "xclip did not take the clipboard: " << r.status << " " << r.out << r.err;
  }
  ~ClipboardOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

class InvokeRecognition : public ::testing::Test {
 protected:
  fs::path dir = testing::fresh_test_dir("recognition-invoke",
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (run under xvfb-run)";
    fs::create_directories(dir / "res/resources/onnx");
    for (const char* m : {"pose.onnx", "layout_recognition.onnx", "yolov11.onnx"})
      fs::copy_file(fs::path(ZENTHO_SOURCE_DIR) / "tests/recognition/data/e2e" / m, dir / "res/resources/onnx" / m);
    ::setenv("ZENTHO_RESOURCE_DIR", (dir / "res").c_str(), 1);
    auto png = encode_png(testing::solid_image(500, 400, 60));
    ASSERT_TRUE(png);
    testing::write_bytes(dir / "board.png", *png);
  }
  void TearDown() override { ::unsetenv("ZENTHO_RESOURCE_DIR"); }
  testing::ProcessResult invoke(const std::string& name, const std::string& args = "{}") {
    return testing::run_process({ZENTHO_INVOKE, name, args}, "", 60);
  }
};

TEST_F(InvokeRecognition, PictureOnTheClipboard) {
  ClipboardOwner owner("image/png", dir / "board.png");
  auto r = invoke("parse_img");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("\"") + kStart + "\"\n");
}

TEST_F(InvokeRecognition, CopiedFilesAndText) {
  testing::write_bytes(dir / "copied", std::vector<std::uint8_t>{});
  {
    const std::string list = "copy\nfile://" + (dir / "board.png").string() + "\n";
    testing::write_bytes(dir / "copied", std::vector<std::uint8_t>(list.begin(), list.end()));
    ClipboardOwner owner("x-special/gnome-copied-files", dir / "copied");
    auto r = invoke("parse_img");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("\"") + kStart + "\"\n");
  }
  {
    testing::write_bytes(dir / "notes.txt", {'n', 'o'});
    const std::string list = "file://" + (dir / "notes.txt").string() + "\r\n";
    testing::write_bytes(dir / "uris", std::vector<std::uint8_t>(list.begin(), list.end()));
    ClipboardOwner owner("text/uri-list", dir / "uris");
    auto r = invoke("parse_img");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("无法解析图像文件: "), std::string::npos) << r.err;
  }
  {
    ClipboardOwner owner("UTF8_STRING", dir / "notes.txt");
    auto r = invoke("parse_img");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("粘贴板中没有图片，请检查！"), std::string::npos) << r.err;
  }
}

TEST_F(InvokeRecognition, GifToRecord) {
  testing::write_bytes(dir / "对局.gif", testing::gif_bytes(640, 640, {0, 255}));
  auto r = invoke("gif_to_chess", R"({"files":[")" + (dir / "对局.gif").string() + R"("],"targetType":"zt"})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(fs::exists(dir / "对局.zt"));
  auto bad = invoke("gif_to_chess", R"({"files":[],"targetType":"cbr"})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("不支持的目标棋谱类型: cbr"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace zentho::recognition
