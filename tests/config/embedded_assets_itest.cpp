/*
 * Unpacks each entry of the embedded asset table and compares it with the built file it came from,
 * then asks serve_asset for pages from that same table and compares them with the built index.
 */
#include <gtest/gtest.h>

#include "support/test_files.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "config/app_context.h"
#include "config/assets.h"

using namespace zentho::config;
namespace fs = std::filesystem;

namespace {
}  // namespace

TEST(EmbeddedAssets, EveryEntryUnpacksToTheBuiltFile) {
  const AssetTable& t = embedded_assets();
  std::set<std::string> urls;
  for (const AssetEntry& e : t.entries) {
    urls.insert(std::string(e.path));
    fs::path source;
    // The two fonts have source paths of their own. substr(1) drops the leading slash for the
    // rest, since joining an absolute path would discard ZENTHO_UI_DIST.
    if (e.path == "/font/qb.ttf") source = ZENTHO_FONT_QB;
    else if (e.path == "/font/zs.ttf") source = ZENTHO_FONT_ZS;
    else source = fs::path(ZENTHO_UI_DIST) / std::string(e.path.substr(1));
    auto raw = unpack_asset(e);
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_TRUE(std::string(raw->begin(), raw->end()) == zentho::testing::read_file_bytes(source)) << e.path;
    // Comparing addresses also catches a duplicate path: find() can return at most one of the two
    // entries.
    EXPECT_EQ(t.find(e.path), &e);
  }
  for (const char* must : {"/index.html", "/favicon.svg", "/font/qb.ttf", "/font/zs.ttf"})
    EXPECT_TRUE(urls.count(must)) << must;
  // Names such as /assets/wa-x.png count here; urls is a set, so a repeated path counts once.
  std::size_t pieces = 0;
  for (const auto& u : urls)
    for (const char* code : {"wa", "wb", "wc", "wk", "wn", "wp", "wr", "ba", "bb", "bc", "bk", "bn", "bp", "br"})
      if (u.rfind(std::string("/assets/") + code + "-", 0) == 0 && u.size() > 4 &&
          u.compare(u.size() - 4, 4, ".png") == 0)
        ++pieces;
  EXPECT_EQ(pieces, 14u);
}

TEST(EmbeddedAssets, PageAndRoutesAnswerTheBuiltIndex) {
  const std::string page = zentho::testing::read_file_bytes(fs::path(ZENTHO_UI_DIST) / "index.html");
  for (const char* path : {"/", "", "/configPage", "/fen-generator"}) {
    auto r = serve_asset(embedded_assets(), path, content_security_policy());
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), page) << path;
    EXPECT_EQ(r->content_security_policy, content_security_policy());
  }
}
