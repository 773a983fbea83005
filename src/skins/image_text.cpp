/*
 * Stores a text in a PNG, WebP or JPEG by copying the image piece by piece into a new buffer, and
 * finds such texts again. write_image_description picks the container by its leading bytes, checks
 * the text length and calls one rewrite function; WebP and JPEG wrap the text with
 * build_exif_block. collect_description_texts walks PNG text chunks, then passes what
 * find_exif_block locates to read_exif_block. The walkers keep their position within the input,
 * mostly through cut_end, because their unsigned "size minus position" tests would wrap otherwise.
 */
#include "skins/image_text.h"

#include <fmt/format.h>
#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zentho::skins {
namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kKeyword[] = "ImageDescription";

bool has_at(Span s, std::size_t at, const void* what, std::size_t n) {
  // The offset is checked before the subtraction, so short input gives false and cannot wrap the
  // unsigned difference.
  return at <= s.size() && s.size() - at >= n && std::memcmp(s.data() + at, what, n) == 0;
}
bool is_png(Span s, std::size_t min) { return s.size() >= min && has_at(s, 0, kPngSignature, 8); }
bool is_webp(Span s, std::size_t min) {
  return s.size() >= min && has_at(s, 0, "RIFF", 4) && has_at(s, 8, "WEBP", 4);
}

std::uint32_t be32(Span s, std::size_t at) {
  return (std::uint32_t(s[at]) << 24) | (std::uint32_t(s[at + 1]) << 16) |
         (std::uint32_t(s[at + 2]) << 8) | std::uint32_t(s[at + 3]);
}
std::uint32_t le32(Span s, std::size_t at) {
  return std::uint32_t(s[at]) | (std::uint32_t(s[at + 1]) << 8) | (std::uint32_t(s[at + 2]) << 16) |
         (std::uint32_t(s[at + 3]) << 24);
}
std::uint16_t be16(Span s, std::size_t at) { return std::uint16_t((s[at] << 8) | s[at + 1]); }

void put_le16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put_le24(Bytes& b, std::uint32_t v) {
  put_le16(b, v);
  b.push_back((v >> 16) & 0xFF);
}
void put_le32(Bytes& b, std::uint32_t v) {
  // put_le16 keeps just the low 16 bits of its argument, so the full value can be passed here and
  // the upper half afterwards.
  put_le16(b, v);
  put_le16(b, v >> 16);
}
void put_be32(Bytes& b, std::uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) b.push_back((v >> sh) & 0xFF);
}
void append(Bytes& out, Span s, std::size_t from, std::size_t to) {
  out.insert(out.end(), s.begin() + from, s.begin() + to);
}
void append(Bytes& out, const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// End of a structure of `len` bytes that starts at `start`, cut at the end of the input.
std::size_t cut_end(Span s, std::uint64_t start, std::uint64_t len) {
  // The sum is made in 64 bits, so a 32-bit length near its maximum cannot wrap to a small end
  // before it is clamped.
  return std::size_t(std::min<std::uint64_t>(start + len, s.size()));
}

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
}

