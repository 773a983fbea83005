/*
 * Checks that a description text can be written into PNG, JPEG and WebP files and read back,
 * without changing the picture. Inputs come from the image libraries or are put together byte by
 * byte, so that old texts, foreign metadata and damaged structures stand at known offsets. The
 * helpers build and split PNG chunks; the tests then compare whole byte sequences, chunk orders or
 * decoded pixels. The limits on text length and on inflated size are tested at the limit and one
 * byte beyond it.
 */
#include "skins/image_text.h"

#include <gtest/gtest.h>
#include <webp/demux.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>

#include "skins/image_fixtures.h"

namespace zentho::skins {
namespace {

using testing::Bytes;

const std::string kCalib = R"({"bottom":"4%","height":1000,"left":"5%","right":"5%","top":"4%","width":900})";

// Layout is a big-endian length, the four type letters, the data and a big-endian CRC, 12 bytes
// more than the data. The CRC covers type and data but not the length, hence the offset of 4.
Bytes chunk(const char* type, const Bytes& data) {
  Bytes c;
  c.reserve(12 + data.size());
  for (int sh = 24; sh >= 0; sh -= 8) c.push_back(std::uint8_t(data.size() >> sh));
  for (int i = 0; i < 4; ++i) c.push_back(std::uint8_t(type[i]));
  c.insert(c.end(), data.begin(), data.end());
  uLong crc = crc32(0, c.data() + 4, uInt(c.size() - 4));
  for (int sh = 24; sh >= 0; sh -= 8) c.push_back(std::uint8_t(crc >> sh));
  return c;
}
// The keyword ends at a zero byte. With an empty text this is also the common start of zTXt and
// iTXt data, to which the tests append the remaining fields.
Bytes text_data(const std::string& key, const std::string& text) {
  Bytes d(key.begin(), key.end());
  d.push_back(0);
  d.insert(d.end(), text.begin(), text.end());
  return d;
}
Bytes zlib(const std::string& s) {
  // compressBound gives the worst case for the buffer; compress then lowers n to the real size.
  uLongf n = compressBound(uLong(s.size()));
  Bytes out(n);
  compress(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()), uLong(s.size()));
  out.resize(n);
  return out;
}

// Chunks of a PNG as (type, whole chunk).
std::vector<std::pair<std::string, Bytes>> png_chunks(const Bytes& png) {
  std::vector<std::pair<std::string, Bytes>> out;
  // Starts after the 8-byte signature and stops when fewer than 12 bytes, the size of an empty
  // chunk, are left. Each declared length has to fit in the input, as it is not checked here.
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    std::size_t len = (std::size_t(png[pos]) << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    out.emplace_back(std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                     Bytes(png.begin() + pos, png.begin() + pos + 12 + len));
    pos += 12 + len;
  }
  return out;
}
// Only the chunk bytes are written; the type string of each pair is ignored.
Bytes assemble_png(const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (auto& [t, c] : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}
struct Kind {
  const char* name;
  std::function<Bytes()> make;
  std::function<std::optional<testing::Decoded>(const Bytes&)> decode;
  bool lossless;
};

// Runs the same steps on each format: write, read back, decode, write again, replace.
TEST(ImageText, RoundTripIdempotentAndDecodable) {
  const Kind kinds[] = {
      {"png", [] { return testing::make_png(40, 30); }, testing::decode_png, true},
      {"jpeg", [] { return testing::make_jpeg(40, 30); }, testing::decode_jpeg, false},
      {"webp lossy (simple)", [] { return testing::make_webp_lossy(40, 30); }, testing::decode_webp, false},
      {"webp lossless with alpha (simple)", [] { return testing::make_webp_lossless(40, 30); },
       testing::decode_webp, true},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    Bytes original = k.make();
    auto before = k.decode(original);
    ASSERT_TRUE(before);
    auto once = write_image_description(original, kCalib);
    ASSERT_TRUE(once) << once.error();
    auto texts = collect_description_texts(*once);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], kCalib);

    auto after = k.decode(*once);
    ASSERT_TRUE(after) << "not decodable after the text was added";
    EXPECT_EQ(after->width, 40);
    EXPECT_EQ(after->height, 30);
    // Pixels must match exactly even for the lossy formats, which holds only if the compressed
    // image data is carried over and not encoded again.
    EXPECT_EQ(after->rgba, before->rgba);

    auto twice = write_image_description(*once, kCalib);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once) << "a second write must give the same bytes";
    // A different text replaces the first one, so a single text is found and not two.
    auto other = write_image_description(*once, R"({"width":1})");
    ASSERT_TRUE(other);
    EXPECT_EQ(collect_description_texts(*other), std::vector<std::string>{R"({"width":1})"});
  }
}

