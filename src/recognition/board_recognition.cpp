/*
 * Fetches the picture from the clipboard and returns the first board that passes both its
 * recogniser's confidence test and the position check. Failure texts gather in `first` and then
 * `combined`, so the final message covers every attempt. A board with both kings that failed only
 * the position check is kept as a candidate, and having one means the online service is not asked.
 * The shared models are used only while a ModelsLock is held.
 */
#include "recognition/board_recognition.h"

#include "recognition/board_check.h"
#include "recognition/piece_detector.h"
#include "recognition/pose_layout.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace zentho::recognition {

namespace {

// Largest copied file read for recognition.
constexpr std::uint64_t kMaxPictureFileBytes = 256ull << 20;

// Diagnostic line on standard error; a closed or broken descriptor is no failure.
void note(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<Image> clipboard_image(Clipboard* clipboard) {
  std::optional<ClipboardPicture> pic;
  if (clipboard) pic = clipboard->read_picture();
  // The forms are tried in a fixed order: file, encoded picture, raw pixels. A failure in one that
  // is present is returned at once and does not fall through to the next.
  if (pic && !pic->files.empty()) {
    auto bytes = read_whole_file(pic->files.front(), kMaxPictureFileBytes);
    if (!bytes) return Err{"读取文件失败: " + bytes.error()};
    auto image = decode_image(*bytes);
    if (!image) return Err{"无法解析图像文件: " + image.error()};
    return image;
  }
  if (pic && !pic->encoded.empty()) {
    auto image = decode_image(pic->encoded);
    if (!image) return Err{"无法解析粘贴板图片: " + image.error()};
    return image;
  }
  // A null clipboard also ends here, since `pic` then stays empty.
  if (!pic || pic->width == 0 || pic->height == 0) return Err{"粘贴板中没有图片，请检查！"};
  // Widened to 64 bits before multiplying: 40000 × 40000 × 4 is 6.4 billion, more than 32 bits
  // hold.
  const std::uint64_t need = static_cast<std::uint64_t>(pic->width) * pic->height * 4;
  if (pic->rgba.size() < need) return Err{"Failed to create image from clipboard data"};
  // Raw pixels do not pass through decode_image, so the size limit is applied here, before the
  // copy.
  if (need > kMaxDecodedBytes) return Err{"无法解析粘贴板图片: 图像过大"};
  Image image;
  image.width = pic->width;
  image.height = pic->height;
  image.channels = 4;
  // Copies exactly `need` bytes; anything after them in the clipboard buffer is dropped.
  image.pixels.assign(pic->rgba.begin(), pic->rgba.begin() + static_cast<std::ptrdiff_t>(need));
  return image;
}

namespace {

// A recognised board that lacks a king of either colour shows no position at all (an empty
// picture, a photo of something else): it is never answered in place of a plausible one.
bool shows_a_position(const records::Board& b) {
  // Tests presence, not number: a board with two red kings and one black king still shows a
  // position.
  bool red = false, black = false;
  for (int i = 0; i < 90; ++i) {
    const auto code = b.cells[static_cast<std::size_t>(i)];
    if (records::piece_type(code) != records::KING) continue;
    (records::piece_color(code) == records::RED ? red : black) = true;
  }
  return red && black;
}

}  // namespace

Result<std::string> recognize_board_image(RecognizerState& state, const Image& image, const OnlineService& online) {
  std::optional<records::Board> candidate;
  std::string first;
  // A recogniser read a grid but its board was refused (too little confidence, or no board
  // that can be answered): the notice says so rather than that local recognition is missing.
  bool refused = false;
  if (auto models = get_pose_layout_models(state); !models) {
    first = fmt::format("识别失败（{}）", models.error());
  } else {
    // The lock ends with this block, so it is released before the second recogniser is tried.
    ModelsLock lock(**models);
    if (lock.poisoned()) {
      first = fmt::format("识别失败（{}）", kPoisonedText);
    } else if (auto grid = recognize_pose_layout(lock.models(), image); !grid) {
      first = fmt::format("识别失败（{}）", grid.error());
    } else if (auto doubt = pose_layout_doubt(*grid)) {
      // A board read with too little confidence does not become a candidate, even with both kings
      // on it.
      first = fmt::format("识别失败（{}）", *doubt);
      refused = true;
    } else if (auto problem = check_recognized_position(grid->board)) {
      first = fmt::format("识别出的局面不成立（{}）", *problem);
      if (shows_a_position(grid->board)) candidate = grid->board;
      refused = true;
    } else {
      return records::board_to_fen(grid->board);
    }
  }
  std::string combined;
  if (auto models = get_yolo_model(state); !models) {
    combined = fmt::format("pose+layout {}；yolov11 {}", first, models.error());
  } else {
    ModelsLock lock(**models);
    if (lock.poisoned()) {
      combined = fmt::format("pose+layout {}；yolov11 {}", first, kPoisonedText);
    } else if (auto grid = detect_board_yolo(lock.models(), image); !grid) {
      combined = fmt::format("pose+layout {}；yolov11 {}", first, grid.error());
    } else if (auto doubt = detector_doubt(*grid)) {
      combined = fmt::format("pose+layout {}；yolov11 {}", first, *doubt);
      refused = true;
    } else if (auto problem = check_recognized_position(grid->board)) {
      combined = fmt::format("pose+layout {}；yolov11 识别出的局面也不成立（{}）", first, *problem);
      // The first recogniser's candidate has precedence; this one fills the place only when it is
      // still empty.
      if (!candidate && shows_a_position(grid->board)) candidate = grid->board;
      refused = true;
    } else {
      return records::board_to_fen(grid->board);
    }
  }
  // Both recognisers have failed by now, so the user gets the implausible board rather than an
  // error, and the reasons go to standard error.
  if (candidate) {
    note("[parse_img] 两套识别都没过局面体检，仍按识别结果返回：" + combined);
    return records::board_to_fen(*candidate);
  }
  const std::string local = "识别失败：" + combined;
  note((refused ? "[parse_img] 本地识别认出的棋盘不可用，转在线识别：" : "[parse_img] 本地识别不可用，转在线识别：") + local);
  auto fen = recognize_online(image, online);
  // Both texts are kept, because the online failure alone would hide why the local recognisers
  // gave nothing.
  if (!fen) return Err{fmt::format("本地识别失败：{}；在线识别失败：{}", local, fen.error())};
  return fen;
}

Result<std::string> recognize_clipboard_board(RecognizerState& state, Clipboard* clipboard,
                                              const OnlineService& online) {
  auto image = clipboard_image(clipboard);
  if (!image) return std::move(image).take_error();
  return recognize_board_image(state, *image, online);
}

}  // namespace zentho::recognition