// PNG rewrite: drop every text chunk keyed ImageDescription, insert one before the image data.
// A chunk that runs past the end of the file before that place is refused: the text would land
// inside it, where no reader finds it.
Result<Bytes> rewrite_png(Span in, std::string_view text) {
  Bytes chunk;
  // The data length is 16 keyword bytes, one NUL and the text: a 100-byte text gives 117. The
  // length field, type and CRC are not counted.
  put_be32(chunk, std::uint32_t(17 + text.size()));
  append(chunk, "tEXt", 4);
  append(chunk, kKeyword, 16);
  chunk.push_back(0);
  append(chunk, text.data(), text.size());
  // A PNG CRC covers the type and data but not the length field, hence the skip of the first 4
  // bytes.
  put_be32(chunk, std::uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4))));

  Bytes out;
  out.reserve(in.size() + chunk.size());
  append(out, in, 0, 8);
  bool inserted = false;
  std::size_t pos = 8;
  // Twelve bytes are the smallest chunk: length, type and CRC around empty data.
  while (in.size() - pos >= 12) {
    std::uint32_t len = be32(in, pos);
    const std::uint8_t* type = in.data() + pos + 4;
    std::size_t end = cut_end(in, pos, 12ull + len);
    if (!inserted && pos + 12ull + len > in.size()) return Err{kBrokenPngText};
    bool is_text = !std::memcmp(type, "tEXt", 4) || !std::memcmp(type, "zTXt", 4) ||
                   !std::memcmp(type, "iTXt", 4);
    if (is_text) {
      Span data = in.subspan(pos + 8, cut_end(in, pos + 8, len) - (pos + 8));
      auto zero = std::find(data.begin(), data.end(), 0);
      // The keyword is the part before the first NUL and must match in full, so text chunks under
      // other keywords are copied unchanged.
      if (!data.empty() && zero != data.end() &&
          std::string_view(reinterpret_cast<const char*>(data.data()), zero - data.begin()) == kKeyword) {
        pos = end;
        continue;
      }
    }
    bool is_idat = !std::memcmp(type, "IDAT", 4), is_iend = !std::memcmp(type, "IEND", 4);
    // The new chunk goes ahead of the first IDAT, or ahead of IEND when no IDAT came before it.
    // Later IDAT chunks follow directly, since PNG wants them consecutive.
    if (!inserted && (is_idat || is_iend)) {
      out.insert(out.end(), chunk.begin(), chunk.end());
      inserted = true;
    }
    append(out, in, pos, end);
    // IEND closes the image, so bytes after it are not carried into the new one.
    if (is_iend) break;
    pos = end;
  }
  // Neither IDAT nor IEND was met, so the text goes at the end of what was copied.
  if (!inserted) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// The VP8X chunk that turns a simple-format WebP into the extended one (canvas from the
// bitstream, alpha flag from it, EXIF flag set).
Result<Bytes> vp8x_for_simple(Span in) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(in.data(), in.size(), &f) != VP8_STATUS_OK || f.width <= 0 || f.height <= 0)
    return Err{kBadWebpText};
  Bytes c;
  append(c, "VP8X", 4);
  put_le32(c, 10);
  c.push_back(std::uint8_t(0x08 | (f.has_alpha ? 0x10 : 0)));
  c.insert(c.end(), 3, 0);
  // The extended header stores each canvas side minus one in 24 bits: a width of 640 is written as
  // 639.
  put_le24(c, std::uint32_t(f.width - 1));
  put_le24(c, std::uint32_t(f.height - 1));
  return c;
}

