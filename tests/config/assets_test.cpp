#include <gtest/gtest.h>

#include "support/test_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/app_context.h"
#include "config/assets.h"

namespace zentho::config {
const AssetTable& fixture_assets();
}

using namespace zentho::config;
namespace fs = std::filesystem;

namespace {

std::string body_of(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

}  // namespace

TEST(AssetTable, EveryFixtureFileIsFoundAndUnpacksToItsBytes) {
  const AssetTable& t = fixture_assets();
  const fs::path root = ZENTHO_ASSET_FIXTURE_DIR;
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string url = "/" + fs::relative(e.path(), root).generic_string();
    const AssetEntry* entry = t.find(url);
    ASSERT_NE(entry, nullptr) << url;
    auto raw = unpack_asset(*entry);
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_EQ(std::string(raw->begin(), raw->end()), zentho::testing::read_file_bytes(e.path())) << url;
  }
  EXPECT_EQ(t.entries.size(), files);
  EXPECT_EQ(t.find("/missing.js"), nullptr);
  EXPECT_EQ(t.find("index.html"), nullptr);  // keys begin with "/"
  EXPECT_TRUE(t.global_csp_hashes.empty());
  EXPECT_TRUE(t.html_csp_hashes.empty());
}

TEST(AssetTable, RequestPathsResolveWithFallbacksToThePage) {
  const AssetTable& t = fixture_assets();
  struct Case {
    const char* request;
    const char* answered;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},          // a route of the front end
      {"/fen-generator", "/index.html"},
      {"/assets/index-old.js", "/index.html"},  // a script of an older build
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js?v=3", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/sub", "/sub/index.html"},
      {"/sub/", "/sub/index.html"},
      {"/assets/%E6%B8%85%E6%96%B0.jfif", "/assets/清新.jfif"},
      {"/assets/%e6%b8%85%e6%96%b0.jfif", "/assets/清新.jfif"},
      {"/assets/%FF%FE.js", "/index.html"},   // not UTF-8
      {"/../../etc/passwd", "/index.html"},
  };
  for (const auto& c : cases) {
    const AssetEntry* e = resolve_asset(t, c.request);
    ASSERT_NE(e, nullptr) << c.request;
    EXPECT_EQ(e->path, c.answered) << c.request;
  }
}

TEST(AssetTable, HtmlAnswersCarryThePolicyOthersDoNot) {
  const AssetTable& t = fixture_assets();
  const std::string csp = content_security_policy();
  auto page = serve_asset(t, "/guide", csp);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  ASSERT_TRUE(page->content_security_policy.has_value());
  EXPECT_EQ(*page->content_security_policy, csp);
  EXPECT_EQ(body_of(*page), zentho::testing::read_file_bytes(fs::path(ZENTHO_ASSET_FIXTURE_DIR) / "index.html"));

  auto script = serve_asset(t, "/assets/app.js", csp);
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  EXPECT_FALSE(script->content_security_policy.has_value());

  auto board = serve_asset(t, "/assets/%E6%B8%85%E6%96%B0.jfif", csp);
  ASSERT_TRUE(board.ok());
  EXPECT_EQ(board->mime, "image/jpeg");

  auto sniffed = serve_asset(t, "/assets/noext", csp);
  ASSERT_TRUE(sniffed.ok());
  EXPECT_EQ(sniffed->mime, "image/png");
}

TEST(AssetTable, EmptyTableAnswersNothing) {
  AssetTable empty;
  EXPECT_EQ(resolve_asset(empty, "/"), nullptr);
  EXPECT_FALSE(serve_asset(empty, "/", "x").ok());
}

TEST(AssetTable, DamagedStreamIsAnErrorNotACrash) {
  static const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  AssetEntry e{"/x.js", junk, sizeof junk, 100};
  EXPECT_FALSE(unpack_asset(e).ok());
  AssetEntry huge{"/x.js", junk, sizeof junk, std::size_t(1) << 40};
  EXPECT_FALSE(unpack_asset(huge).ok());
}

TEST(AssetMime, ByExtensionThenByContent) {
  const std::uint8_t none[] = {0};
  EXPECT_EQ(asset_mime_type("/font/qb.ttf", none), "font/ttf");
  EXPECT_EQ(asset_mime_type("/assets/pa-1.wav", none), "audio/wav");
  EXPECT_EQ(asset_mime_type("/assets/js-1.mp3", none), "audio/mpeg");
  EXPECT_EQ(asset_mime_type("/favicon.svg", none), "image/svg+xml");
  EXPECT_EQ(asset_mime_type("/a/B.PNG", none), "image/png");
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(asset_mime_type("/x", jpeg), "image/jpeg");
  EXPECT_EQ(asset_mime_type("/x", none), "application/octet-stream");
}

// ---- asset protocol ----

class AssetScopeTest : public ::testing::Test {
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
    fs::create_directory_symlink(base / "outside", base / "resources" / "link");
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
};

TEST_F(AssetScopeTest, ServesOnlyFilesBelowTheRoots) {
  AssetScope scope({base / "resources", base / "data"});
  EXPECT_TRUE(scope.check(base / "resources" / "棋盘" / "竹排.png").ok());
  EXPECT_TRUE(scope.check(base / "data" / "store.json").ok());
  EXPECT_FALSE(scope.check(base / "outside" / "secret.txt").ok());
  EXPECT_FALSE(scope.check(base / "resources" / ".." / "outside" / "secret.txt").ok());
  EXPECT_FALSE(scope.check(base / "resources" / "link" / "secret.txt").ok());  // link out
  EXPECT_FALSE(scope.check(base / "resources").ok());                          // a folder
  EXPECT_FALSE(scope.check(base / "resources" / "棋盘").ok());
  EXPECT_FALSE(scope.check(base / "resources" / "missing.png").ok());
  EXPECT_FALSE(scope.check("resources/棋盘/竹排.png").ok());                   // relative
  // A root that is a prefix of another folder's name does not cover it.
  AssetScope narrow({base / "res"});
  fs::create_directories(base / "resx");
  std::ofstream(base / "resx" / "a.png") << "a";
  EXPECT_FALSE(narrow.check(base / "resx" / "a.png").ok());
}

TEST(AssetUrl, DecodesTheFilePath) {
  EXPECT_EQ(asset_url_to_path("/%2Fhome%2Fu%2F%E6%A3%8B%E7%9B%98%2Fa.png")->string(),
            "/home/u/棋盘/a.png");
  EXPECT_EQ(asset_url_to_path("/home/u/a.png")->string(), "/home/u/a.png");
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

namespace {
struct FakeAsset {
  std::string bytes, mime;
};
struct FakeSource {
  virtual ~FakeSource() = default;
  virtual std::optional<FakeAsset> find(std::string_view path) const = 0;
};
}  // namespace

TEST(AssetTable, AdaptsToAnAssetSourceInterface) {
  TableAssetSource<FakeSource, FakeAsset> src(fixture_assets());
  const FakeSource& s = src;
  auto page = s.find("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  EXPECT_EQ(page->bytes, zentho::testing::read_file_bytes(fs::path(ZENTHO_ASSET_FIXTURE_DIR) / "index.html"));
  EXPECT_FALSE(s.find("/settings").has_value());  // exact lookups only
}
