/*
 * Finds the four corners of a board in a picture, straightens the board with a perspective warp
 * and reads its 90 points as one of 16 classes each. recognize_pose_layout drives the path: pose
 * model, corner decoding, homography, warp, layout model, classification. If a point reads weakly,
 * log-probabilities are averaged over shifted views; if the board then breaks the position rules,
 * plausible_reading reassigns the pieces at the least cost. Failures of the first view travel back
 * as error texts. pose_layout_doubt judges a finished grid by its corner score and the first
 * view's point scores.
 */
#include "recognition/pose_layout.h"

#include "recognition/assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zentho::recognition {

// Turns interleaved RGB bytes into three consecutive planes, each normalised with its own mean and
// deviation; a red sample of 255 becomes (255 - 123.675) / 58.395, about 2.25. The image must have
// exactly three channels, because samples are addressed as i * 3 + c.
cv::Mat image_to_tensor(const Image& rgb) {
  static constexpr float kMean[3] = {123.675f, 116.28f, 103.53f};
  static constexpr float kStd[3] = {58.395f, 57.12f, 57.375f};
  const int dims[4] = {1, 3, static_cast<int>(rgb.height), static_cast<int>(rgb.width)};
  cv::Mat t(4, dims, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(rgb.width) * rgb.height;
  float* out = t.ptr<float>();
  const std::uint8_t* px = rgb.pixels.data();
  for (int c = 0; c < 3; ++c) {
    float* o = out + plane * static_cast<std::size_t>(c);
    for (std::size_t i = 0; i < plane; ++i) o[i] = (static_cast<float>(px[i * 3 + c]) - kMean[c]) / kStd[c];
  }
  return t;
}

// The strict comparison keeps the first of equal scores and passes over NaN. When nothing exceeds
// -inf the answer is 0, so the index is valid for any n above 0.
int first_argmax(const float* scores, int n) {
  float best = -std::numeric_limits<float>::infinity();
  int index = 0;
  for (int i = 0; i < n; ++i)
    if (scores[i] > best) {
      best = scores[i];
      index = i;
    }
  return index;
}

// Each corner has 512 bins per axis, two for each pixel of the 256-pixel model input. That input
// was stretched to a square, so each axis is scaled back by its own source size: bin 300 in a
// picture 1024 wide gives 300 * 0.5 * 1024 / 256 = 600.
std::array<Point2f, 4> decode_simcc_keypoints(const float* xs, const float* ys, std::uint32_t width,
                                              std::uint32_t height) {
  std::array<Point2f, 4> out{};
  for (int k = 0; k < 4; ++k) {
    const int xi = first_argmax(xs + k * 512, 512);
    const int yi = first_argmax(ys + k * 512, 512);
    out[static_cast<std::size_t>(k)].x = static_cast<float>(xi) * 0.5f * static_cast<float>(width) * (1.0f / 256.0f);
    out[static_cast<std::size_t>(k)].y = static_cast<float>(yi) * 0.5f * static_cast<float>(height) * (1.0f / 256.0f);
  }
  return out;
}

// The result maps straightened coordinates (u, v) to source coordinates (x, y), the direction
// warp_board needs. Keypoints must come in the order top left, top right, bottom left, bottom
// right. Each gives two linear equations, obtained by multiplying x and y by the denominator h6 *
// u + h7 * v + 1.
Result<std::array<float, 8>> solve_homography(const std::array<Point2f, 4>& kp) {
  constexpr float kLastU = kWarpWidth - 1, kLastV = kWarpHeight - 1;
  static constexpr float kCorners[4][2] = {{0, 0}, {kLastU, 0}, {0, kLastV}, {kLastU, kLastV}};
  float a[8][9];
  for (int k = 0; k < 4; ++k) {
    const float u = kCorners[k][0], v = kCorners[k][1];
    const float x = kp[static_cast<std::size_t>(k)].x, y = kp[static_cast<std::size_t>(k)].y;
    float* r0 = a[2 * k];
    float* r1 = a[2 * k + 1];
    const float row0[9] = {u, v, 1, 0, 0, 0, -x * u, -x * v, x};
    const float row1[9] = {0, 0, 0, u, v, 1, -y * u, -y * v, y};
    for (int j = 0; j < 9; ++j) {
      r0[j] = row0[j];
      r1[j] = row1[j];
    }
  }
  for (int c = 0; c < 8; ++c) {
    int pivot = c;
    // Row exchange is required, not just more accurate: the first corner has u = 0, so the very
    // first diagonal element is 0.
    for (int r = c + 1; r < 8; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    // Written as a negated comparison so that a NaN pivot is refused along with one too close to
    // zero.
    if (!(std::fabs(a[pivot][c]) >= 1e-8f)) return Err{"四个棋盘关键点无法计算透视矩阵"};
    if (pivot != c)
      for (int j = 0; j < 9; ++j) std::swap(a[pivot][j], a[c][j]);
    // The pivot is copied first, since the loop overwrites a[c][c] in its first step; f below is
    // copied for the same reason.
    const float p = a[c][c];
    for (int j = c; j < 9; ++j) a[c][j] /= p;
    // Clearing the column above the pivot as well as below leaves the identity matrix, so column 8
    // holds the solution without back substitution.
    for (int r = 0; r < 8; ++r) {
      if (r == c) continue;
      const float f = a[r][c];
      for (int j = c; j < 9; ++j) a[r][j] -= f * a[c][j];
    }
  }
  std::array<float, 8> h{};
  for (int k = 0; k < 8; ++k) h[static_cast<std::size_t>(k)] = a[k][8];
  return h;
}

// Walks the output pixels and looks each one up in the source, so no output pixel is left
// unfilled. Samples blend four neighbours; places outside the source become grey 114.
Image warp_board(const Image& rgb, const std::array<float, 8>& h) {
  Image out;
  out.width = kWarpWidth;
  out.height = kWarpHeight;
  out.channels = 3;
  out.pixels.resize(static_cast<std::size_t>(kWarpWidth) * kWarpHeight * 3);
  const float W = static_cast<float>(rgb.width), H = static_cast<float>(rgb.height);
  const std::size_t stride = rgb.stride();
  std::uint8_t* dst = out.pixels.data();
  for (int v = 0; v < kWarpHeight; ++v) {
    for (int u = 0; u < kWarpWidth; ++u, dst += 3) {
      const float fu = static_cast<float>(u), fv = static_cast<float>(v);
      const float den = h[6] * fu + h[7] * fv + 1.0f;
      const float x = (h[0] * fu + h[1] * fv + h[2]) / den;
      const float y = (h[3] * fu + h[4] * fv + h[5]) / den;
      // NaN compares false everywhere, so the test is written to let only inside points pass.
      if (!(x >= 0.0f && y >= 0.0f && x < W - 1.0f && y < H - 1.0f)) {
        dst[0] = dst[1] = dst[2] = 114;
        continue;
      }
      // The test above guarantees non-negative coordinates, which the unsigned casts need, and a
      // neighbour to the right and below.
      const auto x0 = static_cast<std::uint32_t>(std::floor(x));
      const auto y0 = static_cast<std::uint32_t>(std::floor(y));
      const std::uint32_t x1 = std::min(x0 + 1, rgb.width - 1);
      const std::uint32_t y1 = std::min(y0 + 1, rgb.height - 1);
      const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
      const std::uint8_t* p00 = rgb.pixels.data() + y0 * stride + x0 * 3;
      const std::uint8_t* p10 = rgb.pixels.data() + y0 * stride + x1 * 3;
      const std::uint8_t* p01 = rgb.pixels.data() + y1 * stride + x0 * 3;
      const std::uint8_t* p11 = rgb.pixels.data() + y1 * stride + x1 * 3;
      for (int c = 0; c < 3; ++c) {
        // The four weights sum to 1: with fx = 0.25 and fy = 0.5 the left pixels count 0.375 each
        // and the right ones 0.125 each.
        float s = static_cast<float>(p10[c]) * fx * (1.0f - fy);
        s += static_cast<float>(p00[c]) * (1.0f - fx) * (1.0f - fy);
        s += static_cast<float>(p01[c]) * (1.0f - fx) * fy;
        s += static_cast<float>(p11[c]) * fx * fy;
        dst[c] = static_cast<std::uint8_t>(std::clamp(std::round(s), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

// Stores the winning class and its raw score, not a probability. The board is not touched, so
// grid_to_board must follow once the cells are final.
void classify_cells(const float* scores, RecognizedGrid& grid) {
  grid.cells.fill(U'.');
  grid.scores.fill(0.0f);
  for (int i = 0; i < 90; ++i) {
    const int best = first_argmax(scores + 16 * i, 16);
    grid.cells[static_cast<std::size_t>(i)] = kLayoutClasses[best];
    grid.scores[static_cast<std::size_t>(i)] = scores[16 * i + best];
  }
}

namespace {

// Log-probabilities of one point's 16 classes from its scores; a score that is not finite gets
// none (-inf). False when no score is finite.
bool point_log_probabilities(const float* s, std::array<double, 16>& lp) {
  // Subtracting the largest score before exp prevents overflow: two finite scores of 1000 give a
  // sum of 2, a norm of 1000.693 and -0.693 for each.
  double top = -std::numeric_limits<double>::infinity();
  for (int c = 0; c < 16; ++c)
    if (std::isfinite(s[c])) top = std::max(top, static_cast<double>(s[c]));
  if (!std::isfinite(top)) return false;
  double sum = 0;
  for (int c = 0; c < 16; ++c)
    if (std::isfinite(s[c])) sum += std::exp(static_cast<double>(s[c]) - top);
  const double norm = top + std::log(sum);
  for (int c = 0; c < 16; ++c)
    lp[static_cast<std::size_t>(c)] =
        std::isfinite(s[c]) ? static_cast<double>(s[c]) - norm : -std::numeric_limits<double>::infinity();
  return true;
}

}  // namespace

// Treats the repair as an assignment of 90 points to piece and empty slots, where the cost is the
// negative log-probability. Piece counts hold by construction, because each slot is a column used
// at most once. Nothing is returned when some point has no finite score or no permitted assignment
// passes the final check.
std::optional<RecognizedGrid> plausible_reading(const float* scores, const RecognizedGrid& read) {
  std::array<std::array<double, 16>, 90> lp{};
  for (std::size_t i = 0; i < 90; ++i)
    if (!point_log_probabilities(scores + 16 * i, lp[i])) return std::nullopt;
  // Columns: an empty slot per point, then one slot per piece a side can have. A pairing the
  // rules or the change bound forbid costs more than any reading; kings are always placed.
  constexpr double kForbidden = 1e7;
  // Large enough to outweigh reading costs, yet far below kForbidden. A king read at -3 costs 3 -
  // 10000 = -9997, so it beats leaving that point empty at 0.1, while a forbidden king point still
  // costs 9990000.
  constexpr double kKingBonus = 1e4;
  // Class indices 2..8 are red K A B N R C P, 9..15 black: piece types 1..7.
  const auto is_red = [](int c) { return c <= 8; };
  // Both colours fold onto the same types: classes 2 and 9 give 1, classes 8 and 15 give 7.
  const auto type_of = [](int c) { return c <= 8 ? c - 1 : c - 8; };
  // Ninety empty columns let any number of points be empty and ensure rows <= cols, as
  // min_cost_assignment requires.
  std::vector<int> slots(90, 0);  // class of each column; 0: empty ('.' or 'x', the likelier)
  for (int c = 2; c < 16; ++c)
    for (int k = 0; k < max_pieces(type_of(c)); ++k) slots.push_back(c);
  const std::size_t cols = slots.size();
  std::vector<double> cost(90 * cols);
  std::vector<char> allowed(90 * cols);
  for (std::size_t i = 0; i < 90; ++i) {
    const int row = static_cast<int>(i / 9), col = static_cast<int>(i % 9);
    const double best = *std::max_element(lp[i].begin(), lp[i].end());
    for (std::size_t j = 0; j < cols; ++j) {
      const int c = slots[j];
      const double here = c == 0 ? std::max(lp[i][0], lp[i][1]) : lp[i][static_cast<std::size_t>(c)];
      // A class with -inf fails the change bound, so it gets kForbidden and the costs stay finite.
      // Picture row 0 is rank 9, hence 9 - row.
      const bool ok = best - here <= kMaxReadingChange &&
                      (c == 0 || piece_may_stand(is_red(c), type_of(c), col, 9 - row));
      allowed[i * cols + j] = ok;
      cost[i * cols + j] = (ok ? -here : kForbidden) - (c != 0 && type_of(c) == records::KING ? kKingBonus : 0);
    }
  }
  const auto pick = min_cost_assignment(cost, 90, cols);
  // Copying the reading keeps its point and corner scores, so confidence is still judged on what
  // was seen, not on the repaired letters.
  RecognizedGrid out = read;
  for (std::size_t i = 0; i < 90; ++i) {
    // The solver has to give each row some column, even a forbidden one. Three points surely read
    // as red rooks with only two rook slots would end here.
    if (!allowed[i * cols + pick[i]]) return std::nullopt;
    const int c = slots[pick[i]];
    out.cells[i] = c == 0 ? (lp[i][1] > lp[i][0] ? U'x' : U'.') : kLayoutClasses[c];
  }
  out.board = grid_to_board(out.cells);
  if (check_recognized_position(out.board)) return std::nullopt;
  return out;
}

namespace {

// Runs a model on one input; the outputs in the graph's order. Nothing on failure.
std::optional<std::vector<cv::Mat>> run_model(OnnxModel& model, const cv::Mat& input) {
  // Only OpenCV's own exceptions become an empty answer; others pass on to the caller.
  try {
    model.net.setInput(input);
    std::vector<cv::Mat> outs;
    model.net.forward(outs, model.outputs);
    return outs;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

// Continuity matters because the outputs are read through one flat pointer.
bool is_float(const cv::Mat& m) { return m.type() == CV_32F && m.isContinuous(); }

// The layout model's [1 × 90 × 16] scores of the board straightened by the keypoints.
Result<cv::Mat> read_layout(PoseLayoutModels& models, const Image& rgb, const std::array<Point2f, 4>& keypoints) {
  auto h = solve_homography(keypoints);
  if (!h) return std::move(h).take_error();
  auto layout = run_model(models.layout, image_to_tensor(warp_board(rgb, *h)));
  if (!layout) return Err{"layout ONNX 推理失败"};
  if (layout->empty()) return Err{"layout 模型没有输出"};
  cv::Mat cells = layout->front();
  if (!is_float(cells)) return Err{"解析 layout 输出失败"};
  if (cells.dims != 3) return Err{fmt::format("layout 输出维度异常: {}", shape_text(cells))};
  if (cells.size[0] != 1 || cells.size[1] != 90 || cells.size[2] != 16)
    return Err{fmt::format("layout 输出 shape 不符合预期 [1,90,16]: {}", shape_text(cells))};
  // The copy owns its memory, so these scores survive later runs of the same network on shifted
  // views.
  return cells.clone();
}

}  // namespace

Result<RecognizedGrid> recognize_pose_layout(PoseLayoutModels& models, const Image& source) {
  const Image rgb = to_rgb(source);
  // Stretches the picture without keeping its proportions; decode_simcc_keypoints undoes this with
  // the original width and height.
  const Image pose_in = resize_triangle(rgb, 256, 256);
  auto pose = run_model(models.pose, image_to_tensor(pose_in));
  if (!pose) return Err{"pose ONNX 推理失败"};
  const auto& outs = *pose;
  if (outs.size() < 2) return Err{fmt::format("pose 模型输出数量异常，期望至少 2 个，实际 {}", outs.size())};
  if (!is_float(outs[0])) return Err{"解析 pose output[0] 失败"};
  if (!is_float(outs[1])) return Err{"解析 pose output[1] 失败"};
  if (outs[0].dims != 3 || outs[1].dims != 3)
    return Err{fmt::format("pose 输出维度异常: {}, {}", shape_text(outs[0]), shape_text(outs[1]))};
  // The number of dimensions is checked first, so that size[1] and size[2] exist here.
  for (int k = 0; k < 2; ++k)
    if (outs[static_cast<std::size_t>(k)].size[1] != 4 || outs[static_cast<std::size_t>(k)].size[2] != 512)
      return Err{fmt::format("pose output[{}] shape 不符合预期: {}", k, shape_text(outs[static_cast<std::size_t>(k)]))};
  // 2048 is 4 corners × 512 bins, which also forces a batch of one.
  if (outs[0].total() != 2048) return Err{fmt::format("simcc_x 长度异常: {}", outs[0].total())};
  if (outs[1].total() != 2048) return Err{fmt::format("simcc_y 长度异常: {}", outs[1].total())};
  const auto keypoints = decode_simcc_keypoints(outs[0].ptr<float>(), outs[1].ptr<float>(), rgb.width, rgb.height);
  // The lowest of eight peaks, one per corner and axis, so a single uncertain corner lowers the
  // score of the whole picture.
  float corners = 1;
  for (int k = 0; k < 4; ++k)
    corners = std::min({corners, peak_probability(outs[0].ptr<float>() + k * 512, 512),
                        peak_probability(outs[1].ptr<float>() + k * 512, 512)});
  auto first = read_layout(models, rgb, keypoints);
  if (!first) return std::move(first).take_error();
  const cv::Mat& cells = *first;
  RecognizedGrid grid;
  classify_cells(cells.ptr<float>(), grid);
  // Points into the first reading and moves to the averaged one after a second look, so the repair
  // below works from the same numbers as the cells.
  const float* scores = cells.ptr<float>();
  std::array<float, 90 * 16> sum{};
  if (weakest_reading(scores) < kSecondLookBelow) {
    add_log_probabilities(scores, sum);
    // The shift follows the board's size in the picture: with the first two corners 900 pixels
    // apart, it is 100 * kSecondLookShift pixels.
    const float step = std::hypot(keypoints[1].x - keypoints[0].x, keypoints[1].y - keypoints[0].y) / 9 *
                       kSecondLookShift;
    int views = 1;
    static constexpr float kMoves[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto& m : kMoves) {
      auto moved = keypoints;
      // All four corners move together along the picture's axes, so the quadrilateral keeps its
      // shape.
      for (auto& p : moved) {
        p.x += m[0] * step;
        p.y += m[1] * step;
      }
      // a view that cannot be warped or read adds nothing; the first reading stands for it
      if (auto again = read_layout(models, rgb, moved)) {
        add_log_probabilities(again->ptr<float>(), sum);
        ++views;
      }
    }
    // The winning classes would be the same without the division, but plausible_reading compares
    // differences with kMaxReadingChange: a gap of 2 in each of five views must stay 2, not 10.
    for (float& v : sum) v /= static_cast<float>(views);
    // classify_cells replaces the scores with averaged logs, which are at most 0. The raw scores
    // of the first view are put back because pose_layout_doubt compares them with its bound.
    const auto seen = grid.scores;
    classify_cells(sum.data(), grid);
    grid.scores = seen;
    scores = sum.data();
  }
  grid.board = grid_to_board(grid.cells);
  grid.corner_score = corners;
  // Repair is tried only on a board that fails the check. If it finds nothing, the failing grid is
  // returned as read, so success here does not promise a plausible board.
  if (check_recognized_position(grid.board))
    if (auto plausible = plausible_reading(scores, grid)) return *std::move(plausible);
  return grid;
}

// Takes the likeliest outcome at each point and returns the lowest of them. The two empty classes
// count as one outcome: 0.45 and 0.45 make a sure 0.9, not a doubtful 0.45. A point without finite
// scores gives 0.
float weakest_reading(const float* scores) {
  double weakest = 1;
  std::array<double, 16> lp{};
  for (std::size_t i = 0; i < 90; ++i) {
    if (!point_log_probabilities(scores + 16 * i, lp)) return 0;
    double best = std::exp(lp[0]) + std::exp(lp[1]);  // empty, with or without a mark
    for (std::size_t c = 2; c < 16; ++c) best = std::max(best, std::exp(lp[c]));
    weakest = std::min(weakest, best);
  }
  return static_cast<float>(weakest);
}

// Adds to what sum already holds, so the caller starts from zeros and divides by the number of
// views. Views are normalised first, which gives them equal weight whatever their raw scale.
void add_log_probabilities(const float* scores, std::array<float, 90 * 16>& sum) {
  std::array<double, 16> lp{};
  for (std::size_t i = 0; i < 90; ++i) {
    // a point without a finite score adds nothing
    if (!point_log_probabilities(scores + 16 * i, lp)) continue;
    for (std::size_t c = 0; c < 16; ++c) sum[16 * i + c] += static_cast<float>(lp[c]);
  }
}

// The softmax probability of the highest score. That score contributes exp(0) = 1, so the divisor
// is at least 1; 512 equal scores give 1 / 512. Without a finite maximum the answer is 0.
float peak_probability(const float* scores, int n) {
  float top = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < n; ++i) top = std::max(top, scores[i]);
  if (!std::isfinite(top)) return 0;
  double sum = 0;
  for (int i = 0; i < n; ++i)
    if (!std::isnan(scores[i])) sum += std::exp(static_cast<double>(scores[i] - top));
  return static_cast<float>(1.0 / sum);
}

std::optional<std::string> pose_layout_doubt(const RecognizedGrid& grid) {
  // Works on a copy, because the selection below reorders the values. NaN becomes -inf first,
  // since it would break the ordering and should count as the weakest.
  auto sorted = grid.scores;
  for (float& v : sorted)
    if (std::isnan(v)) v = -std::numeric_limits<float>::infinity();
  // Puts the value with index kLayoutDoubtfulPoints in its sorted place, so that many weaker
  // points are tolerated before the reading is doubted. The constant must stay below 90.
  std::nth_element(sorted.begin(), sorted.begin() + kLayoutDoubtfulPoints, sorted.end());
  const float weakest = sorted[kLayoutDoubtfulPoints];
  if (grid.corner_score >= kPoseMinCornerScore && weakest >= kLayoutMinPointScore) return std::nullopt;
  return fmt::format("没有把握认出棋盘（四角 {:.2f}，格点 {:.2f}）", grid.corner_score, weakest);
}

}  // namespace zentho::recognition
