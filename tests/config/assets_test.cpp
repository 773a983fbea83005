/*
 * Checks the fixture asset table against the files on disk, then the layers above it: resolving a
 * request to an entry, serving it with its MIME type and policy, and adapting the table to a
 * source interface. Entries hold packed bytes, so content is compared only after unpacking or
 * serving. The remaining tests cover an empty table and damaged data, which must come back as null
 * or an error result.
 */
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

// Walking the folder proves that each file has an entry; the final count proves that the table
// holds no entry beyond those files.
TEST(AssetTable, EveryFixtureFileIsFoundAndUnpacksToItsBytes) {
  const AssetTable& t = fixture_assets();
  const fs::path root = ZENTHO_ASSET_FIXTURE_DIR;
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Builds the table key from the path below the root: assets/app.js becomes "/assets/app.js",
    // with "/" on each platform.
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

TEST(AssetTable, RequestPathsResolveInTheSharedLookupOrder) {
  // The order itself is tested with the shared rules; here the table answers by it.
  const AssetTable& t = fixture_assets();
  struct Case {
    const char* request;
    const char* answered;
  } cases[] = {
      {"/", "/index.html"},
      {"/settings", "/index.html"},
      {"/assets/app.js?v=3", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/sub/", "/sub/index.html"},
      {"/assets/%E6%B8%85%E6%96%B0.jfif", "/assets/清新.jfif"},
  };
  // The entry's own path tells which candidate of the lookup order answered, which a non-null
  // result alone would not.
  for (const auto& c : cases) {
    const AssetEntry* e = resolve_asset(t, c.request);
    ASSERT_NE(e, nullptr) << c.request;
    EXPECT_EQ(e->path, c.answered) << c.request;
  }
}

TEST(AssetTable, HtmlAnswersCarryThePolicyOthersDoNot) {
  const AssetTable& t = fixture_assets();
  const std::string csp = content_security_policy();
  // "/guide" has no entry and falls back to index.html, as the body check below shows. Type and
  // policy therefore follow the entry that answered, not the request's text.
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

  // With no extension to go by, the type comes from the content.
  auto sniffed = serve_asset(t, "/assets/noext", csp);
  ASSERT_TRUE(sniffed.ok());
  EXPECT_EQ(sniffed->mime, "image/png");
}

// Even the last fallback, "/index.html", is absent here, so resolving ends in null and serving has
// to turn that into an error.
TEST(AssetTable, EmptyTableAnswersNothing) {
  AssetTable empty;
  EXPECT_EQ(resolve_asset(empty, "/"), nullptr);
  EXPECT_FALSE(serve_asset(empty, "/", "x").ok());
}

TEST(AssetTable, DamagedStreamIsAnErrorNotACrash) {
  static const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Eight bytes that claim to unpack to 100.
  AssetEntry e{"/x.js", junk, sizeof junk, 100};
  EXPECT_FALSE(unpack_asset(e).ok());
  // The same bytes claiming 2^40, a tebibyte: the declared size must not bring the program down
  // before the data is found to be bad.
  AssetEntry huge{"/x.js", junk, sizeof junk, std::size_t(1) << 40};
  EXPECT_FALSE(unpack_asset(huge).ok());
}

namespace {
struct FakeAsset {
  std::string bytes, mime;
};
// The shape the adapter overrides: a const find that returns an optional asset. A changed
// signature here would break the instantiation below.
struct FakeSource {
  virtual ~FakeSource() = default;
  virtual std::optional<FakeAsset> find(std::string_view path) const = 0;
};
}  // namespace

TEST(AssetTable, AdaptsToAnAssetSourceInterface) {
  TableAssetSource<FakeSource, FakeAsset> src(fixture_assets());
  // Calling through the base reference shows that the adapter converts to the interface and that
  // its find is reached by virtual dispatch.
  const FakeSource& s = src;
  auto page = s.find("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  EXPECT_EQ(page->bytes, zentho::testing::read_file_bytes(fs::path(ZENTHO_ASSET_FIXTURE_DIR) / "index.html"));
  EXPECT_FALSE(s.find("/settings").has_value());  // exact lookups only
}
