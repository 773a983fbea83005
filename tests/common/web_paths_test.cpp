// The request rules shared by the asset table and the desktop layer: which table path
// answers a request, MIME types, and which files on disk the file scheme may serve.
#include "common/web_paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

namespace zentho {
namespace {

namespace fs = std::filesystem;

// The first path of the lookup order that the table holds, as the asset table and the
// layer's sources answer.
std::string answered_by(const std::set<std::string>& table, std::string_view request) {
  for (const auto& candidate : asset_lookup_order(request))
    if (table.count(candidate)) return candidate;
  return {};
}

TEST(AssetLookup, RequestPathsFallBackToThePage) {
  const std::set<std::string> table = {"/index.html", "/assets/app.js", "/about.html", "/sub/index.html",
                                       "/assets/清新.jfif"};
  struct Case {
    const char* request;
    const char* answered;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},  // a route of the front end
      {"/fen-generator", "/index.html"},
      {"/assets/index-old.js", "/index.html"},  // a script of an older build
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js?v=3", "/assets/app.js"},
      {"/assets/app.js#x", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/sub", "/sub/index.html"},
      {"/sub/", "/sub/index.html"},
      {"/sub//", "/index.html"},  // only one trailing "/" is dropped
      {"/assets/%E6%B8%85%E6%96%B0.jfif", "/assets/清新.jfif"},
      {"/assets/%e6%b8%85%e6%96%b0.jfif", "/assets/清新.jfif"},
      {"/assets/%FF%FE.js", "/index.html"},  // not UTF-8
      {"/%zz", "/index.html"},                // an invalid escape stays as it is
      {"/../../etc/passwd", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(answered_by(table, c.request), c.answered) << c.request;
  EXPECT_EQ(answered_by({}, "/"), "");
  const auto order = asset_lookup_order("/guide");
  EXPECT_EQ(order, (std::array<std::string, 4>{"/guide", "/guide.html", "/guide/index.html", "/index.html"}));
}

TEST(AssetLookup, PercentDecoding) {
  EXPECT_EQ(percent_decode("/a%20b%2f%zz%4"), "/a b/%zz%4");
  EXPECT_EQ(percent_decode("%FF"), "\xFF");
  EXPECT_EQ(percent_decode_path("/%E6%A3%8B"), "/棋");
  EXPECT_FALSE(percent_decode_path("/%FF").has_value());
  EXPECT_FALSE(percent_decode_path("/%ED%A0%80").has_value());  // a surrogate
}

TEST(AssetMime, ByExtensionThenByContent) {
  const std::uint8_t none[] = {0};
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/font/qb.ttf", "font/ttf"},       {"/assets/pa-1.wav", "audio/wav"},
      {"/assets/js-1.mp3", "audio/mpeg"}, {"/favicon.svg", "image/svg+xml"},
      {"/a/B.PNG", "image/png"},          {"/assets/index-1.js", "text/javascript"},
      {"/清新.jpg", "image/jpeg"},        {"/index.html", "text/html"},
      {"/x", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_mime_type(c.path, none), c.mime) << c.path;
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(asset_mime_type("/x", jpeg), "image/jpeg");
  EXPECT_EQ(asset_mime_type("/x.png", jpeg), "image/png");  // the extension comes first
}

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("zentho-scope-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "resources" / "棋盘");
    fs::create_directories(base / "data");
    fs::create_directories(base / "outside");
    std::ofstream(base / "resources" / "棋盘" / "竹排.png") << "png";
    std::ofstream(base / "data" / "store.json") << "{}";
    std::ofstream(base / "outside" / "secret.txt") << "secret";
    std::ofstream(base / "resources-evil.txt") << "s";
    fs::create_directory_symlink(base / "outside", base / "resources" / "link");
    fs::create_symlink(base / "outside" / "secret.txt", base / "resources" / "link.txt");
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
};

TEST_F(FileScopeTest, ServesOnlyFilesBelowTheRoots) {
  FileScope scope({base / "resources", base / "data"});
  auto ok = scope.check(base / "resources" / "棋盘" / ".." / "棋盘" / "竹排.png");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, fs::canonical(base / "resources" / "棋盘" / "竹排.png"));
  EXPECT_TRUE(scope.check(base / "data" / "store.json").ok());
  const fs::path refused[] = {
      base / "outside" / "secret.txt",
      base / "resources" / ".." / "outside" / "secret.txt",
      base / "resources" / "link" / "secret.txt",  // a folder link out
      base / "resources" / "link.txt",             // a file link out
      base / "resources-evil.txt",                 // a name that begins like a root
      base / "resources",                          // a root itself
      base / "resources" / "棋盘",                 // a folder
      base / "resources" / "missing.png",
      "resources/棋盘/竹排.png",  // relative
  };
  for (const auto& p : refused) EXPECT_FALSE(scope.check(p).ok()) << p;
  // A root that is a prefix of another folder's name does not cover it.
  FileScope narrow({base / "res"});
  fs::create_directories(base / "resx");
  std::ofstream(base / "resx" / "a.png") << "a";
  EXPECT_FALSE(narrow.check(base / "resx" / "a.png").ok());
  // A root given with a trailing separator covers the same files.
  FileScope slashed({(base / "resources").string() + "/"});
  EXPECT_TRUE(slashed.check(base / "resources" / "棋盘" / "竹排.png").ok());
}

TEST(AssetUrl, DecodesTheFilePath) {
  EXPECT_EQ(asset_url_to_path("/%2Fhome%2Fu%2F%E6%A3%8B%E7%9B%98%2Fa.png")->string(), "/home/u/棋盘/a.png");
  EXPECT_EQ(asset_url_to_path("/home/u/a.png")->string(), "/home/u/a.png");
  EXPECT_EQ(asset_url_to_path("/%2Fhome%2Fa.png?t=1")->string(), "/home/a.png");
  EXPECT_FALSE(asset_url_to_path("").has_value());
  EXPECT_FALSE(asset_url_to_path("/%00etc").has_value());
  EXPECT_FALSE(asset_url_to_path("/%FF").has_value());
}

TEST(ByteRange, ParsesSingleRanges) {
  struct Case {
    const char* header;
    std::uint64_t size;
    bool ok;
    std::uint64_t first, length;
  } cases[] = {
      {"bytes=0-99", 1000, true, 0, 100},
      {"bytes=900-", 1000, true, 900, 100},
      {"bytes=-100", 1000, true, 900, 100},
      {"bytes=-5000", 1000, true, 0, 1000},
      {"bytes=990-2000", 1000, true, 990, 10},
      {"bytes=1000-", 1000, false, 0, 0},
      {"bytes=5-4", 1000, false, 0, 0},
      {"bytes=0-1,5-6", 1000, false, 0, 0},
      {"items=0-1", 1000, false, 0, 0},
      {"bytes=a-b", 1000, false, 0, 0},
      {"bytes=-0", 1000, false, 0, 0},
      {"bytes=0-0", 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_range(c.header, c.size);
    ASSERT_EQ(r.has_value(), c.ok) << c.header;
    if (r) {
      EXPECT_EQ(r->first, c.first) << c.header;
      EXPECT_EQ(r->length, c.length) << c.header;
    }
  }
}

}  // namespace
}  // namespace zentho
