#pragma once
// Board image calibrations: the normalised record, and reading and writing the one stored
// inside a board image of the board skin folder.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "skins/image_text.h"

namespace zentho::skins {

namespace fs = std::filesystem;

inline constexpr const char* kBoardFolderRelative = "resources/棋盘";
inline constexpr const char* kBadBoardNameText = "无效的棋盘文件名";
inline constexpr const char* kBoardNotInFolderText =
    "该棋盘不在皮肤目录（resources/棋盘）里，无法写入（内置棋盘请先在皮肤市场下载后重试）";
inline constexpr const char* kConfigNotObjectText = "配置必须是 JSON 对象";
inline constexpr const char* kConfigInvalidText = "配置缺 width/height（或不是有效数值）";
inline constexpr const char* kReadBackFailedText = "写入后复核失败：读取器读不回这份配置";

// The normalised calibration: width and height (finite and above 0, then rounded half away
// from zero to whole numbers) and the four margin texts. Nothing when width or height is
// missing, not a number or numeric text, not finite or not above 0.
std::optional<nlohmann::json> normalize_board_config(const nlohmann::json& value);

// One margin as its CSS text: numbers get "%", texts are trimmed ("0" when empty), else "0".
std::string margin_text(const nlohmann::json& object, const char* key);

// The first candidate text inside the image that is a valid calibration, normalised.
std::optional<nlohmann::json> read_image_description(const fs::path& path);
std::optional<nlohmann::json> read_image_description_bytes(std::span<const std::uint8_t> image);

// Pixel size of an image; the decoder is chosen by the file name's extension.
Result<std::pair<int, int>> image_pixel_size(const fs::path& path, std::span<const std::uint8_t> bytes);

// The trimmed name when it is a bare file name (no folder part, not "." or "..").
std::optional<std::string> bare_board_name(std::string_view name);

// board_image_config: the calibration stored in resources/棋盘/<name>, or null.
Result<nlohmann::json> board_image_config(const fs::path& resource_base, std::string_view name);

// Seam for the file write of board_image_write_config (tests make it fail). Writes the bytes
// to an open descriptor; answers the system's error text on failure.
using WriteBytesHook = std::function<Status(int fd, std::span<const std::uint8_t> bytes)>;

// board_image_write_config: stores the calibration inside the board image. The new image is
// written to a temporary file in the same folder, read back there, and renamed over the image
// only when the calibration reads back; every failure leaves the image as it was.
Result<std::string> board_image_write_config(const fs::path& resource_base, std::string_view name,
                                             const nlohmann::json& config,
                                             const WriteBytesHook& write_hook = {});

}  // namespace zentho::skins