Result<Bytes> rewrite_webp(Span in, std::string_view text) {
  Bytes block = build_exif_block(text);
  Bytes chunk;
  append(chunk, "EXIF", 4);
  // The stored size leaves out the pad byte added below. A 10-byte text makes a 37-byte block: 37
  // is stored, and the chunk takes 8 + 38 bytes.
  put_le32(chunk, std::uint32_t(block.size()));
  chunk.insert(chunk.end(), block.begin(), block.end());
  if (block.size() % 2) chunk.push_back(0);

  Bytes out;
  out.reserve(in.size() + chunk.size() + 18);
  std::size_t pos;
  if (in.size() >= 20 && has_at(in, 12, "VP8X", 4)) {
    std::uint32_t s = le32(in, 16);
    // A VP8X chunk that runs past the end would swallow the EXIF chunk placed after it.
    if (20ull + s > in.size()) return Err{kBadWebpText};
    // Everything up to and including the VP8X chunk is copied as it stands; pos then marks the
    // first chunk that still has to be walked.
    pos = cut_end(in, 20, std::uint64_t(s) + (s % 2));
    append(out, in, 0, pos);
    // An odd-sized VP8X chunk at the very end may lack its pad byte: the EXIF chunk must
    // still start where a reader looks for the next chunk.
    if (out.size() < 20ull + s + (s % 2)) out.push_back(0);
  } else {
    auto vp8x = vp8x_for_simple(in);
    if (!vp8x) return std::move(vp8x).take_error();
    // The loop below resumes right after the 12-byte RIFF header, so the original image chunk
    // lands behind the new VP8X and EXIF chunks.
    pos = 12;
    append(out, in, 0, 12);
    out.insert(out.end(), vp8x->begin(), vp8x->end());
  }
  out.insert(out.end(), chunk.begin(), chunk.end());
  while (in.size() - pos >= 8) {
    std::uint32_t s = le32(in, pos + 4);
    std::uint64_t data_end = std::uint64_t(pos) + 8 + s;
    std::size_t end = cut_end(in, data_end, s % 2);
    // Old EXIF chunks are skipped here; the new one is already in place, so a repeated write does
    // not pile up records.
    if (!has_at(in, pos, "EXIF", 4)) append(out, in, pos, end);
    // A chunk that reaches or passes the end is the last one; if it was cut short, the bytes
    // present have been copied.
    if (data_end >= in.size()) break;
    pos = end;
  }
  // The RIFF size counts all bytes after its own 8-byte header, so it can be filled in only when
  // the output is complete.
  std::uint32_t riff = std::uint32_t(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = (riff >> (8 * i)) & 0xFF;
  return out;
}

Bytes rewrite_jpeg(Span in, std::string_view text) {
  Bytes block = build_exif_block(text);
  Bytes out;
  out.reserve(in.size() + block.size() + 10);
  out.push_back(0xFF);
  out.push_back(0xD8);
  out.push_back(0xFF);
  out.push_back(0xE1);
  // The segment length counts its own 2 bytes, the 6-byte identifier and the block. The block is
  // 27 bytes plus the text, so the longest allowed text of 65500 bytes gives 65535, the most that
  // 16 bits hold. The caller must have checked the text length.
  std::size_t len = 2 + 6 + block.size();
  out.push_back(std::uint8_t(len >> 8));
  out.push_back(std::uint8_t(len & 0xFF));
  append(out, kExifId, 6);
  out.insert(out.end(), block.begin(), block.end());

  const std::size_t n = in.size();
  std::size_t i = 2;
  while (i < n) {
    // Where no marker starts, or a single byte is left, segments can no longer be followed and the
    // remainder is copied untouched.
    if (in[i] != 0xFF || i + 1 >= n) {
      append(out, in, i, n);
      break;
    }
    std::uint8_t m = in[i + 1];
    // These markers stand alone without a length field; reading one would take the next marker for
    // a length.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      append(out, in, i, i + 2);
      i += 2;
      continue;
    }
    if (n - i < 4 || be16(in, i + 2) < 2) {
      append(out, in, i, n);
      break;
    }
    // The length field counts itself but not the marker, so the end is measured from i + 2: a
    // length of 16 ends at i + 18.
    std::size_t end = cut_end(in, i + 2, be16(in, i + 2));
    // Ten bytes are the marker, the length and the identifier. APP1 segments with another
    // identifier, such as XMP, are kept.
    bool old_exif = m == 0xE1 && end - i >= 10 && has_at(in, i + 4, kExifId, 6);
    if (!old_exif) append(out, in, i, end);
    // After a start of scan comes entropy-coded data that is not made of length-prefixed segments,
    // so the rest is copied whole.
    if (m == 0xD9 || m == 0xDA) {
      append(out, in, end, n);
      break;
    }
    i = end;
  }
  return out;
}

// Candidates of the first directory of an EXIF (TIFF) block.
void read_exif_block(Span b, std::vector<std::string>& out) {
  const std::size_t n = b.size();
  if (n < 2) return;
  bool little;
  if (b[0] == 'I' && b[1] == 'I') little = true;
  else if (b[0] == 'M' && b[1] == 'M') little = false;
  else return;
  // Both readers follow the byte order found above and do no bounds check; each caller must first
  // make sure that the bytes exist.
  auto r16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (b[at] | (b[at + 1] << 8)) : ((b[at] << 8) | b[at + 1]);
  };
  auto r32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (r16(at) | (r16(at + 2) << 16)) : ((r16(at) << 16) | r16(at + 2));
  };
  if (n < 4 || r16(2) != 42) return;
  if (n < 8) return;
  std::uint64_t ifd = r32(4);
  if (ifd + 2 > n) return;
  std::uint32_t count = r16(std::size_t(ifd));
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint64_t e = ifd + 2 + 12ull * k;
    if (e + 8 > n) continue;
    std::uint32_t type = r16(std::size_t(e + 2));
    std::uint64_t c = r32(std::size_t(e + 4));
    // Type 2 is ASCII and type 7 is UNDEFINED. The tag is not looked at, so a text entry of this
    // directory under another tag is a candidate too.
    if ((type != 2 && type != 7) || c == 0) continue;
    std::uint64_t off;
    // TIFF keeps a value of up to 4 bytes in the entry itself; a longer one is reached through an
    // offset stored in the same place.
    if (c <= 4) {
      off = e + 8;
    } else {
      // When the offset field is cut off, this value makes the range test below fail and the entry
      // is skipped.
      off = e + 12 <= n ? r32(std::size_t(e + 8)) : 0xFFFFFFFFull;
    }
    if (off + c > n) continue;
    Span v = b.subspan(std::size_t(off), std::size_t(c));
    // UNDEFINED texts such as UserComment may begin with an 8-byte character code, for example
    // "ASCII" and three NULs. A NUL among the first 8 bytes is taken as that prefix; without
    // dropping it, decoding would stop inside the prefix.
    if (type == 7 && c >= 9 && std::find(v.begin(), v.begin() + 8, 0) != v.begin() + 8) v = v.subspan(8);
    std::string t = decode_latin1_text(v);
    if (!t.empty()) out.push_back(std::move(t));
  }
}

