#pragma once
// The body of parse_img: the clipboard's picture through the keypoint-and-layout recogniser,
// then the piece detector, each judged by the plausibility check, and the online service when
// neither gave a board at all.

#include "common/host.h"
#include "common/result.h"
#include "recognition/image.h"
#include "recognition/model_runtime.h"

#include <string>

namespace zentho::recognition {

// The online board-recognition service: its origin (scheme and host, no path); empty when the
// build configured none.
struct OnlineService {
  std::string origin;
  long connect_timeout_s = 10;
  long timeout_s = 45;
};
OnlineService configured_online_service();

inline constexpr const char* kOnlineNotConfiguredText = "在线识别服务未配置";

// The picture to recognise: the first copied file, else the clipboard's own picture.
Result<Image> clipboard_image(Clipboard* clipboard);

// FEN of the picture, local recognisers first; errors as parse_img answers them.
Result<std::string> recognize_board_image(RecognizerState& state, const Image& image, const OnlineService& online);

// parse_img without its thread: the picture from the clipboard, then recognize_board_image.
Result<std::string> recognize_clipboard_board(RecognizerState& state, Clipboard* clipboard,
                                              const OnlineService& online);

// The online step alone: the FEN the service sends, or the online failure text.
Result<std::string> recognize_online(const Image& image, const OnlineService& online);

}  // namespace zentho::recognition
