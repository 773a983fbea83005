#pragma once
// The piece detector: a YOLO model finds the board and every piece as boxes in a 640 × 640
// letterboxed picture; piece boxes snap to the nearest of the board's 90 points.

#include "recognition/board_check.h"
#include "recognition/image.h"
#include "recognition/model_runtime.h"

#include <optional>
#include <string>
#include <vector>

namespace zentho::recognition {

inline constexpr char kYoloClasses[15] = {'n', 'b', 'a', 'k', 'r', 'c', 'p', 'R', 'N', 'A', 'K', 'B', 'C', 'P', '0'};

struct Detection {
  char cls = '0';
  float score = 0;
  float cx = 0, cy = 0, w = 0, h = 0;  // source pixels
};

// The [1, 3, 640, 640] input (samples / 255, padding 114 / 255) and the scale and offsets
// that map its boxes back to the source.
struct Letterbox {
  cv::Mat tensor;
  float scale = 1;
  float off_x = 0, off_y = 0;
};
Result<Letterbox> letterbox_640(const Image& source);

// Candidates above 0.5 from the [19 × n] rows; then suppression class by class (IoU ≥ 0.45).
std::vector<Detection> read_detections(const float* rows, int n, const Letterbox& lb);
std::vector<Detection> suppress_overlaps(const std::vector<Detection>& detections);

// Board box and piece snapping; errors as the detector reports them.
Result<RecognizedGrid> grid_from_detections(const std::vector<Detection>& kept);

Result<RecognizedGrid> detect_board_yolo(YoloModel& model, const Image& source);

// A grid the detector read with too little confidence to show a board: the reason, else
// nothing. The detector finds a board box in almost any picture, so it is judged on its
// pieces: none at all, or a mean score of the pieces it placed below the bound (a go board's
// stones read as pieces score about 0.65, a chess board's pieces 0.6 to 0.83, a real board's
// pieces 0.9 and more).
inline constexpr float kDetectorMinPieceScore = 0.82f;
std::optional<std::string> detector_doubt(const RecognizedGrid& grid);

}  // namespace zentho::recognition