void png_text_candidate(const std::uint8_t* type, Span data, std::vector<std::string>& out) {
  auto zero = std::find(data.begin(), data.end(), 0);
  if (zero == data.end()) return;
  std::size_t k = zero - data.begin();
  if (!std::memcmp(type, "tEXt", 4)) {
    out.push_back(decode_latin1_text(data.subspan(k + 1)));
  } else if (!std::memcmp(type, "zTXt", 4)) {
    // One compression method byte stands between the keyword's NUL and the zlib stream, hence k +
    // 2.
    if (data.size() < k + 2) return;
    if (auto t = inflate_text(data.subspan(k + 2))) out.push_back(std::move(*t));
  } else if (!std::memcmp(type, "iTXt", 4)) {
    // After the keyword's NUL come a compression flag and a method byte, then the language tag and
    // the translated keyword, each ended by a NUL, and then the text. If either NUL is missing,
    // txt stays empty.
    if (data.size() < k + 3) return;
    std::uint8_t flag = data[k + 1];
    Span rest = data.subspan(k + 3), txt;
    auto lang = std::find(rest.begin(), rest.end(), 0);
    if (lang != rest.end()) {
      auto tkey = std::find(lang + 1, rest.end(), 0);
      if (tkey != rest.end()) txt = rest.subspan((tkey - rest.begin()) + 1);
    }
    if (flag == 1) {
      if (auto t = inflate_text(txt)) out.push_back(std::move(*t));
    } else {
      out.push_back(decode_latin1_text(txt));
    }
  }
}

Span find_exif_block(Span in) {
  if (is_png(in, 16)) {
    std::size_t pos = 8;
    while (in.size() - pos >= 8) {
      std::uint32_t len = be32(in, pos);
      const std::uint8_t* type = in.data() + pos + 4;
      std::size_t end = cut_end(in, pos + 8, len);
      if (!std::memcmp(type, "IEND", 4)) break;
      if (!std::memcmp(type, "eXIf", 4)) return in.subspan(pos + 8, end - (pos + 8));
      if (end + 4 > in.size()) break;
      pos = end + 4;
    }
  } else if (is_webp(in, 20)) {
    std::size_t pos = 12;
    while (in.size() - pos >= 8) {
      std::uint32_t s = le32(in, pos + 4);
      std::size_t end = cut_end(in, pos + 8, s);
      if (has_at(in, pos, "EXIF", 4)) {
        Span d = in.subspan(pos + 8, end - (pos + 8));
        // The block may carry the JPEG-style identifier in front; it is removed because
        // read_exif_block expects the byte order mark first.
        if (d.size() >= 7 && has_at(d, 0, kExifId, 6)) d = d.subspan(6);
        return d;
      }
      std::uint64_t next = std::uint64_t(pos) + 8 + s + (s % 2);
      if (next >= in.size()) break;
      pos = std::size_t(next);
    }
  } else if (in.size() >= 6 && in[0] == 0xFF && in[1] == 0xD8) {
    std::size_t i = 2;
    while (in.size() - i >= 4) {
      if (in[i] != 0xFF) break;
      std::uint8_t m = in[i + 1];
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
        i += 2;
        continue;
      }
      // The search ends where the scan data starts.
      if (m == 0xDA) break;
      std::uint16_t len = be16(in, i + 2);
      if (len < 2) break;
      std::size_t end = cut_end(in, i + 2, len);
      // At least one byte must follow the identifier, otherwise the segment is passed over and the
      // search goes on.
      if (m == 0xE1 && end - (i + 4) > 6 && has_at(in, i + 4, kExifId, 6))
        return in.subspan(i + 10, end - (i + 10));
      if (end >= in.size()) break;
      i = end;
    }
  }
  return {};
}

}  // namespace

