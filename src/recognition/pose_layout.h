#pragma once
// The keypoint-and-layout recogniser: a pose model finds the board's four corners, a
// perspective warp straightens the board into 560 × 630 pixels, a layout model names what
// stands on each of the 90 points.

#include "recognition/board_check.h"
#include "recognition/image.h"
#include "recognition/model_runtime.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zentho::recognition {

inline constexpr int kWarpWidth = 560;
inline constexpr int kWarpHeight = 630;
inline constexpr char32_t kLayoutClasses[16] = {U'.', U'x', U'K', U'A', U'B', U'N', U'R', U'C',
                                                 U'P', U'k', U'a', U'b', U'n', U'r', U'c', U'p'};

struct Point2f {
  float x = 0;
  float y = 0;
};

// [1, 3, h, w] floats, planes R G B, (p - mean) / std per channel (samples 0..255).
cv::Mat image_to_tensor(const Image& rgb);

// Index of the first largest of `n` scores (NaN never wins; all -inf or NaN: 0).
int first_argmax(const float* scores, int n);

// Keypoints in source pixels from the [4 × 512] x and y scores.
std::array<Point2f, 4> decode_simcc_keypoints(const float* xs, const float* ys, std::uint32_t width,
                                              std::uint32_t height);

// h0..h7 mapping the straightened picture's corners to the keypoints; fails when a pivot is
// below 1e-8.
Result<std::array<float, 8>> solve_homography(const std::array<Point2f, 4>& keypoints);

// The 560 × 630 RGB picture, the layout model's input; points outside the source (or on its
// last column or row) grey.
Image warp_board(const Image& rgb, const std::array<float, 8>& h);

// Cells and scores from the [90 × 16] layout scores.
void classify_cells(const float* scores, RecognizedGrid& grid);

// The most likely reading of the [90 × 16] layout scores that passes the position rules point
// by point and the counts: every point takes one class; a side has one king and at most the
// pieces of a kind it starts with, each where its kind can stand. Only points the layout model
// found doubtful change: a point takes a class other than its best only when that class's
// log-probability is within `kMaxReadingChange` of the best one's. The cells and board change;
// the scores stay those of the points as read (they say whether a board was seen at all).
// Nothing when no such reading passes the whole check.
inline constexpr double kMaxReadingChange = 4.0;
std::optional<RecognizedGrid> plausible_reading(const float* scores, const RecognizedGrid& read);

// A reading with a point below `kSecondLookBelow` probability is read again from four warps
// whose corners are moved by `kSecondLookShift` of a cell right, left, down and up; the points'
// log-probabilities of the five readings are averaged and name the cells (the scores stay those
// of the first reading). A glyph the network half knows is often clear from a nearby view.
inline constexpr float kSecondLookBelow = 0.9f;
inline constexpr float kSecondLookShift = 0.08f;

// The least probability of a point's reading among the 90 (an empty point counts its two
// classes, with and without a mark, as one).
float weakest_reading(const float* scores);
// Adds the row-wise log-softmax of the [90 × 16] scores to `sum`.
void add_log_probabilities(const float* scores, std::array<float, 90 * 16>& sum);

Result<RecognizedGrid> recognize_pose_layout(PoseLayoutModels& models, const Image& source);

// Probability of the largest of `n` scores (softmax over the row).
float peak_probability(const float* scores, int n);

// A grid this recogniser read with too little confidence to show a board at all (a chess or go
// board, a photo, a page of text): the reason, else nothing. Judged on the weakest corner peak
// and on the winning score of the tenth least sure point: a board in a style the network half
// knows has a few doubtful points (a glyph it is unsure of), a picture without a board has many.
inline constexpr float kPoseMinCornerScore = 0.06f;
inline constexpr float kLayoutMinPointScore = 1.0f;
inline constexpr std::size_t kLayoutDoubtfulPoints = 9;  // points allowed below the bound
std::optional<std::string> pose_layout_doubt(const RecognizedGrid& grid);

}  // namespace zentho::recognition
