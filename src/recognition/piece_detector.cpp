/*
 * Turns a picture into a grid of pieces with one detector pass. The picture is scaled and padded
 * to a 640 square, the network's candidates are mapped back to source pixels, overlapping boxes of
 * a class are thinned, and the remaining piece centres are snapped to the points of the largest
 * board box. The scale and offsets made with the input tensor must be used for reading that same
 * tensor's output. Confidence is judged separately from the scores left in the grid, so a grid can
 * be returned and still be doubted.
 */
#include "recognition/piece_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zentho::recognition {

Result<Letterbox> letterbox_640(const Image& source) {
  if (source.width == 0 || source.height == 0) return Err{fmt::format("图片尺寸异常: {}x{}", source.width, source.height)};
  const Image rgb = to_rgb(source);
  Letterbox lb;
  // The longer side becomes 640. For 1280 × 720 the scale is 0.5, giving 640 × 360 with 140 rows
  // of padding above and below.
  const float s = 640.0f / static_cast<float>(std::max(rgb.width, rgb.height));
  auto scaled = [s](std::uint32_t v) {
    const float r = std::round(static_cast<float>(v) * s);
    const auto u = r >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(std::max(r, 0.0f));
    // A very thin picture could round to zero: 2000 × 1 scales its height to 0.32, which is raised
    // to one pixel.
    return std::max<std::uint32_t>(u, 1);
  };
  const std::uint32_t nw = scaled(rgb.width), nh = scaled(rgb.height);
  const Image resized = resize_triangle(rgb, nw, nh);
  // The sizes are unsigned, so the subtraction would wrap for a side above 640; the test prevents
  // that. An odd remainder leaves the extra pixel on the right or bottom.
  const int pad_x = nw >= 640 ? 0 : static_cast<int>((640 - nw) / 2);
  const int pad_y = nh >= 640 ? 0 : static_cast<int>((640 - nh) / 2);
  const int dims[4] = {1, 3, 640, 640};
  lb.tensor = cv::Mat(4, dims, CV_32F, cv::Scalar(114.0f / 255.0f));
  float* t = lb.tensor.ptr<float>();
  const std::uint32_t cols = std::min<std::uint32_t>(nw, 640 - static_cast<std::uint32_t>(pad_x));
  const std::uint32_t rows = std::min<std::uint32_t>(nh, 640 - static_cast<std::uint32_t>(pad_y));
  for (int c = 0; c < 3; ++c)
    for (std::uint32_t y = 0; y < rows; ++y) {
      // The tensor holds whole colour planes while the picture interleaves its samples, hence the
      // step of three on the input side only.
      float* out = t + (static_cast<std::size_t>(c) * 640 + pad_y + y) * 640 + pad_x;
      const std::uint8_t* in = resized.pixels.data() + static_cast<std::size_t>(y) * nw * 3 + c;
      for (std::uint32_t x = 0; x < cols; ++x) out[x] = static_cast<float>(in[x * 3]) / 255.0f;
    }
  lb.scale = s;
  // The offsets come from the unrounded size and can differ slightly from the whole-pixel padding.
  // For 1000 × 333 the scaled height is 213.12, so the offset is 213.44 while the padding is 213.
  lb.off_x = (640.0f - static_cast<float>(rgb.width) * s) * 0.5f;
  lb.off_y = (640.0f - static_cast<float>(rgb.height) * s) * 0.5f;
  return lb;
}

// The output is stored by attribute, not by candidate: attribute a of candidate j is at a * n + j.
// Attributes 0 to 3 are the box centre and size, 4 to 18 the class scores.
std::vector<Detection> read_detections(const float* rows, int n, const Letterbox& lb) {
  std::vector<Detection> out;
  for (int j = 0; j < n; ++j) {
    float best = 0.0f;
    int cls = 0;
    for (int k = 0; k < 15; ++k) {
      const float v = rows[static_cast<std::size_t>(4 + k) * n + j];
      if (v > best) {
        best = v;
        cls = k;
      }
    }
    // A NaN score never beats the running best, and a best of exactly 0.5 is dropped.
    if (!(best > 0.5f)) continue;
    Detection d;
    d.cls = kYoloClasses[cls];
    d.score = best;
    // Undoes the letterbox: the offset is removed first, then the scale. With the 1280 × 720
    // picture, centre (320, 320) becomes (640, 360). Sizes need only the scale.
    d.cx = (rows[j] - lb.off_x) / lb.scale;
    d.cy = (rows[static_cast<std::size_t>(n) + j] - lb.off_y) / lb.scale;
    d.w = rows[static_cast<std::size_t>(2) * n + j] / lb.scale;
    d.h = rows[static_cast<std::size_t>(3) * n + j] / lb.scale;
    out.push_back(d);
  }
  return out;
}

namespace {

// Shared area divided by joint area; boxes that only touch, or have no joint area, give 0. Two 10
// × 10 boxes shifted by 5 along one axis give 50 / 150 = 0.33 and both survive; shifted by 2 they
// give 80 / 120 = 0.67 and the weaker goes.
float iou(const Detection& a, const Detection& b) {
  const float iw = std::min(a.cx + a.w / 2, b.cx + b.w / 2) - std::max(a.cx - a.w / 2, b.cx - b.w / 2);
  const float ih = std::min(a.cy + a.h / 2, b.cy + b.h / 2) - std::max(a.cy - a.h / 2, b.cy - b.h / 2);
  if (iw <= 0 || ih <= 0) return 0.0f;
  const float inter = iw * ih;
  const float uni = a.w * a.h + b.w * b.h - inter;
  if (uni <= 0) return 0.0f;
  return inter / uni;
}

}  // namespace

