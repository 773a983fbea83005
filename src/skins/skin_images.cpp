/*
 * Decides whether bytes are a usable picture by decoding them, and copies a user's picture into a
 * skin folder under a free name. decode_any picks a decoder by signature; each decoder checks the
 * dimensions against Limits before it decodes pixels, then discards what it decoded. For PNG, JPEG
 * and WebP a walk over the declared lengths comes first, which names the block that runs past the
 * end of the file. import_board_image ties this together: extension, name, bytes, decode,
 * temporary file, final link.
 */
#include "skins/skin_images.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/jpeg_error_trap.h"
#include "common/regular_file.h"
#include "common/utf8.h"
#include "files/chess_file.h"
#include "records/result_text.h"
#include "skins/skin_kinds.h"

namespace zentho::skins {

namespace {

using ByteSpan = std::span<const std::uint8_t>;

bool starts_with(ByteSpan b, std::string_view sig) {
  // The length test must come first, as memcmp would read past the end of a short buffer.
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

// The last component of a path, ignoring trailing separators; "" for ".." or none.
std::string last_component(const fs::path& path) {
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Trailing separators were removed because filename() of a path ending in one is empty: a/b/
  // yields b.
  fs::path name = fs::path(s).filename();
  if (name == "..") return {};
  if (name == "." || name == "/") return {};
  return name.string();
}

// Splits a component at its last full stop: (stem, extension); no extension for ".png".
std::pair<std::string, std::optional<std::string>> split_extension(const std::string& name) {
  if (name == "..") return {name, std::nullopt};
  // Only the last full stop counts: a.b.png gives the stem a.b and the extension png, and a name
  // ending in a stop gives an empty extension, not a missing one.
  auto pos = name.rfind('.');
  if (pos == std::string::npos || pos == 0) return {name, std::nullopt};
  return {name.substr(0, pos), name.substr(pos + 1)};
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// No bounds check here or in le16 and be32: the caller must know that the bytes from `at` on
// exist. Widening before the shift keeps a high byte from overflowing int.
std::uint32_t le32(ByteSpan b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t le16(ByteSpan b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }

struct Limits {
  // Largest width or height in pixels, the value itself included.
  int max_side;
  // Bytes a decoded picture may take; check_dims tests the whole picture against it, even when a
  // decoder works line by line.
  std::uint64_t max_memory;
};

Status fail(std::string why) { return Err{std::move(why)}; }

// Tests size 0, then the sides, then the memory: 4000×3000 at 4 bytes needs 48000000. The side
// test bounds the factors before they are multiplied; with both sides at the largest int and 4
// bytes per pixel, the product still fits 64 bits.
Status check_dims(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel, const Limits& lim) {
  if (w == 0 || h == 0) return fail("图片尺寸为 0");
  if (w > std::uint64_t(lim.max_side) || h > std::uint64_t(lim.max_side))
    return fail(fmt::format("图片尺寸 {}×{} 超过上限 {}", w, h, lim.max_side));
  if (w * h * bytes_per_pixel > lim.max_memory)
    return fail(fmt::format("解码需要 {} 字节，超过上限 {}", w * h * bytes_per_pixel, lim.max_memory));
  return ok_status();
}

std::uint32_t be32(ByteSpan b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
         std::uint32_t(b[at + 3]);
}

// A chunk type or marker as text for a message: printable ASCII kept, other bytes as hex.
std::string tag_text(ByteSpan tag) {
  std::string out;
  for (std::uint8_t c : tag) out += (c >= 0x20 && c < 0x7F) ? std::string(1, char(c)) : fmt::format("\\x{:02X}", c);
  return out;
}

Status declared_beyond(std::string_view format, std::string_view part, std::uint64_t declared, std::size_t at,
                       std::size_t size) {
  return fail(fmt::format("{} {} 声明长度 {} 字节（位于偏移 {}），超出文件大小 {} 字节", format, part, declared, at, size));
}

// Chunks from the signature to IEND: length, type, data, CRC.
Status check_png_chunks(ByteSpan b) {
  // Starts behind the 8-byte signature, which the caller must have matched; otherwise the
  // subtraction below could wrap around.
  std::size_t pos = 8;
  while (b.size() - pos >= 8) {
    std::uint32_t len = be32(b, pos);
    ByteSpan type = b.subspan(pos + 4, 4);
    // The 12 covers length, type and CRC. An IHDR chunk with 13 data bytes at offset 8 moves pos
    // to 33. Since the whole chunk must fit, pos never passes the end and the size differences
    // stay non-negative.
    if (len > 0x7FFFFFFFu || std::uint64_t(len) + 12 > b.size() - pos)
      return declared_beyond("PNG", "数据块 " + tag_text(type), len, pos, b.size());
    if (std::memcmp(type.data(), "IEND", 4) == 0) return ok_status();
    pos += 12 + std::size_t(len);
  }
  // A missing IEND is no error for this walk, which judges declared lengths only.
  return ok_status();
}

// Marker segments from SOI to the first scan; the entropy-coded data after SOS has no lengths.
Status check_jpeg_segments(ByteSpan b) {
  // Skips the start-of-image marker, already matched by the caller.
  std::size_t pos = 2;
  while (pos < b.size()) {
    if (b[pos] != 0xFF) return ok_status();  // the decoder reports the broken marker itself
    while (pos < b.size() && b[pos] == 0xFF) ++pos;
    if (pos >= b.size()) return ok_status();
    std::uint8_t marker = b[pos++];
    if (marker == 0xD9) return ok_status();
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (b.size() - pos < 2) return ok_status();
    // The length counts its own two bytes but not the marker. With FF E0 00 10 at offset 2, the
    // length sits at offset 4 and is 16, so the next marker is expected at 20.
    std::size_t len = std::size_t(b[pos]) << 8 | b[pos + 1];
    if (len > b.size() - pos)
      return declared_beyond("JPEG", fmt::format("段 FF{:02X}", marker), len, pos, b.size());
    if (marker == 0xDA) return ok_status();
    // Lengths 0 and 1 cannot loop for ever: pos then rests on a byte of the length field, which is
    // 0 or 1, not FF, and the walk ends.
    pos += len;
  }
  return ok_status();
}

// The RIFF size and the chunks it holds (each padded to an even length).
Status check_webp_chunks(ByteSpan b) {
  // The RIFF size leaves out the first 8 bytes, so a value of 100 describes a file of 108. Bytes
  // after that are tolerated. The caller must have ensured 12 bytes.
  std::uint32_t riff = le32(b, 4);
  if (std::uint64_t(riff) + 8 > b.size()) return declared_beyond("WebP", "RIFF", riff, 4, b.size());
  std::size_t end = std::size_t(riff) + 8, pos = 12;
  // Written as a sum because end - pos could wrap around when the declared RIFF size is smaller
  // than the header.
  while (end >= pos + 8) {
    std::uint32_t len = le32(b, pos + 4);
    if (std::uint64_t(len) + 8 > end - pos)
      return declared_beyond("WebP", "数据块 " + tag_text(b.subspan(pos, 4)), len, pos, b.size());
    // An odd chunk takes one more byte: 5 data bytes advance pos by 14. If the padding of the last
    // chunk is missing, pos lands one past the end and the walk stops without an error.
    pos += 8 + std::size_t(len) + (len & 1);
    if (pos > end) break;
  }
  return ok_status();
}

// --- PNG -------------------------------------------------------------------------------------
Status decode_png(ByteSpan b, const Limits& lim) {
  if (auto st = check_png_chunks(b); !st) return st;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, b.data(), b.size())) return fail(image.message);
  image.format = PNG_FORMAT_RGBA;
  // The header is known by now but no pixel buffer exists, so an oversized picture is refused
  // before its memory is allocated. The 4 matches the RGBA format set above, and the image must be
  // freed because the read is not finished.
  if (auto st = check_dims(image.width, image.height, 4, lim); !st) {
    png_image_free(&image);
    return st;
  }
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    // Copies the message out before the image is released.
    std::string why = image.message;
    png_image_free(&image);
    return fail(why);
  }
  if (PNG_IMAGE_FAILED(image)) return fail(image.message);
  return ok_status();
}

// --- JPEG ------------------------------------------------------------------------------------
Status decode_jpeg(ByteSpan b, const Limits& lim) {
  if (auto st = check_jpeg_segments(b); !st) return st;
  jpeg_decompress_struct cinfo{};
  JpegErrorTrap err{};
  // The error handler has to be in place before jpeg_create_decompress, which can already report
  // errors through it.
  err.install(cinfo);
  // Everything the decoder allocates lives in its pools; a longjmp leaves no C++ object behind.
  std::vector<JSAMPLE>* row = new std::vector<JSAMPLE>();
  std::unique_ptr<std::vector<JSAMPLE>> row_owner(row);
  std::string dim_error;
  // An error in one of the libjpeg calls below jumps back here. The row buffer is created above
  // this point and reached through a pointer that never changes, so its owner still frees it after
  // a jump.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return fail(dim_error.empty() ? std::string(err.text) : dim_error);
  }
  jpeg_create_decompress(&cinfo);
  // Bounds the decoder's own working memory, which the check of the picture's dimensions does not
  // cover.
  cinfo.mem->max_memory_to_use = static_cast<long>(lim.max_memory);
  jpeg_mem_src(&cinfo, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (auto st = check_dims(cinfo.image_width, cinfo.image_height, std::max(1, cinfo.num_components), lim);
      !st) {
    jpeg_destroy_decompress(&cinfo);
    return st;
  }
  jpeg_start_decompress(&cinfo);
  // The output sizes are valid only after jpeg_start_decompress. One row is enough, since each
  // line overwrites the last and the pixels are not kept.
  row->resize(std::size_t(cinfo.output_width) * cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row->data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return ok_status();
}

// --- WebP ------------------------------------------------------------------------------------
Status decode_webp(ByteSpan b, const Limits& lim) {
  if (auto st = check_webp_chunks(b); !st) return st;
  WebPBitstreamFeatures f{};
  if (WebPGetFeatures(b.data(), b.size(), &f) != VP8_STATUS_OK) return fail("WebP 文件头无效");
  // An animation counts 8 bytes per pixel because the animation decoder keeps two RGBA canvases.
  if (auto st = check_dims(f.width, f.height, f.has_animation ? 8 : 4, lim); !st) return st;
  if (!f.has_animation) {
    int w = 0, h = 0;
    std::uint8_t* px = WebPDecodeRGBA(b.data(), b.size(), &w, &h);
    if (!px) return fail("WebP 数据无法解码");
    WebPFree(px);
    return ok_status();
  }
  // Only points at the input bytes, which must stay alive until the decoder is deleted.
  WebPData data{b.data(), b.size()};
  WebPAnimDecoderOptions opt;
  WebPAnimDecoderOptionsInit(&opt);
  opt.color_mode = MODE_RGBA;
  opt.use_threads = 0;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opt);
  if (!dec) return fail("WebP 动画无法解析");
  Status st = ok_status();
  // Runs through all frames, so damage in a late frame is found too. The frame buffer belongs to
  // the decoder and must not be freed here.
  while (WebPAnimDecoderHasMoreFrames(dec)) {
    std::uint8_t* frame = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec, &frame, &ts)) {
      st = fail("WebP 动画帧无法解码");
      break;
    }
  }
  WebPAnimDecoderDelete(dec);
  return st;
}

