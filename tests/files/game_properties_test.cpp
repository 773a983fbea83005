// get_properties, get_files_meta and the in-place edit of one game's information.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "files/game_properties.h"
#include "files/load_games.h"
#include "files/save_game.h"
#include "records/file_cbl.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"
#include "support/real_files.h"

namespace fs = std::filesystem;
using namespace zentho;
namespace zt = zentho::testing;
using zt::RecordingIndex;
using zt::TempDir;
using zt::small_game;
using zt::write_file;

namespace {

// The fatal assertion leaves only this helper, not the calling test, which then carries on without
// the file.
void save(const fs::path& p, const records::ChessInfo& g) { ASSERT_TRUE(files::save_chess_file(p, g, false)); }

// Builds the expected value with the product's own trimming rule, so a blank header field is
// compared with null and not with an empty string.
nlohmann::json trimmed_or_null(const std::string& t) {
  auto v = files::trimmed_text_or_none(t);
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Returns the decoded rows. A failed call is recorded and gives a null value, whose size is 0, so
// the size check in the caller stops the test before rows are read.
nlohmann::json meta(const std::vector<std::string>& paths) {
  auto r = files::get_files_meta(paths);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? nlohmann::json::from_msgpack(*r) : nlohmann::json();
}

}  // namespace

TEST(GetProperties, LibraryFileGameAndUnreadable) {
  TempDir tmp;
  zt::make_library(tmp / "a.ztl", {"甲", "乙"});
  auto lib = files::get_properties((tmp / "a.ztl").string());
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_EQ((*lib)["kind"], "ztl");
  // The library name is the file name without its extension.
  EXPECT_EQ((*lib)["ztl"]["name"], "a");
  EXPECT_EQ((*lib)["ztl"]["game_count"], 2);
  EXPECT_TRUE((*lib)["file"]["size"].is_number());

  // A library entry is not on disk: its information, moves empty, no size.
  auto entry = files::get_properties((tmp / "a.ztl").string() + "\\乙.zt");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ((*entry)["chess"]["title"], "乙");
  EXPECT_TRUE((*entry)["chess"]["moves"].empty());
  EXPECT_TRUE((*entry)["file"]["size"].is_null());
  EXPECT_TRUE((*entry)["file"]["modified_at"].is_null());

  save(tmp / "g.xqf", small_game("标题"));
  auto game = files::get_properties((tmp / "g.xqf").string());
  ASSERT_TRUE(game);
  EXPECT_EQ((*game)["kind"], "file");
  EXPECT_EQ((*game)["chess"]["title"], "标题");
  EXPECT_TRUE((*game)["chess"]["moves"].empty());
  EXPECT_EQ((*game)["file"]["name"], "g.xqf");

  // Existing but unreadable files and folders succeed with `error`; a missing path fails.
  write_file(tmp / "n.txt", "hello");
  for (auto p : {tmp / "n.txt", tmp.path()}) {
    auto r = files::get_properties(p.string());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contains("error")) << p;
    EXPECT_FALSE(r->contains("chess"));
  }
  EXPECT_FALSE(files::get_properties((tmp / "none.xqf").string()));
}

// Five paths go in and four rows come out, because p is given twice and keeps its first place.
// Rows follow the input order, and an unreadable file still gets a row instead of failing the
// batch.
TEST(GetFilesMeta, TrimsDropsRepeatsAndReadsLibraries) {
  TempDir tmp;
  auto g = small_game("t", "  ");
  g.black_player = "  黑方  ";
  g.result = "红胜";
  g.event = "";
  save(tmp / "p.pgn", g);
  // Written as raw text to get a result the code does not know. It is reported as null, while the
  // known text in p.pgn becomes the code 1.
  write_file(tmp / "q.pgn", "[Result \"不知道\"]\n1. 炮二平五\n");
  zt::make_library(tmp / "lib.ztl", {"甲"});
  write_file(tmp / "bad.xqf", "garbage");
  const std::string p = (tmp / "p.pgn").string(), q = (tmp / "q.pgn").string();
  auto m = meta({p, q, p, (tmp / "lib.ztl").string() + "\\甲.zt", (tmp / "bad.xqf").string()});
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["path"], p);
  EXPECT_TRUE(m[0]["red_player"].is_null());
  EXPECT_EQ(m[0]["black_player"], "黑方");
  EXPECT_EQ(m[0]["result"], 1);
  EXPECT_TRUE(m[0]["event"].is_null());
  EXPECT_TRUE(m[1]["result"].is_null());
  EXPECT_EQ(m[2]["red_player"], "红");
  EXPECT_EQ(m[2]["result"], 0);  // the stored code of the entry
  EXPECT_TRUE(m[3]["red_player"].is_null());
  // The row of the unreadable file has the full set of 21 keys, so a reader of the answer can rely
  // on them being present.
  EXPECT_EQ(m[3].size(), 21u);
}

