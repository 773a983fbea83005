#pragma once
// The calibration text stored inside a board image: one text record written in a fixed place
// per container (PNG "tEXt" chunk, WebP "EXIF" chunk, JPEG APP1 Exif segment), and every text
// that could hold a calibration found again. Pure functions over in-memory bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zentho::skins {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kUnsupportedImageText = "只支持 JPEG / PNG / WebP 棋盘图片";
inline constexpr const char* kBadJpegText = "不是有效的 JPEG";
// A text longer than this would overflow the 16-bit length of the JPEG segment.
inline constexpr std::size_t kMaxDescriptionBytes = 65500;
inline constexpr const char* kDescriptionTooLongText = "校准文字过长（{} 字节），最多 65500 字节";
inline constexpr const char* kBrokenPngText = "PNG 图片结构损坏，无法写入";
inline constexpr const char* kBadWebpText = "WebP 图片无法解析，无法写入";
// Inflated size of one compressed PNG text chunk; more counts as no candidate.
inline constexpr std::size_t kMaxInflatedText = 1u << 20;

// A little-endian TIFF structure with one IFD0 entry ImageDescription (ASCII) holding text.
Bytes build_exif_block(std::string_view text);

// A new image with the text stored and the records of earlier writes removed. The container
// is recognised by content. A simple-format WebP is converted to the extended format.
Result<Bytes> write_image_description(std::span<const std::uint8_t> image, std::string_view text);

// Every candidate text: PNG text chunks in file order, then the entries of the EXIF IFD0.
std::vector<std::string> collect_description_texts(std::span<const std::uint8_t> image);

// Bytes up to the first NUL as ISO 8859-1 characters in UTF-8, trimmed of Unicode white space.
std::string decode_latin1_text(std::span<const std::uint8_t> bytes);

// A zlib stream inflated and decoded as above; nothing on an error or beyond `cap` bytes.
std::optional<std::string> inflate_text(std::span<const std::uint8_t> bytes,
                                        std::size_t cap = kMaxInflatedText);

}  // namespace zentho::skins
