/*
 * Runs the library commands against real files: tests build small libraries or game files in a
 * fresh TempDir, call a command, then read the result back from disk. RecordingIndex takes the
 * place of the search index, and its calls list shows which keys a command saved or removed.
 * Refusals sit in tables of inputs and exact error texts, usually between a byte copy of the
 * library and a later comparison, so a refused command that wrote anything fails the test. An
 * entry's key comes from vpath(library, title), so a rename or a move has to reach the index as
 * one saved key and one removed key.
 */
#include "files/library_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "files/chess_file.h"
#include "files/folder_tree.h"
#include "files/save_game.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

namespace zentho::files {
namespace {

using testing::library_titles;
using testing::make_library;
using testing::read_file;
using testing::RecordingIndex;
using testing::small_game;
using testing::TempDir;
using testing::vpath;
using testing::write_file;
using Titles = std::vector<std::string>;

// Loads the library from disk again, so it sees what was written and not what a command holds in
// memory. A game that cannot be read gives its error in angle brackets, which then shows up in the
// failed comparison. The library itself must load, because l is dereferenced without a check.
std::string red_of(const fs::path& lib, std::size_t i) {
  auto l = load_ztl_library(lib);
  auto zt = read_ztl_game(*l, i);
  return zt ? zt->red_player.value_or("") : "<" + zt.error() + ">";
}

TEST(CreateZtl, MakesFolderAndRefusesTwice) {
  TempDir dir;
  ZtlInfo info;
  info.name = "新库";
  const fs::path parent = dir / "a" / "b";
  // Neither a nor b exists yet, so success also shows that missing parent folders are created.
  ASSERT_TRUE(create_ztl(parent.string(), info));
  EXPECT_EQ(library_titles(parent / "新库.ztl"), Titles{});
  auto again = create_ztl(parent.string(), info);
  EXPECT_EQ(again.error(), "棋库文件已存在: 新库.ztl");
  EXPECT_EQ(create_ztl("", info).error(), "父目录路径不能为空");
  // Path steps, both kinds of slash, a colon, a blank name, a leading dot and a control character
  // are all refused with one shared text.
  for (const char* bad : {"../x", "a/b", "a\\b", "c:d", "  ", ".x", "a\nb"}) {
    info.name = bad;
    EXPECT_EQ(create_ztl(parent.string(), info).error(), kBadNameText) << bad;
  }
  // A NUL gets the NUL text of paths, not the system's "Invalid argument".
  info.name = std::string("a\0b", 3);
  // The explicit length 3 keeps the NUL inside the name; built from the bare literal, the string
  // would end after "a". The message shows the NUL as a backslash and a zero, hence the doubled
  // backslash here.
  EXPECT_EQ(create_ztl(parent.string(), info).error(), "路径中含有空字符 (NUL)，无法打开: a\\0b");
}

TEST(ExpandAndOpen, RowsAndIndexBounds) {
  TempDir dir;
  const fs::path lib = dir / "L.ztl";
  make_library(lib, {"甲", "乙", "丙"});
  auto bytes = expand_ztl(lib.string());
  ASSERT_TRUE(bytes) << bytes.error();
  auto rows = nlohmann::json::from_msgpack(*bytes);
  ASSERT_EQ(rows.size(), 3u);
  const char* titles[] = {"甲", "乙", "丙"};
  for (std::size_t i = 0; i < 3; ++i) {
    // The id is the position in the library, the same number open_ztl_zt takes below. With three
    // games, 2 is the last index that opens and 3 the first one refused.
    EXPECT_EQ(rows[i]["id"], i);
    EXPECT_EQ(rows[i]["name"], titles[i]);
    EXPECT_EQ(rows[i]["type_"], "file");
    EXPECT_EQ(rows[i]["ext"], "内嵌zt");
    EXPECT_EQ(rows[i]["modified_at"], 0);
    EXPECT_EQ(rows[i]["path"], vpath(lib, titles[i]));
  }
  EXPECT_TRUE(open_ztl_zt(lib.string(), 2));
  EXPECT_EQ(open_ztl_zt(lib.string(), 3).error(), "在棋库中未找到索引为 3 的棋谱");
  EXPECT_TRUE(expand_ztl((dir / "none.ztl").string()).error().starts_with("加载棋库失败: "));
  // A folder or a FIFO where a library is expected: an error, never a hang.
  fs::create_directory(dir / "d.ztl");
  EXPECT_TRUE(expand_ztl((dir / "d.ztl").string()).error().starts_with("加载棋库失败: "));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a command that simply opened the path would stall the whole test run.
  ASSERT_EQ(::mkfifo((dir / "f.ztl").c_str(), 0600), 0);
  EXPECT_TRUE(open_ztl_zt((dir / "f.ztl").string(), 0).error().starts_with("解析棋库失败: "));
}

TEST(SaveZtlEntry, FindsItsEntryByTitleAndGuardsTitles) {
  TempDir dir;
  const fs::path lib = dir / "L.ztl";
  make_library(lib, {"B", "A", "C"});  // another window moved A from index 0 to 1
  RecordingIndex index;
  // The index passed is the stale 0, while the expected title is "A". The title decides: entry 1
  // gets the new red player and entry 0, which is "B", keeps its own.
  auto r = update_ztl_entry_info(lib.string(), small_game("A", "新红"), std::string("A"), 0, index);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "A");
  EXPECT_EQ(red_of(lib, 1), "新红");
  EXPECT_EQ(red_of(lib, 0), "红");
  // Only spaces: the entry keeps its title.
  r = update_ztl_entry_info(lib.string(), small_game("   "), std::string("A"), 1, index);
  EXPECT_EQ(*r, "A");
  // A new title: answered, and the index gets the new key with the old one removed.
  index.calls.clear();
  // The title is trimmed before it is stored, so " D " becomes "D" in the answer and in the index
  // key.
  r = update_ztl_entry_info(lib.string(), small_game(" D "), std::string("A"), 1, index);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "D");
  ASSERT_EQ(index.calls.size(), 1u);
  EXPECT_EQ(index.calls[0].saved, Titles{vpath(lib, "D")});
  EXPECT_EQ(index.calls[0].removed, Titles{vpath(lib, "A")});
  // Taken after the rename, when the library holds B, D, C. The cases below depend on that order:
  // "C" collides with entry 2, "gone" matches no title although index 1 is valid, and index 3 is
  // one past the end.
  const std::string before = read_file(lib);
  struct Case {
    std::string title, expected;
    std::uint64_t index;
    std::string error;
  } refused[] = {
      {"C", "D", 1, "棋库中已存在同名棋谱，请更换标题"},
      {"x/y", "D", 1, "棋谱标题不能含路径分隔符或控制字符"},
      {"E", "gone", 1, "棋库中找不到该棋谱（可能已被重命名或删除），请重新打开后再保存"},
      {"E", "", 3, "棋库中找不到该棋谱（可能已被重命名或删除），请重新打开后再保存"},
  };
  for (const auto& c : refused) {
    r = update_ztl_entry_info(lib.string(), small_game(c.title), c.expected, c.index, index);
    EXPECT_EQ(r.error(), c.error) << c.title;
  }
  EXPECT_EQ(read_file(lib), before);
  // No x.cbl exists in the folder, so the refusal comes from the extension and not from reading
  // the file.
  EXPECT_EQ(update_ztl_entry_info((dir / "x.cbl").string(), small_game("A"), std::nullopt, 0, index).error(),
            "CBL 棋库只读，不能保存或修改库内棋谱；请另存为独立棋谱或转换为 ZTL");
}

