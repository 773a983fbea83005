// Skin kinds, the image helpers, piece-set detection and the per-path import of board images
// and piece-set archives.
#include "skins/piece_set.h"
#include "skins/skin_images.h"
#include "skins/skin_import.h"
#include "skins/skin_kinds.h"
#include "skins/image_text.h"
#include "skins/board_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "archive_fixtures.h"
#include "image_fixtures.h"
#include "largest_malloc.h"

namespace zentho::skins {
namespace {

using testing::ArchiveItem;
using testing::Bytes;
using testing::kPieceCodes;
using testing::make_archive;
using testing::piece_set_items;

// Gives each test its own temporary tree. Chosen files go into src_ and imports into other folders
// under base_, so a listing of a target folder shows what the import left there and not the
// inputs.
class SkinDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp ? tmp : "/tmp") + "/skins-XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    base_ = t;
    src_ = base_ / "src";
    fs::create_directories(src_);
  }
  void TearDown() override { fs::remove_all(base_); }
  // Writes a file to be imported and returns its path. The name is UTF-8 and may contain folders,
  // which are created; a file of the same name is overwritten.
  fs::path put(const std::string& name, const Bytes& b) {
    fs::path p = src_ / fs::u8path(name);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }
  fs::path base_, src_;
};

// A BMP of 2 × 2 pixels, 24 bits, and the same header claiming a width of `w`.
Bytes make_bmp(std::int32_t w = 2) {
  // The header takes 54 bytes and the pixels 16, which gives the file size of 70 written here and
  // the pixel offset of 54.
  Bytes b = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0};
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  // A different w changes this field alone; the stated file size and the pixel data stay those of
  // a 2 × 2 image.
  put32(std::uint32_t(w));
  put32(2);
  b.insert(b.end(), {1, 0, 24, 0});
  for (int i = 0; i < 6; ++i) put32(0);
  b.resize(b.size() + 16, 0x7F);  // two rows of 6 bytes padded to 8
  return b;
}

// An icon holding one PNG image.
Bytes make_ico(const Bytes& png) {
  // The directory takes 6 bytes and its one entry 16, so the image starts at offset 22, the value
  // written below. The entry says 4 × 4, so the PNG passed in should have that size.
  Bytes b = {0, 0, 1, 0, 1, 0, 4, 4, 0, 0, 1, 0, 32, 0};
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(png.size() >> (8 * i)));
  b.insert(b.end(), {22, 0, 0, 0});
  b.insert(b.end(), png.begin(), png.end());
  return b;
}

const Bytes kGif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0,
                    '!', 0xF9, 4, 1, 0, 0, 0, 0, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'};

TEST(SkinKinds, KindsFoldersAndOutcomeJson) {
  EXPECT_EQ(*parse_skin_kind("board"), SkinKind::Board);
  EXPECT_EQ(*parse_skin_kind("piece"), SkinKind::Piece);
  // Kinds are matched exactly, with no folding of case, and the error repeats the refused text.
  for (const char* bad : {"Board", "pieces", "", "BOARD"})
    EXPECT_EQ(parse_skin_kind(bad).error(), std::string("不支持的皮肤类型: ") + bad);
  EXPECT_EQ(*skin_root_dir("/opt/z", SkinKind::Piece), fs::u8path("/opt/z/resources/棋子"));
  EXPECT_EQ(skin_root_dir("", SkinKind::Board).error().rfind("无法定位棋盘皮肤目录: ", 0), 0u);
  EXPECT_EQ(outcome_file_name("/a/b/水墨.png"), "水墨.png");
  // A trailing slash is ignored, while the root has no name to give.
  EXPECT_EQ(outcome_file_name("/a/dir/"), "dir");
  EXPECT_EQ(outcome_file_name("/"), "");
  // A byte that is not valid UTF-8 is shown as U+FFFD, so the outcome can still be written as
  // JSON, which must be valid Unicode.
  EXPECT_EQ(outcome_file_name(fs::path("/x/\xff.png")), "\xEF\xBF\xBD.png");
  std::vector<SkinImportOutcome> o = {{"a.png", "a.png", std::nullopt}, {"", std::nullopt, "坏"}};
  EXPECT_EQ(outcomes_to_json(o).dump(),
            R"([{"file":"a.png","value":"a.png","error":null},{"file":"","value":null,"error":"坏"}])");
}

