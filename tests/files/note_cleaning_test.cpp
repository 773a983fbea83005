// Rich-text notes reduced to plain text, and the cleaned copies written beside the sources.
#include <gtest/gtest.h>

#include "files/load_games.h"
#include "files/note_cleaning.h"
#include "files/save_game.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zentho;
namespace zt = zentho::testing;

TEST(CleanNoteHtml, Fragments) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>A</p><p>B</p>", "A\r\nB"},
      {"<div>A<br>B</div>", "A\r\nB"},
      {"<p>A</p><p></p>", "A"},
      {"line1\r\nline2", "line1\r\nline2"},
      {"a\rb", "a\r\nb"},
      {"&amp; &lt;x&gt; &#x4E2D;&nbsp;", "& <x> 中\xC2\xA0"},
      {"<!-- only a comment -->", ""},
      {"<span style=\"color:red\">红</span><strong>方</strong>", "红方"},
      {"<div><div>A</div></div>B", "A\r\nB"},
      {"<div></div>text", "\r\ntext"},
      {"<b>unclosed <i>tags", "unclosed tags"},
      {"<p>a</b>b</p><", "ab\r\n<"},
      {"<script>alert(1)</script>x", "alert(1)x"},
      {"<ul><li>一</li><li>二</li></ul>", "一二"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::clean_note_html(c.html), c.text) << c.html;
}

TEST(CleanNotes, WritesCopiesBesideTheSources) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  auto g = zt::small_game("t");
  g.moves[1].note = "<p>好棋</p><p>&amp;</p>";
  ASSERT_TRUE(files::save_chess_file(tmp / "a.xqf", g, true));
  ASSERT_TRUE(files::clean_notes_worker({(tmp / "a.xqf").string()}, index));
  ASSERT_TRUE(files::clean_notes_worker({(tmp / "a.xqf").string()}, index));
  EXPECT_TRUE(fs::exists(tmp / "a(清洗版).xqf"));
  EXPECT_TRUE(fs::exists(tmp / "a(清洗版) (1).xqf"));
  auto back = files::load_games_from_paths({(tmp / "a(清洗版).xqf").string()}, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front().moves[1].note, "好棋\r\n&");
  EXPECT_EQ(index.calls.back().saved, std::vector<std::string>{(tmp / "a(清洗版) (1).xqf").string()});
  // A path that cannot be loaded: nothing is written at all.
  ASSERT_TRUE(files::save_chess_file(tmp / "b.zt", g, true));
  auto st = files::clean_notes_worker({(tmp / "b.zt").string(), (tmp / "none.xqf").string()}, index);
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(tmp / "b(清洗版).zt"));
}

// A note nested far deeper than any real one (the HTML parser's tree and our walk over it
// recurse per level) still gives its text, without tags; misnested end tags do not hide the
// depth from the check.
TEST(CleanNoteHtml, DeeplyNestedNotesGiveTheirText) {
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_EQ(files::clean_note_html(repeat("<div>", 200000) + "x<br>y"), "x\r\ny");
  EXPECT_EQ(files::clean_note_html(repeat("<div></span>", 200000) + "z"), "z");
  // Deep but within the bound: the parser's own result.
  EXPECT_EQ(files::clean_note_html(repeat("<div>", 500) + "a" + repeat("</div>", 500) + "b"), "a\r\nb");
}
