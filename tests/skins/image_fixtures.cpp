/*
 * Builds small PNG, JPEG and WebP images in memory and turns such bytes back into pixels, so that
 * tests can compare pictures before and after an edit. The encoders feed one computed colour
 * pattern to libpng, libjpeg or libwebp, and the same size gives the same pixels each time.
 * Failure shows as an empty byte vector when encoding and as no value when decoding. Buffers
 * allocated by the libraries are copied into vectors and then freed here.
 */
#include "skins/image_fixtures.h"

#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstdlib>
#include <cstdio>

namespace zentho::testing {
namespace {

// The sums wrap at 256 through the cast. Pixel (1, 0) is 7, 57, 107 and, with four channels, alpha
// 129. Alpha starts at 128 in the left column, so small images are partly transparent throughout.
std::vector<std::uint8_t> pattern(int w, int h, int channels) {
  std::vector<std::uint8_t> p(std::size_t(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        p[(std::size_t(y) * w + x) * channels + c] = std::uint8_t(c == 3 ? 128 + x : x * 7 + y * 3 + c * 50);
  return p;
}

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// libjpeg's error_exit must not return to its caller, hence the jump. The cast holds only while
// mgr is the first member of JpegErr.
void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1); }

}  // namespace

Bytes encode_png(int w, int h, const std::vector<std::uint8_t>& rgba) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes the image.
  png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr);
  Bytes out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

Bytes make_png(int w, int h) { return encode_png(w, h, pattern(w, h, 4)); }

Bytes make_jpeg(int w, int h) {
  jpeg_compress_struct c{};
  JpegErr err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // A libjpeg error in any later step lands here, so this must be set before the first library
  // call that can fail.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  auto px = pattern(w, h, 3);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = px.data() + std::size_t(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // jpeg_mem_dest allocated mem with malloc because it started null, so the bytes are copied and
  // then released with free.
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

Bytes make_webp_lossy(int w, int h) {
  auto px = pattern(w, h, 3);
  std::uint8_t* out = nullptr;
  // On failure libwebp returns 0 and out stays null, which makes the result empty.
  std::size_t n = WebPEncodeRGB(px.data(), w, h, w * 3, 80, &out);
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

Bytes make_webp_lossless(int w, int h) {
  auto px = pattern(w, h, 4);
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

std::optional<Decoded> decode_png(const Bytes& b) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) return std::nullopt;
  // The format is set after the header is read, because that read fills in the file's own format;
  // libpng then converts to RGBA.
  img.format = PNG_FORMAT_RGBA;
  Decoded d{int(img.width), int(img.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) return std::nullopt;
  return d;
}

std::optional<Decoded> decode_jpeg(const Bytes& b) {
  jpeg_decompress_struct c{};
  JpegErr err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return std::nullopt;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, b.data(), b.size());
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  Decoded d{int(c.output_width), int(c.output_height), {}};
  // Three bytes per pixel here, although the field is called rgba: JPEG has no alpha.
  d.rgba.resize(std::size_t(d.width) * d.height * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = d.rgba.data() + std::size_t(c.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return d;
}

std::optional<Decoded> decode_webp(const Bytes& b) {
  int w = 0, h = 0;
  std::uint8_t* px = WebPDecodeRGBA(b.data(), b.size(), &w, &h);
  if (!px) return std::nullopt;
  Decoded d{w, h, std::vector<std::uint8_t>(px, px + std::size_t(w) * h * 4)};
  WebPFree(px);
  return d;
}

}  // namespace zentho::testing
