// Installing downloaded skins, and what a kill -9 in the middle of an installation, an import
// or a calibration write leaves behind.
#include "skins/board_config.h"
#include "skins/skin_images.h"
#include "skins/skin_import.h"
#include "skins/skin_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "archive_fixtures.h"
#include "image_fixtures.h"

namespace zentho::skins {
namespace {

using testing::ArchiveItem;
using testing::Bytes;
using testing::make_archive;
using testing::piece_set_items;

// Any non-empty file counts as an image here; the real test is the download side's.
bool any_file(const fs::path& dir) {
  // The walk is recursive, so an image below a kept inner folder counts too. A zero-byte file does
  // not, which is why the text only case further down, with its empty readme.txt, is refused.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.file_size() > 0) return true;
  return false;
}

// Gives a test its own temporary tree and removes it afterwards. SetUp creates base_ alone;
// pieces_ and boards_ are just paths until an install or the test itself makes the folders.
class InstallDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp ? tmp : "/tmp") + "/install-XXXXXX";
    // mkdtemp writes the final name over the XXXXXX in t, so base_ has to be taken from t after
    // this call.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    base_ = t;
    // board_image_write_config is given base_ and has to find b.png in boards_, so these subfolder
    // names must match the ones the tested code uses.
    pieces_ = base_ / "resources/棋子";
    boards_ = base_ / "resources/棋盘";
  }
  void TearDown() override { fs::remove_all(base_); }
  // Lists dir as sorted relative paths, folders with a trailing slash. Directory order is
  // unspecified, so without the sort neither two snapshots nor front() could be compared. A
  // missing dir gives an empty list, which allows a snapshot before the first install.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out.push_back(e.path().lexically_relative(dir).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // A file that cannot be opened reads as empty bytes, so a missing file shows up as a mismatch
  // with the expected image.
  static Bytes read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  fs::path base_, pieces_, boards_;
};

TEST_F(InstallDir, BoardBytes) {
  Bytes png = testing::make_png(4, 4);
  struct {
    std::optional<std::string> url_ext;
    Bytes bytes;
    std::string result;  // or the start of the error
  } cases[] = {
      {"jpg", png, "木纹.jpg"},
      {std::nullopt, png, "木纹.png"},
      {std::nullopt, testing::make_jpeg(8, 8), "木纹.jpg"},
      {std::nullopt, Bytes{'<', 'p', '>'}, "不是有效图片（http://x/a）: "},
      {"png", Bytes(png.begin(), png.begin() + 30), "图片无法解码（http://x/a）: "},
  };
  // An extension from the URL decides the file name even when the bytes disagree: PNG data with
  // "jpg" becomes 木纹.jpg. Without one the content decides. The last case cuts the PNG at 30 bytes,
  // inside its 33-byte signature and header chunk, so it starts like a PNG but cannot be decoded
  // and gets another error than the HTML.
  for (const auto& c : cases) {
    auto r = install_board_bytes(boards_, "木纹", "http://x/a", c.url_ext, c.bytes);
    if (r) {
      EXPECT_EQ(*r, c.result);
    } else {
      // rfind with position 0 matches at the very start or not at all, so this is a prefix test;
      // the decoder's own wording after the prefix is left open.
      EXPECT_EQ(r.error().rfind(c.result, 0), 0u) << r.error();
    }
  }
  // The second install of a name replaces the file; no temporary file stays.
  EXPECT_EQ(read(boards_ / "木纹.jpg"), testing::make_jpeg(8, 8));
  // Replacement goes by full file name: the third case overwrote 木纹.jpg from the first, while
  // 木纹.png from the second stayed beside it. The two failed cases added nothing.
  EXPECT_EQ(tree(boards_), (std::vector<std::string>{"木纹.jpg", "木纹.png"}));
}

