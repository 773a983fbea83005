/*
 * Checks the steps between a skin's address and its stored file: deriving folder names, extensions
 * and cache file names, fetching the bytes under a size limit, and telling pictures and web pages
 * by their first bytes. The name tests work on plain strings, the folder search on a temporary
 * tree, and the downloads on a loopback server that plays good, oversized, cut-off and HTML
 * answers. download_skin_file takes its client and limit from the caller, so most download cases
 * use a limit of 1000 bytes and one test uses the full one.
 */
#include "skins/skin_download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/loopback_server.h"

namespace zentho::skins {
namespace {

using zentho::testing::Answer;
using zentho::testing::LoopbackServer;

// Makes a new folder with a unique suffix; the caller has to remove it.
fs::path temp_dir(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  return t;
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(SkinNames, FolderNameAndExtension) {
  EXPECT_EQ(*skin_folder_name("  a<b>  "), "a_b_");
  // The ideographic space and the no-break space count as blanks and are trimmed; `:` and `?`
  // inside the name each become an underscore.
  EXPECT_EQ(*skin_folder_name("\u3000木纹:1?\u00a0"), "木纹_1_");
  EXPECT_EQ(skin_folder_name(" \t\u3000 ").error(), kEmptySkinNameText);
  // A name that would climb out or hide the folder stays one visible name.
  EXPECT_EQ(*skin_folder_name("../../x"), "___.._x");
  // The line break becomes an underscore and the final dot is dropped.
  EXPECT_EQ(*skin_folder_name("a\nb."), "a_b");

  // The query and fragment are cut before the dot is looked for: `a.b?c.png` leaves `a.b`, whose
  // one-letter ending is refused. A final slash is ignored, but a dot in a folder name does not
  // count. An ending needs a name before it, and an underscore, a trailing blank or six characters
  // rule it out.
  struct Case {
    const char* url;
    const char* ext;  // nullptr: none
  } cases[] = {
      {"http://x/a.PNG", "png"},       {"http://x/a.tar.gz", "gz"},   {"http://x/a.jpeg?x=1#y", "jpeg"},
      {"http://x/set.7z", "7z"},       {"http://x/a.png/", "png"},    {"c:\\skins\\b.WebP", "webp"},
      {"http://x/a.b?c.png", nullptr}, {"http://x/a.webpx2", nullptr}, {"http://x/a.p", nullptr},
      {"http://x/.png", nullptr},      {"http://x/a.b_c", nullptr},   {"http://x/dir.v2/file", nullptr},
      {"http://x/..", nullptr},        {"http://x/a.png ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ext = url_file_extension(c.url);
    if (c.ext) {
      ASSERT_TRUE(ext);
      EXPECT_EQ(*ext, c.ext);
    } else {
      EXPECT_FALSE(ext) << *ext;
    }
  }
}

TEST(SkinNames, CoverCacheFileNames) {
  // SipHash-2-4 reference vectors (key 00..0f, messages 00.. of length 0 and 15) check the
  // rounds; the cache uses the same function with one and three rounds and the zero key.
  std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  std::vector<std::uint8_t> msg;
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0x726fdb47dd0e0e31ull);
  // Fifteen bytes make one full 8-byte block and a rest of seven, so the path for an incomplete
  // last block is checked as well; the empty message above has no full block.
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0xa129ca6149be45e5ull);

  fs::path dir = "/cache";
  auto a = cached_cover_path(dir, "https://x/c/a.PNG?v=2");
  EXPECT_EQ(a, cached_cover_path(dir, "https://x/c/a.PNG?v=2"));
  std::string name = a.filename().string();
  ASSERT_EQ(name.size(), 20u);
  // The first character outside the hex digits is at index 16, the dot: 16 digits and `.png` make
  // the 20 characters.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_EQ(name.substr(16), ".png");
  EXPECT_EQ(cached_cover_path(dir, "https://x/c/cover").extension(), ".img");
  // A trailing blank: hashed like the trimmed address, but it spoils the extension.
  auto blank = cached_cover_path(dir, "https://x/c/a.PNG?v=2 ").filename().string();
  EXPECT_EQ(blank.substr(0, 16), name.substr(0, 16));
  EXPECT_EQ(blank.substr(16), ".png");  // the query comes first: the blank is cut off with it
  auto blank2 = cached_cover_path(dir, "https://x/c/a.png ").filename().string();
  EXPECT_EQ(blank2.substr(0, 16), cached_cover_path(dir, "https://x/c/a.png").filename().string().substr(0, 16));
  EXPECT_EQ(blank2.substr(16), ".img");
  EXPECT_NE(cached_cover_path(dir, "https://x/c/b.png"), cached_cover_path(dir, "https://x/c/a.png"));
}

TEST(SkinImages, FolderSearch) {
  fs::path root = temp_dir("has-image");
  EXPECT_FALSE(folder_has_image(root / "missing"));
  EXPECT_FALSE(folder_has_image(root));
  // The name alone does not make a picture; the content is looked at.
  write_file(root / "a" / "x.png", "not a picture");
  EXPECT_FALSE(folder_has_image(root));
  // A link to a folder holding a picture is not followed.
  write_file(root.parent_path() / (root.filename().string() + "-outside") / "p.png", "\x89PNG\r\n\x1a\nxx");
  fs::create_directory_symlink(root.parent_path() / (root.filename().string() + "-outside"), root / "link");
  EXPECT_FALSE(folder_has_image(root));
  // Found three folders down. A file that starts with RIFF counts as a picture here, whatever its
  // name.
  write_file(root / "a" / "b" / "c" / "sound.wav", "RIFF\x10\0\0\0WAVE");
  EXPECT_TRUE(folder_has_image(root));
  // remove_all deletes the link and not what it points to, so the outside folder needs a removal
  // of its own.
  fs::remove_all(root);
  fs::remove_all(root.parent_path() / (root.filename().string() + "-outside"));
}

TEST(SkinDownload, WebPageHeads) {
  // Leading blanks are skipped, including the single bytes A0 and 85, but a byte order mark is
  // not. The match ignores case. An XML prolog counts as a page if `<html` follows early enough:
  // in the fifth row it starts after 21 + 150 = 171 bytes, past the 160 that are looked at.
  struct Case {
    std::string body;
    bool page;
  } cases[] = {
      {"\n\n  \r\n<!DOCTYPE HTML><html>", true},
      {"<HTML><body>", true},
      {"<?xml version=\"1.0\"?>\n<html xmlns=\"x\">", true},
      {"<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {"<?xml version=\"1.0\"?>" + std::string(150, ' ') + "<html>", false},  // beyond 160 bytes
      {"<htm", false},
      {"\xef\xbb\xbf<!doctype html>", false},
      {"\xa0\x85<html>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(looks_like_web_page({reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()}), c.page);
  }
}

TEST(SkinDownload, AnswersOfTheServer) {
  LoopbackServer server;
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(100, 'x');
  server.answer("/a.png", {200, png});
  server.answer("/exact", {200, std::string(1000, 'a')});
  server.answer("/over", {200, std::string(1001, 'a')});
  // The length is not announced here, so the limit has to be caught while the body is read;
  // `/over` can be refused from its announced length.
  server.answer("/over-unannounced", {200, std::string(1001, 'a'), false});
  // Announces 10 bytes and sends 3, so the failure comes while reading the body and has its own
  // text.
  server.answer("/short", {200, "abc", true, "10"});
  server.answer("/page", {200, "\r\n<!DOCTYPE html><html></html>"});
  server.answer("/gone", {404, "nope"});
  server.answer("/empty", {200, ""});
  auto client = skin_http_client();
  ASSERT_TRUE(client);

  // Blanks around the address are removed before the request, as the request line below shows.
  auto got = download_skin_file(*client, "  " + server.url("/a.png") + "\t", 1000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(got->begin(), got->end()), png);
  EXPECT_NE(server.last_request().find("GET /a.png "), std::string::npos);
  EXPECT_NE(server.last_request().find(std::string("User-Agent: ") + kSkinUserAgent + "\r\n"), std::string::npos);

  EXPECT_TRUE(download_skin_file(*client, server.url("/exact"), 1000));
  EXPECT_TRUE(download_skin_file(*client, server.url("/empty"), 1000)->empty());
  // The first row is an address of blanks alone, refused as missing. The second shows that the
  // error quotes the address as it was given, with its leading blank, although the request used
  // the trimmed one.
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {" \u3000 ", "缺少下载地址"},
      {" " + server.url("/gone"), "下载失败（ " + server.url("/gone") + "）: HTTP 404 Not Found"},
      {server.url("/over"), "文件过大（1001 字节）"},
      {server.url("/over-unannounced"), "文件过大（1001 字节）"},
      {server.url("/page"), kWebPageRefusalText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = download_skin_file(*client, c.url, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // An oversized answer is not asked for again.
  EXPECT_EQ(server.hits("/over"), 1);
  auto shortened = download_skin_file(*client, server.url("/short"), 1000);
  ASSERT_FALSE(shortened);
  // rfind(text, 0) == 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(shortened.error().rfind("读取数据失败（" + server.url("/short") + "）: ", 0), 0u) << shortened.error();
  // Only http and https.
  auto file = download_skin_file(*client, "file:///etc/passwd", 1000);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().rfind("下载失败（file:///etc/passwd）: ", 0), 0u) << file.error();
}

// Exactly 67108864 bytes are accepted and one more is refused. The larger body goes without an
// announced length, so the count comes from the bytes read.
TEST(SkinDownload, FullLimitOfSixtyFourMebibytes) {
  LoopbackServer server;
  server.answer("/big", {200, std::string(kSkinDownloadLimit, 'b')});
  server.answer("/bigger", {200, std::string(kSkinDownloadLimit + 1, 'b'), false});
  auto client = skin_http_client();
  auto big = download_skin_file(*client, server.url("/big"), kSkinDownloadLimit);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size(), kSkinDownloadLimit);
  auto bigger = download_skin_file(*client, server.url("/bigger"), kSkinDownloadLimit);
  ASSERT_FALSE(bigger);
  EXPECT_EQ(bigger.error(), "文件过大（67108865 字节）");
}

}  // namespace
}  // namespace zentho::skins