Bytes build_exif_block(std::string_view text) {
  Bytes b;
  b.reserve(27 + text.size());
  append(b, "II", 2);
  put_le16(b, 42);
  put_le32(b, 8);
  put_le16(b, 1);
  put_le16(b, 0x010E);
  put_le16(b, 2);
  put_le32(b, std::uint32_t(text.size() + 1));
  // The text starts at 26: 8 header bytes, 2 for the entry count, 12 for the entry and 4 for the
  // next-directory offset. Another entry or field would move it.
  put_le32(b, 26);
  put_le32(b, 0);
  append(b, text.data(), text.size());
  b.push_back(0);
  return b;
}

Result<Bytes> write_image_description(Span image, std::string_view text) {
  bool known = is_png(image, 9) || is_webp(image, 13) || (image.size() >= 4 && image[0] == 0xFF && image[1] == 0xD8);
  // The limit applies to recognised containers, so an unsupported file is reported as unsupported
  // whatever the text length.
  if (known && text.size() > kMaxDescriptionBytes)
    return Err{fmt::format(fmt::runtime(kDescriptionTooLongText), text.size())};
  if (is_png(image, 9)) return rewrite_png(image, text);
  if (is_webp(image, 13)) return rewrite_webp(image, text);
  if (image.size() >= 3 && image[0] == 0xFF && image[1] == 0xD8) {
    if (image.size() == 3) return Err{kBadJpegText};
    return rewrite_jpeg(image, text);
  }
  return Err{kUnsupportedImageText};
}

std::vector<std::string> collect_description_texts(Span in) {
  std::vector<std::string> out;
  if (is_png(in, 16)) {
    std::size_t pos = 8;
    while (in.size() - pos >= 8) {
      std::uint64_t len = be32(in, pos);
      const std::uint8_t* type = in.data() + pos + 4;
      std::uint64_t data_end = pos + 8 + len;
      // A chunk whose data is cut off ends the walk and gives no candidate, unlike the EXIF
      // search, which takes the part that is present.
      if (data_end > in.size() || !std::memcmp(type, "IEND", 4)) break;
      if (len > 0) png_text_candidate(type, in.subspan(pos + 8, std::size_t(len)), out);
      if (data_end + 4 > in.size()) break;
      pos = std::size_t(data_end + 4);
    }
  }
  read_exif_block(find_exif_block(in), out);
  return out;
}

std::string decode_latin1_text(Span bytes) {
  auto zero = std::find(bytes.begin(), bytes.end(), 0);
  std::size_t b = 0, e = std::size_t(zero - bytes.begin());
  while (b < e && is_unicode_space(bytes[b])) ++b;
  while (e > b && is_unicode_space(bytes[e - 1])) --e;
  std::string out;
  out.reserve((e - b) * 2);
  for (std::size_t i = b; i < e; ++i) {
    std::uint8_t c = bytes[i];
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      // Latin-1 codes equal Unicode code points, so a byte from 0x80 up becomes two UTF-8 bytes:
      // 0xE9 turns into C3 A9.
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> inflate_text(Span bytes, std::size_t cap) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  Bytes out;
  std::uint8_t buf[16384];
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = uInt(bytes.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    std::size_t got = sizeof buf - zs.avail_out;
    // The cap is tested before the piece is added, so the collected output never exceeds it even
    // when a small stream expands greatly.
    if (out.size() + got > cap) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.insert(out.end(), buf, buf + got);
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      rc = Z_BUF_ERROR;  // input ended before the stream did
      break;
    }
  }
  inflateEnd(&zs);
  // Each way out of the loop but a completed stream counts as failure, so partly inflated text is
  // not returned.
  if (rc != Z_STREAM_END) return std::nullopt;
  return decode_latin1_text(out);
}

}  // namespace zentho::skins
