/*
 * Picks a decoder from the leading bytes of the input and returns tightly packed 8-bit rows, which
 * can then be reduced to RGB, resized or written out as PNG. The PNG, JPEG and WebP decoders read
 * the dimensions first and refuse through fits() before allocating pixels; GIF hands the limit to
 * its frame reader. Failures travel back as error text, and no state is kept between calls. The
 * resize indexes three samples per pixel, so other layouts have to pass through to_rgb() before
 * it.
 */
#include "recognition/image.h"

#include "common/jpeg_error_trap.h"
#include "common/regular_file.h"
#include "recognition/gif_frames.h"

#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentho::recognition {
namespace {

std::string too_large_text(std::uint64_t w, std::uint64_t h, std::uint64_t max_bytes) {
  return fmt::format("图像尺寸过大：{}x{}（解码需要超过 {} MiB）", w, h, max_bytes >> 20);
}

// Counts four bytes per pixel whatever the real layout is. Two 32-bit sides cannot overflow the
// 64-bit product, and dividing the limit avoids a further multiplication by 4. With 64 MiB the
// bound is 16,777,216 pixels: 4096x4096 passes, 4097x4096 does not. A zero side fails as well and
// gets the same "too large" text.
bool fits(std::uint64_t w, std::uint64_t h, std::uint64_t max_bytes) {
  return w > 0 && h > 0 && w * h <= max_bytes / 4;
}

// The length is tested first, so input shorter than the signature gives false and memcmp stays
// inside the span.
bool starts_with(std::span<const std::uint8_t> b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Uses libpng's simplified API, which reports failure by return value and img.message, so no
// setjmp is needed here. The message sits inside img and is copied out before the image is
// released.
Result<Image> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    std::string text = img.message;
    png_image_free(&img);
    return Err{text};
  }
  if (!fits(img.width, img.height, max_bytes)) {
    png_image_free(&img);
    return Err{too_large_text(img.width, img.height, max_bytes)};
  }
  Image out;
  out.width = img.width;
  out.height = img.height;
  // These flags describe the layout of the file and must be read before format is overwritten
  // below.
  const bool colour = img.format & PNG_FORMAT_FLAG_COLOR;
  const bool alpha = img.format & PNG_FORMAT_FLAG_ALPHA;
  // Assigning format chooses the output layout. Without the colour-map and linear flags libpng
  // expands palettes and reduces 16-bit samples to 8 bits.
  img.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  out.channels = static_cast<int>(PNG_IMAGE_PIXEL_CHANNELS(img.format));
  // PNG_IMAGE_SIZE depends on the format just chosen, so the buffer can be sized only after that
  // assignment.
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means packed rows, matching Image::stride(). No background colour is needed
  // because alpha, where present, is kept.
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string text = img.message;
    png_image_free(&img);
    return Err{text};
  }
  return out;
}

// libjpeg reports fatal errors by jumping back to the setjmp below, and such a jump runs no
// destructors. Objects that own memory must therefore not be alive across a libjpeg call unless
// they were declared before setjmp. The text in the size check is fine: it is built after the
// header is read, and only the destroy call follows it.
Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes) {
  jpeg_decompress_struct cinfo{};
  // The trap goes in before jpeg_create_decompress, since creation itself can already fail. The
  // zeroed cinfo lets jpeg_destroy_decompress run even when creation did not get far.
  JpegErrorTrap err{};
  err.install(cinfo);
  // Declared before setjmp, so a jump back leaves it alive and it is released on return.
  auto out = std::make_unique<Image>();
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Err{err.text};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!fits(cinfo.image_width, cinfo.image_height, max_bytes)) {
    std::string text = too_large_text(cinfo.image_width, cinfo.image_height, max_bytes);
    jpeg_destroy_decompress(&cinfo);
    return Err{text};
  }
  // Has to be set between reading the header, which fills in a default, and starting the
  // decompression, which fixes output_components to 1 or 3.
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->channels = cinfo.output_components;
  out->pixels.resize(out->stride() * out->height);
  // jpeg_read_scanlines advances output_scanline itself, so the row pointer is derived afresh from
  // it on each turn.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + out->stride() * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::move(*out);
}