// --- GIF -------------------------------------------------------------------------------------
struct GifSource {
  ByteSpan bytes;
  // Bytes handed out so far; it stays at or below bytes.size(), which keeps the subtraction in
  // gif_read from wrapping.
  std::size_t at = 0;
};

// Feeds giflib from memory. At the end of the data it returns fewer bytes than asked for, which
// giflib takes as a read error, so a truncated file fails.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t take = std::min<std::size_t>(std::size_t(std::max(n, 0)), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

Status decode_gif(ByteSpan b, const Limits& lim) {
  // giflib keeps a pointer to this object, so it must live until the file is closed.
  GifSource src{b};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &error);
  if (!gif) return fail(GifErrorString(error) ? GifErrorString(error) : "GIF 无法打开");
  auto close = [&] {
    int e = 0;
    DGifCloseFile(gif, &e);
  };
  auto gif_fail = [&](const char* what) {
    // The text is taken before close, because closing releases the object that holds the error
    // code. GifErrorString is null for an unknown code, and `what` stands in then.
    std::string why = GifErrorString(gif->Error) ? GifErrorString(gif->Error) : what;
    close();
    return fail(why);
  };
  if (auto st = check_dims(std::uint64_t(std::max(gif->SWidth, 0)), std::uint64_t(std::max(gif->SHeight, 0)), 4,
                           lim);
      !st) {
    close();
    return st;
  }
  int frames = 0;
  std::vector<GifPixelType> line;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gif_fail("GIF 数据损坏");
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_fail("GIF 帧头损坏");
      const GifImageDesc& d = gif->Image;
      // Each frame carries its own size, which the check of the screen size above does not cover.
      if (d.Width <= 0 || d.Height <= 0 || d.Width > lim.max_side || d.Height > lim.max_side) {
        close();
        return fail("GIF 帧尺寸无效");
      }
      line.resize(std::size_t(d.Width));
      // Lines are decoded into one buffer and dropped. Interlacing can be ignored, because it
      // changes only where a line belongs, not how many there are.
      for (int y = 0; y < d.Height; ++y)
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return gif_fail("GIF 帧数据损坏");
      ++frames;
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return gif_fail("GIF 扩展块损坏");
      // An extension is a chain of blocks; ext becomes null at its end. The chain must be read
      // through before the next record can be asked for.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return gif_fail("GIF 扩展块损坏");
      }
    }
  }
  close();
  // A well-formed file that holds only extensions has nothing to show and is refused.
  if (frames == 0) return fail("GIF 没有图像帧");
  return ok_status();
}

