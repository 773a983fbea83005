#pragma once
// Frames of an animated GIF one after the other, each composed onto the animation's canvas
// (8-bit RGBA, transparent black at the start) as browsers draw it: transparency, the
// disposal methods, interlaced frames. Only the canvas and, for "restore to previous", one
// copy of it are held, so memory does not grow with the number of frames.

#include "common/result.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct GifFileType;

namespace zentho::recognition {

class GifFrameReader {
 public:
  // Reads the screen descriptor; a canvas of more than `max_canvas_bytes` (width × height × 4)
  // is refused before anything is allocated. `bytes` must outlive the reader.
  static Result<GifFrameReader> open(std::span<const std::uint8_t> bytes, std::uint64_t max_canvas_bytes);

  GifFrameReader(GifFrameReader&&) noexcept;
  GifFrameReader& operator=(GifFrameReader&&) noexcept;
  ~GifFrameReader();

  // Composes the next frame onto the canvas: true when there was one, false at the end of
  // the animation. The error text is the decoder's.
  Result<bool> next();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& canvas() const { return canvas_; }

 private:
  struct Source;
  GifFrameReader() = default;
  static int read_source(GifFileType* gif, unsigned char* out, int n);
  std::unique_ptr<Source> source_;
  GifFileType* gif_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  std::vector<std::uint8_t> canvas_;
  std::vector<std::uint8_t> saved_;
  // What the previous frame asked to be done with its area before the next one.
  int pending_disposal_ = 0;
  int rect_[4] = {0, 0, 0, 0};
  bool ended_ = false;
  std::size_t frames_ = 0;
};

}  // namespace zentho::recognition