// Greedy: the best remaining box of a class is kept and those overlapping it too much are dropped,
// until none remain. Boxes of different classes never suppress each other; two pieces on one point
// are settled later by score.
std::vector<Detection> suppress_overlaps(const std::vector<Detection>& detections) {
  std::vector<Detection> result;
  for (char cls : kYoloClasses) {
    std::vector<Detection> list;
    for (const auto& d : detections)
      if (d.cls == cls) list.push_back(d);
    while (!list.empty()) {
      std::size_t pick = 0;
      for (std::size_t i = 1; i < list.size(); ++i)
        if (list[i].score > list[pick].score) pick = i;
      // Copied before the last element overwrites its place; the erase below also needs it intact.
      const Detection chosen = list[pick];
      list[pick] = list.back();
      list.pop_back();
      result.push_back(chosen);
      std::erase_if(list, [&](const Detection& d) { return iou(chosen, d) >= 0.45f; });
    }
  }
  return result;
}

namespace {

// Casting a float outside the integer range is undefined, so such values are clamped first.
// Truncation is toward zero: anything between -1 and 0 becomes 0, so a centre less than one cell
// beyond the grid's left or top edge still falls in the first column or row.
std::int32_t truncate_to_int(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

Result<RecognizedGrid> grid_from_detections(const std::vector<Detection>& kept) {
  const Detection* board = nullptr;
  for (const auto& d : kept) {
    if (d.cls != '0') continue;
    // A later box replaces the current one only when it is both wider and taller. The pointer
    // stays valid because the list is not changed here.
    if (!board || (d.w > board->w && d.h > board->h)) board = &d;
  }
  if (!board) return Err{"没有检测到棋盘区域（'0' 类）"};
  // The box is taken to run from outermost line to outermost line: 9 columns have 8 gaps, 10 rows
  // have 9.
  const float cell_w = board->w * 0.125f;
  const float cell_h = board->h / 9.0f;
  if (!(cell_w > 0) || !(cell_h > 0)) return Err{fmt::format("棋盘框尺寸异常: {}x{}", board->w, board->h)};
  // Starting half a cell outside the first line makes truncation pick the nearest point. With a
  // box 800 wide centred at 500, a cell is 100 and the start is 50; a piece at 290 gives 2.4, so
  // column 2, whose line is at 300.
  const float x0 = board->cx - board->w / 2 - cell_w / 2;
  const float y0 = board->cy - board->h / 2 - cell_h / 2;
  RecognizedGrid grid;
  grid.cells.fill(U'.');
  grid.scores.fill(0.0f);
  for (const auto& d : kept) {
    if (d.cls == '0') continue;
    const std::int32_t col = truncate_to_int((d.cx - x0) / cell_w);
    const std::int32_t row = truncate_to_int((d.cy - y0) / cell_h);
    if (col < 0 || col > 8 || row < 0 || row > 9) continue;
    const auto i = static_cast<std::size_t>(row * 9 + col);
    // The highest score wins a point; on a tie the earlier box stays.
    if (d.score > grid.scores[i]) {
      grid.cells[i] = static_cast<char32_t>(d.cls);
      grid.scores[i] = d.score;
    }
  }
  grid.board = grid_to_board(grid.cells);
  return grid;
}

Result<RecognizedGrid> detect_board_yolo(YoloModel& model, const Image& source) {
  auto lb = letterbox_640(source);
  if (!lb) return std::move(lb).take_error();
  std::vector<cv::Mat> outs;
  try {
    model.detector.net.setInput(lb->tensor);
    model.detector.net.forward(outs, model.detector.outputs);
  } catch (const cv::Exception&) {
    return Err{"YOLOv11 ONNX 推理失败"};
  }
  if (outs.empty()) return Err{"YOLOv11 模型没有输出"};
  const cv::Mat& out = outs.front();
  if (out.type() != CV_32F || !out.isContinuous()) return Err{"解析 YOLOv11 输出失败"};
  if (out.dims != 3 || out.size[0] != 1 || out.size[1] != 19)
    return Err{fmt::format("YOLOv11 输出 shape 不符合预期 [1,{},N]: {}", 19, shape_text(out))};
  const int n = out.size[2];
  std::vector<Detection> detections;
  if (out.total() >= static_cast<std::size_t>(19) * static_cast<std::size_t>(n))
    detections = read_detections(out.ptr<float>(), n, *lb);
  return grid_from_detections(suppress_overlaps(detections));
}

std::optional<std::string> detector_doubt(const RecognizedGrid& grid) {
  float sum = 0;
  int pieces = 0;
  for (float s : grid.scores)
    if (s > 0) {
      sum += s;
      ++pieces;
    }
  if (pieces == 0) return std::string("没有把握认出棋盘（没有检测到棋子）");
  const float mean = sum / static_cast<float>(pieces);
  if (mean >= kDetectorMinPieceScore) return std::nullopt;
  return fmt::format("没有把握认出棋盘（棋子 {:.2f}）", mean);
}

}  // namespace zentho::recognition