TEST(UpdateZtlInfo, BlankClears) {
  TempDir dir;
  const fs::path lib = dir / "L.ztl";
  make_library(lib, {"A"});
  ASSERT_TRUE(update_ztl_info(lib.string(), std::string(" 作者 "), std::string("说明")));
  auto index = open_ztl_index(lib);
  // An author with text in it is stored exactly as given, outer spaces included; nothing is
  // trimmed as it is for titles.
  EXPECT_EQ(index->first.author, " 作者 ");
  EXPECT_EQ(index->first.description, "说明");
  // Both ways of clearing in one call: a string of spaces removes the author, and nullopt removes
  // the description. So nullopt does not mean "leave unchanged", and a caller must pass along a
  // value it wants to keep. The name and the games are untouched.
  ASSERT_TRUE(update_ztl_info(lib.string(), std::string("  "), std::nullopt));
  index = open_ztl_index(lib);
  EXPECT_EQ(index->first.author, std::nullopt);
  EXPECT_EQ(index->first.description, std::nullopt);
  EXPECT_EQ(index->first.name, "L");
  EXPECT_EQ(library_titles(lib), Titles{"A"});
}

TEST(OrganizeZtl, ActionsAndRefusals) {
  TempDir dir;
  const fs::path lib = dir / "L.ztl";
  make_library(lib, {"A", "B", "C"});
  RecordingIndex index;
  const auto none = std::nullopt;
  // Here expected is the title the caller believes is at index. Moves up and down work without it,
  // but a delete without it is refused. A mismatch is refused too, even when the title exists
  // elsewhere: deleting index 0 as "B" fails although B is at 1, unlike update_ztl_entry_info,
  // which looks the title up.
  struct Refusal {
    std::uint64_t index;
    std::string action;
    std::optional<std::string> title, expected;
    std::string error;
  } refusals[] = {
      {0, "up", none, none, "上移失败：索引越界 0"},
      {2, "down", none, none, "下移失败：索引越界 2"},
      {7, "up", none, none, "上移失败：索引越界 7"},
      {0, "Up", none, none, "无效的操作: Up"},
      {0, "delete", none, none, "缺少棋谱身份，请刷新后重试"},
      {0, "delete", none, "B", "源棋库内容已变化，请刷新列表并重新选择棋谱，未按旧下标移动"},
      {0, "rename", none, "A", "缺少新标题"},
      {0, "rename", "  ", "A", "新标题不能为空"},
      {0, "rename", "A", "A", "已存在同名标题，请更换标题"},
      {0, "rename", "B", "A", "已存在同名标题，请更换标题"},
      {0, "rename", "a\\b", "A", "棋谱标题不能含路径分隔符或控制字符"},
  };
  const std::string before = read_file(lib);
  // Actions are matched by exact case, so "Up" is invalid. Renaming "A" to "A" counts as a
  // duplicate, like renaming it to "B".
  for (const auto& c : refusals)
    EXPECT_EQ(organize_ztl(lib.string(), c.index, c.action, c.title, c.expected, index).error(), c.error)
        << c.action << " " << c.index;
  EXPECT_EQ(read_file(lib), before);
  EXPECT_TRUE(index.calls.empty());

  // Moving index 1 up swaps it with index 0, so A, B, C becomes B, A, C and "A" is at index 1 for
  // the rename that follows.
  ASSERT_TRUE(organize_ztl(lib.string(), 1, "up", none, none, index));
  EXPECT_EQ(library_titles(lib), (Titles{"B", "A", "C"}));
  ASSERT_TRUE(organize_ztl(lib.string(), 1, "rename", std::string(" 新 "), std::string("A"), index));
  EXPECT_EQ(library_titles(lib), (Titles{"B", "新", "C"}));
  // A single call in total, so the move before the rename made none: keys hold the title and not
  // the position, and a move leaves them as they were.
  ASSERT_EQ(index.calls.size(), 1u);
  EXPECT_EQ(index.calls[0].saved, Titles{vpath(lib, "新")});
  EXPECT_EQ(index.calls[0].removed, Titles{vpath(lib, "A")});
  // The renamed game itself carries the new title.
  auto opened = open_ztl_zt(lib.string(), 1);
  ASSERT_TRUE(opened);
  // The first element of the packed game is its title, so this reads the title stored in the game
  // and not the one in the library's list.
  EXPECT_EQ(nlohmann::json::from_msgpack(*opened)[0], "新");

  index.calls.clear();
  ASSERT_TRUE(organize_ztl(lib.string(), 0, "delete", none, std::string("B"), index));
  EXPECT_EQ(library_titles(lib), (Titles{"新", "C"}));
  ASSERT_EQ(index.calls.size(), 1u);
  // A delete has no new key to save, so it uses the index's plain removal and not the call that
  // pairs saved with removed keys.
  EXPECT_EQ(index.calls[0].kind, "remove");
  EXPECT_EQ(index.calls[0].removed, Titles{vpath(lib, "B")});
  // The index removal fails after the write: the library stays changed, the text says so.
  index.fail_with = "坏索引";
  EXPECT_EQ(organize_ztl(lib.string(), 1, "delete", none, std::string("C"), index).error(),
            "棋库已保存，但旧索引清理失败: 坏索引");
  // Lets the index work again for the last delete. "C" is already gone in spite of the error
  // above, so "新" is the only game left and removing it empties the library.
  index.fail_with.clear();
  ASSERT_TRUE(organize_ztl(lib.string(), 0, "delete", none, std::string("新"), index));
  EXPECT_EQ(library_titles(lib), Titles{});
  // An emptied library stays on disk as a readable file, and the count in its header follows the
  // deletes down to 0.
  EXPECT_EQ(open_ztl_index(lib)->first.game_count, 0u);
}

