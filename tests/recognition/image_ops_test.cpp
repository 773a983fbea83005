// Picture decoding and the arithmetic the recognisers share: resize, keypoints, homography,
// warp, letterbox, suppression and snapping, GIF frames.
#include "recognition/gif_frames.h"
#include "recognition/image.h"
#include "recognition/piece_detector.h"
#include "recognition/pose_layout.h"
#include "recognition_fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>

namespace zentho::recognition {
namespace {

using testing::solid_image;

Image grey_row(std::initializer_list<int> values) {
  Image row;
  row.width = static_cast<std::uint32_t>(values.size());
  row.height = 1;
  row.channels = 3;
  for (int v : values) row.pixels.insert(row.pixels.end(), 3, static_cast<std::uint8_t>(v));
  return row;
}

TEST(TriangleResize, WeightsFollowTheSourceDistance) {
  // Reduction 4 → 2: support 2 source pixels; output 0 weighs 0, 100, 200 by .75 .75 .25
  // (125 / 1.75 = 71.4), output 1 weighs 100, 200, 255 by .25 .75 .75 (366.25 / 1.75 = 209.3).
  Image half = resize_triangle(grey_row({0, 100, 200, 255}), 2, 1);
  ASSERT_EQ(half.pixels.size(), 6u);
  EXPECT_EQ(half.pixels[0], 71);
  EXPECT_EQ(half.pixels[3], 209);
  // Enlargement 2 → 4: support 1; output 1 (centre 0.75 → 0.25 from pixel 0) is .75·0 + .25·200.
  Image twice = resize_triangle(grey_row({0, 200}), 4, 1);
  EXPECT_EQ(twice.pixels[0], 0);
  EXPECT_EQ(twice.pixels[3], 50);
  EXPECT_EQ(twice.pixels[6], 150);
  EXPECT_EQ(twice.pixels[9], 200);
  // Vertical pass keeps floats: 1 → 3 rows then 3 → 1 column of a 1 × 1 picture is exact.
  Image one = grey_row({77});
  EXPECT_EQ(resize_triangle(one, 3, 5).pixels, std::vector<std::uint8_t>(45, 77));
}

TEST(TriangleResize, SameSizeIsACopy) {
  Image img = solid_image(256, 256, 9);
  img.pixels[5] = 200;
  EXPECT_EQ(resize_triangle(img, 256, 256).pixels, img.pixels);
}

TEST(Keypoints, FirstMaximumWinsAndIndicesScaleToTheSource) {
  std::vector<float> xs(2048, 0.0f), ys(2048, 0.0f);
  xs[300] = 1.0f;                 // keypoint 0: x index 300
  xs[512 + 7] = xs[512 + 9] = 2;  // keypoint 1: two equal maxima, the first wins
  for (int i = 0; i < 512; ++i) xs[1024 + i] = std::numeric_limits<float>::quiet_NaN();  // keypoint 2: NaN row
  for (int i = 0; i < 512; ++i) xs[1536 + i] = -std::numeric_limits<float>::infinity();
  ys[100] = 3.0f;
  auto kp = decode_simcc_keypoints(xs.data(), ys.data(), 1024, 512);
  EXPECT_FLOAT_EQ(kp[0].x, 600.0f);  // 300 × 0.5 × 1024 / 256
  EXPECT_FLOAT_EQ(kp[0].y, 100.0f);  // 100 × 0.5 × 512 / 256
  EXPECT_FLOAT_EQ(kp[1].x, 14.0f);
  EXPECT_FLOAT_EQ(kp[2].x, 0.0f);
  EXPECT_FLOAT_EQ(kp[3].x, 0.0f);
}

TEST(Homography, FlatKeypointsCannotBeSolved) {
  std::array<Point2f, 4> zero{};
  auto h = solve_homography(zero);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "四个棋盘关键点无法计算透视矩阵");
}

TEST(Homography, CornersOfTheStraightPictureGiveTheIdentityWarp) {
  constexpr int W = kWarpWidth, H = kWarpHeight;
  constexpr float last_u = W - 1, last_v = H - 1;
  auto h = solve_homography({Point2f{0, 0}, Point2f{last_u, 0}, Point2f{0, last_v}, Point2f{last_u, last_v}});
  ASSERT_TRUE(h) << h.error();
  Image src;
  src.width = W;
  src.height = H;
  src.channels = 3;
  src.pixels.resize(static_cast<std::size_t>(W) * H * 3);
  for (std::size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = static_cast<std::uint8_t>((i * 7) % 251);
  Image out = warp_board(src, *h);
  ASSERT_EQ(out.width, static_cast<std::uint32_t>(W));
  ASSERT_EQ(out.height, static_cast<std::uint32_t>(H));
  for (int v = 0; v < H; v += 7)
    for (int u = 0; u < W; u += 5) {
      const std::size_t at = (static_cast<std::size_t>(v) * W + u) * 3;
      if (u == W - 1 || v == H - 1) {
        EXPECT_EQ(out.pixels[at], 114) << u << "," << v;  // the last column and row count as outside
      } else {
        ASSERT_EQ(out.pixels[at], src.pixels[at]) << u << "," << v;
      }
    }
  EXPECT_EQ(out.pixels[(static_cast<std::size_t>(H - 1) * W + 10) * 3], 114);
  EXPECT_EQ(out.pixels[(10 * static_cast<std::size_t>(W) + W - 1) * 3 + 2], 114);
}

TEST(Homography, CornersOutsideThePictureLeaveGreyBorders) {
  // The board's corners 100 pixels outside a 200 × 200 picture: the straight picture's edges
  // map outside, its middle inside.
  auto h = solve_homography({Point2f{-100, -100}, Point2f{300, -100}, Point2f{-100, 300}, Point2f{300, 300}});
  ASSERT_TRUE(h);
  Image out = warp_board(solid_image(200, 200, 30), *h);
  EXPECT_EQ(out.pixels[0], 114);
  EXPECT_EQ(out.pixels[(static_cast<std::size_t>(kWarpHeight / 2) * kWarpWidth + kWarpWidth / 2) * 3], 30);
}

TEST(Letterbox, ScaleAndPadding) {
  auto square = letterbox_640(solid_image(640, 640, 255));
  ASSERT_TRUE(square);
  EXPECT_FLOAT_EQ(square->scale, 1.0f);
  EXPECT_FLOAT_EQ(square->tensor.ptr<float>()[0], 1.0f);  // no padding
  auto wide = letterbox_640(solid_image(1280, 720, 255));
  ASSERT_TRUE(wide);
  EXPECT_FLOAT_EQ(wide->scale, 0.5f);
  EXPECT_FLOAT_EQ(wide->off_y, 140.0f);
  const float* t = wide->tensor.ptr<float>();
  EXPECT_FLOAT_EQ(t[139 * 640 + 10], 114.0f / 255.0f);  // padding row
  EXPECT_FLOAT_EQ(t[140 * 640 + 10], 1.0f);             // first picture row
  EXPECT_FLOAT_EQ(t[499 * 640 + 10], 1.0f);
  EXPECT_FLOAT_EQ(t[500 * 640 + 10], 114.0f / 255.0f);
  EXPECT_FLOAT_EQ(t[2 * 640 * 640 + 300 * 640], 1.0f);  // blue plane
  auto none = letterbox_640(Image{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "图片尺寸异常: 0x0");
}

Detection det(char cls, float score, float cx, float cy, float w, float h) { return Detection{cls, score, cx, cy, w, h}; }

TEST(Detections, BoardBoxIsTheBestScoredUnlessALaterOneIsLargerBothWays) {
  // Board 800 × 900 at (400, 450): cells 100 × 100, origin (-50, -50).
  auto grid = grid_from_detections({det('0', 0.9f, 400, 450, 800, 900), det('0', 0.8f, 400, 450, 1600, 900),
                                    det('R', 0.9f, 0, 0, 10, 10)});
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->cells[0], U'R');  // the first board box stayed: the larger one is not taller
  auto bigger = grid_from_detections({det('0', 0.9f, 400, 450, 800, 900), det('0', 0.8f, 400, 450, 1600, 1800),
                                      det('R', 0.9f, 0, 0, 10, 10)});
  ASSERT_TRUE(bigger);
  // Cells 200 × 200 from (-500, -550): (0, 0) lands in column 2, row 2.
  EXPECT_EQ(bigger->cells[2 * 9 + 2], U'R');
  auto missing = grid_from_detections({det('R', 0.9f, 0, 0, 10, 10)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "没有检测到棋盘区域（'0' 类）");
  auto flat = grid_from_detections({det('0', 0.9f, 0, 0, 0, 100)});
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(), "棋盘框尺寸异常: 0x100");
}

TEST(Detections, PiecesSnapToTheNearestPointWithinTheBoard) {
  // Board 800 × 900 at (400, 450): lines every 100 pixels from (0, 0) to (800, 900).
  const Detection board = det('0', 0.9f, 400, 450, 800, 900);
  auto grid = grid_from_detections({board,
                                    det('R', 0.9f, -100, 0, 10, 10),    // one cell left of the left line: column 0
                                    det('N', 0.9f, 900, 100, 10, 10),   // one cell right of the right line: ignored
                                    det('C', 0.9f, 400, 950, 10, 10),   // half a cell below the bottom line: ignored
                                    det('P', 0.9f, 200, 949, 10, 10),   // just less: row 9
                                    det('k', 0.6f, 400, 0, 10, 10),     // two on one point: the higher score stays
                                    det('K', 0.7f, 410, 10, 10, 10),
                                    det('a', 0.8f, 300, 0, 10, 10),     // equal scores: the first keeps the point
                                    det('A', 0.8f, 310, 0, 10, 10)});
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->cells[0], U'R');
  EXPECT_EQ(grid->cells[1 * 9 + 8], U'.');
  EXPECT_EQ(grid->cells[9 * 9 + 4], U'.');
  EXPECT_EQ(grid->cells[9 * 9 + 2], U'P');
  EXPECT_EQ(grid->cells[4], U'K');
  EXPECT_FLOAT_EQ(grid->scores[4], 0.7f);
  EXPECT_EQ(grid->cells[3], U'a');
  EXPECT_EQ(records::board_to_fen(grid->board).substr(0, 6), "R2aK4/");
}

TEST(Detections, SuppressionPerClassKeepsTheBestOfOverlappingBoxes) {
  auto kept = suppress_overlaps({det('R', 0.6f, 100, 100, 50, 50), det('R', 0.9f, 105, 100, 50, 50),
                                 det('R', 0.7f, 400, 100, 50, 50), det('n', 0.55f, 100, 100, 50, 50),
                                 det('0', 0.8f, 300, 300, 600, 600)});
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].cls, 'n');  // classes in table order: n … R … 0
  EXPECT_EQ(kept[1].cls, 'R');
  EXPECT_FLOAT_EQ(kept[1].score, 0.9f);
  EXPECT_FLOAT_EQ(kept[2].score, 0.7f);
  EXPECT_EQ(kept[3].cls, '0');
}