TEST_F(InstallDir, PieceArchiveLayouts) {
  auto set = piece_set_items("set/");
  auto flat = piece_set_items("");
  auto two_folders = piece_set_items("a/");
  two_folders.push_back({ArchiveItem::File, "b/x.txt", {'x'}, ""});
  struct {
    const char* what;
    Bytes archive;
    // A single top folder is dropped, so set/ba.png is installed as ba.png. With a/ and b/ side by
    // side there is no single folder to drop, both are kept, and a/ sorts first.
    std::string first;  // first entry of the installed tree, or the error
    bool ok;
  } cases[] = {
      {"one top folder", make_archive("zip", set), "ba.png", true},
      {"images at the top", make_archive("7zip", flat), "ba.png", true},
      {"two top folders", make_archive("zip", two_folders), "a/", true},
      {"text only", make_archive("zip", {{ArchiveItem::File, "a/readme.txt", {}, ""}}), kNoImageInArchiveText,
       false},
      {"empty archive", make_archive("zip", {}), kSuspiciousArchiveText, false},
      {"not an archive", Bytes(64, 'x'), "解压失败: ", false},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because all cases install under one name and a successful one
    // replaces the set of the case before.
    auto before = tree(pieces_);
    auto r = install_piece_archive(pieces_, "木纹", c.archive, any_file);
    if (c.ok) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, "木纹");
      EXPECT_EQ(tree(pieces_ / "木纹").front(), c.first) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().rfind(c.first, 0), 0u) << c.what << ": " << r.error();
      EXPECT_EQ(tree(pieces_), before) << "the set installed before stays: " << c.what;
    }
    // 木 begins with a byte above the ASCII range, so a leftover folder with an ASCII name would
    // sort in front of it and fail here.
    EXPECT_EQ(tree(pieces_).front().rfind("木纹", 0), 0u) << "no staging folder left: " << c.what;
  }
  // Joined to pieces_, the name ".." would mean its parent folder, so it is refused although the
  // archive itself is good.
  EXPECT_EQ(install_piece_archive(pieces_, "..", make_archive("zip", set), any_file).error(), kDotOnlySkinNameText);
  EXPECT_FALSE(archive_entries_are_safe({}));
  EXPECT_TRUE(archive_entries_are_safe({"...", "a..b", "a/b.png"}));
  // One bad entry condemns the whole list, whatever stands beside it. Two dots are refused as a
  // complete path component, with either slash, but accepted inside a name such as a..b.
  for (const char* bad : {"../evil.png", "/abs.png", "C:/x.png", "a\\..\\b.png", "x:y", " ", "a/.."})
    EXPECT_FALSE(archive_entries_are_safe({"ok.png", bad})) << bad;
}