TEST(OrganizeZtl, FailedWriteLeavesTheLibraryByteIdentical) {
  TempDir dir;
  const fs::path lib = dir / "L.ztl";
  make_library(lib, {"A", "B"});
  const std::string before = read_file(lib);
  // Makes the "create" step of a library write fail as if the disk were full; returning 0 lets the
  // other steps go on. The hook belongs to no object, so it stays in force until it is replaced.
  set_ztl_write_fault_hook([](std::string_view step) { return step == "create" ? ENOSPC : 0; });
  RecordingIndex index;
  // These checks use EXPECT and not ASSERT: an ASSERT that failed would leave the test early, skip
  // the reset below, and make library writes in later tests of the same process fail.
  EXPECT_FALSE(organize_ztl(lib.string(), 1, "up", std::nullopt, std::nullopt, index));
  EXPECT_FALSE(organize_ztl(lib.string(), 0, "delete", std::nullopt, std::string("A"), index));
  set_ztl_write_fault_hook({});
  EXPECT_EQ(read_file(lib), before);
  EXPECT_TRUE(index.calls.empty());
}

TEST(MoveZtlEntry, UpDownAtTheEnds) {
  TempDir dir;
  const fs::path lib = dir / "L.ztl";
  make_library(lib, {"A", "B", "C"});
  RecordingIndex index;
  // Moving the first entry up or the last one down succeeds with false, meaning nothing moved. The
  // unchanged time stamp shows that the file was not even rewritten with the same content.
  auto mtime = fs::last_write_time(lib);
  EXPECT_EQ(*move_ztl_entry(vpath(lib, "A"), "up", index), false);
  EXPECT_EQ(*move_ztl_entry(vpath(lib, "C"), "down", index), false);
  EXPECT_EQ(fs::last_write_time(lib), mtime);
  EXPECT_EQ(*move_ztl_entry(vpath(lib, "B"), "down", index), true);
  EXPECT_EQ(library_titles(lib), (Titles{"A", "C", "B"}));
  EXPECT_TRUE(index.calls.empty());
  // organize_ztl accepts "rename", but this command knows only the two moves.
  EXPECT_EQ(move_ztl_entry(vpath(lib, "A"), "rename", index).error(), "无效的操作: rename");
  EXPECT_EQ(move_ztl_entry((dir / "x.zt").string(), "up", index).error(), "无法识别的棋库内路径");
  // Names differ by case on Linux: a.ztl is another (missing) library.
  auto r = move_ztl_entry(vpath(dir / "l.ztl", "A"), "up", index);
  EXPECT_TRUE(r.error().starts_with("无法打开棋库 '")) << r.error();
}

