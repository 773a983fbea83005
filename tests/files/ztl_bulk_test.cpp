// Libraries built in one step from DhtmlXQ clipboard batches and from CBL libraries.
#include <gtest/gtest.h>

#include "files/file_ztl.h"
#include "files/save_game.h"
#include "files/ztl_bulk.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"
#include "support/real_files.h"



namespace zt = zentho::testing;
using zt::write_file;
namespace fs = std::filesystem;
using namespace zentho;

namespace {

const fs::path kReal = ZENTHO_FIXTURES_DIR;

// Builds a block with a single move. An empty title still writes the title tag, so the batch has
// to find a name for the game.
std::string ubb_game(const std::string& title) {
  return "[DhtmlXQ][DhtmlXQ_title]" + title + "[/DhtmlXQ_title][DhtmlXQ_movelist]7747[/DhtmlXQ_movelist][/DhtmlXQ]";
}

}  // namespace

// Text around the blocks is dropped. A block without its end tag runs to the end of the text, and
// inner tags without the outer pair count as one block. Text of white space alone is an error, not
// an empty list.
TEST(SplitUbbBlocks, BlocksAndLooseText) {
  auto two = files::split_ubb_blocks("words [DhtmlXQ]a[/DhtmlXQ] more [DhtmlXQ]b");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], "[DhtmlXQ]a[/DhtmlXQ]");
  EXPECT_EQ((*two)[1], "[DhtmlXQ]b");
  auto bare = files::split_ubb_blocks("[DhtmlXQ_movelist]7747[/DhtmlXQ_movelist]");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 1u);
  EXPECT_EQ(files::split_ubb_blocks(" \n\t").error(), "剪贴板里没有可识别的 UBB 内容（应为 [DhtmlXQ]…[/DhtmlXQ]）");
}

TEST(UniqueLibraryTitle, SuffixesAndUnaddressableCharacters) {
  std::set<std::string> taken;
  std::uint64_t renamed = 0;
  std::vector<std::string> got;
  for (const char* t : {"对局", "对局", "对局", "a/b", "c\\d", "e\x01"})
    got.push_back(files::unique_library_title(taken, t, &renamed));
  EXPECT_EQ(got, (std::vector<std::string>{"对局", "对局 (2)", "对局 (3)", "a_b", "c_d", "e_"}));
  // Five of the six titles were changed: two repeats got a number and three had a character
  // replaced by "_". Only the first "对局" stays as it was. The function adds to `taken` itself,
  // since the test never does.
  EXPECT_EQ(renamed, 5u);
}

TEST(UbbBatchToZtl, PreviewThenCreationFromTheSameText) {
  zt::TempDir tmp;
  zt::RecordingIndex index;
  // The cache outlives a call, so text from another test could otherwise be used here.
  files::clear_ubb_clipboard_cache();
  std::string clipboard = ubb_game("") + " noise [DhtmlXQ][DhtmlXQ_movelist]774[/DhtmlXQ_movelist][/DhtmlXQ] " + ubb_game("");
  // The lambda reads `clipboard` by reference, so each real read sees its current text. That shows
  // below whether a call used the cache or read again.
  auto read = [&]() -> Result<std::string> { return clipboard; };
  auto preview = files::ubb_batch_to_ztl({true, {}, {}, {}, {}}, read, index);
  ASSERT_TRUE(preview) << preview.error();
  // The text has three blocks. The middle one has the move list "774", one digit short of a move,
  // so it is skipped.
  EXPECT_EQ(files::ztl_convert_result_json(*preview).dump(),
            R"({"ztl_path":"","total":3,"converted":2,"skipped":1})");
  // The new text holds no game, so the creation below can only find two games if it uses the text
  // of the preview. The refusal for the blank name in between must leave the cache as it is.
  clipboard = "changed";
  // Blank name: refused only after the text has been found to hold games.
  EXPECT_EQ(files::ubb_batch_to_ztl({false, tmp.path().string(), "  ", {}, {}}, read, index).error(), "棋库名称不能为空");
  // Takes the file name that the creation would choose, so the new library has to be numbered and
  // this one must keep its entry.
  zt::make_library(tmp / "杀法.ztl", {"x"});
  auto made = files::ubb_batch_to_ztl({false, tmp.path().string(), " 杀法 ", "  ", {}}, read, index);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->ztl_path, (tmp / "杀法 (1).ztl").string());
  EXPECT_EQ(made->converted, 2u);
  EXPECT_EQ(made->skipped, 1u);
  // Games without a title are named after the library and counted by converted games: the third
  // block becomes "第2局" because the skipped one uses no number.
  EXPECT_EQ(zt::library_titles(tmp / "杀法 (1).ztl"), (std::vector<std::string>{"杀法 第1局", "杀法 第2局"}));
  auto idx = files::open_ztl_index(tmp / "杀法 (1).ztl");
  ASSERT_TRUE(idx);
  // Only the file name carries the "(1)". The name stored inside is the requested one without its
  // outer spaces.
  EXPECT_EQ(idx->first.name, "杀法");
  EXPECT_FALSE(idx->first.author.has_value());
  EXPECT_EQ(zt::library_titles(tmp / "杀法.ztl"), std::vector<std::string>{"x"});
  // The cache is emptied: the next creation reads the clipboard again.
  EXPECT_EQ(files::ubb_batch_to_ztl({false, tmp.path().string(), "n", {}, {}}, read, index).error(),
            "剪贴板里的 1 段 UBB 都不是有效棋谱");
}

// The results come back in the order of the paths, and a path that fails does not stop the ones
// after it: the good library stands between a missing file and an unreadable one.
TEST(CblToZtl, RealLibraryAndPerPathErrors) {
  ZENTHO_NEED_REAL_FILES();
  zt::TempDir tmp;
  zt::RecordingIndex index;
  fs::copy_file(kReal / "cbl/wk-he-shunan.cbl", tmp / "lib.cbl");
  write_file(tmp / "bad.cbl", std::string(5000, 'x'));
  auto out = files::cbl_to_ztl({(tmp / "none.cbl").string(), (tmp / "lib.cbl").string(), (tmp / "bad.cbl").string()},
                               index);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].error(), "找不到棋库文件！");
  ASSERT_TRUE(out[1]) << out[1].error();
  EXPECT_EQ(out[1]->ztl_path, (tmp / "lib.ztl").string());
  EXPECT_EQ(out[1]->total, 13u);
  EXPECT_EQ(out[1]->converted + out[1]->skipped, 13u);
  EXPECT_EQ(out[2].error(), "无法解析该 .cbl 棋库（文件不是象棋桥棋谱库，或已损坏）");
  // The last index call names only the good library, so the unreadable file after it added none.
  EXPECT_EQ(index.calls.back().saved, std::vector<std::string>{(tmp / "lib.ztl").string()});
  auto titles = zt::library_titles(tmp / "lib.ztl");
  // Every converted game has an entry of its own, and skipped games leave none.
  EXPECT_EQ(titles.size(), out[1]->converted);
  // A second run never touches the first library.
  auto again = files::cbl_to_ztl({(tmp / "lib.cbl").string()}, index);
  ASSERT_TRUE(again[0]);
  // "lib.ztl" is taken by the first run, so the second goes to "lib (1).ztl".
  EXPECT_EQ(again[0]->ztl_path, (tmp / "lib (1).ztl").string());
  EXPECT_EQ(zt::library_titles(tmp / "lib.ztl"), titles);
}