TEST_F(InstallDir, HostileArchivesChangeNothing) {
  ASSERT_TRUE(install_piece_archive(pieces_, "旧", make_archive("zip", piece_set_items("")), any_file));
  auto before = tree(pieces_);
  auto flat = piece_set_items("");
  // Adds one entry to a copy of a set that would install by itself, so a refusal can only come
  // from that entry.
  auto plus = [&](ArchiveItem extra) {
    auto v = flat;
    v.push_back(extra);
    return v;
  };
  // One byte over the limit before the set's own images are counted. Zeros pack very small, so it
  // is the unpacked size that has to be measured, not the archive's.
  Bytes zeros(MAX_7Z_UNPACKED_BYTES + 1, 0);
  std::vector<ArchiveItem> many;
  // The <= makes MAX_ZIP_ENTRIES + 1 entries. They are all empty, so the size limit cannot be what
  // refuses them.
  for (std::size_t i = 0; i <= MAX_ZIP_ENTRIES; ++i) many.push_back({ArchiveItem::File, "f" + std::to_string(i), {}, ""});
  struct {
    const char* what;
    Bytes archive;
    const char* error;
  } cases[] = {
      // A link to an outside folder, then an entry through it.
      {"zip symlink", make_archive("zip", plus({ArchiveItem::Symlink, "d", {}, "/tmp"})), kSuspiciousArchiveText},
      {"7z symlink", make_archive("7zip", plus({ArchiveItem::Symlink, "d", {}, "/tmp"})), kSuspiciousArchiveText},
      {"hard link", make_archive("tar", plus({ArchiveItem::Hardlink, "h", {}, "/etc/passwd"})),
       kSuspiciousArchiveText},
      {"zip ..", make_archive("zip", plus({ArchiveItem::File, "../evil.png", {'x'}, ""})), kSuspiciousArchiveText},
      {"7z absolute", make_archive("7zip", plus({ArchiveItem::File, "/abs.png", {'x'}, ""})), kSuspiciousArchiveText},
      {"bomb", make_archive("zip", plus({ArchiveItem::File, "zeros", zeros, ""})), "压缩包展开数据超过 128 MB"},
      {"too many entries", make_archive("zip", many), "压缩包内文件过多，请只打包一套棋子"},
  };
  for (const auto& c : cases) {
    auto r = install_piece_archive(pieces_, "旧", c.archive, any_file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(tree(pieces_), before) << c.what;
  }
  EXPECT_FALSE(fs::exists(base_ / "evil.png"));
  // An absolute entry would land outside pieces_, where comparing the two trees cannot see it.
  EXPECT_FALSE(fs::exists("/abs.png"));
}

// Runs `work` in a child that stops when `seam` reports the named step, kills it with
// SIGKILL there, and answers whether the child reached the step.
bool kill_at_step(const std::function<void(const std::function<void(std::string_view)>&)>& work,
                  const std::string& step) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // The child gets a copy of the test's memory but works on the same disk, so what it had written
  // when killed is what the parent then examines.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    work([&](std::string_view s) {
      if (s != step) return;
      char c = 'k';
      (void)!::write(fds[1], &c, 1);
      // pause returns after a handled signal, so the loop keeps the child exactly at the step
      // until SIGKILL. No destructor or cleanup code runs after that, as in a real kill.
      for (;;) ::pause();
    });
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  // Blocks until the child reports the step or exits. The parent has closed its own write end by
  // now; otherwise a child that never reaches the step would leave this read waiting for ever
  // instead of returning 0.
  bool reached = ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return reached && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(InstallDir, KilledPieceInstallLeavesOldOrNew) {
  Bytes old_zip = make_archive("zip", piece_set_items(""));
  auto new_items = piece_set_items("", "jpg");
  Bytes new_zip = make_archive("zip", new_items);
  struct {
    std::string step;
    bool expect_new;
  } cases[] = {{"extracted", false}, {"swapped", true}};
  // "extracted" is reported before the new set takes the old one's place and "swapped" after it.
  // The sets differ in extension, so ba.png or ba.jpg tells which one is there.
  for (const auto& c : cases) {
    fs::remove_all(pieces_);
    ASSERT_TRUE(install_piece_archive(pieces_, "套", old_zip, any_file));
    auto old_tree = tree(pieces_ / "套");
    bool killed = kill_at_step(
        [&](const std::function<void(std::string_view)>& at) {
          (void)install_piece_archive(pieces_, "套", new_zip, any_file, InstallSeams{at});
        },
        c.step);
    ASSERT_TRUE(killed) << c.step;
    auto now = tree(pieces_ / "套");
    if (c.expect_new) {
      // Exactly one set of 14 images: if the new files had been merged into the old folder there
      // would be 28.
      ASSERT_EQ(now.size(), 14u) << c.step;
      EXPECT_EQ(now.front(), "ba.jpg");
    } else {
      EXPECT_EQ(now, old_tree) << c.step;
    }
    // A later installation still works and replaces whatever is there.
    ASSERT_TRUE(install_piece_archive(pieces_, "套", new_zip, any_file));
    EXPECT_EQ(tree(pieces_ / "套").front(), "ba.jpg");
  }
}