TEST(SkinImages, ExtensionsAndNames) {
  // The text after the last dot counts, in lower case, and a trailing slash is ignored. A name
  // that merely starts with a dot has no extension, which is why an import of `.png` is refused
  // for its extension further down.
  struct {
    const char* path;
    const char* ext;
  } exts[] = {{"/x/Photo.PNG", "png"}, {"a.tar.GZ", "gz"}, {".png", ""}, {"noext", ""}, {"dir/..", ""},
              {"a..png", "png"},      {"x/b.JfIf/", "jfif"}};
  for (const auto& c : exts) EXPECT_EQ(lower_file_extension(c.path), c.ext) << c.path;

  // Names close to the reserved device names are fine: COM0, COM10 and console are not reserved
  // themselves.
  for (const char* ok : {"COM0.png", "COM10.png", "console.png", "Photo.PNG", "a b.png", "木纹.zip"})
    EXPECT_TRUE(sanitize_skin_name(ok)) << ok;
  // The folder and the extension go, then the blanks on both sides, the ideographic space
  // included.
  EXPECT_EQ(*sanitize_skin_name(fs::u8path("/d/ 水墨\u3000.jpg")), "水墨");
  // Unlike skin_folder_name, this refuses a bad name and does not repair it. Device names are
  // caught in any case and with a further dot, as in `con.old.png`; `a..png` fails because its
  // stem ends in a dot. The literal with \x85 is split so that the `b` after it is not read as
  // another hex digit.
  for (const char* bad : {"CON.png", "con.old.png", "nul.gif", "LPT1.jpg", "a..png", "a\tb.png", "a|b.png",
                          "a\xC2\x85" "b.png", "..png", " .png", "x:y.png"})
    EXPECT_EQ(sanitize_skin_name(bad).error(), kBadSkinNameText) << bad;
  // Number 1 is the plain name, so the first copy gets the suffix 2.
  EXPECT_EQ(unique_skin_stem("Set", 1), "Set");
  EXPECT_EQ(unique_skin_stem("Set", 1000), "Set（1000）");
}

TEST(SkinImages, DecodeCheckPerFormat) {
  Bytes png = testing::make_png(4, 4);
  Bytes cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  Bytes bmp = make_bmp();
  // Keeps the 54 header bytes and 6 of the 16 pixel bytes, so the header is intact and the failure
  // comes from the missing pixels.
  Bytes bmp_cut(bmp.begin(), bmp.begin() + 60);
  struct {
    const char* what;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"png", png, true},
      {"jpeg", testing::make_jpeg(8, 8), true},
      {"webp", testing::make_webp_lossy(8, 8), true},
      {"gif", kGif, true},
      {"bmp", make_bmp(), true},
      {"ico", make_ico(png), true},
      {"truncated png", cut, false},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, false},
      {"bmp 16385 wide", make_bmp(16385), false},
      {"png 16385 wide", testing::make_png(16385, 1), false},
      {"bmp without pixels", bmp_cut, false},
  };
  for (const auto& c : cases) {
    auto st = check_image_decodes(c.bytes);
    EXPECT_EQ(bool(st), c.ok) << c.what;
    if (!st) {
      EXPECT_EQ(st.error().rfind("图片损坏、格式不支持或尺寸过大：", 0), 0u) << c.what;
    }
  }
  // 16384 is the largest side accepted; the two rows with 16385 are one past it.
  EXPECT_TRUE(check_image_decodes(testing::make_png(16384, 1)));
}