TEST(ExportZtlGames, ItemsFailAlone) {
  TempDir dir;
  const fs::path lib = dir / "L.ztl";
  make_library(lib, {"A"});
  write_file(dir / "A.pgn", "taken");
  RecordingIndex index;
  std::vector<ExportZtlGameRequest> items = {{vpath(lib, "missing"), (dir / "m.xqf").string()},
                                             {vpath(lib, "A"), (dir / "A.pgn").string()}};
  // With true, a taken target name is not overwritten: a number goes before the extension, giving
  // "A (1).pgn". Results keep the order of the items, and a failed item has an empty targetPath
  // and an error text while the ones after it still run.
  auto out = export_ztl_games(items, true, index);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["targetPath"], "");
  EXPECT_FALSE(out[0]["error"].get<std::string>().empty());
  EXPECT_EQ(out[1]["targetPath"], (dir / "A (1).pgn").string());
  EXPECT_TRUE(out[1]["error"].is_null());
  EXPECT_EQ(read_file(dir / "A.pgn"), "taken");
  // The index is told once for the whole batch, and only about the file that was really written.
  ASSERT_EQ(index.calls.size(), 1u);
  EXPECT_EQ(index.calls[0].saved, Titles{(dir / "A (1).pgn").string()});
  // Not unique: the target is replaced; a CBL target is refused per item.
  out = export_ztl_games({{vpath(lib, "A"), (dir / "A.pgn").string()}, {vpath(lib, "A"), (dir / "x.cbl" / "a.zt").string()}},
                         false, index);
  EXPECT_TRUE(out[0]["error"].is_null());
  // The old content "taken" has given way to PGN text, which opens with a tag.
  EXPECT_TRUE(read_file(dir / "A.pgn").starts_with("[Game"));
  // The target is named a.zt but lies below x.cbl, so it counts as a place inside a CBL library.
  EXPECT_EQ(out[1]["error"], "CBL 棋库只读，不能保存或修改库内棋谱；请另存为独立棋谱或转换为 ZTL");
}