TEST(Detections, CandidatesAboveHalfMappedBackToTheSource) {
  // Two candidates, rows: cx cy w h and 15 scores; the second scores 0.5 only.
  Letterbox lb;
  lb.scale = 0.5f;
  lb.off_x = 0;
  lb.off_y = 140;
  std::vector<float> rows(19 * 2, 0.0f);
  rows[0] = 320;
  rows[2] = 320;
  rows[4] = 40;
  rows[6] = 20;
  rows[(4 + 7) * 2] = 0.9f;      // class R
  rows[(4 + 8) * 2] = 0.9f;      // class N, equal: the first wins
  rows[(4 + 2) * 2 + 1] = 0.5f;  // not above 0.5
  auto d = read_detections(rows.data(), 2, lb);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].cls, 'R');
  EXPECT_FLOAT_EQ(d[0].cx, 640.0f);
  EXPECT_FLOAT_EQ(d[0].cy, 360.0f);
  EXPECT_FLOAT_EQ(d[0].w, 80.0f);
  EXPECT_FLOAT_EQ(d[0].h, 40.0f);
}

// A PNG that only claims its size: signature, IHDR, one empty IDAT, IEND.
std::vector<std::uint8_t> png_claiming(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto chunk = [&](const char* type, std::vector<std::uint8_t> data) {
    auto be = [&](std::uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    };
    be(static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be(static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<std::uint8_t> ihdr;
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", {});
  chunk("IEND", {});
  return out;
}

TEST(DecodeImage, SizeIsCheckedBeforePixelsAreAllocated) {
  auto huge = decode_image(png_claiming(20000, 20000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "图像尺寸过大：20000x20000（解码需要超过 512 MiB）");
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  auto none = decode_image(text);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "不支持的图像格式（可读取 PNG、JPEG、WebP、GIF）");
}

TEST(DecodeImage, PngRoundTripKeepsTheChannelLayout) {
  Image rgba = solid_image(3, 2, 40, 4);
  rgba.pixels[1] = 200;
  auto png = encode_png(rgba);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_image(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->channels, 4);
  EXPECT_EQ(back->pixels, rgba.pixels);
  auto truncated = decode_image(std::span(png->data(), png->size() / 2));
  EXPECT_FALSE(truncated);
}

TEST(GifFrames, FramesComposeOnTheCanvasAndDamageIsReported) {
  auto bytes = testing::gif_bytes(8, 4, {0, 255, 0});
  auto reader = GifFrameReader::open(bytes, 1 << 20);
  ASSERT_TRUE(reader) << reader.error();
  std::vector<int> firsts;
  for (;;) {
    auto more = reader->next();
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
    firsts.push_back(reader->canvas()[0]);
    EXPECT_EQ(reader->canvas()[3], 255);
  }
  EXPECT_EQ(firsts, (std::vector<int>{0, 255, 0}));
  // Cut inside the second frame's data.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 2 / 3));
  auto damaged = GifFrameReader::open(cut, 1 << 20);
  ASSERT_TRUE(damaged);
  Result<bool> step = true;
  int frames = 0;
  while ((step = damaged->next()) && *step) ++frames;
  EXPECT_FALSE(step);
  EXPECT_LT(frames, 3);
  // Without the trailer byte the animation simply ends after its last whole frame.
  ASSERT_EQ(bytes.back(), 0x3B);
  std::vector<std::uint8_t> open_end(bytes.begin(), bytes.end() - 1);
  auto unterminated = GifFrameReader::open(open_end, 1 << 20);
  ASSERT_TRUE(unterminated);
  int whole = 0;
  while ((step = unterminated->next()) && *step) ++whole;
  EXPECT_TRUE(step) << step.error();
  EXPECT_EQ(whole, 3);
  // A canvas larger than allowed is refused before it is allocated.
  auto wide = GifFrameReader::open(testing::gif_bytes(4000, 4, {0}), 4000 * 4 * 4 - 1);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), "GIF 画布过大：4000x4（每帧需要超过 0 MiB）");
}

}  // namespace
}  // namespace zentho::recognition