TEST_F(SkinDir, BoardImageImport) {
  // The folder does not exist yet; the first import has to create it.
  fs::path boards = base_ / "resources/棋盘";
  Bytes png = testing::make_png(4, 4);
  fs::path photo = put("Photo.PNG", png);
  // The extension is stored in lower case, so Photo.PNG becomes Photo.png. Importing the same file
  // again adds a numbered copy and does not overwrite the first.
  EXPECT_EQ(*import_board_image(boards, photo), "Photo.png");
  EXPECT_EQ(*import_board_image(boards, photo), "Photo（2）.png");
  EXPECT_EQ(*import_board_image(boards, photo), "Photo（3）.png");
  EXPECT_EQ(testing::file_bytes(boards / "Photo（2）.png"), png);
  // A JPEG named .png is taken as it is.
  Bytes jpeg = testing::make_jpeg(8, 8);
  // The extension chooses whether a file is accepted, the content whether it decodes; the two need
  // not agree, and the bytes are stored without re-encoding.
  EXPECT_EQ(*import_board_image(boards, put("board.png", jpeg)), "board.png");
  EXPECT_EQ(testing::file_bytes(boards / "board.png"), jpeg);

  // The rows fail at different steps: extension, name, decoding and reading. `.png` has no
  // extension by the rule above, so it gets the extension text and not the one for a bad name.
  struct {
    fs::path path;
    std::string error;
  } refusals[] = {
      {put("photo.tiff", png), kBoardExtensionText},
      {put(".png", png), kBoardExtensionText},
      {put("CON.png", png), kBadSkinNameText},
      {put("text.png", Bytes{'x', 'y', 'z'}), "图片损坏、格式不支持或尺寸过大："},
      {src_ / "missing.png", "无法读取图片："},
  };
  for (const auto& r : refusals) {
    auto got = import_board_image(boards, r.path);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error().rfind(r.error, 0), 0u) << got.error();
  }
  // The listing is exact, so it also shows that the refused files left nothing behind.
  EXPECT_EQ(testing::sorted_names(boards), (std::vector<std::string>{"Photo.png", "Photo（2）.png", "Photo（3）.png", "board.png"}));

  // Names 1 … 1000 taken.
  fs::path full = base_ / "full";
  fs::create_directories(full);
  // Empty files are enough, because a name is taken as soon as a file with it exists.
  std::ofstream(full / "a.png");
  for (int n = 2; n <= 1000; ++n) std::ofstream(full / fs::u8path(unique_skin_stem("a", n) + ".png"));
  EXPECT_EQ(import_board_image(full, put("a.png", png)).error(), kTooManySameNameText);
}

TEST_F(SkinDir, SizeLimitOfTheChosenFile) {
  fs::path boards = base_ / "resources/棋盘";
  // A file of exactly the limit passes the size check and fails later, at decoding; one byte more
  // is refused by the size text. The two messages tell which check was reached.
  for (std::uintmax_t size : {MAX_SKIN_SOURCE_BYTES, MAX_SKIN_SOURCE_BYTES + 1}) {
    fs::path p = src_ / "big.png";
    { std::ofstream(p).put('\x89'); }
    // Extends the one-byte file with zeros, so no 64 MB buffer is needed in the test.
    fs::resize_file(p, size);
    auto o = import_skin_path("board", boards, p);
    ASSERT_TRUE(o.error);
    if (size == MAX_SKIN_SOURCE_BYTES) {
      EXPECT_EQ(o.error->rfind("图片损坏、格式不支持或尺寸过大：", 0), 0u) << *o.error;
    } else {
      EXPECT_EQ(*o.error, "请选择不超过 64 MB 的本地文件，不支持文件夹");
    }
  }
}

std::vector<std::string> targets(const std::vector<PieceSetFile>& set) {
  std::vector<std::string> out;
  for (const auto& f : set) out.push_back(f.target_name);
  return out;
}

// Takes the names of the fixture's archive items, so detection is tested on the same spelling that
// the import tests pack. `red` picks the letter that the red pieces start with, w or r.
std::vector<std::string> names_of(const std::string& folder, const std::string& ext, char red = 'w') {
  std::vector<std::string> out;
  for (const auto& it : piece_set_items(folder, ext, red)) out.push_back(it.name);
  return out;
}

