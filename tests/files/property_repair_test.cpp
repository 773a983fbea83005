// Batch repair and templated editing of game information.
#include <gtest/gtest.h>

#include "files/load_games.h"
#include "files/property_repair.h"
#include "files/save_game.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zentho;
namespace zt = zentho::testing;
using files::PropertyEditSpec;
using records::ChessInfo;

namespace {

// Checks three layers of property editing: rendering a template for one game, setting one field,
// and repairing a batch of paths. The batch tests save small games or libraries into a temporary
// folder, run the repair with a PropertyEditSpec, then compare both the returned counts and what
// is read back from disk. A RecordingIndex stands in for the index, and its last recorded call
// shows which entries were saved or removed. Several tests run a second repair on what the first
// one left, so the order of their steps matters.
ChessInfo game(const std::string& title, const std::string& red, const std::string& black, const std::string& result) {
  auto g = zt::small_game(title, red);
  g.black_player = black;
  g.result = result;
  return g;
}

// A failed read is reported but does not stop the test: the blank game returned lets the caller's
// comparisons fail by value instead of dereferencing an empty result.
ChessInfo load(const fs::path& p) {
  auto r = files::load_games_from_paths({p.string()}, true);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? r->front() : ChessInfo{};
}

}  // namespace

TEST(RenderPropertyTemplate, Placeholders) {
  auto g = game("t", "甲", "乙", "0-1");
  struct Case {
    const char* tmpl;
    const char* result;
    // Null means the template must render; otherwise result is null and this is the exact text of
    // the refusal.
    const char* error;
  } cases[] = {
      {"{red_player} {result_cn} {black_player}", "甲 负 乙", nullptr},
      {"{ red_player }{result}", "甲负", nullptr},
      {"a{空}b", "ab", nullptr},
      {"open { brace", "open { brace", nullptr},
      {"} stray {red_team}", "} stray ", nullptr},
      {"{file_name}.{title}", "f.t", nullptr},
      {"{red_playr}", nullptr, "未知占位符 {red_playr}"},
  };
  for (const auto& c : cases) {
    // Text in braces that is no placeholder name, as in the fourth case, stays literal, while a
    // closed but misspelt name such as red_playr is refused.
    auto r = files::render_property_template(c.tmpl, g, std::string("f"));
    if (c.error) {
      EXPECT_EQ(r ? "" : r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.tmpl;
      EXPECT_EQ(std::get<std::string>(*r), c.result) << c.tmpl;
    }
  }
  // Without a known result the word and the gap it would leave are left out.
  for (const char* unknown : {"*", "", " 未知 "}) {
    // The padded word is in the list because blanks around an unknown result must not make it
    // count as a known one.
    g.result = unknown;
    // The first template has a space on each side of the result, yet one space remains between the
    // names; in the second, both spaces after the missing word go as well.
    for (auto [tmpl, want] : {std::pair{"{red_player} {result_cn} {black_player}", "甲 乙"},
                              std::pair{"{result_cn}  {red_player}", "甲"}, std::pair{"{red_player}{result}", "甲"},
                              std::pair{"{result_cn}", ""}})
      EXPECT_EQ(std::get<std::string>(*files::render_property_template(tmpl, g, std::nullopt)), want)
          << tmpl << " / " << unknown;
  }
  // A missing file name is an outcome of its own, neither an error nor an empty text, so a batch
  // can count the game as skipped instead of blanking the field.
  EXPECT_TRUE(std::holds_alternative<files::SkipNoFileName>(*files::render_property_template("{file_name}", g, std::nullopt)));
}

TEST(SetChessInfoField, ResultWordsAndRefusedKeys) {
  ChessInfo g;
  struct Case {
    const char* value;
    const char* stored;
  } cases[] = {{"红方胜", "1-0"}, {" 黑胜 ", "0-1"}, {"和棋", "1/2-1/2"}, {"", "*"}, {"whatever", "*"}};
  // The same game is reused, so each case starts from the result stored by the one before; the
  // last leaves "*" behind. Unrecognised words are stored as "*" rather than refused.
  for (const auto& c : cases) {
    ASSERT_TRUE(files::set_chess_info_field(g, "result", c.value));
    EXPECT_EQ(g.result, c.stored) << c.value;
  }
  // The value inside the result tells whether the field changed. This relies on the loop above
  // having ended with "*".
  EXPECT_FALSE(*files::set_chess_info_field(g, "result", "*"));  // no change
  EXPECT_EQ(files::set_chess_info_field(g, "moves", "x").error(), "不支持编辑属性「moves」");
  EXPECT_EQ(files::set_chess_info_field(g, "position", "x").error(), "不支持编辑属性「position」");
}

TEST(RepairChessProperties, RefusalsBeforeAnythingIsRead) {
  zt::RecordingIndex index;
  // The path does not exist, yet the answer is about the spec, which shows that the spec is judged
  // first. A value of blanks alone counts as a property left unselected.
  EXPECT_EQ(files::repair_chess_properties({"/nonexistent"}, PropertyEditSpec{false, {{"title", "  "}}}, index).error(),
            "没有选择任何要修改的属性");
  EXPECT_EQ(files::repair_chess_properties({}, PropertyEditSpec{false, {{"moves", "x"}}}, index).error(),
            "不支持编辑属性「moves」");
  // Blanks around the clearing mark do not hide it. The title is refused here, whereas the red
  // team may be cleared in the same way.
  EXPECT_EQ(files::repair_chess_properties({}, PropertyEditSpec{false, {{"title", " {空} "}}}, index).error(),
            "「标题名」不能填 {空}（棋库内棋谱的标题就是它的名字，清空会弄丢条目）");
  // With no paths given, the misspelt placeholder can only be found by checking the template
  // itself, before any game is rendered.
  EXPECT_EQ(files::repair_chess_properties({}, PropertyEditSpec{false, {{"event", "{evnt}"}}}, index).error(),
            "属性「event」的模板有问题：未知占位符 {evnt}");
}

TEST(RepairChessProperties, FilesTemplatesAndSmartPatch) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  fs::create_directories(tmp / "d");
  ASSERT_TRUE(files::save_chess_file(tmp / "d/a.xqf", game("t", "甲", "乙", "0-1"), true));
  // The unknown result makes the shared title template give "丙 丁" for this game, and the team
  // gives the clearing mark something to remove.
  auto teamed = game("t", "丙", "丁", "*");
  teamed.red_team = "队";
  ASSERT_TRUE(files::save_chess_file(tmp / "d/b.dxq", teamed, true));
  ASSERT_TRUE(files::save_chess_file(tmp / "d/same.zt", game("甲 负 乙", "甲", "乙", "0-1"), true));
  // This text is no valid record, so reading it would add to the error list, which is compared
  // exactly below.
  zt::write_file(tmp / "d/skip.cbr", "not looked at");
  // An empty value would mean "not selected", so clearing a field needs the explicit mark.
  PropertyEditSpec spec{false, {{"title", "{red_player} {result_cn} {black_player}"}, {"red_team", "{空}"}}};
  // The folder is expanded to its games, and the missing path becomes one error entry without
  // stopping the others.
  auto r = files::repair_chess_properties({(tmp / "d").string(), (tmp / "gone.xqf").string()}, spec, index);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->scanned, 3u);
  EXPECT_EQ(r->updated, 2u);  // same.zt already has that title and no team
  EXPECT_EQ(r->errors, std::vector<std::string>{"路径不存在: " + (tmp / "gone.xqf").string()});
  EXPECT_EQ(load(tmp / "d/a.xqf").title, "甲 负 乙");
  auto b = load(tmp / "d/b.dxq");
  EXPECT_EQ(b.title, "丙 丁");
  EXPECT_EQ(b.red_team, "");
  // One index call covers both rewritten files; the unchanged one is not among those saved.
  ASSERT_EQ(index.calls.back().kind, "reindex");
  EXPECT_EQ(index.calls.back().saved.size(), 2u);

  // Smart patch from the file name when the title is the default one.
  ASSERT_TRUE(files::save_chess_file(tmp / "甲先胜乙.xqf", game(std::string(records::kDefaultTitle), "", "", ""), true));
  // The file name says red lost, but the game already holds a red player and a result, and both
  // must survive: the patch fills gaps and does not overwrite.
  ASSERT_TRUE(files::save_chess_file(tmp / "丙先负丁.xqf", game(std::string(records::kDefaultTitle), "已有", "", "1-0"), true));
  // The smart patch alone is a valid request, even with no property selected.
  auto s = files::repair_chess_properties({(tmp / "甲先胜乙.xqf").string(), (tmp / "丙先负丁.xqf").string()},
                                          PropertyEditSpec{true, {}}, index);
  ASSERT_TRUE(s) << s.error();
  auto g1 = load(tmp / "甲先胜乙.xqf");
  EXPECT_EQ(g1.red_player, "甲");
  EXPECT_EQ(g1.black_player, "乙");
  EXPECT_EQ(g1.result, "1-0");
  auto g2 = load(tmp / "丙先负丁.xqf");
  EXPECT_EQ(g2.red_player, "已有");
  EXPECT_EQ(g2.result, "1-0");
  // Both counts come from the first file alone, since the second already had these values.
  EXPECT_EQ(s->red_filled, 1u);
  EXPECT_EQ(s->result_fixed, 1u);
}