// A simple WebP has no place for metadata, so the writer has to put a VP8X chunk in front. That
// chunk takes bytes 12 to 29 (8 of header, 10 of data), which puts EXIF at 30, its size at 34 and
// its data at 38.
TEST(ImageText, WebpBecomesExtendedWithValidRiffSizeAndPad) {
  for (const Bytes& simple : {testing::make_webp_lossy(20, 10), testing::make_webp_lossless(20, 10)}) {
    // "ab" gives an odd EXIF block (29 bytes): one pad byte not counted in the chunk size.
    auto out = write_image_description(simple, "ab");
    ASSERT_TRUE(out);
    const Bytes& b = *out;
    ASSERT_EQ(std::string(b.begin() + 12, b.begin() + 16), "VP8X");
    EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 34), "EXIF");
    EXPECT_EQ(b[34], 29);
    EXPECT_EQ(b[38 + 29], 0);  // pad
    std::uint32_t riff = b[4] | (b[5] << 8) | (b[6] << 16) | (b[7] << 24);
    // The RIFF size leaves out the first 8 bytes, but it does count the pad byte.
    EXPECT_EQ(riff, b.size() - 8);
    WebPData data{b.data(), b.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    ASSERT_NE(demux, nullptr);
    EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), 20u);
    EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT), 10u);
    WebPChunkIterator it;
    EXPECT_TRUE(WebPDemuxGetChunk(demux, "EXIF", 1, &it));
    WebPDemuxReleaseChunkIterator(&it);
    WebPDemuxDelete(demux);
    // An old EXIF chunk after the image data goes; the new one follows VP8X directly.
    Bytes stale(b);
    // Three data bytes and one pad byte. The RIFF size of stale is left as it was, so this chunk
    // lies beyond the declared end and still has to go.
    Bytes tail{'E', 'X', 'I', 'F', 3, 0, 0, 0, 'o', 'l', 'd', 0};
    stale.insert(stale.end(), tail.begin(), tail.end());
    auto again = write_image_description(stale, "ab");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, b);
  }
}

TEST(ImageText, OddVp8xChunkWithoutItsPadStillGetsAReadableText) {
  // Found by the fuzzer: a VP8X chunk of one byte at the very end, its pad byte missing.
  const std::string kText = R"({"width":900,"height":1000})";
  // The input is 21 bytes long and its single VP8X data byte is at offset 20. The writer has to
  // supply the missing pad at 21, so EXIF starts at 22; without it a reader that skips the pad
  // would miss the chunk by one byte.
  const Bytes in{'R', 'I', 'F', 'F', 0x42, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 1, 0, 0, 0, 0x45};
  auto out = write_image_description(in, kText);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(out->begin() + 22, out->begin() + 26), "EXIF");
  bool found = false;
  for (const auto& t : collect_description_texts(*out)) found = found || t == kText;
  EXPECT_TRUE(found);
}