// Joins two name lists; the left one is taken by value, so the lists that several rows share are
// not changed.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PieceSetDetection, Table) {
  // The expected order is that of kPieceCodes, whatever the order or spelling of the entries, and
  // red pieces carry the w names.
  std::vector<std::string> png_targets;
  for (const auto& c : kPieceCodes) png_targets.push_back(c + ".png");
  std::vector<std::string> mixed;
  for (const auto& c : kPieceCodes) mixed.push_back(std::string(1, char(std::toupper(c[0]))) + c[1] + ".PnG");
  auto all_w = names_of("", "png"), all_r = names_of("", "png", 'r'), all_jpg = names_of("", "jpg");
  // half_w and half_r together cover each code once, but neither spelling is complete alone: the w
  // list gives the first 11 names and the r list the rest. That mixture must not pass as a set.
  std::vector<std::string> half_w(all_w.begin(), all_w.begin() + 11);
  std::vector<std::string> half_r(all_r.begin() + 11, all_r.end());
  std::vector<std::string> half_r_all(all_r.begin() + 7, all_r.end());
  // A set is complete within one folder, one extension and one spelling of red, which is why a
  // single ba.jpeg among jpg files breaks it. Two complete sets are refused, not chosen between,
  // except for w and r side by side. An unsafe name refuses the whole list even next to a complete
  // set, and so does a repeated name, where `/` and `\\` count as the same separator.
  struct {
    const char* what;
    std::vector<std::string> names;
    std::string error;  // empty: a set with png_targets
  } cases[] = {
      {"top level", names_of("", "png"), ""},
      {"in a folder, with folder entries", std::vector<std::string>{"木纹/"} + names_of("木纹/", "png"), ""},
      {"mixed case", mixed, ""},
      {"red with r", names_of("set\\", "png", 'r'), ""},
      {"w and r both complete", half_r_all + all_w, ""},
      {"extra ba.jpg and a cover", names_of("", "png") + std::vector<std::string>{"ba.jpg", "cover.png"}, ""},
      {"w half and r half", half_w + half_r, kNoPieceSetText},
      {"jpeg and jpg", std::vector<std::string>{"ba.jpeg"} +
                            std::vector<std::string>(all_jpg.begin() + 1, all_jpg.end()),
       kNoPieceSetText},
      {"empty", {}, kNoPieceSetText},
      {"two extensions", names_of("", "png") + names_of("", "jpg"), kSeveralPieceSetsText},
      {"two folders", names_of("a/", "png") + names_of("b/", "png"), kSeveralPieceSetsText},
      {"climbing", names_of("", "png") + std::vector<std::string>{"../x.png"}, kUnsafeEntryText},
      {"absolute", std::vector<std::string>{"/x.txt"} + names_of("", "png"), kUnsafeEntryText},
      {"backslash absolute", std::vector<std::string>{"\\x.png"}, kUnsafeEntryText},
      {"drive", std::vector<std::string>{"C:/x.png"}, kUnsafeEntryText},
      {"folder ../", std::vector<std::string>{"../"}, kUnsafeEntryText},
      {"control character", std::vector<std::string>{"a\x01.png"}, kUnsafeEntryText},
      {"C1 control", std::vector<std::string>{"a\xC2\x9F.png"}, kUnsafeEntryText},
      {"duplicate text file", std::vector<std::string>{"set/readme.txt", "set\\readme.txt"}, kDuplicateEntryText},
      {"dots are names", names_of(".../", "png") + std::vector<std::string>{"a..b"}, ""},
  };
  for (const auto& c : cases) {
    auto r = find_piece_set(c.names);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(targets(*r), png_targets) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // Entry names keep their folder and spelling; the r set maps onto w targets.
  auto r = find_piece_set(names_of("set\\", "png", 'r'));
  // The original spelling has to survive, because the entry is looked up in the archive by it,
  // while target_name is what gets written to disk.
  EXPECT_EQ(r->back().entry_name, "set\\rr.png");
  auto both = find_piece_set(half_r_all + all_w);
  // When both spellings are complete, the w images are taken.
  EXPECT_EQ(both->back().entry_name, "wr.png");
  // The dot-named folder "..." is a plain folder.
  EXPECT_EQ(find_piece_set(names_of(".../", "png"))->front().entry_name, ".../ba.png");
}