// --- BMP and ICO (device-independent bitmaps) ------------------------------------------------
// Checks a DIB: header at `header`, pixel data at `pixels` (0: right after the palette), the
// whole buffer `b`. In an icon the height counts the image and its mask.
Status check_dib(ByteSpan b, std::size_t header, std::size_t pixels, bool icon, const Limits& lim) {
  if (b.size() < header + 12) return fail("BMP 信息头不完整");
  std::uint32_t hsize = le32(b, header);
  // 64-bit, so that negating the smallest 32-bit height below cannot overflow.
  std::int64_t w = 0, h = 0;
  unsigned bpp = 0, compression = 0, colors_used = 0;
  if (hsize == 12) {
    w = le16(b, header + 4);
    h = static_cast<std::int16_t>(le16(b, header + 6));
    bpp = le16(b, header + 10);
  } else if (hsize == 40 || hsize == 52 || hsize == 56 || hsize == 64 || hsize == 108 || hsize == 124) {
    if (b.size() < header + hsize) return fail("BMP 信息头不完整");
    w = static_cast<std::int32_t>(le32(b, header + 4));
    h = static_cast<std::int32_t>(le32(b, header + 8));
    bpp = le16(b, header + 14);
    compression = le32(b, header + 16);
    colors_used = le32(b, header + 32);
  } else {
    return fail(fmt::format("不支持的 BMP 信息头长度 {}", hsize));
  }
  bool top_down = h < 0;
  // A negative height means the rows run from top to bottom; from here on h is the row count.
  if (top_down) h = -h;
  // A declared height of 64 means 32 rows of picture and 32 of mask.
  if (icon) h /= 2;
  if (w <= 0 || h <= 0) return fail("BMP 尺寸无效");
  if (top_down && (compression == 1 || compression == 2)) return fail("自上而下的 BMP 不能压缩");
  // Has to precede the stride computation below, as it keeps stride times height far from
  // overflow.
  if (auto st = check_dims(std::uint64_t(w), std::uint64_t(h), 4, lim); !st) return st;
  bool known = (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32);
  if (!known) return fail(fmt::format("不支持的 BMP 位深 {}", bpp));
  std::size_t masks = 0;
  // With a 40-byte header the bit masks follow it as three or four 32-bit words; the longer
  // headers contain them already.
  if (hsize == 40 && (compression == 3 || compression == 6)) masks = compression == 3 ? 12 : 16;
  std::size_t palette_entries = 0;
  std::size_t entry_bytes = hsize == 12 ? 3 : 4;
  if (bpp <= 8) {
    // A count of 0 means the full palette for the bit depth, 256 entries at 8 bits. The cap below
    // also keeps an absurd declared count out of the size computation.
    palette_entries = colors_used ? colors_used : (1u << bpp);
    if (palette_entries > 256) return fail("BMP 调色板过大");
  }
  // For a BMP file with a 40-byte header, 8 bits and a full palette: 14 + 40 + 0 + 256 × 4 = 1078.
  std::size_t palette_end = header + hsize + masks + palette_entries * entry_bytes;
  if (palette_end > b.size()) return fail("BMP 调色板不完整");
  // Only decode_ico passes 0; decode_bmp refuses offsets below 26.
  if (pixels == 0) pixels = palette_end;
  if (pixels > b.size()) return fail("BMP 像素数据偏移超出文件");
  ByteSpan data = b.subspan(pixels);
  switch (compression) {
    case 0:
    case 3:
    case 6: {
      if ((compression == 3 || compression == 6) && bpp != 16 && bpp != 32) return fail("BMP 位域与位深不符");
      // Rows are padded to whole 32-bit words: 5 pixels at 24 bits are 120 bits, which gives 4
      // words or 16 bytes.
      std::uint64_t stride = ((std::uint64_t(w) * bpp + 31) / 32) * 4;
      if (stride * std::uint64_t(h) > data.size()) return fail("BMP 像素数据不完整");
      return ok_status();
    }
    case 1:
    case 2: {
      if ((compression == 1 && bpp != 8) || (compression == 2 && bpp != 4)) return fail("BMP 压缩方式与位深不符");
      // Walk the run-length stream to its end-of-bitmap mark.
      std::size_t i = 0;
      std::int64_t y = 0;
      // Ending all rows is accepted as well, so a stream without the final mark passes once y
      // reaches h. The position within a row is not tracked.
      while (y < h) {
        if (i + 2 > data.size()) return fail("BMP 压缩数据不完整");
        std::uint8_t n = data[i], c = data[i + 1];
        i += 2;
        // An encoded run: n pixels from the one value byte already skipped.
        if (n > 0) continue;
        if (c == 0) {
          ++y;
        } else if (c == 1) {
          return ok_status();
        } else if (c == 2) {
          if (i + 2 > data.size()) return fail("BMP 压缩数据不完整");
          // A jump: the second byte moves down by that many rows, and the first, the horizontal
          // step, does not matter here.
          y += data[i + 1];
          i += 2;
        } else {
          // Literal pixels: one byte each at 8 bits, two to a byte at 4 bits, then padded to an
          // even count. For c = 5 that is 5 padded to 6 bytes, or 3 padded to 4.
          std::size_t bytes = compression == 1 ? c : (c + 1u) / 2;
          i += (bytes + 1) & ~std::size_t(1);
          if (i > data.size()) return fail("BMP 压缩数据不完整");
        }
      }
      return ok_status();
    }
    default:
      return fail(fmt::format("不支持的 BMP 压缩方式 {}", compression));
  }
}