Result<Image> decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes) {
  WebPBitstreamFeatures f{};
  // Reads only the header, so the dimensions and the alpha flag are known before any pixel is
  // decoded.
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return Err{"WebP 数据无效"};
  if (!fits(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height), max_bytes))
    return Err{too_large_text(f.width, f.height, max_bytes)};
  Image out;
  out.width = static_cast<std::uint32_t>(f.width);
  out.height = static_cast<std::uint32_t>(f.height);
  out.channels = f.has_alpha ? 4 : 3;
  out.pixels.resize(out.stride() * out.height);
  const int stride = static_cast<int>(out.stride());
  // The decoder writes straight into out.pixels and is given its size and stride, so has_alpha
  // must select the same layout here as it did for channels. Null means the decode failed.
  auto* ok = f.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), stride)
                         : WebPDecodeRGBInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), stride);
  if (!ok) return Err{"WebP 解码失败"};
  return out;
}

// The reader starts before the first frame: next() has to succeed and report a frame before the
// canvas is worth reading. The canvas is copied out because the reader is local and ends with this
// call.
Result<Image> decode_gif_first(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes) {
  auto reader = GifFrameReader::open(bytes, max_bytes);
  if (!reader) return std::move(reader).take_error();
  auto frame = reader->next();
  if (!frame) return std::move(frame).take_error();
  if (!*frame) return Err{"GIF 没有帧"};
  Image out;
  out.width = reader->width();
  out.height = reader->height();
  out.channels = 4;
  out.pixels.assign(reader->canvas().begin(), reader->canvas().end());
  return out;
}

}  // namespace

// The signatures exclude one another, so the order of the tests does not matter. RIFF is a
// container shared with other formats, hence the second test at offset 8, after the four-byte
// chunk size.
Result<Image> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes, max_bytes);
  if (starts_with(bytes, "\xff\xd8\xff")) return decode_jpeg(bytes, max_bytes);
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes, max_bytes);
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif_first(bytes, max_bytes);
  return Err{"不支持的图像格式（可读取 PNG、JPEG、WebP、GIF）"};
}

Image to_rgb(const Image& image) {
  if (image.channels == 3) return image;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 3;
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  out.pixels.resize(n * 3);
  const std::uint8_t* s = image.pixels.data();
  std::uint8_t* d = out.pixels.data();
  const int c = image.channels;
  // The source steps by its own channel count and the target by 3. With one or two channels s[0]
  // is the grey sample, and a following alpha is skipped by the step.
  for (std::size_t i = 0; i < n; ++i, s += c, d += 3) {
    if (c >= 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    } else {
      d[0] = d[1] = d[2] = s[0];
    }
  }
  return out;
}

namespace {

// Weights of one output position of a pass over `in_size` samples.
struct Taps {
  std::uint32_t left = 0;
  std::vector<float> weights;
};

// Builds the weights for one axis. Enlarging 2 samples to 4 gives ratio 0.5 and support 1; output
// 1 has its centre at 0.75, covers samples 0 and 1, and weighs them 0.75 and 0.25. Reducing 4 to 2
// gives ratio 2 and support 2; output 0 weighs samples 0 to 2 as 0.75, 0.75 and 0.25, each then
// divided by 1.75. in_size must be at least 1, or the clamps have no valid range.
std::vector<Taps> triangle_taps(std::uint32_t in_size, std::uint32_t out_size) {
  std::vector<Taps> taps(out_size);
  const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
  // When reducing, the filter widens with the ratio so that the samples in between still count;
  // when enlarging it keeps a width of one sample.
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * sratio;
  for (std::uint32_t o = 0; o < out_size; ++o) {
    float centre = (static_cast<float>(o) + 0.5f) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    left = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(in_size) - 1);
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    // The lower bound left + 1 keeps at least one sample in the window.
    right = std::clamp<std::int64_t>(right, left + 1, static_cast<std::int64_t>(in_size));
    // The window was found in edge coordinates; the shift by half a sample makes the centre
    // comparable with the integer sample index i.
    centre -= 0.5f;
    Taps& t = taps[o];
    t.left = static_cast<std::uint32_t>(left);
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      float x = std::fabs((static_cast<float>(i) - centre) / sratio);
      float w = x < 1.0f ? 1.0f - x : 0.0f;
      t.weights.push_back(w);
      sum += w;
    }
    // Dividing by the sum keeps brightness level at the borders, where part of the triangle falls
    // outside the image. For output 0 of the 2 to 4 case the weights 0.75 and 0 become 1 and 0.
    for (float& w : t.weights) w /= sum;
    // Zero weights at either end add nothing (the samples are finite): left out, the passes
    // do a third less work when enlarging and the sums stay bit for bit the same.
    std::size_t lead = 0;
    while (lead + 1 < t.weights.size() && t.weights[lead] == 0.0f) ++lead;
    while (t.weights.size() > lead + 1 && t.weights.back() == 0.0f) t.weights.pop_back();
    t.weights.erase(t.weights.begin(), t.weights.begin() + static_cast<std::ptrdiff_t>(lead));
    // The window start moves by the number of weights dropped in front, so weights[0] still
    // belongs to sample left.
    t.left += static_cast<std::uint32_t>(lead);
  }
  return taps;
}

}  // namespace