TEST(ImageText, PngChunksKeptDroppedAndPlaced) {
  // Only IHDR, IDAT and IEND of the library's file, so that the expected order is plain.
  auto chunks = png_chunks(testing::make_png(8, 8));
  std::erase_if(chunks, [](auto& c) { return c.first != "IHDR" && c.first != "IDAT" && c.first != "IEND"; });
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<std::pair<std::string, Bytes>> c{chunks.front()};
  c.push_back({"tEXt", chunk("tEXt", text_data("Comment", "keep"))});
  // zTXt data is the keyword, a zero byte, a method byte of 0 and then the zlib stream.
  Bytes z = text_data("ImageDescription", "");
  z.push_back(0);
  Bytes zs = zlib("old z");
  z.insert(z.end(), zs.begin(), zs.end());
  c.push_back({"zTXt", chunk("zTXt", z)});
  Bytes itxt = text_data("Title", "");
  // The four zeros are the compression flag, the method, an empty language tag and an empty
  // translated keyword; the plain text follows.
  for (std::uint8_t x : {0, 0, 0, 0}) itxt.push_back(x);
  itxt.push_back('T');
  c.push_back({"iTXt", chunk("iTXt", itxt)});
  c.push_back({"eXIf", chunk("eXIf", build_exif_block("exif text"))});
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    // This old description stands after the image data, to show that the search does not stop at
    // IDAT.
    if (chunks[i].first == "IEND") c.push_back({"tEXt", chunk("tEXt", text_data("ImageDescription", "old"))});
    c.push_back(chunks[i]);
  }
  Bytes png = assemble_png(c);
  png.insert(png.end(), {'j', 'u', 'n', 'k'});
  // Text chunks come in file order whatever their keyword, and the eXIf text comes last although
  // its chunk stands before the one holding "old".
  EXPECT_EQ(collect_description_texts(png),
            (std::vector<std::string>{"keep", "old z", "T", "old", "exif text"}));

  auto out = write_image_description(png, "new");
  ASSERT_TRUE(out);
  auto got = png_chunks(*out);
  std::vector<std::string> types;
  for (auto& [t, b] : got) types.push_back(t);
  // Both ImageDescription chunks, the compressed one and the late one, are gone. The new one
  // stands directly before IDAT, and the other chunks keep their order.
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "tEXt", "iTXt", "eXIf", "tEXt", "IDAT", "IEND"}));
  EXPECT_EQ(got[1].second, c[1].second);  // Comment unchanged
  EXPECT_EQ(got[4].second, chunk("tEXt", text_data("ImageDescription", "new")));
  // The file has to end with IEND's type and its 4-byte CRC, so the junk after it is dropped.
  EXPECT_EQ(std::string(out->end() - 8, out->end() - 4), "IEND");
  EXPECT_TRUE(testing::decode_png(*out));

  // Without IDAT and IEND the chunk is appended.
  Bytes bare = assemble_png({chunks.front()});
  auto appended = write_image_description(bare, "x");
  ASSERT_TRUE(appended);
  EXPECT_EQ(Bytes(appended->begin() + bare.size(), appended->end()), chunk("tEXt", text_data("ImageDescription", "x")));
}

// Oversized or damaged compressed texts are skipped without an error, and the good ones after them
// are still found.
TEST(ImageText, CompressedTextsInflatedWithACap) {
  auto chunks = png_chunks(testing::make_png(4, 4));
  auto ztxt = [](const std::string& text) {
    Bytes d = text_data("k", "");
    d.push_back(0);
    Bytes z = zlib(text);
    d.insert(d.end(), z.begin(), z.end());
    return chunk("zTXt", d);
  };
  auto itxt = [](Bytes z) {
    Bytes d = text_data("k", "");
    // The first byte, 1, marks the iTXt text as compressed; the rest are the method, an empty
    // language tag and an empty translated keyword.
    for (std::uint8_t x : {1, 0, 0, 0}) d.push_back(x);
    d.insert(d.end(), z.begin(), z.end());
    return chunk("iTXt", d);
  };
  Bytes broken = zlib("broken");
  // A zlib stream ends with a 4-byte checksum; cutting three bytes leaves it incomplete.
  broken.resize(broken.size() - 3);
  std::vector<std::pair<std::string, Bytes>> c{chunks.front()};
  c.push_back({"zTXt", ztxt(std::string(kMaxInflatedText + 1, 'a'))});  // over the cap: no candidate
  c.push_back({"iTXt", itxt(broken)});                                   // damaged stream: no candidate
  c.push_back({"iTXt", itxt(zlib("  in itxt \n"))});
  c.push_back({"zTXt", ztxt(std::string(kMaxInflatedText, 'b'))});  // exactly the cap passes
  for (std::size_t i = 1; i < chunks.size(); ++i) c.push_back(chunks[i]);
  auto texts = collect_description_texts(assemble_png(c));
  ASSERT_EQ(texts.size(), 2u);
  // The spaces and the line break around the text were trimmed.
  EXPECT_EQ(texts[0], "in itxt");
  EXPECT_EQ(texts[1].size(), kMaxInflatedText);
}