Status decode_bmp(ByteSpan b, const Limits& lim) {
  // 14 bytes of file header plus the shortest information header of 12; the pixel data cannot
  // start earlier either.
  if (b.size() < 26) return fail("BMP 文件头不完整");
  std::uint32_t offset = le32(b, 10);
  if (offset < 26) return fail("BMP 像素数据偏移无效");
  // The whole file is passed on, because the pixel offset counts from its first byte.
  return check_dib(b, 14, offset, false, lim);
}

Status decode_ico(ByteSpan b, const Limits& lim) {
  if (b.size() < 6) return fail("ICO 文件头不完整");
  std::uint16_t count = le16(b, 4);
  if (count == 0) return fail("ICO 不含图像");
  if (b.size() < 6 + std::size_t(count) * 16) return fail("ICO 目录不完整");
  // The largest image is the one shown.
  std::size_t best = 0;
  std::uint64_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t e = 6 + i * 16;
    // The directory stores a side of 256 as 0. Such an entry has an area of 65536 and wins over a
    // 48×48 one with 2304.
    std::uint64_t w = b[e] ? b[e] : 256, h = b[e + 1] ? b[e + 1] : 256;
    // The strict comparison keeps the first of equally large entries. Areas are at least 1, so
    // some entry is always chosen.
    if (w * h > best_area) {
      best_area = w * h;
      best = e;
    }
  }
  std::uint32_t size = le32(b, best + 8), offset = le32(b, best + 12);
  // Subtracting after the first test avoids the overflow that offset + size could have in 32 bits.
  if (offset > b.size() || size > b.size() - offset) return fail("ICO 图像数据超出文件");
  ByteSpan img = b.subspan(offset, size);
  if (starts_with(img, "\x89PNG\r\n\x1a\n")) return decode_png(img, lim);
  // An icon's bitmap has no file header: the information header is at 0 and the pixels follow the
  // palette.
  return check_dib(img, 0, 0, true, lim);
}

