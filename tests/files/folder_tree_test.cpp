/*
 * Exercises folder listing, the folder tree, name search, neighbour lookup, the small file
 * commands, saving and the desktop reveal against real files on disk. Apart from the CBL listing,
 * the tests fill a temporary directory, call one function and compare rows, error texts or decoded
 * msgpack. Two tests share a tree whose symlinks point back into itself, so a walker that follows
 * links would repeat entries or never end. The write fault hook and PATH outlive the calls that
 * set them, so the tests put them back before going on. Error messages are compared literally, and
 * a reworded one fails here.
 */
#include "files/folder_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "files/chess_file.h"
#include "files/file_commands.h"
#include "files/save_game.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"
#include "support/real_files.h"

namespace zentho::files {
namespace {

using testing::make_library;
using testing::small_game;
using testing::TempDir;
using testing::vpath;
using testing::write_file;
using Names = std::vector<std::string>;

Names row_names(const std::vector<ChessFileEntry>& rows) {
  Names out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// The expected order is folders, then libraries, then single games. Digits compare as numbers, so
// 9.zt precedes 10.zt, and upper case sorts before lower case, so B.zt precedes a.zt. The text
// file gets no row.
TEST(ListChessFolder, OrderKindsAndOldFiles) {
  TempDir dir;
  for (const char* n : {"a.zt", "B.zt", "10.zt", "9.zt", "x.ztl", "notes.txt", "old.zt"}) write_file(dir / n, "x");
  fs::create_directory(dir / "Z");
  // Both times are set to 100 seconds before the Unix epoch. The expected rows leave old.zt out
  // although its extension is a listed one.
  struct utimbuf before_1970 {-100, -100};
  ASSERT_EQ(::utime((dir / "old.zt").c_str(), &before_1970), 0);
  auto rows = list_chess_folder(dir.path());
  EXPECT_EQ(row_names(rows), (Names{"Z", "x.ztl", "9.zt", "10.zt", "B.zt", "a.zt"}));
  EXPECT_EQ(rows[0].type_, "folder");
  EXPECT_EQ(rows[0].size, "--");
  EXPECT_EQ(rows[0].ext, "--");
  EXPECT_EQ(rows[2].ext, "zt");
  EXPECT_EQ(rows[2].path, (dir / "9.zt").string());
  EXPECT_EQ(rows[2].size, format_file_size(1));
  // The listing has no error channel: a library whose content is just "x" and a path that does not
  // exist both give an empty list.
  EXPECT_TRUE(list_chess_folder(dir / "x.ztl").empty());
  EXPECT_TRUE(list_chess_folder(dir / "missing").empty());
  auto json = serialize_file_items_json(rows);
  EXPECT_EQ(json[0].begin().key(), "id");  // keys in the documented order
}

TEST(ListChessFolder, CblEveryGameUnderANameOfItsOwn) {
  ZENTHO_NEED_REAL_FILES();
  const fs::path cbl = fs::path(ZENTHO_FIXTURES_DIR) / "cbl" / "wk-he-shunan.cbl";
  auto rows = list_chess_folder(cbl);
  // 13 games, 8 distinct titles: every game is listed, a repeated title numbered.
  ASSERT_EQ(rows.size(), 13u);
  // The set drops duplicates, so its size equals the row count only if no two games share a path.
  std::set<std::string> paths;
  for (const auto& r : rows) paths.insert(r.path);
  EXPECT_EQ(paths.size(), 13u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Ids are the row positions counted from 0. Size is an empty string for a game inside a
    // library, unlike the "--" of a folder.
    EXPECT_EQ(rows[i].id, i);
    EXPECT_EQ(rows[i].ext, "cbr");
    EXPECT_EQ(rows[i].size, "");
    EXPECT_TRUE(rows[i].path.starts_with(cbl.string() + "\\")) << rows[i].path;
    EXPECT_TRUE(rows[i].path.ends_with(".cbr"));
  }
}

// root/ a.cbl  b.ztl  Games/ (g.ztl, deep/ (loop -> root)), games/ (x.cbl), archive.ztl/, empty/
void make_tree(const fs::path& root) {
  // Games and games must stay two separate folders, so this tree needs a file system that respects
  // letter case. create_directories also makes the root itself, which callers do not create first.
  fs::create_directories(root / "Games" / "deep");
  fs::create_directories(root / "games");
  fs::create_directories(root / "archive.ztl");
  fs::create_directories(root / "empty");
  write_file(root / "a.cbl", "");
  write_file(root / "b.ztl", "");
  write_file(root / "note.txt", "");
  write_file(root / "Games" / "g.ztl", "");
  write_file(root / "games" / "x.cbl", "");
  // This link leads back to the root, so a walk that followed it would descend forever. The second
  // link would show the content of Games twice. Neither name occurs in the expected trees.
  fs::create_directory_symlink(root, root / "Games" / "deep" / "loop");
  fs::create_directory_symlink(root / "Games", root / "link-to-games");
}

// Reduces a tree node to its names, so a whole shape fits in one string. A leaf becomes a plain
// string and a node with children an object with one key: Games holding deep and g.ztl gives
// {"Games":["deep","g.ztl"]}. Paths and ids are dropped here and checked separately.
nlohmann::json labels(const nlohmann::json& node) {
  nlohmann::json out = node["label"];
  if (!node["children"].empty()) {
    nlohmann::json kids = nlohmann::json::array();
    for (const auto& c : node["children"]) kids.push_back(labels(c));
    // The inner pair of a string and a value makes nlohmann build an object with one member
    // instead of an array.
    out = nlohmann::json{{node["label"].get<std::string>(), kids}};
  }
  return out;
}

TEST(FolderTree, ModelsOverATreeWithALinkLoop) {
  TempDir dir;
  const fs::path root = dir / "棋谱";
  make_tree(root);
  // The shapes differ by model. "all" keeps folders and both library kinds; "writable" drops the
  // .cbl files, which turns games into a leaf; "ztl" also prunes folders that lead to no ztl, so
  // deep, empty and games vanish. The folder archive.ztl holds nothing yet survives the pruning,
  // while the equally bare folder named empty does not. It sorts among the folders, not with the
  // library files.
  struct Case {
    std::string model;
    std::string shape;
  } cases[] = {
      {"all", R"j({"棋谱":[{"Games":["deep","g.ztl"]},"archive.ztl","empty",{"games":["x.cbl"]},"a.cbl","b.ztl"]})j"},
      {"writable", R"j({"棋谱":[{"Games":["deep","g.ztl"]},"archive.ztl","empty","games","b.ztl"]})j"},
      {"ztl", R"j({"棋谱":[{"Games":["g.ztl"]},"archive.ztl","b.ztl"]})j"},
  };
  for (const auto& c : cases) {
    auto bytes = folder_tree_for_model(root, c.model);
    ASSERT_TRUE(bytes) << bytes.error();
    auto tree = nlohmann::json::from_msgpack(*bytes);
    EXPECT_EQ(labels(tree).dump(), c.shape) << c.model;
    EXPECT_EQ(tree["id"], 0);
    EXPECT_EQ(tree["path"], root.string());
    // Ids are unique.
    std::set<std::uint32_t> ids;
    // The lambda calls itself, so it needs a named std::function that it can capture by reference.
    // insert().second is false for an id seen before, which flags a duplicate anywhere in the
    // tree.
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& n) {
      EXPECT_TRUE(ids.insert(n["id"].get<std::uint32_t>()).second);
      for (const auto& k : n["children"]) walk(k);
    };
    walk(tree);
  }
  // Model names are matched with letter case, so "Writable" is an error and does not fall back to
  // another model.
  EXPECT_EQ(folder_tree_for_model(root, "Writable").error(), "model 参数只能是 'all'、'writable' 或 'ztl'");
  // Without any library the ztl model answers the root alone.
  fs::create_directories(dir / "bare" / "x");
  // The folder x leads to no library and is pruned, but the root stays even when nothing is left
  // below it.
  auto bare = nlohmann::json::from_msgpack(*folder_tree_for_model(dir / "bare", "ztl"));
  EXPECT_EQ(bare["label"], "bare");
  EXPECT_TRUE(bare["children"].empty());
  // The keyed form starts with a map of four entries.
  EXPECT_EQ((*folder_tree_for_model(dir / "bare", "ztl"))[0], 0x84);
}

// The chain of folders is five levels deeper than the cap, so the tree has to be cut off by the
// cap and not by the end of the directories.
TEST(FolderTree, DepthIsCapped) {
  TempDir dir;
  fs::path p = dir.path();
  for (int i = 0; i < kMaxFolderDepth + 5; ++i) p /= "d";
  fs::create_directories(p);
  auto tree = build_folder_tree(dir.path());
  int depth = 0;
  const FolderTreeNode* n = &tree;
  // Each level holds one folder, so following the first child walks the whole chain. The root is
  // depth 0, and the deepest node lies exactly kMaxFolderDepth levels below it.
  while (!n->children.empty()) {
    n = &n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxFolderDepth);
}

TEST(SearchGameFiles, NestedAndLoopSafe) {
  TempDir dir;
  make_tree(dir / "r");
  write_file(dir / "r" / "Games" / "deep" / "xq.txt", "");
  std::vector<ChessFileEntry> rows;
  // The query matches anywhere in the file name, extension included: note.txt is found through its
  // "txt". Plain text files count as well, unlike in the folder listing. xq.txt is expected once,
  // although the links offer further routes to it.
  ASSERT_TRUE(search_game_files(dir / "r", "x", rows));
  Names names = row_names(rows);
  // Sorted because the test does not fix the order in which the search finds files.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"note.txt", "x.cbl", "xq.txt"}));
  rows.clear();
  // An empty query succeeds with no rows; it does not mean "match everything".
  ASSERT_TRUE(search_game_files(dir / "r", "", rows));
  EXPECT_TRUE(rows.empty());
}

TEST(ChessRoot, CreatedAndConfined) {
  TempDir dir;
  auto root = chess_root_dir(dir.path());
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, dir / "resources/棋谱");
  EXPECT_TRUE(fs::is_directory(*root));
  EXPECT_EQ(chess_root_dir("").error(), "Failed to get 棋谱 directory");
  fs::create_directories(*root / "Games");
  // The link sits inside the record root but leads to the directory above it, which makes paths
  // through it leave the tree.
  fs::create_directory_symlink(dir.path(), *root / "out");
  // A target need not exist, as "Games/new" shows, but it has to resolve to a place strictly below
  // the root. out/x is refused because its parent resolves outside, and the root itself is refused
  // too. The folder whose name is the root's name plus "x" guards against a plain text prefix
  // comparison, which would accept it.
  struct Case {
    fs::path target;
    bool ok;
  } cases[] = {
      {*root / "Games", true},
      {*root / "Games" / "new", true},
      {*root / "out", true},  // the link itself lies below the root
      {*root / "out" / "x", false},
      {*root / ".." / "x", false},
      {*root, false},
      {dir / "resources" / "棋谱x", false},
      {dir / "resources" / "games", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(require_below_record_root(*root, c.target)), c.ok) << c.target;
  // Case matters on Linux: "games" is not "Games".
  EXPECT_FALSE(fs::exists(*root / "games"));
}

// The neighbours here are lib.ztl, a.zt and b.zt, in listing order. The folder sub is not among
// them: stepping back from lib.ztl is already the beginning, and asking from sub itself reports
// that it is not in the list.
TEST(Neighbor, FolderOrderAndEnds) {
  TempDir dir;
  for (const char* n : {"a.zt", "b.zt"}) ASSERT_TRUE(save_chess_file(dir / n, small_game(n), false));
  make_library(dir / "lib.ztl", {"L0", "L1", "L0"});
  fs::create_directory(dir / "sub");
  auto next = get_neighbor_chess_file((dir / "a.zt").string(), 0, 1);
  ASSERT_TRUE(next) << next.error();
  auto answer = nlohmann::json::from_msgpack(*next);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0][0], "b.zt");
  EXPECT_EQ(answer[1], (dir / "b.zt").string());
  EXPECT_EQ(get_neighbor_chess_file((dir / "b.zt").string(), 0, 1).error(), "已经是最后一局了");
  EXPECT_EQ(get_neighbor_chess_file((dir / "lib.ztl").string(), 0, -1).error(), "已经是第一局了");
  EXPECT_EQ(get_neighbor_chess_file((dir / "sub").string(), 0, 1).error(), "当前文件不在目录列表中");
  // A bare name has no parent part at all, which is a different error from a parent that is named
  // but does not exist.
  EXPECT_EQ(get_neighbor_chess_file("nothing", 0, 1).error(), "无法获取父目录");
  EXPECT_EQ(get_neighbor_chess_file((dir / "no" / "a.zt").string(), 0, 1).error(), "不存在的父目录！");
  // The extreme deltas never overflow.
  for (std::int32_t d : {INT32_MIN, INT32_MIN + 1, -2, 2, INT32_MAX}) {
    // a.zt and L1 both stand at position 1 of three, so even the small deltas leave the list: 1 +
    // 2 = 3 is past the last index 2, and 1 - 2 = -1 is before the first.
    auto r = get_neighbor_chess_file((dir / "a.zt").string(), 0, d);
    EXPECT_EQ(r.error(), d < 0 ? "已经是第一局了" : "已经是最后一局了") << d;
    r = get_neighbor_chess_file(vpath(dir / "lib.ztl", "L1"), 0, d);
    EXPECT_EQ(r.error(), d < 0 ? "已经是第一局了" : "已经是最后一局了") << d;
  }
  // The sum is 4294967294, which does not fit in 32 bits, so neighbor_index has to add in 64 bits.
  // The 2LL keeps the expected value from overflowing in the same way.
  EXPECT_EQ(neighbor_index(INT32_MAX, INT32_MAX), 2LL * INT32_MAX);
  EXPECT_EQ(neighbor_index(0, INT32_MIN), static_cast<std::int64_t>(INT32_MIN));
}