TEST_F(SkinDir, ImportOutcomesPerKind) {
  fs::path boards = base_ / "resources/棋盘", pieces = base_ / "resources/棋子";
  Bytes zip = make_archive("zip", piece_set_items("木纹/"));
  fs::path set_zip = put("Set.ZIP", zip);
  fs::path set_7z = put("红.7Z", make_archive("7zip", piece_set_items("", "png", 'r')));
  // A folder named like an archive: the extension is fine, so the refusal must come from the check
  // for a regular file.
  fs::create_directories(src_ / "folder.zip");
  // The rows run in order on the same target folders: the second import of Set.ZIP gets the suffix
  // because the first has taken the name. The extension picks the reader, so a ZIP named .rar is
  // refused outright and one named .7z fails in the 7Z reader. A piece value is the folder name,
  // `|||` and the extension of its images.
  struct {
    const char* kind;
    fs::path path;
    const char* value;  // or the start of the error
    bool ok;
  } cases[] = {
      {"piece", set_zip, "Set|||png", true},
      {"piece", set_zip, "Set（2）|||png", true},
      {"piece", set_7z, "红|||png", true},
      {"board", put("水墨.png", testing::make_png(4, 4)), "水墨.png", true},
      {"board", src_ / "folder.zip", "请选择不超过 64 MB 的本地文件，不支持文件夹", false},
      {"piece", src_ / "folder.zip", "请选择不超过 64 MB 的本地文件，不支持文件夹", false},
      {"piece", src_ / "gone.zip", "无法读取原文件：", false},
      {"piece", put("Set.rar", zip), "棋子请选择 ZIP 或 7Z 压缩包", false},
      {"piece", put("zip.7z", zip), "读取 7Z 失败（加密包请先解密）：", false},
      {"piece", put("junk.zip", Bytes(100, 'j')), "读取 ZIP 目录失败：", false},
      {"piece", put("CON.zip", zip), kBadSkinNameText, false},
      {"piece", put("nothing.zip", make_archive("zip", {{ArchiveItem::File, "a.txt", {'a'}, ""}})), kNoPieceSetText,
       false},
  };
  for (const auto& c : cases) {
    auto o = import_skin_path(c.kind, std::string(c.kind) == "board" ? boards : pieces, c.path);
    EXPECT_EQ(o.file, outcome_file_name(c.path));
    if (c.ok) {
      ASSERT_TRUE(o.value) << c.path << ": " << o.error.value_or("");
      EXPECT_FALSE(o.error);
      EXPECT_EQ(*o.value, c.value);
    } else {
      ASSERT_TRUE(o.error) << c.path;
      EXPECT_FALSE(o.value);
      EXPECT_EQ(o.error->rfind(c.value, 0), 0u) << *o.error;
    }
  }
  std::vector<std::string> files;
  for (const auto& c : kPieceCodes) files.push_back(c + ".png");
  // Three good archives, three folders: a refused archive leaves none, not even an empty one.
  EXPECT_EQ(testing::sorted_names(pieces), (std::vector<std::string>{"Set", "Set（2）", "红"}));
  EXPECT_EQ(testing::sorted_names(pieces / "红"), files) << "r images are written as w";
  EXPECT_EQ(testing::file_bytes(pieces / "Set" / "wk.png"), testing::make_png(4, 4));
}

