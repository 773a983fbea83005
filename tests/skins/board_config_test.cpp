/*
 * Tests how a board calibration is normalised, stored inside an image file and read back. The
 * fixture gives each test a temporary base folder with the board folder in it; tests place images
 * there, call the commands with the base folder and compare replies, errors and file bytes. Fixed
 * calibrations, one as given and one as stored, serve several tests.
 */
#include "skins/board_config.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "skins/image_fixtures.h"

namespace zentho::skins {
namespace {

using Json = nlohmann::json;
using testing::Bytes;

TEST(BoardConfig, Normalisation) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {R"({"width":900,"height":1000,"top":5,"bottom":"4%","left":" 5% ","right":null,"extra":"x"})",
       R"({"bottom":"4%","height":1000,"left":"5%","right":"0","top":"5%","width":900})"},
      {R"({"width":" 899.5 ","height":1e3,"top":2.5,"bottom":5.0,"left":-1,"right":"  "})",
       R"({"bottom":"5.0%","height":1000,"left":"-1%","right":"0","top":"2.5%","width":900})"},
      {R"({"width":0.4,"height":10,"top":true,"bottom":[],"left":{},"right":"x"})",
       R"({"bottom":"0","height":10,"left":"0","right":"x","top":"0","width":0})"},
      {R"({"width":0,"height":10})", nullptr},
      {R"({"width":-3,"height":10})", nullptr},
      {R"({"width":"abc","height":10})", nullptr},
      {R"({"width":"0x10","height":10})", nullptr},
      {R"({"width":"inf","height":10})", nullptr},
      {R"({"width":true,"height":10})", nullptr},
      {R"({"height":10})", nullptr},
      {R"([900,1000])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto n = normalize_board_config(Json::parse(c.in));
    if (!c.out) {
      EXPECT_FALSE(n);
    } else {
      ASSERT_TRUE(n);
      // Comparing text works because nlohmann::json sorts the keys of an object, whatever their
      // order in the input.
      EXPECT_EQ(n->dump(), c.out);
    }
  }
}

class BoardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp ? tmp : "/tmp") + "/boards-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of `t`, which
    // afterwards holds the real name.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    base_ = t;
    dir_ = base_ / fs::u8path(kBoardFolderRelative);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path put(const std::string& name, const Bytes& b) {
    fs::path p = dir_ / fs::u8path(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }
  // A missing file gives an empty result, not an error.
  Bytes get(const std::string& name) {
    std::ifstream f(dir_ / fs::u8path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // Counts direct entries, subfolders included, so a temporary file left behind changes the
  // number.
  std::size_t files_in_folder() {
    return std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  }
  fs::path base_, dir_;
};

const Json kConfig = Json::parse(R"({"width":900,"height":1000,"top":"4%","bottom":"4%","left":"5%","right":"5%"})");
const char* kStored = R"({"bottom":"4%","height":1000,"left":"5%","right":"5%","top":"4%","width":900})";

TEST_F(BoardCommands, WriteThenReadEveryKind) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"护眼绿.png", testing::make_png(30, 20)},
      {"b.jpg", testing::make_jpeg(30, 20)},
      {"c.webp", testing::make_webp_lossy(30, 20)},
      {"jpeg-inside.png", testing::make_jpeg(30, 20)},  // container by content
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.bytes);
    auto r = board_image_write_config(base_, c.name, kConfig);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::string("已写入；复核读回：") + kStored);
    // Spaces around the name, the ideographic one (U+3000) included, must be trimmed before the
    // lookup.
    auto back = board_image_config(base_, std::string("  ") + c.name + "\u3000");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dump(), kStored);
  }
  EXPECT_TRUE(testing::decode_webp(get("c.webp")));
  // The calibration went in as JPEG metadata despite the name; the file still decodes as JPEG.
  EXPECT_TRUE(testing::decode_jpeg(get("jpeg-inside.png")));
  EXPECT_EQ(files_in_folder(), 4u) << "no temporary file may stay behind";
}

