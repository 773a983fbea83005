#pragma once
// Pictures as the recognisers see them: decoding with the size checked before any pixel
// buffer is allocated, conversion to 8-bit RGB, the triangle-filter resize, PNG encoding.

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zentho::recognition {

// 8-bit samples, rows top first, `channels` samples per pixel: 1 grey, 2 grey + alpha,
// 3 RGB, 4 RGBA.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> pixels;

  std::size_t stride() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels); }
};

// The most the decoded pixels of one picture may take (width × height × 4 counted).
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull << 20;

// PNG, JPEG, WebP and GIF (its first frame), recognised by their first bytes. The error
// text is the codec's, or our own for a picture larger than kMaxDecodedBytes.
Result<Image> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes = kMaxDecodedBytes);

// Alpha dropped, grey spread to three channels.
Image to_rgb(const Image& image);

// RGB image resized with the triangle filter: vertical pass into floats, then horizontal,
// weights max(0, 1 - |d| / max(1, ratio)) normalised, rounded half away from zero. An image
// that already has the size is copied unchanged.
Image resize_triangle(const Image& rgb, std::uint32_t width, std::uint32_t height);

// The picture as PNG in its own channel layout (libpng's default compression).
Result<std::vector<std::uint8_t>> encode_png(const Image& image);

// Reads a whole regular file of at most `max_bytes`; the error is the system's text.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace zentho::recognition