// Archives built to attack the importer: each is refused and nothing is installed.
TEST_F(SkinDir, HostileArchivesAreRefused) {
  fs::path pieces = base_ / "resources/棋子";
  // Returns a copy of the items with `extra` in place of the one at `replace`, or appended. The
  // default SIZE_MAX lies beyond any list, so it means append.
  auto with = [](std::vector<ArchiveItem> items, ArchiveItem extra, std::size_t replace = SIZE_MAX) {
    if (replace < items.size()) items[replace] = extra;
    else items.push_back(extra);
    return items;
  };
  // One byte over the limit for a single image; zeros pack well, so the archive itself stays
  // small.
  Bytes zeros(MAX_PIECE_IMAGE_BYTES + 1, 0);
  auto set = piece_set_items("");
  // Index 3 is the place of bk.png in the set: replacing it there keeps the name from occurring
  // twice, which would be refused for another reason. In a 7Z a link is refused even outside the
  // set, as `d` shows. The 7Z bomb has a longer text than the ZIP one because its error is wrapped
  // by the unpacking step.
  struct {
    const char* name;
    Bytes archive;
    std::string error;
  } cases[] = {
      {"link.zip", make_archive("zip", with(set, {ArchiveItem::Symlink, "bk.png", {}, "/etc/passwd"}, 3)),
       "棋子图片不能是目录或链接"},
      {"dotdot.zip", make_archive("zip", with(set, {ArchiveItem::File, "../evil.png", {'x'}, ""})), kUnsafeEntryText},
      {"abs.7z", make_archive("7zip", with(set, {ArchiveItem::File, "/abs.png", {'x'}, ""})), kUnsafeEntryText},
      {"link.7z", make_archive("7zip", with(set, {ArchiveItem::Symlink, "d", {}, "/tmp"})),
       "不支持含删除标记或文件链接的棋子包"},
      {"bomb.zip", make_archive("zip", with(set, {ArchiveItem::File, "bk.png", zeros, ""}, 3)),
       "压缩包展开数据过大（单枚棋子最多 8 MB）"},
      {"bomb.7z", make_archive("7zip", with(set, {ArchiveItem::File, "bk.png", zeros, ""}, 3)),
       "解压 7Z 失败：压缩包展开数据过大（单枚棋子最多 8 MB）"},
      {"notimage.zip", make_archive("zip", with(set, {ArchiveItem::File, "bk.png", {'n', 'o'}, ""}, 3)),
       "图片损坏、格式不支持或尺寸过大："},
  };
  for (const auto& c : cases) {
    auto o = import_skin_path("piece", pieces, put(c.name, c.archive));
    ASSERT_TRUE(o.error) << c.name;
    EXPECT_EQ(o.error->rfind(c.error, 0), 0u) << c.name << ": " << *o.error;
  }
  // Too many entries: counted before any data is read.
  std::vector<ArchiveItem> many = set;
  // The <= makes one entry more than MAX_ZIP_ENTRIES; the pop_back below brings the list to
  // exactly the limit, which is accepted.
  for (std::size_t i = many.size(); i <= MAX_ZIP_ENTRIES; ++i)
    many.push_back({ArchiveItem::File, "f" + std::to_string(i), {}, ""});
  EXPECT_EQ(import_skin_path("piece", pieces, put("many.zip", make_archive("zip", many))).error,
            "压缩包内文件过多，请只打包一套棋子");
  many.pop_back();
  EXPECT_TRUE(import_skin_path("piece", pieces, put("ok.zip", make_archive("zip", many))).value);
  // A 7z whose declared sizes pass 128 MiB, in an entry that is not part of the set.
  Bytes huge(MAX_7Z_UNPACKED_BYTES - 100, 0);
  // The filler alone is 100 bytes under the limit, and the images of the set carry the sum over
  // it. So the sizes of all entries are added up, not just those that would be written.
  auto big = with(set, {ArchiveItem::File, "filler.bin", huge, ""});
  EXPECT_EQ(import_skin_path("piece", pieces, put("huge.7z", make_archive("7zip", big, "deflate"))).error,
            "压缩包展开数据超过 128 MB");
  EXPECT_EQ(testing::sorted_names(pieces), std::vector<std::string>{"ok"}) << "only the good archive was installed";
}

TEST_F(SkinDir, FailedWriteLeavesNoSetFolder) {
  fs::path pieces = base_ / "resources/棋子";
  fs::path zip = put("Set.zip", make_archive("zip", piece_set_items("")));
  // The seventh write fails, after six images have really been written, so there is a partly
  // filled folder to clean up. The count runs through the seam, and the import itself is the
  // normal one.
  int writes = 0;
  ImportSeams seams;
  seams.write_file = [&](const fs::path& file, std::span<const std::uint8_t>) -> Status {
    if (++writes == 7) return Err{"No space left on device (os error 28)"};
    std::ofstream(file) << "x";
    return ok_status();
  };
  auto o = import_skin_path("piece", pieces, zip, seams);
  EXPECT_EQ(o.error, "写入棋子皮肤失败：No space left on device (os error 28)");
  EXPECT_TRUE(testing::sorted_names(pieces).empty());
  // The paths of one call are independent: good, folder, bad.
  auto all = import_skin_files(SkinKind::Piece, {zip, src_, put("bad.zip", Bytes{1, 2, 3})}, pieces);
  ASSERT_EQ(all.size(), 3u);
  // The name comes without a suffix, so the failed attempt above has also left `Set` free. A
  // folder and a broken archive in the same call do not affect this result.
  EXPECT_EQ(all[0].value, "Set|||png");
  EXPECT_TRUE(all[1].error && all[2].error);
}

}  // namespace
}  // namespace zentho::skins