TEST_F(InstallDir, KilledBoardInstallKeepsTheOldBoard) {
  Bytes old_png = testing::make_png(4, 4), new_jpeg = testing::make_jpeg(8, 8);
  // Both installs pass "png", so the JPEG bytes are aimed at the same 木纹.png and the old file is
  // really at stake.
  ASSERT_TRUE(install_board_bytes(boards_, "木纹", "u", std::string("png"), old_png));
  ASSERT_TRUE(kill_at_step(
      [&](const std::function<void(std::string_view)>& at) {
        (void)install_board_bytes(boards_, "木纹", "u", std::string("png"), new_jpeg, InstallSeams{at});
      },
      "written"));
  EXPECT_EQ(read(boards_ / "木纹.png"), old_png);
  ASSERT_TRUE(install_board_bytes(boards_, "木纹", "u", std::string("png"), new_jpeg));
  EXPECT_EQ(read(boards_ / "木纹.png"), new_jpeg);
}

TEST_F(InstallDir, KilledImportLeavesNoSet) {
  fs::path src = base_ / "Set.zip";
  Bytes zip = make_archive("zip", piece_set_items(""));
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
  ASSERT_TRUE(kill_at_step(
      [&](const std::function<void(std::string_view)>& at) {
        ImportSeams seams;
        seams.at = at;
        (void)import_skin_path("piece", pieces_, src, seams);
      },
      "staged"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(pieces_)) left.push_back(e.path());
  // The unfinished set must not appear under its final name, so the staging folder is the single
  // entry allowed.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename().string().rfind(".import-", 0), 0u) << "only a hidden staging folder may be left";
  // A fresh staging folder may belong to a running import and stays; an old one is swept.
  EXPECT_EQ(import_skin_path("piece", pieces_, src).value, "Set|||png");
  EXPECT_TRUE(fs::exists(left[0]));
  // Sweeping goes by the folder's modification time, so setting it back an hour stands in for
  // waiting.
  fs::last_write_time(left[0], fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Unlike an install, an import never replaces a set of the same name: Set is taken by the import
  // above, so this one becomes Set（2）.
  EXPECT_EQ(import_skin_path("piece", pieces_, src).value, "Set（2）|||png");
  // A dot sorts before S, so a remaining .import- folder would come first. Set/ precedes Set（2）/
  // because the slash is a lower byte than the wide bracket.
  EXPECT_EQ(tree(pieces_).front(), "Set/");
  EXPECT_FALSE(fs::exists(left[0]));
}

TEST_F(InstallDir, KilledCalibrationWriteKeepsTheOldImage) {
  fs::create_directories(boards_);
  Bytes png = testing::make_png(8, 8);
  std::ofstream(boards_ / "b.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                           std::streamsize(png.size()));
  nlohmann::json first = {{"width", 900}, {"height", 1000}, {"top", "4%"}};
  ASSERT_TRUE(board_image_write_config(base_, "b.png", first));
  Bytes calibrated = read(boards_ / "b.png");
  nlohmann::json second = {{"width", 10}, {"height", 20}};
  // The last argument replaces the step that writes the new image to the open descriptor. The
  // child stops inside it, so the write never reports success and the old image must not have been
  // touched yet.
  ASSERT_TRUE(kill_at_step(
      [&](const std::function<void(std::string_view)>& at) {
        (void)board_image_write_config(base_, "b.png", second, [&](int fd, std::span<const std::uint8_t> bytes) {
          (void)!::write(fd, bytes.data(), bytes.size() / 2);  // half the new image is on disk
          at("half-written");
          return ok_status();
        });
      },
      "half-written"));
  EXPECT_EQ(read(boards_ / "b.png"), calibrated);
  auto cfg = board_image_config(base_, "b.png");
  ASSERT_TRUE(cfg);
  // The width is 900 in the first configuration and 10 in the second, so this shows that the first
  // is still readable from the image.
  EXPECT_EQ((*cfg)["width"], 900);
}

}  // namespace
}  // namespace zentho::skins