// The count goes up as games are done, written back included, and ends at the total; the
// games of libraries add to the total as each library is read.
TEST(RepairChessProperties, ProgressCountsGamesAsTheyAreWritten) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  // The entry count must match the titles given to the two libraries below, 3 + 2, which makes the
  // final total 24 + 5 = 29.
  constexpr std::size_t kFiles = 24, kEntries = 5;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kFiles; ++i) {
    paths.push_back((tmp / ("g" + std::to_string(i) + ".zt")).string());
    ASSERT_TRUE(files::save_chess_file(paths.back(), game("t", "甲", "乙", "1-0"), true));
  }
  // Copied before the library paths are added, so that written() loads plain game files only.
  const std::vector<std::string> files_only = paths;
  zt::make_library(tmp / "L1.ztl", {"a", "b", "c"});
  zt::make_library(tmp / "L2.ztl", {"d", "e"});
  paths.push_back((tmp / "L1.ztl").string());
  paths.push_back((tmp / "L2.ztl").string());
  // Reads the files afresh on each call, so it measures what has reached the disk and not what the
  // repair reports.
  auto written = [&] {
    std::size_t n = 0;
    for (const auto& p : files_only) n += load(p).event == "批量";
    return n;
  };
  std::vector<std::pair<std::size_t, std::size_t>> heard;
  std::vector<std::size_t> on_disk;
  auto r = files::repair_chess_properties(paths, PropertyEditSpec{false, {{"event", "批量"}}}, index,
                                          [&](std::size_t done, std::size_t total) {
                                            // Both lists grow once per call, so index i in one
                                            // belongs to index i in the other.
                                            heard.emplace_back(done, total);
                                            on_disk.push_back(written());
                                          });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->updated, kFiles + kEntries);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), std::make_pair(kFiles + kEntries, kFiles + kEntries));
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_LE(heard[i].first, heard[i].second) << "call " << i;
    // Up to a count of 24 the total must still be 24, as no library has been read yet. More files
    // may be on disk than counted, hence the lower bound and not equality.
    if (heard[i].first <= kFiles) {
      EXPECT_EQ(heard[i].second, kFiles) << "call " << i;
      EXPECT_GE(on_disk[i], heard[i].first) << "call " << i;  // a game counted is on disk
    }
    // The first call has no predecessor. Equal neighbouring counts are allowed, but a count may
    // not go back.
    if (i) {
      EXPECT_GE(heard[i].first, heard[i - 1].first);
    }
  }
}