TEST(Neighbor, InsideLibraries) {
  ZENTHO_NEED_REAL_FILES();
  TempDir dir;
  const fs::path lib = dir / "lib.ztl";
  make_library(lib, {"L0", "L1", "L0", "L3"});
  // The first entry with the title counts, whatever index says.
  auto r = get_neighbor_chess_file(vpath(lib, "L0"), 99, 1);
  ASSERT_TRUE(r) << r.error();
  auto answer = nlohmann::json::from_msgpack(*r);
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[1], vpath(lib, "L1"));
  // An answer from a ztl library has a third element, the position of the entry found. L0 is taken
  // at 0, so one step gives 1; the next check steps from L1 by 2 and gives 3.
  EXPECT_EQ(answer[2], 1);
  r = get_neighbor_chess_file(vpath(lib, "L1"), 0, 2);
  EXPECT_EQ(nlohmann::json::from_msgpack(*r)[2], 3);
  EXPECT_EQ(get_neighbor_chess_file(vpath(lib, "gone"), 0, 1).error(), "当前棋谱已不在棋库中，请刷新后重新打开");
  const fs::path cbl = fs::path(ZENTHO_FIXTURES_DIR) / "cbl" / "wk-he-shunan.cbl";
  // In a CBL library the passed index decides: the same name gives different answers for 12, 13
  // and -1. 12 + 1 still finds a game, 13 + 1 is past the end. The answer has two elements,
  // without the position that a ztl answer carries.
  auto c = get_neighbor_chess_file(cbl.string() + "\\x.cbr", 12, 1);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(nlohmann::json::from_msgpack(*c).size(), 2u);
  EXPECT_EQ(get_neighbor_chess_file(cbl.string() + "\\x.cbr", 13, 1).error(), "已经是最后一局了");
  EXPECT_EQ(get_neighbor_chess_file(cbl.string() + "\\x.cbr", -1, -1).error(), "已经是第一局了");
}