namespace zentho::skins {
namespace {

// PNG stores its chunk lengths with the highest byte first, unlike the BMP and icon fields above.
Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

// A 1 × 1 PNG's signature and header chunk, then a chunk of `type` declaring 0x7fffffff bytes.
Bytes png_with_huge_chunk(const char* type) {
  Bytes png = testing::make_png(1, 1);
  // 33 bytes are the 8-byte signature and the header chunk: 4 for the length, 4 for the type, 13
  // of data and 4 for the checksum. The false chunk therefore starts at offset 33, as the error
  // texts say.
  Bytes b(png.begin(), png.begin() + 33);
  auto len = be32(0x7fffffff);
  b.insert(b.end(), len.begin(), len.end());
  // Copies four characters without a check, so `type` must have at least four.
  b.insert(b.end(), type, type + 4);
  // 33 + 4 + 4 + 15 gives the 56 bytes named in the expected errors.
  b.resize(b.size() + 15, 0);
  return b;
}

// Lengths an image declares are checked against the bytes there are before any decoder (or
// our size and calibration readers) allocates for them: a 56-byte PNG whose text chunk
// claims 2 GiB is refused without a large allocation.
TEST(SkinImages, DeclaredSizesAreCheckedBeforeAllocating) {
  Bytes jpeg = testing::make_jpeg(8, 8);
  Bytes jpeg_app1 = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x', 'i', 'f', 0, 0};
  Bytes webp = testing::make_webp_lossy(8, 8);
  Bytes webp_riff = webp, webp_chunk = webp;
  // RIFF sizes have the lowest byte first, so FF FF FF 7F reads as 2147483647. Bytes 4 to 7 hold
  // the size of the whole file's content, bytes 16 to 19 that of the first chunk, whose type
  // starts at offset 12.
  webp_riff[4] = webp_riff[5] = webp_riff[6] = 0xFF, webp_riff[7] = 0x7F;
  webp_chunk[16] = webp_chunk[17] = webp_chunk[18] = 0xFF, webp_chunk[19] = 0x7F;
  struct Case {
    const char* what;
    Bytes bytes;
    const char* ext;
    std::string error;
  } cases[] = {
      {"png tEXt", png_with_huge_chunk("tEXt"), "x.png", "PNG 数据块 tEXt 声明长度 2147483647 字节（位于偏移 33），超出文件大小 56 字节"},
      {"png iCCP", png_with_huge_chunk("iCCP"), "x.png", "PNG 数据块 iCCP 声明长度 2147483647 字节（位于偏移 33），超出文件大小 56 字节"},
      {"png eXIf", png_with_huge_chunk("eXIf"), "x.png", "PNG 数据块 eXIf 声明长度 2147483647 字节（位于偏移 33），超出文件大小 56 字节"},
      {"jpeg APP1", jpeg_app1, "x.jpg", "JPEG 段 FFE1 声明长度 65535 字节（位于偏移 4），超出文件大小 12 字节"},
      {"webp RIFF", webp_riff, "x.webp", "WebP RIFF 声明长度 2147483647 字节（位于偏移 4），超出文件大小 " + std::to_string(webp.size()) + " 字节"},
      {"webp chunk", webp_chunk, "x.webp", "WebP 数据块 VP8  声明长度 2147483647 字节（位于偏移 12），超出文件大小 " + std::to_string(webp.size()) + " 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset after the table is built, so that its own buffers do not count; the largest request is
    // then read once for all three readers and must stay under 1 MiB.
    testing::reset_largest_malloc();
    auto st = check_image_decodes(c.bytes);
    auto size = image_pixel_size(c.ext, c.bytes);
    (void)read_image_description_bytes(c.bytes);
    EXPECT_LT(testing::largest_malloc(), std::size_t(1) << 20);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "图片损坏、格式不支持或尺寸过大：" + c.error);
    ASSERT_FALSE(size.ok());
    // The pixel size reader reports the same finding without the prefix that check_image_decodes
    // puts before it.
    EXPECT_EQ(size.error(), c.error);
  }
  // Sound images of each walked format pass the walk.
  for (const Bytes& good : {testing::make_png(3, 3), jpeg, webp, testing::make_webp_lossless(4, 4)})
    EXPECT_TRUE(check_declared_sizes(good));
}

}  // namespace
}  // namespace zentho::skins