TEST(AddInZtl, AllOrNothing) {
  TempDir dir;
  const fs::path lib = dir / "T.ztl";
  make_library(lib, {"已有"});
  const fs::path other = dir / "O.ztl";
  make_library(other, {"开局", "中局"});
  RecordingIndex index;
  // The target library is checked before the list of games, so a missing library is refused even
  // with nothing to add, while an empty list for an existing one succeeds.
  EXPECT_EQ(add_in_ztl_batch((dir / "none.ztl").string(), {}, index).error(), "只能修改现有 ZTL 棋库，CBL 棋库只读");
  EXPECT_TRUE(add_in_ztl_batch(lib.string(), {}, index));

  // Writes a standalone game file and returns its path; the extension in the name decides the
  // format. It uses EXPECT because ASSERT contains a bare return, which does not compile in a
  // lambda that returns a string.
  auto save = [&](const std::string& name, const std::string& title) {
    auto p = dir / name;
    EXPECT_TRUE(save_chess_file(p, small_game(title), false));
    return p.string();
  };
  // An empty title makes the library use the file name without its extension, here "第3局".
  const std::string blank = save("第3局.xqf", "");
  const std::string spaced = save("s.zt", "  红方胜  ");
  const std::string dup1 = save("d1.pgn", "同名");
  const std::string dup2 = save("d2.dxq", "同名");
  const std::string slash = save("sl.zt", "a/b");
  const std::string taken = save("t.zt", "已有");

  const std::string before = read_file(lib);
  // The first case collides inside the batch, the second with a title already in the library. In
  // the second, blank comes first and would be fine alone, so it shows that a good game is not
  // kept when a later one is refused.
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  } refused[] = {
      {{dup1, dup2}, "棋库中已存在同名棋谱或标题为空：同名；本批未写入，请更换标题"},
      {{blank, taken}, "棋库中已存在同名棋谱或标题为空：已有；本批未写入，请更换标题"},
      {{slash}, "棋谱标题不能含路径分隔符或控制字符；本批未写入"},
      {{vpath(other, "没有")}, "源棋谱已不存在，请刷新后重新选择"},
  };
  for (const auto& c : refused) EXPECT_EQ(add_in_ztl_batch(lib.string(), c.paths, index).error(), c.error);
  // A FIFO or a folder as a game file, or as the library of an entry path: an error, no hang.
  ASSERT_EQ(::mkfifo((dir / "p.xqf").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "p.ztl").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.zt");
  for (const auto& p : {dir / "p.xqf", dir / "folder.zt"})
    EXPECT_EQ(add_in_ztl_batch(lib.string(), {p.string()}, index).error(), "不是普通文件: " + p.string());
  auto exported = export_ztl_games({{vpath(dir / "p.ztl", "A"), (dir / "e.zt").string()}}, false, index);
  EXPECT_EQ(exported[0]["error"], "不是普通文件: " + (dir / "p.ztl").string());
  index.calls.clear();  // the export reports its (empty) list of written files
  EXPECT_EQ(read_file(lib), before);
  EXPECT_TRUE(index.calls.empty());

  ASSERT_TRUE(add_in_ztl_batch(lib.string(), {blank, spaced, vpath(other, "开局"), dup1}, index));
  // New games go after the existing one in the order of the list. Each shows one source of its
  // title: the file name for blank, the trimmed title for spaced, the entry's own title for a game
  // from another library, and the stored title for dup1.
  EXPECT_EQ(library_titles(lib), (Titles{"已有", "第3局", "红方胜", "开局", "同名"}));
  ASSERT_EQ(index.calls.size(), 1u);
  EXPECT_EQ(index.calls[0].saved, (Titles{vpath(lib, "第3局"), vpath(lib, "红方胜"), vpath(lib, "开局"), vpath(lib, "同名")}));
  EXPECT_TRUE(index.calls[0].flag);
  EXPECT_EQ(library_titles(other), (Titles{"开局", "中局"}));  // adding copies
}