TEST(UpdateChessProperties, FilesKeepTheirMoves) {
  TempDir tmp;
  RecordingIndex index;
  auto g = small_game("旧");
  save(tmp / "g.xqf", g);
  // The edit changes both title and red player. The call answers with the new title, and reading
  // the file again confirms that the player was stored and the number of moves is still that of
  // the original game.
  auto edit = small_game("新", "新红方");
  edit.moves.clear();  // moves sent with the edit are ignored
  auto r = files::update_chess_properties((tmp / "g.xqf").string(), edit, index);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "新");
  auto back = files::load_games_from_paths({(tmp / "g.xqf").string()}, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front().red_player, "新红方");
  EXPECT_EQ(back->front().moves.size(), g.moves.size());

  // None of these three paths exists. The unsupported format is still named for g.cbr, so that
  // check comes before any look at the disk. A path with a backslash is judged by its container,
  // and only a ztl library allows editing an entry.
  EXPECT_EQ(files::update_chess_properties((tmp / "g.cbr").string(), edit, index).error(), "该格式暂不支持编辑属性：.cbr");
  EXPECT_EQ(files::update_chess_properties((tmp / "gone.xqf").string(), edit, index).error(), "无法识别的棋库内路径");
  EXPECT_EQ(files::update_chess_properties((tmp / "x.pgn").string() + "\\a.zt", edit, index).error(),
            "只有棋库(.ztl)内的棋谱支持编辑属性");
}

// The upper-case extension shows that a library is recognised whatever the letter case of its
// ending.
TEST(UpdateChessProperties, LibraryEntryTitles) {
  TempDir tmp;
  RecordingIndex index;
  zt::make_library(tmp / "L.ZTL", {"甲", "乙"});
  const std::string lib = (tmp / "L.ZTL").string();
  // A title held by another entry is refused, since entries are addressed by title. The entry's
  // own title is no conflict, which the next call shows: " 甲 " is trimmed to the name it already
  // has.
  EXPECT_EQ(files::update_chess_properties(lib + "\\甲.zt", small_game("乙"), index).error(),
            "棋库中已存在同名棋谱，请更换标题");
  auto same = files::update_chess_properties(lib + "\\甲.zt", small_game(" 甲 "), index);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, "甲");
  // A blank title means "keep the old one", so the entry does not end up without a name to address
  // it by.
  auto blank = files::update_chess_properties(lib + "\\甲.zt", small_game("  "), index);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "甲");
  auto renamed = files::update_chess_properties(lib + "\\甲.zt", small_game("丙"), index);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "丙");
  // The renamed entry keeps its place in front, and the refused edit has left nothing behind.
  EXPECT_EQ(zt::library_titles(tmp / "L.ZTL"), (std::vector<std::string>{"丙", "乙"}));
}

TEST(GetProperties, GameInsideACblLibrary) {
  ZENTHO_NEED_REAL_FILES();
  TempDir tmp;
  fs::copy_file(fs::path(ZENTHO_FIXTURES_DIR) / "cbl/wk-he-shunan.cbl", tmp / "lib.cbl");
  auto lib = records::open_cbl_library(tmp / "lib.cbl");
  ASSERT_TRUE(lib && !lib->games.empty());
  // The path uses the title as the library listing derives it, while the properties are compared
  // with the title stored in the game's header.
  const std::string title = records::parsed_game_title(lib->games[1]);
  const std::string path = (tmp / "lib.cbl").string() + "\\" + title + ".cbr";
  auto r = files::get_properties(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["chess"]["title"], lib->games[1].header.title);
  EXPECT_TRUE((*r)["file"]["size"].is_null());
  // The two calls treat an unknown title differently: the metadata call answers with a row of
  // nulls, and the single property call fails.
  auto m = meta({path, (tmp / "lib.cbl").string() + "\\no such title.cbr"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["red_player"], trimmed_or_null(lib->games[1].header.red_player));
  EXPECT_TRUE(m[1]["red_player"].is_null());
  EXPECT_FALSE(files::get_properties((tmp / "lib.cbl").string() + "\\no such title.cbr"));
}