TEST(ImageText, JpegSegmentsAndExifReading) {
  Bytes jpeg = testing::make_jpeg(16, 16);
  ASSERT_EQ(jpeg[3], 0xE0);  // JFIF APP0 first
  // Insert an XMP APP1 and an old big-endian Exif APP1 after APP0.
  std::size_t app0_end = 4 + ((jpeg[4] << 8) | jpeg[5]);
  // The length of 12 is its own two bytes and the ten characters after it.
  Bytes xmp{0xFF, 0xE1, 0, 12, 'h', 't', 't', 'p', ':', '/', '/', 'x', 'm', 'p'};
  // MM block: two entries, UNDEFINED with an "ASCII\0\0\0" prefix and ASCII, any tags.
  Bytes mm{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2,
           0x12, 0x34, 0, 7, 0, 0, 0, 12, 0, 0, 0, 38,
           0x56, 0x78, 0, 2, 0, 0, 0, 3, 'h', 'i', 0, 0,
           0, 0, 0, 0,
           'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'u', 'n', 'd', 'f'};
  // The length is 2 for itself, 6 for the Exif prefix and 50 for the block, 58 in all, which fits
  // the low byte.
  Bytes exif{0xFF, 0xE1, 0, std::uint8_t(2 + 6 + mm.size()), 'E', 'x', 'i', 'f', 0, 0};
  exif.insert(exif.end(), mm.begin(), mm.end());
  Bytes in(jpeg.begin(), jpeg.begin() + app0_end);
  in.insert(in.end(), xmp.begin(), xmp.end());
  in.insert(in.end(), exif.begin(), exif.end());
  in.insert(in.end(), jpeg.begin() + app0_end, jpeg.end());
  // "undf" is stored at offset 38, after the 8-byte header, the 2-byte count, two 12-byte entries
  // and the 4-byte next offset; its 8-byte prefix is removed. "hi" needs only 3 bytes and so
  // stands inside its entry.
  EXPECT_EQ(collect_description_texts(in), (std::vector<std::string>{"undf", "hi"}));

  auto out = write_image_description(in, "newer");
  ASSERT_TRUE(out);
  // The length of 40 is 2 for itself, 6 for the prefix and 32 for the block: 27 bytes and the five
  // of "newer". The new segment goes right after the start marker, ahead of APP0, and the old Exif
  // segment disappears while the XMP one stays.
  Bytes seg{0xFF, 0xD8, 0xFF, 0xE1, 0, 40, 'E', 'x', 'i', 'f', 0, 0};
  Bytes block = build_exif_block("newer");
  seg.insert(seg.end(), block.begin(), block.end());
  Bytes expected = seg;
  expected.insert(expected.end(), jpeg.begin() + 2, jpeg.begin() + app0_end);
  expected.insert(expected.end(), xmp.begin(), xmp.end());
  expected.insert(expected.end(), jpeg.begin() + app0_end, jpeg.end());
  EXPECT_EQ(*out, expected);
  EXPECT_EQ(collect_description_texts(*out), std::vector<std::string>{"newer"});
}

TEST(ImageText, LatinOneDecoding) {
  // The text ends at the zero byte, so 'z' is lost. 0xA0 and the space in front and 0x85 at the
  // end are trimmed, and 0xE9 becomes two UTF-8 bytes.
  Bytes b{0xA0, ' ', 'a', 0xE9, 0x85, 0, 'z'};
  EXPECT_EQ(decode_latin1_text(b), "a\xC3\xA9");
  Bytes high{0xE4, 0xB8, 0xAD};  // UTF-8 bytes read back one character each
  EXPECT_EQ(decode_latin1_text(high), "\xC3\xA4\xC2\xB8\xC2\xAD");
}

// Each input has to give its exact error text. A bare PNG signature or a 12-byte WebP header
// counts as an unsupported format and not as a damaged file.
TEST(ImageText, Refusals) {
  struct Case {
    Bytes in;
    std::string text;
    std::string error;
  } cases[] = {
      {{0xFF, 0xD8, 0x00}, "x", kBadJpegText},
      {{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "x", kUnsupportedImageText},
      {{'B', 'M', 0, 0}, "x", kUnsupportedImageText},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, "x", kUnsupportedImageText},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, "x", kUnsupportedImageText},
      {{'R', 'I', 'F', 'F', 5, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 0}, "x", kBadWebpText},
      {testing::make_jpeg(8, 8), std::string(kMaxDescriptionBytes + 1, 'x'),
       "校准文字过长（65501 字节），最多 65500 字节"},
      // A chunk longer than the file before the image data: the text would be lost inside it.
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 200, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8},
       "x", kBrokenPngText},
      {{'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 200, 0, 0, 0, 0, 0, 0, 0}, "x",
       kBadWebpText},
  };
  for (const auto& c : cases) {
    auto r = write_image_description(c.in, c.text);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The longest allowed text fills the 16-bit segment length completely: 2 for the length, 6 for
  // the prefix, 27 for the block around the text and 65500 for the text. One more byte could not
  // be expressed.
  auto at_limit = write_image_description(testing::make_jpeg(8, 8), std::string(kMaxDescriptionBytes, 'x'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ((*at_limit)[4], 0xFF);
  EXPECT_EQ((*at_limit)[5], 0xFF);  // 35 + 65500 = 65535
  EXPECT_TRUE(testing::decode_jpeg(*at_limit));
}

}  // namespace
}  // namespace zentho::skins
