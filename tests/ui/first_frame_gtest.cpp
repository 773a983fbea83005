// The main window as it starts, seen on the X screen (run under xvfb-run; openbox is started
// on the display): a thread of its own grabs the screen every 16 ms from before the window
// shows until the board page has taken over its first frame. The frames drawn from the
// document show the board where the page later draws it, and no frame in between loses the
// board or the tab bar. The first, the last early and the final frame are kept in
// build/artifacts/ui/first-frame-*.png.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui_program.h"
#include "real_input.h"

// After the program's headers: Xlib's macros (Status, None) would change theirs.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Frame {
  double at_ms = 0;  // after the grabbing started
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* px(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

// Grabs the root window on a connection of its own every 16 ms and keeps each frame that
// differs from the one before (at most `kMaxFrames`; the last one is always kept).
class ScreenGrabber {
 public:
  static constexpr size_t kMaxFrames = 48;
  ScreenGrabber() : thread_([this] { run(); }) {}
  ~ScreenGrabber() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<Frame>& frames() const { return frames_; }
  const std::string& error() const { return error_; }
  size_t grabs() const { return grabs_; }

 private:
  void run() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
      error_ = "cannot open the display";
      return;
    }
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes attr;
    XGetWindowAttributes(dpy, root, &attr);
    const auto start = Clock::now();
    auto next = start;
    Frame last;
    bool pending = false;  // `last` was not stored
    while (!stopping_) {
      XImage* image = XGetImage(dpy, root, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
      if (!image) {
        error_ = "XGetImage failed";
        break;
      }
      if (image->bits_per_pixel != 32 || image->red_mask != 0xff0000 || image->blue_mask != 0xff) {
        error_ = "unexpected pixel format";
        XDestroyImage(image);
        break;
      }
      ++grabs_;
      Frame f;
      f.at_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      f.width = attr.width;
      f.height = attr.height;
      f.rgb.resize(size_t(f.width) * f.height * 3);
      for (int y = 0; y < f.height; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(image->data) + size_t(y) * image->bytes_per_line;
        unsigned char* out = f.rgb.data() + size_t(y) * f.width * 3;
        for (int x = 0; x < f.width; ++x) {
          out[x * 3] = row[x * 4 + 2];
          out[x * 3 + 1] = row[x * 4 + 1];
          out[x * 3 + 2] = row[x * 4];
        }
      }
      XDestroyImage(image);
      if (last.rgb != f.rgb) {
        if (frames_.size() + 1 < kMaxFrames) {
          frames_.push_back(f);
          pending = false;
        } else {
          pending = true;
        }
        last = std::move(f);
      }
      next += std::chrono::milliseconds(16);
      std::this_thread::sleep_until(next);
      if (Clock::now() > next + std::chrono::milliseconds(16)) next = Clock::now();
    }
    if (pending) frames_.push_back(std::move(last));
    XCloseDisplay(dpy);
  }

  std::atomic<bool> stopping_{false};
  std::vector<Frame> frames_;
  std::string error_;
  size_t grabs_ = 0;
  std::thread thread_;
};

struct Box {
  int x = 0, y = 0, w = 0, h = 0;  // on the screen
};

bool wood(const unsigned char* p) { return p[0] > 150 && p[0] - p[2] > 30; }

// The share of points of a grid over the box that show the board's wood.
double wood_share(const Frame& f, const Box& b) {
  int points = 0, woody = 0;
  for (int i = 1; i < 30; ++i)
    for (int j = 1; j < 30; ++j) {
      const int x = b.x + b.w * i / 30, y = b.y + b.h * j / 30;
      if (!f.inside(x, y)) continue;
      ++points;
      woody += wood(f.px(x, y));
    }
  return points ? double(woody) / points : 0;
}

// Every pixel of the box outside the circles (the pieces of the final page): the share that
// has the same colour in both frames, up to anti-aliasing.
double same_share(const Frame& a, const Frame& b, const Box& box, const std::vector<std::array<double, 3>>& circles) {
  long compared = 0, same = 0;
  for (int y = box.y; y < box.y + box.h; ++y)
    for (int x = box.x; x < box.x + box.w; ++x) {
      if (!a.inside(x, y) || !b.inside(x, y)) continue;
      bool covered = false;
      for (const auto& c : circles)
        if (std::hypot(x - c[0], y - c[1]) <= c[2]) {
          covered = true;
          break;
        }
      if (covered) continue;
      const unsigned char *p = a.px(x, y), *q = b.px(x, y);
      ++compared;
      same += std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) <= 40;
    }
  return compared > 1000 ? double(same) / compared : 0;
}