namespace {

// std::round of a value in 0..255 (half away from zero) without the library call, which
// costs more than the rest of the horizontal pass: the fraction v - ⌊v⌋ is exact in floats.
inline std::uint8_t round_sample(float v) {
  // The cast truncates, which equals the floor only for values that are not negative; the caller
  // clamps to 0..255 first. 2.5 gives 3 and 2.4 gives 2, and 255 has no fraction, so the result
  // cannot wrap to 0.
  const auto whole = static_cast<std::uint32_t>(v);
  return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1u : 0u));
}

}  // namespace

Image resize_triangle(const Image& rgb, std::uint32_t width, std::uint32_t height) {
  if (rgb.width == width && rgb.height == height) return rgb;
  const std::uint32_t w = rgb.width;
  // Vertical pass: floats, not rounded.
  std::vector<float> mid(static_cast<std::size_t>(w) * height * 3);
  const auto vt = triangle_taps(rgb.height, height);
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    const Taps& t = vt[oy];
    float* out = mid.data() + static_cast<std::size_t>(oy) * w * 3;
    // Adds whole source rows one after another into the zero-initialised output row, so memory is
    // read in order instead of column by column.
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float wk = t.weights[k];
      const std::uint8_t* in = rgb.pixels.data() + static_cast<std::size_t>(t.left + k) * w * 3;
      for (std::size_t i = 0; i < static_cast<std::size_t>(w) * 3; ++i) out[i] += static_cast<float>(in[i]) * wk;
    }
  }
  // Horizontal pass, rounded half away from zero and clamped.
  Image out;
  out.width = width;
  out.height = height;
  out.channels = 3;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  const auto ht = triangle_taps(w, width);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* row = mid.data() + static_cast<std::size_t>(y) * w * 3;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      const Taps& t = ht[ox];
      float acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = row + static_cast<std::size_t>(t.left + k) * 3;
        acc[0] += p[0] * t.weights[k];
        acc[1] += p[1] * t.weights[k];
        acc[2] += p[2] * t.weights[k];
      }
      for (int c = 0; c < 3; ++c) dst[ox * 3 + c] = round_sample(std::clamp(acc[c], 0.0f, 255.0f));
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const Image& image) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  switch (image.channels) {
    case 1: img.format = PNG_FORMAT_GRAY; break;
    case 2: img.format = PNG_FORMAT_GA; break;
    case 3: img.format = PNG_FORMAT_RGB; break;
    case 4: img.format = PNG_FORMAT_RGBA; break;
    default: return Err{"不支持的像素格式"};
  }
  // The first call has no buffer and only stores the size needed in size; the second writes the
  // data and sets size to the bytes really used, to which the vector is then cut.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string text = img.message;
    png_image_free(&img);
    return Err{text};
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string text = img.message;
    png_image_free(&img);
    return Err{text};
  }
  out.resize(size);
  return out;
}

// The descriptor is owned here, so each way out after the open has to close it. The size is taken
// once from fstat: bytes appended later are not read, and a file that shrinks meanwhile gives a
// shorter result, not an error.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path, std::uint64_t max_bytes) {
  auto fd = open_regular_fd(path);
  if (!fd) return std::move(fd).take_error();
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    // The text is taken before close, which may change errno.
    std::string text = std::strerror(errno);
    ::close(*fd);
    return Err{text};
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(*fd);
    return Err{fmt::format("文件过大（{} 字节，最多 {} MiB）", st.st_size, max_bytes >> 20)};
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on from got. An interrupted call
  // is repeated, and 0 means the file ended early.
  while (got < out.size()) {
    ssize_t n = ::read(*fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = fmt::format("{} (os error {})", std::strerror(errno), errno);
      ::close(*fd);
      return Err{text};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(*fd);
  out.resize(got);
  return out;
}

}  // namespace zentho::recognition