TEST(MoveInZtl, OrderIdentityAndSameLibrary) {
  TempDir dir;
  const fs::path a = dir / "A.ztl", b = dir / "B.ztl";
  make_library(a, {"a0", "a1", "a2", "a3", "a4", "a5"});
  make_library(b, {"b0"});
  RecordingIndex index;
  // Index and title describe the library as it was before the call, so "a5" is named with 5
  // although "a2" leaves the same file. The repeated "a2" is moved once, and the expected order in
  // the target is a5 before a2.
  std::vector<MoveZtlSource> sources = {{a.string(), "a2", 2}, {a.string(), "a5", 5}, {a.string(), "a2", 2}};
  ASSERT_TRUE(move_in_ztl_batch(b.string(), sources, index));
  EXPECT_EQ(library_titles(b), (Titles{"b0", "a5", "a2"}));
  EXPECT_EQ(library_titles(a), (Titles{"a0", "a1", "a3", "a4"}));
  ASSERT_EQ(index.calls.size(), 1u);
  EXPECT_EQ(index.calls[0].saved, (Titles{vpath(b, "a5"), vpath(b, "a2")}));
  EXPECT_EQ(index.calls[0].removed, (Titles{vpath(a, "a5"), vpath(a, "a2")}));
  EXPECT_TRUE(index.calls[0].flag);

  const std::string a_before = read_file(a), b_before = read_file(b);
  index.calls.clear();
  // Library a now holds a0, a1, a3, a4, so "a1" at index 0 does not match. In the second case the
  // path contains an extra "." yet still has to be recognised as the target. In the third, one
  // source from the target itself refuses the whole batch, including the valid a0.
  struct Case {
    std::vector<MoveZtlSource> sources;
    std::string error;
  } refused[] = {
      {{{a.string(), "a1", 0}}, "源棋库内容已变化，请刷新列表并重新选择棋谱，未按旧下标移动"},
      {{{(dir / "." / "B.ztl").string(), "b0", 0}}, "目标棋库与源棋库相同，无法移动！"},
      {{{a.string(), "a0", 0}, {a.string(), "a0", 0}, {b.string(), "b0", 0}}, "目标棋库与源棋库相同，无法移动！"},
  };
  for (const auto& c : refused) EXPECT_EQ(move_in_ztl_batch(b.string(), c.sources, index).error(), c.error);
  EXPECT_EQ(read_file(a), a_before);
  EXPECT_EQ(read_file(b), b_before);
  // A.ztl and a.ztl are two libraries on Linux: moving between them is allowed.
  const fs::path lower = dir / "a.ztl";
  make_library(lower, {"x"});
  ASSERT_TRUE(move_in_ztl_batch(lower.string(), {{a.string(), "a0", 0}}, index));
  EXPECT_EQ(library_titles(lower), (Titles{"x", "a0"}));
  // A duplicate title in the target refuses before anything is written.
  make_library(dir / "C.ztl", {"x"});
  EXPECT_EQ(move_in_ztl_batch(lower.string(), {{(dir / "C.ztl").string(), "x", 0}}, index).error(),
            "目标棋库或本批中存在同名棋谱：x；未移动，请更换标题");
  // The refused game is still in its source, so a failed move loses nothing.
  EXPECT_EQ(library_titles(dir / "C.ztl"), Titles{"x"});
}

