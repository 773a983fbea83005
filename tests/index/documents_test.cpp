// Relative paths, ids, years and the games document.
#include "index/documents.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace fs = std::filesystem;
using namespace zentho::index;

// A path has three possible outcomes: a stored form beginning with the root marker, no value when
// it lies outside the root, or an error. The root is compared by whole components, so a sibling
// that merely shares its prefix is outside.
TEST(IndexDocuments, RelativePaths) {
  auto dir = zentho::testing::fresh_test_dir("index-doc", "rel");
  fs::path root = dir / "棋谱";
  // It has to exist on disk: lib.ztl in the cases is never created and counts as a library, while
  // this one is seen to be a folder, so what lies below it is an ordinary path.
  fs::create_directories(root / "real.ztl");  // a folder that merely has the extension
  struct Case {
    std::string path;
    std::optional<std::string> rel;
    std::string error;
  };
  std::string r = root.string();
  std::vector<Case> cases = {
      {r + "/a.xqf", "${root}$\\a.xqf", ""},
      {r, "${root}$", ""},
      {r + "/比赛/2023.ztl\\第1局.zt", "${root}$\\比赛\\2023.ztl\\第1局.zt", ""},
      {r + "/sub/", "${root}$\\sub\\", ""},
      {r + "/sub\\", "${root}$\\sub\\", ""},
      {r + "/./x/./b.pgn", "${root}$\\x\\b.pgn", ""},
      {r + "/lib.ztl\\a/b.zt", std::nullopt, "ZTL 棋谱标题含路径分隔符，无法建立索引"},
      {r + "/real.ztl/a/b.zt", "${root}$\\real.ztl\\a\\b.zt", ""},
      {r + "/x/../y.xqf", std::nullopt, "索引路径包含无效的相对路径分量"},
      {dir.string() + "/other/a.xqf", std::nullopt, ""},
      {dir.string(), std::nullopt, ""},   // the root is longer than the path
      {r + "x/a.xqf", std::nullopt, ""},  // a sibling whose name starts like the root
      // A backslash in a real name is no separator; it is stored as "/".
      {r + "/a\\b.xqf", "${root}$\\a/b.xqf", ""},
      {r + "/x\\y/z.xqf", "${root}$\\x/y\\z.xqf", ""},
      {r + "/real.ztl\\t.zt", "${root}$\\real.ztl/t.zt", ""},  // a folder, not a library
      {r + "/x\\y\\", "${root}$\\x/y\\", ""},                // a folder's removal text
  };
  // An empty error text means success is expected, and rel then tells a stored path from
  // std::nullopt. Where an error is expected, rel is not looked at.
  for (const auto& c : cases) {
    auto got = index_relative_path(root, std::string_view(c.path));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
    EXPECT_EQ(*got, c.rel) << c.path;
  }
  fs::remove_all(dir.parent_path());
}