// The content alone picks the decoder; a file's extension plays no part.
Status decode_any(ByteSpan b, const Limits& lim) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return decode_png(b, lim);
  if (starts_with(b, "\xFF\xD8\xFF")) return decode_jpeg(b, lim);
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return decode_gif(b, lim);
  if (starts_with(b, "RIFF") && b.size() >= 12 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return decode_webp(b, lim);
  if (starts_with(b, "BM")) return decode_bmp(b, lim);
  if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0) return decode_ico(b, lim);
  return fail("无法识别的图片格式");
}

}  // namespace

// Looks only at declared lengths, without decoding. Formats that have no such walk here, GIF and
// BMP among them, pass.
Status check_declared_sizes(std::span<const std::uint8_t> b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return check_png_chunks(b);
  if (starts_with(b, "\xFF\xD8\xFF")) return check_jpeg_segments(b);
  if (starts_with(b, "RIFF") && b.size() >= 12 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return check_webp_chunks(b);
  return ok_status();
}

std::string lower_file_extension(const fs::path& path) {
  auto [stem, ext] = split_extension(last_component(path));
  // An extension that is not valid UTF-8 is treated as missing, so the caller's test against the
  // allowed list refuses it.
  if (!ext || !is_valid_utf8(*ext)) return {};
  return ascii_lower(*ext);
}

bool is_skin_image_extension(std::string_view lower_ext) {
  return std::any_of(SKIN_IMAGE_EXTENSIONS.begin(), SKIN_IMAGE_EXTENSIONS.end(),
                     [&](const char* e) { return lower_ext == e; });
}

Result<std::string> sanitize_skin_name(const fs::path& path) {
  auto [stem, ext] = split_extension(last_component(path));
  // Cleared rather than repaired, which makes the next test refuse the name.
  if (!is_valid_utf8(stem)) stem.clear();
  std::string name(records::trim_unicode(stem));
  auto bad = [] { return Err{kBadSkinNameText}; };
  if (name.empty() || name == "." || name == ".." || name.back() == '.') return bad();
  for (std::size_t i = 0; i < name.size();) {
    // The stem is known to be valid UTF-8, so n is at least 1 and the loop advances.
    std::size_t n = valid_utf8_sequence(name, i);
    char32_t cp = 0;
    auto u = reinterpret_cast<const unsigned char*>(name.data() + i);
    if (n == 1) cp = u[0];
    else if (n == 2) cp = char32_t(u[0] & 0x1F) << 6 | (u[1] & 0x3F);
    else cp = 0x800;  // three- and four-byte characters are above every refused range
    // Refuses control characters, including the two-byte ones: C2 85 decodes to 0x85.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return bad();
    if (n == 1 && std::strchr("<>:/\\|?*\"", static_cast<char>(cp))) return bad();
    i += n;
  }
  // Windows reserves device names whatever follows the first full stop, so con.backup is refused
  // like CON. COM and LPT count only with one digit from 1 to 9: COM10 passes.
  std::string head = name.substr(0, name.find('.'));
  for (char& c : head)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return bad();
  if (head.size() == 4 && (head.rfind("COM", 0) == 0 || head.rfind("LPT", 0) == 0) && head[3] >= '1' &&
      head[3] <= '9')
    return bad();
  return name;
}

std::string image_signature_extension(std::span<const std::uint8_t> b) {
  // The first match wins. Literals holding a NUL need an explicit length, or the view would end at
  // it, and the AVIF ones are split so that the f is not read into the hex escape. A match does
  // not mean the file decodes: decode_any refuses TIFF and DDS, for example. A signature longer
  // than 12 bytes would also need a larger read buffer in folder_has_image.
  static const std::pair<std::string_view, const char*> table[] = {
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "png"},
      {"\xFF\xD8\xFF", "jpg"},
      {"GIF89a", "gif"},
      {"GIF87a", "gif"},
      {"RIFF", "webp"},
      {std::string_view("MM\0*", 4), "tiff"},
      {std::string_view("II*\0", 4), "tiff"},
      {"DDS ", "dds"},
      {"BM", "bmp"},
      {std::string_view("\0\0\1\0", 4), "ico"},
      {"#?RADIANCE", "hdr"},
      {"P1", "pbm"}, {"P2", "pbm"}, {"P3", "pbm"}, {"P4", "pbm"}, {"P5", "pbm"}, {"P6", "pbm"}, {"P7", "pbm"},
      {"farbfeld", "ff"},
      {std::string_view("\0\0\0\x20" "ftypavif", 12), "avif"},
      {std::string_view("\0\0\0\x1c" "ftypavif", 12), "avif"},
      {"\x76\x2f\x31\x01", "exr"},
      {"qoif", "qoi"},
  };
  for (const auto& [sig, ext] : table)
    if (starts_with(b, sig)) return ext;
  return {};
}