// The box has one colour (give or take a little): the first frame's toolbar has no buttons yet.
bool plain(const Frame& f, const Box& b) {
  const unsigned char* first = f.px(b.x, b.y);
  for (int y = b.y; y < b.y + b.h; ++y)
    for (int x = b.x; x < b.x + b.w; ++x) {
      const unsigned char* p = f.px(x, y);
      if (std::abs(p[0] - first[0]) + std::abs(p[1] - first[1]) + std::abs(p[2] - first[2]) > 12) return false;
    }
  return true;
}

void save(const Frame& f, const Box& window, const std::string& name) {
  const auto path = fs::path(ZENTHO_BINARY_DIR) / "artifacts" / "ui" / (name + ".png");
  fs::create_directories(path.parent_path());
  std::vector<unsigned char> crop(size_t(window.w) * window.h * 3);
  for (int y = 0; y < window.h; ++y)
    for (int x = 0; x < window.w; ++x)
      if (f.inside(window.x + x, window.y + y)) std::copy_n(f.px(window.x + x, window.y + y), 3, &crop[(size_t(y) * window.w + x) * 3]);
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(crop.data(), GDK_COLORSPACE_RGB, FALSE, 8, window.w, window.h, window.w * 3,
                                           nullptr, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr)) << path;
  g_object_unref(pb);
}

}  // namespace