TEST(SmallFileCommands, CreateFolderGetFilesSaveToDisk) {
  TempDir dir;
  const fs::path root = *chess_root_dir(dir.path());
  // An empty parent path means the record root. With an explicit parent, an existing folder is an
  // EEXIST error instead, and a missing parent is not created on the way.
  EXPECT_TRUE(create_folder("", "新", root));
  EXPECT_TRUE(create_folder("", "新", root));  // an existing folder is fine without a path
  EXPECT_TRUE(fs::is_directory(root / "新"));
  EXPECT_TRUE(create_folder((root / "新").string(), "子", root));
  EXPECT_EQ(create_folder((root / "新").string(), "子", root).error(), os_error_text(EEXIST));
  EXPECT_FALSE(create_folder((root / "missing").string(), "子", root));
  // Refused names are those with a separator or line break, a leading or trailing dot, and blank
  // or empty ones.
  for (const char* bad : {"../x", "a/b", "..", "x.", " ", "", ".x", "a\nb"})
    EXPECT_EQ(create_folder("", bad, root).error(), kBadNameText) << bad;
  EXPECT_EQ(create_folder(dir.path().string(), "x", root).error(), "只能操作棋谱目录内的文件: " + (dir / "x").string());
  EXPECT_FALSE(fs::exists(dir / "x"));

  const fs::path pieces = dir / "resources" / "棋子";
  fs::create_directories(pieces / "木");
  fs::create_directories(pieces / "石");
  fs::create_directories(pieces / "空");
  write_file(pieces / "木" / "rk.PNG", "");
  write_file(pieces / "石" / "a.txt", "");
  write_file(pieces / "石" / "rk.webp", "");
  write_file(pieces / "空" / "readme.txt", "");
  write_file(pieces / "bg.png", "");
  auto files = get_files(dir.path(), "棋子");
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> got = files->get<std::vector<std::string>>();
  std::sort(got.begin(), got.end());
  // A subfolder is reported as its name, "|||" and the lower-case extension of an image in it, so
  // rk.PNG gives "png". A folder without an image is left out, and a file directly in the
  // directory appears under its plain name.
  EXPECT_EQ(got, (std::vector<std::string>{"bg.png", "木|||png", "石|||webp"}));
  EXPECT_EQ(*get_files(dir.path(), "棋子/bg.png"), "bg.png");
  EXPECT_EQ(get_files(dir.path(), "none").error(), "目录不存在");
  ASSERT_EQ(::mkfifo((pieces / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(get_files(dir.path(), "棋子/fifo").error(), "Path is neither a file nor a directory");
  EXPECT_EQ(get_files(dir.path(), "../etc").error(), "路径不能离开资源目录: ../etc");
  EXPECT_EQ(get_files(dir.path(), "/etc").error(), "路径不能离开资源目录: /etc");
  EXPECT_EQ(resource_root_text(dir.path()), (dir / "resources").string());

  write_file(dir / "raw.bin", "old");
  ASSERT_TRUE(save_file_to_disk((dir / "raw.bin").string(), {1, 2, 3}));
  EXPECT_EQ(testing::read_file(dir / "raw.bin"), std::string("\x01\x02\x03"));
  // Whether a path lies inside a CBL library depends on what is on disk: x.cbl is a regular file,
  // so writing "below" it is refused, while y.cbl is a folder and takes files like any other.
  write_file(dir / "x.cbl", "");
  EXPECT_EQ(save_file_to_disk((dir / "x.cbl" / "a").string(), {1}).error(),
            "CBL 棋库只读，不能保存或修改库内棋谱；请另存为独立棋谱或转换为 ZTL");
  fs::create_directory(dir / "y.cbl");
  EXPECT_TRUE(save_file_to_disk((dir / "y.cbl" / "a").string(), {1}));
  // The hook makes the rename step fail with EIO. The old three bytes must survive, which shows
  // that new content only replaces the target at that step. It is cleared at once, since it would
  // also break later saves.
  set_write_fault_hook([](std::string_view s) { return s == "rename" ? EIO : 0; });
  EXPECT_FALSE(save_file_to_disk((dir / "raw.bin").string(), {9}));
  set_write_fault_hook(nullptr);
  EXPECT_EQ(testing::read_file(dir / "raw.bin"), std::string("\x01\x02\x03"));
  std::size_t count = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++count;
  EXPECT_EQ(count, 4u);  // resources, raw.bin, x.cbl, y.cbl: no temporary file

  EXPECT_TRUE(create_ubb(small_game("U"))->find("[DhtmlXQ") != std::string::npos);
}

TEST(SaveChessFile, PositionsTheSlotFormatsCannotHoldAreRefused) {
  // Three red cannons: XQF and DhtmlXQ keep at most two, so both refuse and write nothing;
  // zt and PGN keep the position.
  TempDir dir;
  records::ChessInfo game = small_game("炮");
  // Only the starting position is kept, and its link to a following move is cleared because that
  // move no longer exists. The row 1C2C2C1 in the FEN holds the three red cannons.
  game.moves.resize(1);
  game.moves[0].next.reset();
  game.moves[0].fen = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C2C1/9/RNBAKABNR w";
  for (const char* format : {"xqf", "dxq"}) {
    const fs::path out = dir / (std::string("three.") + format);
    auto st = save_chess_file(out, game, true);
    ASSERT_FALSE(st) << format;
    EXPECT_EQ(st.error(), std::string("局面里有 3 个红炮，") + (format == std::string("xqf") ? "XQF" : "DhtmlXQ") +
                              " 棋谱每方最多只能记 2 个，无法保存；请改存为 zt 或 PGN 格式");
    EXPECT_FALSE(fs::exists(out)) << format;
  }
  auto ubb = create_ubb(game);
  ASSERT_FALSE(ubb);
  EXPECT_EQ(ubb.error(), "局面里有 3 个红炮，DhtmlXQ 棋谱每方最多只能记 2 个，无法保存；请改存为 zt 或 PGN 格式");
  for (const char* format : {"zt", "pgn"}) {
    const fs::path out = dir / (std::string("three.") + format);
    ASSERT_TRUE(save_chess_file(out, game, true)) << format;
    // Reading the file back and comparing the FEN shows that the third cannon really was stored,
    // not just that saving reported success.
    auto back = load_game_file_by_ext(out);
    ASSERT_TRUE(back) << format;
    EXPECT_EQ(back->moves[0].fen, game.moves[0].fen) << format;
  }
}

}  // namespace
}  // namespace zentho::files

namespace zentho::files {
namespace {

// reveal_in_folder asks the file manager over D-Bus (gdbus) and falls back to xdg-open on the
// folder: both faked on PATH, each writing its arguments.
TEST(RevealInFolder, ShowItemsThenFolderFallback) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  auto script = [&](const char* name, const char* body) {
    write_file(bin / name, std::string("#!/bin/sh\n") + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // The fake gdbus records one argument per line and exits with 1, which is what sends the code on
  // to xdg-open.
  script("gdbus", ("printf '%s\\n' \"$@\" > " + (dir / "gdbus.txt").string() + "; exit 1").c_str());
  // The output is written to open.tmp and then renamed, so open.txt appears only when complete and
  // the polling loop cannot read half of it. mv needs its full path because PATH holds nothing but
  // the fake programs.
  script("xdg-open", ("printf '%s\\n' \"$@\" > " + (dir / "open.tmp").string() + "; /bin/mv " + (dir / "open.tmp").string() +
                      " " + (dir / "open.txt").string()).c_str());
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  fs::create_directory(dir / "a b");
  write_file(dir / "a b" / "棋.zt", "");
  // The wait lasts at most 500 times 10 ms, or 5 seconds. PATH is restored before the assertion,
  // so a failure there does not leave the fake programs in place for other tests.
  Status st = reveal_in_folder((dir / "a b" / "棋.zt").string());
  // The fallback starts once gdbus has failed: PATH stays faked until it has run.
  for (int i = 0; i < 500 && st && !fs::exists(dir / "open.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(st) << st.error();
  std::string shown = testing::read_file(dir / "gdbus.txt");
  EXPECT_NE(shown.find("org.freedesktop.FileManager1.ShowItems\n['file://"), std::string::npos) << shown;
  // Paths are sent as percent-encoded UTF-8: the space becomes %20 and the one Chinese character
  // its three bytes E6 A3 8B.
  EXPECT_NE(shown.find("/a%20b/%E6%A3%8B.zt']\n"), std::string::npos) << shown;
  std::string opened = testing::read_file(dir / "open.txt");
  EXPECT_TRUE(opened.starts_with("file:///")) << opened;
  EXPECT_TRUE(opened.ends_with("/a%20b\n")) << opened;

  // Text that is no existing local path never reaches the desktop: URLs, options, a missing
  // file, a library entry of a library that is not there.
  fs::remove(dir / "gdbus.txt");
  fs::remove(dir / "open.txt");
  ::setenv("PATH", bin.c_str(), 1);
  for (const std::string& bad : std::vector<std::string>{"https://example.com/x", "--help", "smb://host/share", "javascript:alert(1)", "",
                                (dir / "missing.zt").string(), (dir / "none.ztl").string() + "\\g.zt"}) {
    Status refused = reveal_in_folder(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "文件或目录不存在: " + bad);
  }
  // Gives a wrongly started program time to write its file; without the pause the two checks for
  // missing files could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(fs::exists(dir / "gdbus.txt"));
  EXPECT_FALSE(fs::exists(dir / "open.txt"));
}

}  // namespace
}  // namespace zentho::files
