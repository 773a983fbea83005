/*
 * Decodes a GIF held in memory with giflib, one frame per call of next(), onto a canvas that lives
 * on between calls. Each call first carries out the disposal that the previous frame left in
 * pending_disposal_ and rect_, then reads records up to the next image, draws it and stores that
 * frame's own disposal. The canvas therefore shows the finished frame until the following call,
 * and a caller that needs it longer must copy it.
 */
#include "recognition/gif_frames.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zentho::recognition {

struct GifFrameReader::Source {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

namespace {

}  // namespace

// The input callback for giflib. At the end of the data it returns fewer bytes than asked for,
// which giflib takes as a read error; `at` never passes the end.
int GifFrameReader::read_source(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<Source*>(gif->UserData);
  std::size_t left = src->bytes.size() - src->at;
  std::size_t k = std::min<std::size_t>(left, static_cast<std::size_t>(std::max(n, 0)));
  std::memcpy(out, src->bytes.data() + src->at, k);
  src->at += k;
  return static_cast<int>(k);
}

namespace {

std::string gif_error(int code) {
  // GifErrorString gives null for a code it does not know.
  const char* text = GifErrorString(code);
  return text ? text : fmt::format("GIF error {}", code);
}

}  // namespace

Result<GifFrameReader> GifFrameReader::open(std::span<const std::uint8_t> bytes, std::uint64_t max_canvas_bytes) {
  GifFrameReader r;
  // Held on the heap because giflib keeps this address as UserData; moving the reader moves the
  // pointer and leaves the Source where it is.
  r.source_ = std::make_unique<Source>(Source{bytes, 0});
  int error = 0;
  GifFileType* gif = DGifOpen(r.source_.get(), read_source, &error);
  if (!gif) return Err{gif_error(error)};
  // Stored before the size checks, so that the destructor closes the decoder when one of them
  // returns early.
  r.gif_ = gif;
  const auto w = static_cast<std::uint64_t>(std::max(gif->SWidth, 0));
  const auto h = static_cast<std::uint64_t>(std::max(gif->SHeight, 0));
  if (w == 0 || h == 0) return Err{fmt::format("GIF 画布尺寸异常: {}x{}", w, h)};
  // Compares pixels with a quarter of the byte limit: a limit of 400 bytes admits 10x10 and
  // refuses 10x11.
  if (w * h > max_canvas_bytes / 4)
    return Err{fmt::format("GIF 画布过大：{}x{}（每帧需要超过 {} MiB）", w, h, max_canvas_bytes >> 20)};
  r.width_ = static_cast<std::uint32_t>(w);
  r.height_ = static_cast<std::uint32_t>(h);
  r.canvas_.assign(static_cast<std::size_t>(w * h * 4), 0);
  return r;
}

// The member initialisers have already set gif_ to null, so the assignment finds no decoder to
// close.
GifFrameReader::GifFrameReader(GifFrameReader&& o) noexcept { *this = std::move(o); }

GifFrameReader& GifFrameReader::operator=(GifFrameReader&& o) noexcept {
  if (this == &o) return *this;
  // The old decoder is closed while the Source it reads from still exists.
  if (gif_) {
    int e = 0;
    DGifCloseFile(gif_, &e);
  }
  source_ = std::move(o.source_);
  // Nulling the other reader's pointer keeps its destructor from closing the same decoder again.
  gif_ = std::exchange(o.gif_, nullptr);
  width_ = o.width_;
  height_ = o.height_;
  canvas_ = std::move(o.canvas_);
  saved_ = std::move(o.saved_);
  pending_disposal_ = o.pending_disposal_;
  std::memcpy(rect_, o.rect_, sizeof rect_);
  ended_ = o.ended_;
  frames_ = o.frames_;
  return *this;
}

GifFrameReader::~GifFrameReader() {
  if (gif_) {
    int e = 0;
    DGifCloseFile(gif_, &e);
  }
}

Result<bool> GifFrameReader::next() {
  if (ended_) return false;
  // What the previous frame's disposal asks for.
  if (pending_disposal_ == DISPOSE_BACKGROUND) {
    // rect_ is half-open and already clipped to the canvas. With width 10 and columns 2 to 5, row
    // 3 starts at byte (30 + 2) * 4 = 128 and 12 bytes are cleared.
    for (int y = rect_[1]; y < rect_[3]; ++y)
      std::memset(canvas_.data() + (static_cast<std::size_t>(y) * width_ + rect_[0]) * 4, 0,
                  static_cast<std::size_t>(rect_[2] - rect_[0]) * 4);
  } else if (pending_disposal_ == DISPOSE_PREVIOUS && !saved_.empty()) {
    canvas_ = saved_;
  }
  // Reset before reading, so a call that fails does not leave the same disposal to be applied
  // twice.
  pending_disposal_ = 0;
  GraphicsControlBlock gcb{};
  // A frame may come without a graphics control block; the zero from the initialiser would then
  // make palette index 0 transparent.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif_, &type) == GIF_ERROR) {
      // A file that ends right after a whole frame, without the trailer byte, is over.
      if (frames_ > 0 && source_->at >= source_->bytes.size()) {
        ended_ = true;
        return false;
      }
      return Err{gif_error(gif_->Error)};
    }
    if (type == TERMINATE_RECORD_TYPE) {
      ended_ = true;
      return false;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif_, &code, &ext) == GIF_ERROR) return Err{gif_error(gif_->Error)};
      // ext[0] is the length of the block and the data begins at ext + 1; a graphics control block
      // needs four bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) DGifExtensionToGCB(ext[0], ext + 1, &gcb);
      // The remaining sub-blocks must be read up to the null end mark before the next record can
      // be.
      while (ext) {
        if (DGifGetExtensionNext(gif_, &ext) == GIF_ERROR) return Err{gif_error(gif_->Error)};
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif_) == GIF_ERROR) return Err{gif_error(gif_->Error)};
    const GifImageDesc& d = gif_->Image;
    // A frame's own palette has precedence over the one shared by the whole file.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif_->SColorMap;
    if (!map) return Err{"GIF 帧缺少调色板"};
    const int fw = d.Width, fh = d.Height;
    if (fw <= 0 || fh <= 0) return Err{fmt::format("GIF 帧尺寸异常: {}x{}", fw, fh)};
    // The frame's area on the canvas, clipped.
    const int x0 = std::clamp(d.Left, 0, static_cast<int>(width_));
    const int y0 = std::clamp(d.Top, 0, static_cast<int>(height_));
    // On a canvas 100 wide, a frame at 90 with width 20 gives x0 = 90 and x1 = 100; its last ten
    // columns are decoded but not drawn.
    const int x1 = std::clamp(d.Left + fw, 0, static_cast<int>(width_));
    const int y1 = std::clamp(d.Top + fh, 0, static_cast<int>(height_));
    // Taken after the previous disposal and before this frame draws, which is the state to return
    // to.
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved_ = canvas_;
    // As wide as the frame, not the clipped area, since the decoder delivers whole rows.
    std::vector<GifPixelType> line(static_cast<std::size_t>(fw));
    auto draw_row = [&](int row) {
      const int cy = d.Top + row;
      if (cy < y0 || cy >= y1) return;
      for (int x = 0; x < fw; ++x) {
        const int cx = d.Left + x;
        if (cx < x0 || cx >= x1) continue;
        const int index = line[static_cast<std::size_t>(x)];
        // A transparent pixel leaves what earlier frames drew there.
        if (index == gcb.TransparentColor) continue;
        std::uint8_t* p = canvas_.data() + (static_cast<std::size_t>(cy) * width_ + cx) * 4;
        if (index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
        } else {
          // An index beyond the palette is drawn as opaque black instead of reading past the
          // colours.
          p[0] = p[1] = p[2] = 0;
        }
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes; a frame of 10 rows comes as 0, 8, 4, 2, 6, 1, 3, 5,
      // 7, 9.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = start[pass]; row < fh; row += step[pass]) {
          if (DGifGetLine(gif_, line.data(), fw) == GIF_ERROR) return Err{gif_error(gif_->Error)};
          draw_row(row);
        }
    } else {
      for (int row = 0; row < fh; ++row) {
        if (DGifGetLine(gif_, line.data(), fw) == GIF_ERROR) return Err{gif_error(gif_->Error)};
        draw_row(row);
      }
    }
    // Counted only once all rows are drawn; the missing-trailer case above depends on at least one
    // such frame.
    ++frames_;
    pending_disposal_ = gcb.DisposalMode;
    rect_[0] = x0;
    rect_[1] = y0;
    rect_[2] = x1;
    rect_[3] = y1;
    return true;
  }
}

}  // namespace zentho::recognition
