// Keeping a framed window within the monitor's work area (the rule the layer applies once the
// window manager has framed a window).
#include "platform/platform_impl.h"

#include <gtest/gtest.h>

namespace zentho::platform {
namespace {

struct Case {
  const char* what;
  GdkRectangle frame;
  int width, height;
  GdkRectangle area;
  FrameFit want;
};

TEST(FrameFit, TheWholeFrameStaysInTheWorkArea) {
  // A 1366 × 768 screen with a 28 px panel at the top: work area 1366 × 740 from y 28.
  const GdkRectangle panel{0, 28, 1366, 740};
  const Case cases[] = {
      // The advanced search asks for 1360 × 840 with a 37 px title bar and 1 px borders.
      {"too tall and off the bottom", {3, 0, 1362, 878}, 1360, 840, panel, {1360, 702, 3, 28}},
      // The edit window: the size fits, the frame sticks out below and is moved up.
      {"fits, moved inside", {200, 100, 962, 782}, 960, 744, panel, {960, 702, 200, 28}},
      {"fits where it is", {100, 60, 802, 588}, 800, 550, panel, {800, 550, 100, 60}},
      {"off the right edge", {900, 100, 802, 588}, 800, 550, panel, {800, 550, 564, 100}},
      {"wider than the screen", {0, 28, 1402, 638}, 1400, 600, panel, {1364, 600, 0, 28}},
      // 1200 × 700 without a panel, a window manager without frames.
      {"no frame", {0, 0, 1200, 700}, 1200, 700, {0, 0, 1200, 700}, {1200, 700, 0, 0}},
      {"second monitor", {1400, -20, 1202, 738}, 1200, 700, {1366, 0, 1920, 1080}, {1200, 700, 1400, 0}},
  };
  for (const auto& c : cases) {
    const FrameFit got = fit_frame_within(c.frame, c.width, c.height, c.area);
    EXPECT_EQ(got.width, c.want.width) << c.what;
    EXPECT_EQ(got.height, c.want.height) << c.what;
    EXPECT_EQ(got.x, c.want.x) << c.what;
    EXPECT_EQ(got.y, c.want.y) << c.what;
    // The frame after fitting lies inside the area.
    const int outer_w = got.width + (c.frame.width - c.width), outer_h = got.height + (c.frame.height - c.height);
    EXPECT_GE(got.x, c.area.x) << c.what;
    EXPECT_GE(got.y, c.area.y) << c.what;
    EXPECT_LE(got.x + outer_w, c.area.x + c.area.width) << c.what;
    EXPECT_LE(got.y + outer_h, c.area.y + c.area.height) << c.what;
  }
}

}  // namespace
}  // namespace zentho::platform
