// Board recognition in the program (run under xvfb-run): a picture put on the real clipboard
// by xclip reaches parse_img called from the main page through the command channel, and a
// GIF becomes a record through gif_to_chess from the conversion window's page. The models
// are the fixed-output ones of tests/recognition/data/e2e beside a resource folder of the
// test's own.

#include <gtest/gtest.h>

#include "gui_page.h"
#include "gui_program.h"
#include "index/game_index_state.h"
#include "platform/gui_harness.h"
#include "recognition/image.h"
#include "recognition/recognition_fixtures.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

TEST(RecognitionGui, ClipboardPictureAndGifFromThePages) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("recognition");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  zentho::testing::install_e2e_models(dir);
  auto png = recognition::encode_png(zentho::testing::solid_image(640, 480, 90));
  ASSERT_TRUE(png);
  zentho::testing::write_bytes(dir / "board.png", *png);
  zentho::testing::write_bytes(dir / "对局.gif", zentho::testing::gif_bytes(640, 640, {0, 255}));

  MainProgram p;
  ASSERT_EQ(start_main(p, {"zentho"}, dir.string()), "");
  {
    zentho::testing::ClipboardOwner owner("image/png", dir / "board.png");
    auto fen = call_script(p.main->web_view(), "return await window.__ZENTHO__.invoke('parse_img', {});",
                           std::chrono::seconds(30));
    ASSERT_TRUE(fen);
    EXPECT_EQ(*fen, "\"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w\"");
  }
  {
    // A file manager's copy: only the first file counts, a text file is no picture.
    zentho::testing::write_bytes(dir / "notes.txt", {'n', 'o'});
    const std::string list = "copy\nfile://" + (dir / "notes.txt").string() + "\nfile://" + (dir / "board.png").string();
    zentho::testing::write_bytes(dir / "copied", std::vector<std::uint8_t>(list.begin(), list.end()));
    zentho::testing::ClipboardOwner owner("x-special/gnome-copied-files", dir / "copied");
    auto refused = call_script(p.main->web_view(),
                               "try { return await window.__ZENTHO__.invoke('parse_img', {}); } catch (e) { return 'error: ' + e; }",
                               std::chrono::seconds(30));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("无法解析图像文件: "), std::string::npos) << *refused;
  }
  // The GIF tab's call, as the conversion page makes it.
  auto done = call_script(p.main->web_view(),
                          "try { return await window.__ZENTHO__.invoke('gif_to_chess', { files: [" +
                              nlohmann::json((dir / "对局.gif").string()).dump() +
                              "], targetType: 'xqf' }); } catch (e) { return 'error: ' + e; }",
                          std::chrono::seconds(30));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "null");
  EXPECT_TRUE(fs::exists(dir / "对局.xqf"));
  // The written record's index update runs in the background; it ends before the windows go.
  if (auto index = p.app.handle.states.get<index::GameIndexState>()) index->update_chain.wait_idle();
  p.stop();
  ::unsetenv("ZENTHO_RESOURCE_DIR");
}
