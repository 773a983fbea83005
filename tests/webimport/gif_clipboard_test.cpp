/*
 * Checks how a GIF goes from memory into a cache file and on to the clipboard, with a fake
 * clipboard recording what it is offered. Broken data has to be refused before anything is stored
 * or offered, while a good copy leaves a new file whose path and bytes match what the clipboard
 * got. The cache folders carry the process id, so test runs going on at the same time do not share
 * one.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "webimport/gif_clipboard.h"

namespace zentho::webimport {
namespace {

namespace fs = std::filesystem;

class GifClipboard final : public Clipboard {
 public:
  std::optional<std::string> read_text() override { return std::nullopt; }
  bool write_text(const std::string&) override { return false; }
  std::optional<std::string> write_gif(const std::vector<std::uint8_t>& gif, const std::string& path) override {
    bytes = gif;
    file = path;
    return refuse;
  }
  std::vector<std::uint8_t> bytes;
  std::string file;
  // Unset, the copy succeeds; a text makes it fail and ends up behind the prefix of the caller's
  // error.
  std::optional<std::string> refuse;
};

const std::vector<std::uint8_t> kTinyGif = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                            0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00,
                                            0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

// A missing folder counts as 0 files, so a refusal may leave the folder uncreated or empty.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(GifClipboard, RefusesWhatIsNoWholeGifAndWritesNothing) {
  fs::path dir = fs::temp_directory_path() / ("gif-clip-" + std::to_string(::getpid()));
  GifClipboard clip;
  std::vector<std::uint8_t> cut(kTinyGif.begin(), kTinyGif.end() - 1);
  EXPECT_EQ(put_gif_file_on_clipboard({}, dir, &clip).error(), "GIF 数据不完整");
  EXPECT_EQ(put_gif_file_on_clipboard(cut, dir, &clip).error(), "GIF 数据不完整");
  // Ends in the same byte as kTinyGif, so it gets past the completeness check and fails with the
  // other message, which must carry a reason after its prefix.
  auto bad = put_gif_file_on_clipboard({'P', 'N', 'G', '!', 0, 0, 0x3B}, dir, &clip);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("无效的 GIF：", 0), 0u) << bad.error();
  EXPECT_GT(bad.error().size(), std::string("无效的 GIF：").size());
  EXPECT_EQ(files_in(dir), 0u);
  EXPECT_TRUE(clip.file.empty());
}

TEST(GifClipboard, EveryCopyAddsOneCacheFileAndOffersIt) {
  fs::path dir = fs::temp_directory_path() / ("gif-clip-ok-" + std::to_string(::getpid())) / "gif-clipboard";
  GifClipboard clip;
  auto first = put_gif_file_on_clipboard(kTinyGif, dir, &clip);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex("Zentho_[0-9a-f]{16}\\.gif")));
  EXPECT_EQ(clip.file, first->string());
  EXPECT_EQ(clip.bytes, kTinyGif);
  std::ifstream in(*first, std::ios::binary);
  std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, kTinyGif);
  clip.refuse = "busy";
  // The same bytes again need a second file, so the name cannot depend on the content alone.
  auto second = put_gif_file_on_clipboard(kTinyGif, dir, &clip);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "复制 GIF 失败：busy");
  EXPECT_EQ(files_in(dir), 2u);  // the cache file of a failed copy stays
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace zentho::webimport