TEST(FolderToZtl, OrderTitlesAndEvents) {
  TempDir dir;
  // The dot in the folder name matters. The library file is named 2024.ztl, the part after the dot
  // being dropped like an extension, while the name stored inside keeps the full "2024.春".
  const fs::path folder = dir / "2024.春";
  fs::create_directories(folder / "sub");
  auto put = [&](const std::string& name, const std::string& title) {
    ASSERT_TRUE(save_chess_file(folder / name, small_game(title), false));
  };
  put("10.xqf", "第1局");
  put("2.zt", "第1局");
  put("1.pgn", "第1局");
  put("3.dxq", "");
  put("4.zt", " x ");
  put("sub/9.zt", "子目录");
  write_file(folder / "n.txt", "text");
  RecordingIndex index;
  std::vector<nlohmann::ordered_json> events;
  // The events are ordered_json, which keeps keys in insertion order, so the exact dump compared
  // below is stable.
  auto emit = [&](const nlohmann::ordered_json& e) {
    events.push_back(e);
    return ok_status();
  };
  ASSERT_TRUE(folder_to_ztl_worker(folder.string(), index, emit));
  const fs::path out = dir / "2024.ztl";
  // Files are taken in number order 1, 2, 3, 4, 10, where plain text order would put 10 before 2.
  // The three equal titles become 第1局, 第1局(2) and, for 10.xqf, 第1局(3); the untitled 3.dxq takes
  // its file name. " x " keeps its spaces, unlike in add_in_ztl_batch. The subfolder and n.txt add
  // nothing, which leaves the 5 games of the message.
  EXPECT_EQ(library_titles(out), (Titles{"第1局", "第1局(2)", "3", " x ", "第1局(3)"}));
  EXPECT_EQ(open_ztl_index(out)->first.name, "2024.春");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"j({"kind":"toZtl","type":"success","msg":"转换成功！生成棋库：2024.ztl (含 5 局棋谱)"})j");
  ASSERT_EQ(index.calls.size(), 1u);
  EXPECT_EQ(index.calls[0].kind, "renamed");
  // The index is given the new library file as a whole, not a key for each game in it.
  EXPECT_EQ(index.calls[0].saved, Titles{out.string()});

  // Again: the library exists, the error event and the result carry the same text.
  events.clear();
  const std::string before = read_file(out);
  auto again = folder_to_ztl_worker(folder.string(), index, emit);
  EXPECT_EQ(again.error(), "文件夹转换ztl棋库失败: 棋库文件已存在: 2024.ztl");
  EXPECT_EQ(events.at(0)["type"], "error");
  EXPECT_EQ(events.at(0)["msg"], again.error());
  EXPECT_EQ(read_file(out), before);

  events.clear();
  fs::create_directory(dir / "empty");
  // A library is not a game file, so this folder counts as having no games. That is a success with
  // a message, and no empty library is created.
  write_file(dir / "empty" / "x.ztl", "");
  ASSERT_TRUE(folder_to_ztl_worker((dir / "empty").string(), index, emit));
  EXPECT_EQ(events.at(0)["msg"], "文件夹 empty 内未发现有效棋谱，未生成棋库。");
  EXPECT_FALSE(fs::exists(dir / "empty.ztl"));
  EXPECT_EQ(folder_to_ztl_worker((dir / "nothing").string(), index, emit).error(),
            "文件夹转换ztl棋库失败: 路径无效：必须提供一个文件夹路径");
}