TEST_F(BoardCommands, PixelSizeFilledInWhenWidthIsNotANumber) {
  put("a.png", testing::make_png(30, 20));
  auto cfg = kConfig;
  // Normalisation alone accepts numeric text, but the write command wants a real number here.
  // Otherwise it takes both sizes from the image, so the valid height of 1000 gives way to 20 as
  // well.
  cfg["width"] = "900";
  auto r = board_image_write_config(base_, "a.png", cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(board_image_config(base_, "a.png")->at("width"), 30);
  EXPECT_EQ(board_image_config(base_, "a.png")->at("height"), 20);

  put("j.png", testing::make_jpeg(30, 20));  // the PNG decoder picked by the extension fails
  // An empty object has no width, which forces the pixel size to be read. With a numeric width the
  // same kind of file is accepted, as "jpeg-inside.png" shows above.
  auto bad = board_image_write_config(base_, "j.png", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("读取图片尺寸失败: ", 0), 0u) << bad.error();
}

TEST_F(BoardCommands, RefusalsLeaveTheImageUntouched) {
  Bytes gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  put("old.png", testing::make_png(30, 20));
  ASSERT_TRUE(board_image_write_config(base_, "old.png", kConfig));
  // Taken after a successful write, so the later comparisons show that the stored calibration
  // survives too, not just the picture.
  Bytes calibrated = get("old.png");
  put("g.gif", gif);
  fs::create_directories(dir_ / "sub");
  put("sub/x.png", testing::make_png(4, 4));

  auto tiny = kConfig;
  // Above zero but rounded to 0: normalisation lets it through, the write command refuses it.
  tiny["width"] = 0.4;
  struct Case {
    const char* name;
    Json config;
    std::string error;
  } cases[] = {
      {"old.png", tiny, kConfigInvalidText},
      {"old.png", Json::array(), kConfigNotObjectText},
      {"g.gif", kConfig, kUnsupportedImageText},
      {"清新.jfif", kConfig, kBoardNotInFolderText},
      {"sub", kConfig, kBoardNotInFolderText},
      {"sub/x.png", kConfig, kBadBoardNameText},
      {"..", kConfig, kBadBoardNameText},
      {"  ", kConfig, kBadBoardNameText},
      {"a\\b.png", kConfig, kBadBoardNameText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = board_image_write_config(base_, c.name, c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Reading reports a missing calibration or a bad name as a null value, not as an error.
    // "old.png" still has the one written before the loop.
    EXPECT_EQ(board_image_config(base_, c.name)->is_null(), std::string(c.name) != "old.png");
  }
  EXPECT_EQ(get("old.png"), calibrated);
  EXPECT_EQ(get("g.gif"), gif);
  for (const char* n : {"sub/x.png", "..", "", "清新.jfif"}) EXPECT_TRUE(board_image_config(base_, n)->is_null()) << n;

  // A failing write (disk full) leaves the calibrated image and no temporary file.
  auto r = board_image_write_config(base_, "old.png", kConfig, [](int, std::span<const std::uint8_t>) {
    // Replaces the step that writes the bytes and fails before any reach the descriptor. Its text
    // must come back behind the command's own prefix.
    return Status(Err{"No space left on device (os error 28)"});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入图片失败: No space left on device (os error 28)");
  EXPECT_EQ(get("old.png"), calibrated);
  // The three are old.png, g.gif and the folder "sub".
  EXPECT_EQ(files_in_folder(), 3u);
}

TEST_F(BoardCommands, ReplyReportsTheCalibrationReadBack) {
  // An earlier "Comment" chunk with another calibration comes first when reading.
  Bytes png = testing::make_png(8, 8);
  std::string other = R"({"width":1,"height":2})";
  // A PNG text chunk holds the keyword, a zero byte and then the text.
  Bytes data{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  data.insert(data.end(), other.begin(), other.end());
  // The length is big-endian and just its lowest byte is filled in, so the data must stay below
  // 256 bytes; here it is 8 + 22 = 30.
  Bytes c{0, 0, 0, std::uint8_t(data.size()), 't', 'E', 'X', 't'};
  c.insert(c.end(), data.begin(), data.end());
  // Skips the four length bytes, which the checksum does not cover.
  uLong crc = crc32(0, c.data() + 4, uInt(c.size() - 4));
  for (int sh = 24; sh >= 0; sh -= 8) c.push_back(std::uint8_t(crc >> sh));
  // 33 is the 8-byte signature plus the 25 bytes of the IHDR chunk.
  png.insert(png.begin() + 33, c.begin(), c.end());  // after IHDR
  put("p.png", png);
  auto r = board_image_write_config(base_, "p.png", kConfig);
  ASSERT_TRUE(r) << r.error();
  // The write succeeds, yet the reply shows the earlier chunk's 1 by 2 and not kConfig: it repeats
  // what a reader will find, not what was sent.
  EXPECT_EQ(*r, R"(已写入；复核读回：{"bottom":"0","height":2,"left":"0","right":"0","top":"0","width":1})");
}

}  // namespace
}  // namespace zentho::skins