TEST(RepairChessProperties, LibraryTitlesStayUnique) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  zt::make_library(tmp / "L.ztl", {"X", "a", "b", "c"});
  const std::string L = (tmp / "L.ztl").string();
  // Entries a and b get the title X, which entry X already holds; c is asked for by file name.
  auto r = files::repair_chess_properties({L + "\\a.zt", L + "\\b.zt", L, L + "\\missing.zt"},
                                          PropertyEditSpec{false, {{"title", "X"}}}, index);
  ASSERT_TRUE(r) << r.error();
  // Numbering starts at 2 because the untouched first entry owns the plain title, and the entries
  // keep their order.
  EXPECT_EQ(zt::library_titles(tmp / "L.ztl"), (std::vector<std::string>{"X", "X(2)", "X(3)", "c"}));
  EXPECT_EQ(r->titles_deduped, 2u);
  EXPECT_EQ(r->scanned, 2u);
  EXPECT_EQ(r->errors, std::vector<std::string>{L + ": 棋库中找不到条目「missing」"});
  ASSERT_EQ(r->renamed_paths.size(), 2u);
  // Renaming an entry changes its virtual path, so the report pairs the old path with the new one,
  // and the index is told to drop the old ones.
  EXPECT_EQ(r->renamed_paths[0], std::make_pair(L + "\\a.zt", L + "\\X(2).zt"));
  EXPECT_EQ(index.calls.back().removed, (std::vector<std::string>{L + "\\a.zt", L + "\\b.zt"}));
  // Whole library first; a template using the file name skips every entry; a slash becomes "_".
  auto skip = files::repair_chess_properties({L}, PropertyEditSpec{false, {{"event", "{file_name}"}}}, index);
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->no_filename_skipped, 4u);
  // The entry is still called c, because the run before skipped it; its position 3 has not moved
  // either.
  auto slash = files::repair_chess_properties({L + "\\c.zt"}, PropertyEditSpec{false, {{"title", "c/d"}}}, index);
  ASSERT_TRUE(slash);
  EXPECT_EQ(zt::library_titles(tmp / "L.ztl")[3], "c_d");
}