TEST(FirstFrameGui, TheDocumentsFrameShowsTheBoardWhereThePageKeepsIt) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  WindowManager wm;
  const auto dir = fresh_dir("first-frame");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  ScreenGrabber grabber;
  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  const auto taken = call_script(program.main->web_view(), page_script("", R"JS(
    const over = await wait(() => !document.getElementById('zt-first-frame') && document.querySelectorAll('[data-testid="board"] img.piece').length === 32 && document.querySelector('[data-testid="toolbar"] button'), 800);
    await sleep(800);
    const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
    return {
      over: !!over,
      board: box(document.querySelector('[data-testid="board"]')),
      toolbar: box(document.querySelector('[data-testid="toolbar"]')),
      tabs: box(document.querySelector('.modern-tabs')),
      pieces: [...document.querySelectorAll('[data-testid="board"] img.piece')].map(box),
      size: [innerWidth, innerHeight],
    };
  )JS"), std::chrono::seconds(40));
  grabber.stop();
  ASSERT_EQ(grabber.error(), "");
  ASSERT_TRUE(taken.has_value()) << "no report from the main page";
  const auto page = nlohmann::json::parse(*taken);
  ASSERT_EQ(page["over"], true) << page.dump();

  const auto [ox, oy] = screen_point(program.main->web_view(), 0, 0);
  const Box window{ox, oy, page["size"][0], page["size"][1]};
  auto on_screen = [&](const nlohmann::json& r) {
    return Box{ox + int(std::lround(r[0].get<double>())), oy + int(std::lround(r[1].get<double>())),
               int(std::lround(r[2].get<double>())), int(std::lround(r[3].get<double>()))};
  };
  const Box board = on_screen(page["board"]);
  // The toolbar's buttons, without the bar's bottom line.
  Box toolbar = on_screen(page["toolbar"]);
  toolbar.h -= 2;
  std::vector<std::array<double, 3>> pieces;
  for (const auto& p : page["pieces"])
    pieces.push_back({ox + p[0].get<double>() + p[2].get<double>() / 2, oy + p[1].get<double>() + p[3].get<double>() / 2,
                      std::max(p[2].get<double>(), p[3].get<double>()) / 2 + 4});
  // A point of the tab bar right of its tabs: the bar's colour from the first frame on.
  const int bar_x = ox + page["tabs"][2].get<int>() - 40, bar_y = oy + 12;

  const auto& frames = grabber.frames();
  ASSERT_GE(frames.size(), 2u) << grabber.grabs() << " grabs";
  const Frame& final = frames.back();
  save(final, window, "first-frame-final");
  ASSERT_GT(wood_share(final, board), 0.5) << "the page's own board is not on the screen";
  ASSERT_FALSE(plain(final, toolbar)) << "the page's toolbar is not on the screen";

  // The first frame with the board on the screen, and the last one whose toolbar is still
  // empty (the document's frame).
  int first = -1, last_early = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (first < 0 && wood_share(frames[i], board) > 0.5) first = int(i);
    if (first >= 0 && plain(frames[i], toolbar)) last_early = int(i);
  }
  ASSERT_GE(first, 0) << "no frame showed the board";
  save(frames[first], window, "first-frame-early");
  ASSERT_TRUE(plain(frames[first], toolbar)) << "the board came only with the page (the first frame was not the document's)";
  ASSERT_GE(last_early, first);
  save(frames[last_early], window, "first-frame-last-early");
  if (size_t(last_early) + 1 < frames.size()) save(frames[last_early + 1], window, "first-frame-taken-over");
  std::printf("board first shown %.0f ms after the grabbing started, taken over after %.0f ms (%zu grabs, %zu kept)\n",
              frames[first].at_ms, frames[std::min(size_t(last_early) + 1, frames.size() - 1)].at_ms, grabber.grabs(),
              frames.size());

  // From the first board on: the same board at the same place in every frame (the pieces
  // aside), and the tab bar never lost.
  for (size_t i = size_t(first); i < frames.size(); ++i) {
    const double same = same_share(frames[i], final, board, pieces);
    EXPECT_GT(same, 0.97) << "frame " << i << " at " << frames[i].at_ms << " ms: " << same
                          << " of the board as the page draws it";
    const unsigned char* bar = frames[i].px(bar_x, bar_y);
    EXPECT_LE(std::abs(bar[0] - 0xec) + std::abs(bar[1] - 0xe7) + std::abs(bar[2] - 0xde), 12)
        << "frame " << i << ": the tab bar at " << int(bar[0]) << "," << int(bar[1]) << "," << int(bar[2]);
    if (HasFailure()) {
      save(frames[i], window, "first-frame-failed");
      break;
    }
  }

  // In this WebKit too, each part of the document's frame lies where the page has its own
  // (the frame drawn again from the document's text, once the screen is no longer watched).
  const auto parts = call_script(program.main->web_view(), R"JS(
    const PARTS = {
      '.zf-tabs': '.modern-tabs', '.zf-tab.zf-active': '.modern-tab.active', '.zf-tab:nth-child(2)': '.modern-tab:nth-child(2)',
      '.zf-tab.zf-add': '.modern-tab.add', '.zf-toolbar': '[data-testid="toolbar"]', '.zf-board': '[data-testid="board"]',
      '.zf-score': '[data-testid="score-bar"]', '.zf-moves': '.manual-moves', '.zf-variations': '[data-testid="variations"]',
      '.zf-note': '[data-testid="note"]', '.zf-cloud': '[data-testid="cloud-pane"]', '.zf-engine': '[data-testid="engine-pane"]',
    };
    const box = (e) => { if (!e) return null; const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
    const html = await (await fetch('/')).text();
    const frame = new DOMParser().parseFromString(html, 'text/html').getElementById('zt-first-frame');
    document.body.appendChild(document.adoptNode(frame));
    document.documentElement.classList.add('zt-first-frame');
    const out = Object.entries(PARTS).map(([f, p]) => [f, box(frame.querySelector(f)), box(document.querySelector(p))]);
    frame.remove();
    document.documentElement.classList.remove('zt-first-frame');
    return out;
  )JS");
  ASSERT_TRUE(parts.has_value());
  for (const auto& [part, in_frame, on_page] : nlohmann::json::parse(*parts).get<std::vector<std::tuple<std::string, nlohmann::json, nlohmann::json>>>()) {
    ASSERT_TRUE(in_frame.is_array() && on_page.is_array()) << part;
    double off = 0;
    for (int k = 0; k < 4; ++k) off = std::max(off, std::abs(in_frame[k].get<double>() - on_page[k].get<double>()));
    EXPECT_LE(off, 1.0) << part << " at " << in_frame.dump() << " in the first frame, " << on_page.dump() << " on the page";
  }
  program.stop();
  std::error_code ec;
  fs::remove_all(dir.parent_path(), ec);
}