Status check_image_decodes(std::span<const std::uint8_t> bytes, int max_side, std::uint64_t max_memory) {
  auto st = decode_any(bytes, Limits{max_side, max_memory});
  if (!st) return Err{fmt::format("图片损坏、格式不支持或尺寸过大：{}", st.error())};
  return st;
}

Status check_image_decodes(std::span<const std::uint8_t> bytes) {
  return check_image_decodes(bytes, kMaxDecodeSide, kMaxDecodeMemory);
}

std::string unique_skin_stem(std::string_view name, int n) {
  // Attempt 1 is the plain name; attempt 2 of a appends （2） to it.
  if (n <= 1) return std::string(name);
  return fmt::format("{}（{}）", name, n);
}

Result<std::string> import_board_image(const fs::path& target_dir, const fs::path& source) {
  // Extension and name are settled before the file is opened, so a refused name costs no reading.
  std::string ext = lower_file_extension(source);
  if (!is_skin_image_extension(ext)) return Err{kBoardExtensionText};
  auto name = sanitize_skin_name(source);
  if (!name) return std::move(name).take_error();
  auto fd = open_regular_fd(source);
  if (!fd) return Err{fmt::format("无法读取图片：{}", fd.error())};
  std::vector<std::uint8_t> bytes;
  {
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(*fd);
        return Err{files::os_error_text(e)};
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
      // Stops one block past the limit, so a huge file is never read whole; the size error follows
      // once the descriptor is closed.
      if (bytes.size() > kMaxSkinImageBytes) break;
    }
    ::close(*fd);
  }
  if (bytes.size() > kMaxSkinImageBytes) return Err{"单张图片不能超过 64 MB"};
  // Decoding comes before the folder is created, so a bad picture leaves nothing on disk.
  if (auto st = check_image_decodes(bytes); !st) return std::move(st).take_error();
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return Err{fmt::format("无法写入棋盘目录，请检查安装目录权限：{}", files::os_error_text(ec.value()))};
  // The bytes go to a hidden temporary file first, which is then linked in under the first
  // free name (a link never replaces a file), so a killed import leaves no half image.
  sweep_stale_staging(target_dir);
  // Lies in the target folder because a hard link cannot cross file systems. mkstemp replaces the
  // X characters in place.
  std::string temp = (target_dir / fs::path("." + *name + ".tmp-XXXXXX")).string();
  int out = ::mkstemp(temp.data());
  if (out < 0) return Err{fmt::format("无法写入棋盘目录：{}", files::os_error_text(errno))};
  ::fchmod(out, 0644);
  int write_error = write_all(out, bytes);
  // close can report a write that failed late, so its result counts too, but it does not hide an
  // earlier error.
  if (::close(out) != 0 && !write_error) write_error = errno;
  if (write_error) {
    ::unlink(temp.c_str());
    return Err{fmt::format("复制图片失败：{}", files::os_error_text(write_error))};
  }
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string file = fmt::format("{}.{}", unique_skin_stem(*name, n), ext);
    fs::path path = target_dir / fs::path(file);
    if (::link(temp.c_str(), path.c_str()) != 0) {
      // The link itself tests whether the name is free, so two imports running at once cannot
      // claim the same one. Only a taken name leads to the next number; other errors end the
      // import.
      if (errno == EEXIST) continue;
      int e = errno;
      ::unlink(temp.c_str());
      return Err{fmt::format("无法写入棋盘目录：{}", files::os_error_text(e))};
    }
    ::unlink(temp.c_str());
    return file;
  }
  ::unlink(temp.c_str());
  return Err{kTooManySameNameText};
}

}  // namespace zentho::skins
