// The board as a GIF in the program as it starts (run under xvfb-run): 制作gif on a real
// game copies it, and the X clipboard then offers the GIF itself and its cache file, which
// giflib reads back frame by frame.

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "gui_program.h"
#include "platform/gui_harness.h"
#include "support/real_files.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

// Drives the running program through scripts in its page and checks what other programs would
// receive from it. A fixture game is copied into a fresh folder and opened by command line; the
// page's context menu then starts each copy, and the message the page shows marks it as finished.
// Only after that message is the clipboard read, through a separate xclip process, while this
// process keeps its GTK loop turning to answer. The bytes are decoded in memory and compared with
// the cache file, or, for a still picture, between its two formats.
const fs::path kReal = ZENTHO_FIXTURES_DIR;

// xclip's answer for one target, read while the program's loop serves the clipboard.
std::string clipboard_target(const std::string& target) {
  // xclip waits for the clipboard's owner, which is this very process, and the owner answers from
  // the GTK loop. Reading on the test's own thread would stop that loop, and the two would wait
  // for each other.
  auto reading = std::async(std::launch::async, [target] {
    std::string out;
    // Error text is dropped, so a target that is not offered comes back as an empty string.
    std::string cmd = "xclip -selection clipboard -o -t " + target + " 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  });
  // The zero wait only polls the reader, so the loop turns between polls and can hand over the
  // data.
  pump_until([&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(20));
  return reading.get();
}

// The GIF's bytes and the read position; `at` never passes the end of `data`.
struct Read {
  std::string data;
  std::size_t at = 0;
};
// giflib's read callback: copies up to `n` bytes from the `Read` behind UserData and moves its
// position on. Near the end it returns fewer: with 10 bytes, `at` 8 and `n` 6 it gives 2, and
// after that 0.
int read_mem(GifFileType* g, GifByteType* out, int n) {
  auto* r = static_cast<Read*>(g->UserData);
  int take = static_cast<int>(std::min<std::size_t>(n, r->data.size() - r->at));
  std::memcpy(out, r->data.data() + r->at, static_cast<std::size_t>(take));
  r->at += static_cast<std::size_t>(take);
  return take;
}

}  // namespace

TEST(GifCopyGui, MakesAGifOfARealGameAndPutsItOnTheClipboard) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("gif-copy");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  fs::create_directories(dir / "resources" / "棋谱");
  const fs::path xqf = dir / "in" / "eleeye-SAMPLE.xqf";
  fs::create_directories(xqf.parent_path());
  // The program opens this copy, so nothing it writes to the game can reach the fixture.
  fs::copy_file(kReal / "xqf" / "eleeye-SAMPLE.xqf", xqf);

  // Must live until the last clipboard read, since it is the one serving the data. Its destructor
  // also shuts the program down when an ASSERT leaves the test early.
  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho", xqf.string()}, dir.string()), "");
  auto made = call_script(program.main->web_view(), page_script("", R"JS(
    const title = () => (document.querySelector('.modern-tab.active .modern-tab-title') || {}).textContent || '';
    if (!(await wait(() => title() === 'eleeye-SAMPLE.xqf' && document.querySelector('.move-cell')))) return 'not opened';
    const board = document.querySelector('[data-guide="board"]');
    board.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 200 }));
    const item = await wait(() => [...document.querySelectorAll('[data-testid="context-menu"] li')].find((e) => e.textContent.trim() === '制作gif'));
    if (!item) return 'no menu entry';
    item.click();
    const start = await wait(() => document.querySelector('[data-testid="gif-start"]'));
    if (!start) return 'no dialog';
    start.click();
    const msg = await wait(() => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim()).find((t) => t.includes('GIF')), 20000);
    return msg || 'no message';
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(made.has_value());
  // The script's answer arrives as JSON, so its opening quote is part of the expected prefix. A
  // step that failed returns its own text, such as "no dialog", which the failure message then
  // shows.
  ASSERT_EQ(made->rfind("\"GIF 已复制到剪贴板：", 0), 0u) << *made;

  const std::string targets = clipboard_target("TARGETS");
  for (const char* t : {"image/gif", "text/uri-list", "x-special/gnome-copied-files"})
    EXPECT_NE(targets.find(t), std::string::npos) << targets;
  EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;  // a still would lose the moves
  Read gif{clipboard_target("image/gif")};
  ASSERT_GT(gif.data.size(), 1000u);
  const fs::path cache = dir / "data" / "com.zentho.app" / "gif-clipboard";
  // Exactly one file, which also makes it valid to dereference a new iterator on the next line.
  ASSERT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);
  const fs::path file = fs::directory_iterator(cache)->path();
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), gif.data);
  const std::string uris = clipboard_target("text/uri-list");
  EXPECT_NE(uris.find("file://"), std::string::npos) << uris;
  EXPECT_NE(uris.find(file.filename().string()), std::string::npos) << uris;
  // This target starts with the action on a line of its own, then the file's URI.
  EXPECT_EQ(clipboard_target("x-special/gnome-copied-files").rfind("copy\nfile://", 0), 0u);

  int error = 0;
  // The decoder keeps a pointer to `gif` and reads through it here and in DGifSlurp, so `gif` has
  // to outlive `g`.
  GifFileType* g = DGifOpen(&gif, read_mem, &error);
  ASSERT_TRUE(g) << GifErrorString(error);
  // Reads all remaining records; ImageCount and SavedImages are complete only after this.
  ASSERT_EQ(DGifSlurp(g), GIF_OK) << GifErrorString(g->Error);
  EXPECT_EQ(g->SWidth, 480);
  EXPECT_EQ(g->SHeight, 533);
  EXPECT_GT(g->ImageCount, 10);
  // Every frame after the first is a rectangle inside the picture.
  for (int i = 1; i < g->ImageCount; ++i) {
    const GifImageDesc& d = g->SavedImages[i].ImageDesc;
    EXPECT_LE(d.Left + d.Width, 480);
    EXPECT_LE(d.Top + d.Height, 533);
    // Strictly smaller than the full picture: a later frame that redrew all 480 x 533 points would
    // fail.
    EXPECT_LT(d.Width * d.Height, 480 * 533);
  }
  DGifCloseFile(g, &error);

  // 复制棋盘图片: one frame, offered as a PNG beside the GIF, the same picture in both.
  auto copied = call_script(program.main->web_view(), page_script("", R"JS(
    const board = document.querySelector('[data-guide="board"]');
    board.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 200 }));
    const item = await wait(() => [...document.querySelectorAll('[data-testid="context-menu"] li')].find((e) => e.textContent.trim() === '复制棋盘图片'));
    if (!item) return 'no menu entry';
    item.click();
    return (await wait(() => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim()).find((t) => t.includes('棋盘图片')), 20000)) || 'no message';
  )JS"), std::chrono::seconds(40));
  ASSERT_TRUE(copied.has_value());
  // The whole answer is compared here, quotes included, as this message has no variable part.
  ASSERT_EQ(*copied, "\"已复制棋盘图片\"");
  const std::string still_targets = clipboard_target("TARGETS");
  for (const char* t : {"image/png", "image/gif", "text/uri-list"})
    EXPECT_NE(still_targets.find(t), std::string::npos) << still_targets;
  // Decodes a picture of either format; the caller owns the result and must unref it. Null when
  // the bytes gave no picture.
  auto decode = [](const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf, so without a reference of our own the picture would go away with
    // the loader.
    if (p) g_object_ref(p);
    g_object_unref(loader);
    return p;
  };
  const std::string png_bytes = clipboard_target("image/png");
  ASSERT_EQ(png_bytes.rfind("\x89PNG", 0), 0u) << png_bytes.size();
  GdkPixbuf* png = decode(png_bytes);
  GdkPixbuf* still = decode(clipboard_target("image/gif"));
  ASSERT_TRUE(png && still);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 480);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 533);
  // An ASSERT, because the loop below reads 480 points of this row from both pictures.
  ASSERT_EQ(gdk_pixbuf_get_width(still), 480);
  // The pixels of a middle row agree (both are drawn from the same frame).
  const int y = 266, n = gdk_pixbuf_get_n_channels(png), m = gdk_pixbuf_get_n_channels(still);
  // Each picture is stepped by its own channel count and row stride, as one may carry alpha and
  // the other not. With 4 channels, point 2's green lies at 2 * 4 + 1 = 9 in its row, with 3 at 7.
  // Only red, green and blue are compared.
  int differ = 0;
  for (int x = 0; x < 480; ++x)
    for (int c = 0; c < 3; ++c)
      differ += gdk_pixbuf_read_pixels(png)[y * gdk_pixbuf_get_rowstride(png) + x * n + c] !=
                gdk_pixbuf_read_pixels(still)[y * gdk_pixbuf_get_rowstride(still) + x * m + c];
  EXPECT_EQ(differ, 0);
  g_object_unref(png);
  g_object_unref(still);
}