TEST(BatchDelete, LibrariesFilesAndGuards) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "folder" / "inner");
  const fs::path lib = root / "L.ztl";
  make_library(lib, {"t0", "t1", "t2", "t3", "t4"});
  write_file(root / "g.zt", "x");
  write_file(dir / "outside.zt", "x");
  RecordingIndex index;

  // The first case pairs a missing file with a valid library delete: t1 must survive, so
  // everything is checked before anything is removed. The path with ".." starts with the root but
  // leads out of it, and the root itself may not be deleted. Two indexes with one title are
  // refused, since each index needs its title.
  struct Case {
    std::vector<std::string> files;
    std::vector<ZtlGamesDelete> games;
    std::string error;
  } refused[] = {
      {{(root / "missing.zt").string()}, {{lib.string(), {1}, {"t1"}}}, "文件或目录不存在: " + (root / "missing.zt").string()},
      {{(dir / "outside.zt").string()}, {}, "只能操作棋谱目录内的文件: " + (dir / "outside.zt").string()},
      {{(root / ".." / "outside.zt").string()}, {}, "只能操作棋谱目录内的文件: " + (root / ".." / "outside.zt").string()},
      {{root.string()}, {}, "只能操作棋谱目录内的文件: " + root.string()},
      {{}, {{(root / "x.cbl").string(), {0}, {"a"}}}, "CBL 棋库只读，不能保存或修改库内棋谱；请另存为独立棋谱或转换为 ZTL"},
      {{}, {{lib.string(), {1, 3}, {"t1"}}}, "删除失败：缺少棋谱身份，请刷新后重试"},
      {{}, {{lib.string(), {1}, {"t2"}}}, "源棋库内容已变化，请刷新列表并重新选择棋谱，未按旧下标移动"},
  };
  const std::string before = read_file(lib);
  for (const auto& c : refused) EXPECT_EQ(batch_delete(c.files, c.games, root, index).error(), c.error);
  EXPECT_EQ(read_file(lib), before);
  EXPECT_TRUE(fs::exists(dir / "outside.zt"));

  // A link inside the root that points outside is removed as a link; its target stays.
  fs::create_directory_symlink(dir.path(), root / "link");
  index.calls.clear();
  ASSERT_TRUE(batch_delete({(root / "folder").string(), (root / "g.zt").string(), (root / "link").string()},
                           {{lib.string(), {3, 1, 3}, {"t3", "t1", "t3"}}}, root, index));
  // Indexes refer to the library before the call, and the repeated 3 counts once. Removing t1
  // first would shift t3 down to 2, and a delete at 3 would then hit t4, so t4 still being here
  // shows that the shift is handled.
  EXPECT_EQ(library_titles(lib), (Titles{"t0", "t2", "t4"}));
  EXPECT_FALSE(fs::exists(root / "folder"));
  EXPECT_FALSE(fs::exists(root / "g.zt"));
  // symlink_status looks at the link itself; a plain exists follows it and would answer for the
  // target folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_TRUE(fs::exists(dir / "outside.zt"));
  ASSERT_EQ(index.calls.size(), 1u);
  EXPECT_EQ(index.calls[0].kind, "remove");
  // Library entries come first, then the paths in the order given. The deleted folder is reported
  // with a backslash at its end, the file and the link without one.
  EXPECT_EQ(index.calls[0].removed, (Titles{vpath(lib, "t3"), vpath(lib, "t1"), (root / "folder").string() + "\\",
                                            (root / "g.zt").string(), (root / "link").string()}));
  index.calls.clear();
  EXPECT_TRUE(batch_delete({}, {}, root, index));
  EXPECT_TRUE(index.calls.empty());
}

}  // namespace
}  // namespace zentho::files