// Turns stored paths back into real ones. A stored backslash becomes "/" and a stored "/" becomes
// a backslash within a name, so "x/y\z.xqf" below the root gives "x\y/z.xqf". The separator before
// a library's entry stays a backslash, as does a trailing one after a folder.
TEST(IndexDocuments, ResolveStoredPaths) {
  fs::path root = "/data/棋谱";
  struct Case {
    std::string rel, want, error;
  };
  std::vector<Case> cases = {
      {"${root}$", "/data/棋谱", ""},
      {"${root}$\\a\\b.xqf", "/data/棋谱/a/b.xqf", ""},
      {"${root}$\\lib.ztl\\第1局: 开局.zt", "/data/棋谱/lib.ztl\\第1局: 开局.zt", ""},
      {"${root}$\\sub\\", "/data/棋谱/sub\\", ""},
      {"/data/棋谱/a.xqf", "", "索引路径格式已过期，请全量同步棋谱库"},
      {"${root}", "", "索引路径格式已过期，请全量同步棋谱库"},
      {"${root}$x", "", "无效的索引根路径标记"},
      {"${root}$\\..\\etc", "", "索引路径包含无效的相对路径分量"},
      {"${root}$\\a/b.xqf", "/data/棋谱/a\\b.xqf", ""},
      {"${root}$\\x/y\\z.xqf", "/data/棋谱/x\\y/z.xqf", ""},
      {"${root}$\\x/y\\lib.ztl\\t.zt", "/data/棋谱/x\\y/lib.ztl\\t.zt", ""},
      // Empty pieces are skipped; only the last piece can be a library's entry.
      {"${root}$\\\\a\\\\\\b.xqf", "/data/棋谱/a/b.xqf", ""},
      {"${root}$\\", "/data/棋谱\\", ""},
      {"${root}$\\\\", "/data/棋谱\\", ""},
      {"${root}$\\lib.ztl\\t.zt\\", "/data/棋谱/lib.ztl\\t.zt", ""},
      {"${root}$\\lib.ztl\\t.zt\\u.zt", "/data/棋谱/lib.ztl/t.zt/u.zt", ""},
      {"${root}$\\LIB.ZTL\\t.zt", "/data/棋谱/LIB.ZTL\\t.zt", ""},
      {"${root}$\\a\\.\\b.xqf", "", "索引路径包含无效的相对路径分量"},
      {"${root}$\\a\\..", "", "索引路径包含无效的相对路径分量"},
  };
  for (const auto& c : cases) {
    auto got = resolve_index_path(root, c.rel);
    // A case with an error text must fail with exactly that text; its want field is unused.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.rel;
      EXPECT_EQ(got.error(), c.error) << c.rel;
    } else {
      ASSERT_TRUE(got.ok()) << c.rel << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(IndexDocuments, IdsAndYears) {
  // FNV-1a 64 reference values.
  EXPECT_EQ(path_id_hash(""), 0xcbf29ce484222325ULL);
  // One round of the hash: the empty-input value is XORed with the byte 0x61, then multiplied by
  // the FNV prime, modulo 2^64.
  EXPECT_EQ(path_id_hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(path_id_hash("foobar"), 0x85944171f73967e8ULL);
  // A literal and a std::string with the same bytes must get the same id.
  EXPECT_EQ(path_id_hash("${root}$\\a.xqf"), path_id_hash(std::string("${root}$\\a.xqf")));
  struct Y {
    const char* date;
    std::uint64_t year;
  };
  // The leading number counts only as a plausible year, and 0 stands for none: 1899 and 2101 are
  // refused, 2100 is accepted. "19.5.1" starts with 19 and gives 0, and the 23-digit number must
  // give 0 too, not a wrapped value.
  for (auto [d, y] : std::vector<Y>{{"2019-05-01", 2019}, {"19.5.1", 0}, {"1899", 0}, {"2100/1/1", 2100},
                                    {"+2001", 2001}, {"", 0}, {" 1985 ", 1985}, {"2101", 0},
                                    {"99999999999999999999999", 0}, {"20x0", 0}, {"1985.03", 1985}})
    EXPECT_EQ(year_of_date(d), y) << d;
}

// With no player set in the game, both names and the result come from the file name: "胡荣华先胜柳大华"
// gives red, black and a red win, coded 1. The year comes from the game's date.
TEST(IndexDocuments, GameDocumentFallsBackToTheFileName) {
  auto g = zentho::records::new_chess_info({});
  g.title = "决赛";
  g.event = "全国赛";
  g.date = "1990-01-02";
  auto d = build_game_document(g, "${root}$\\胡荣华先胜柳大华.xqf");
  EXPECT_EQ(d.id, path_id_hash("${root}$\\胡荣华先胜柳大华.xqf"));
  EXPECT_EQ(d.red, "胡荣华");
  EXPECT_EQ(d.black, "柳大华");
  EXPECT_EQ(d.result, 1u);
  EXPECT_EQ(d.year, 1990u);
  // The ideographic space in front and the plain one behind stay in the displayed name, but are
  // trimmed from red_exact.
  g.red_player = "\u3000许银川 ";
  g.result = "和棋";
  d = build_game_document(g, "${root}$\\x.xqf");
  EXPECT_EQ(d.red, "\u3000许银川 ");
  EXPECT_EQ(d.red_exact, "许银川");
  // The file name "x" holds no names, so black stays empty instead of failing.
  EXPECT_EQ(d.black, "");
  // A draw is coded 3, taken here from the game's own result field.
  EXPECT_EQ(d.result, 3u);
}
