// Multi-step flows of the record commands through zentho-invoke --batch: one process, the
// same states and dispatcher, one reply line per call.
#include "support/invoke_batch.h"
#include "support/real_files.h"
#include "support/run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

using zentho::testing::run_process;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Batch : zentho::testing::InvokeBatch {
  Batch() : InvokeBatch("zentho-batch-") {}
};

json game(const std::string& title) { return zentho::testing::batch_game(title); }
json call(const std::string& cmd, json args) { return zentho::testing::batch_call(cmd, std::move(args)); }

std::vector<std::string> names(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["name"]);
  return out;
}

TEST(InvokeBatch, EmptyInputEndsAtOnce) {
  // No input line means no output line, and it is no error.
  auto r = run_process({ZENTHO_INVOKE, "--batch"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(InvokeBatch, CreateSaveReorderListDelete) {
  Batch b;
  const std::string lib = (b.root / "库.ztl").string();
  // Addresses a game inside a library file: the library's path, a backslash, then the title with
  // .zt. The backslash is part of this form on every platform, while the path before it keeps the
  // system's own separators.
  auto entry = [&](const std::string& t) { return lib + "\\" + t + ".zt"; };
  // The calls build on each other. The saves give 甲, 乙, 丙, and the repeated createOnly save
  // changes nothing. Moving index 0 down gives 乙, 甲, 丙. The entry save then replaces 甲, found at
  // 1, by 丁, and the delete of 丙 and 乙 leaves 丁 alone.
  auto out = b.run({
      call("create_ztl", {{"parentPath", b.root.string()}, {"ztlInfo", {{"name", "库"}}}}),
      call("save_file", {{"path", entry("甲")}, {"info", game("甲")}}),
      call("save_file", {{"path", entry("乙")}, {"info", game("乙")}}),
      call("save_file", {{"path", entry("丙")}, {"info", game("丙")}, {"createOnly", true}}),
      call("save_file", {{"path", entry("丙")}, {"info", game("丙")}, {"createOnly", true}}),
      call("organize_ztl", {{"path", lib}, {"index", 0}, {"action", "down"}}),
      // The board still thinks 甲 is at 0: the title finds it at 1.
      call("save_ztl_entry", {{"ztlPath", lib}, {"index", 0}, {"expectedTitle", "甲"}, {"info", game(" 丁 ")}}),
      call("expand_ztl", {{"ztlPath", lib}}),
      call("batch_delete", {{"filePaths", json::array()},
                            {"ztlGames", {{{"path", lib}, {"indices", {2, 0}}, {"expectedTitles", {"丙", "乙"}}}}}}),
      call("expand_ztl", {{"ztlPath", lib}}),
      call("get_chess_files", {{"currentPath", ""}}),
      call("open_ztl_zt", {{"ztlPath", lib}, {"index", "0"}}),
      call("get_folder_tree", {{"model", "ztl"}}),
  });
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(out[0], json({{"ok", nullptr}}));
  EXPECT_EQ(out[1], json({{"ok", "ok!"}}));
  EXPECT_EQ(out[3], json({{"ok", "ok!"}}));
  // The entry 丙 exists from the call before, and createOnly forbids writing over it.
  EXPECT_EQ(out[4], json({{"error", "棋库中已存在同名棋谱，请更换标题"}}));
  EXPECT_EQ(out[5], json({{"ok", nullptr}}));
  // The title was sent with a space on either side; it is stored and answered trimmed.
  EXPECT_EQ(out[6], json({{"ok", "丁"}}));
  EXPECT_EQ(names(out[7]["ok"]), (std::vector<std::string>{"乙", "丁", "丙"}));
  // Positions and titles are paired: 2 with 丙 and 0 with 乙. Both positions refer to the list
  // before the delete, so removing one game must not shift the other.
  EXPECT_EQ(out[8], json({{"ok", nullptr}}));
  EXPECT_EQ(names(out[9]["ok"]), (std::vector<std::string>{"丁"}));
  EXPECT_EQ(names(out[10]["ok"]), (std::vector<std::string>{"库.ztl"}));
  EXPECT_EQ(out[11]["error"],
            "invalid args `index` for command `open_ztl_zt`: invalid type: string \"0\", expected u64");
  EXPECT_EQ(out[12]["ok"]["children"][0]["label"], "库.ztl");
  // No temporary file is left beside the library.
  std::vector<std::string> files;
  // The order of a directory walk is unspecified, which does not matter here because exactly one
  // name is expected.
  for (auto& e : fs::directory_iterator(b.root)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"库.ztl"});
}

TEST(InvokeBatch, BadInputGetsClearErrors) {
  Batch b;
  // A folder with a library's extension: the name looks right, but there is no file to load.
  fs::create_directory(b.root / "d.ztl");
  // The text is put together by hand because its first two lines are no calls: one is not JSON,
  // the other has no cmd. Every line has one fault, and the replies must keep the same order, so
  // out[i] belongs to line i.
  std::string input =
      "not json\n" + json{{"args", {}}}.dump() + "\n" +
      call("expand_ztl", {{"ztlPath", (b.root / "d.ztl").string()}}).dump() + "\n" +
      call("create_folder", {{"path", ""}, {"name", "../x"}}).dump() + "\n" +
      call("batch_delete", {{"filePaths", {"/etc/hostname"}}, {"ztlGames", json::array()}}).dump() + "\n" +
      call("get_neighbor_chess_file", {{"currentPath", (b.root / "a.zt").string()}, {"index", 0}, {"delta", 2147483647}}).dump() +
      "\n" + call("save_file", {{"path", (b.root / "x.txt").string()}, {"info", game("x")}}).dump() + "\n" +
      call("get_folder_tree", {}).dump() + "\n";
  auto r = run_process({ZENTHO_INVOKE, "--batch"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  ASSERT_EQ(out.size(), 8u) << r.out;
  EXPECT_TRUE(out[0]["error"].get<std::string>().starts_with("line is not JSON"));
  EXPECT_EQ(out[1]["error"], "line needs a \"cmd\" text");
  EXPECT_TRUE(out[2]["error"].get<std::string>().starts_with("加载棋库失败: "));
  EXPECT_EQ(out[3]["error"], "名称不能为空，不能含路径符号、控制字符或保留名称，不能以点开头或以点、空格结尾");
  // The path lies outside the record root, and it is refused before anything is deleted.
  EXPECT_EQ(out[4]["error"], "只能操作棋谱目录内的文件: /etc/hostname");
  // The step is the largest 32-bit signed number, but the answer is about a.zt, which was never
  // created and so is in no listing.
  EXPECT_EQ(out[5]["error"], "当前文件不在目录列表中");
  EXPECT_EQ(out[6]["error"], "不支持的文件类型: txt");
  EXPECT_EQ(out[7]["error"], "invalid args `model` for command `get_folder_tree`: command get_folder_tree missing required key model");
  // The name ../x would have led out of the folder it was meant for, so the test also looks for
  // the folder itself and not just for the error.
  EXPECT_FALSE(fs::exists(b.base / "resources" / "x"));
}

TEST(InvokeBatch, FolderToLibrarySendsItsEvent) {
  Batch b;
  const fs::path folder = b.root / "收藏";
  fs::create_directory(folder);
  // Receives the program's standard error, where events are written as JSON lines apart from the
  // replies.
  std::string err;
  // The second record has an empty title, so the library has to name it after its file: 2.xqf
  // becomes "2".
  auto out = b.run({call("save_file", {{"path", (folder / "1.zt").string()}, {"info", game("一")}}),
                    call("save_file", {{"path", (folder / "2.xqf").string()}, {"info", game("")}}),
                    call("folder_to_ztl", {{"folderPath", folder.string()}}),
                    call("expand_ztl", {{"ztlPath", (b.root / "收藏.ztl").string()}})},
                   &err);
  EXPECT_EQ(out[2], json({{"ok", {{"library", (b.root / "收藏.ztl").string()}, {"games", 2}, {"skipped", json::array()}}}}));
  EXPECT_EQ(names(out[3]["ok"]), (std::vector<std::string>{"一", "2"}));
  // The raw string needs the delimiter j because the message itself contains a closing bracket
  // followed by a quote, which would end a plain raw string.
  EXPECT_NE(err.find(R"j({"event":"app_event","payload":{"kind":"toZtl","msg":"转换成功！生成棋库：收藏.ztl (含 2 局棋谱)","type":"success"}})j"),
            std::string::npos)
      << err;
}

}  // namespace

namespace {

// Some arguments may be written in two ways: a move source as an array or as an object, and the
// titles of a delete under either of two key spellings. The test sends each form once, then leaves
// the required field out.
TEST(InvokeBatch, RecordArgumentsInBothForms) {
  Batch b;
  const std::string a = (b.root / "A.ztl").string(), t = (b.root / "T.ztl").string();
  auto out = b.run({
      call("create_ztl", {{"parentPath", b.root.string()}, {"ztlInfo", {{"name", "A"}}}}),
      call("create_ztl", {{"parentPath", b.root.string()}, {"ztlInfo", {{"name", "T"}, {"author", "我"}}}}),
      call("save_file", {{"path", a + "\\x.zt"}, {"info", game("x")}}),
      call("save_file", {{"path", a + "\\y.zt"}, {"info", game("y")}}),
      call("save_file", {{"path", a + "\\z.zt"}, {"info", game("z")}}),
      // Sources as an array of three and as an object.
      call("move_in_ztl_batch", {{"targetZtlPath", t},
                                 {"sources", {json::array({a, "x", 0}), {{"ztlPath", a}, {"expectedTitle", "z"}, {"index", 2}}}}}),
      call("expand_ztl", {{"ztlPath", t}}),
      call("batch_delete", {{"filePaths", json::array()}, {"ztlGames", {{{"path", t}, {"indices", {0}}, {"expected_titles", {"z"}}}}}}),
      call("batch_delete", {{"filePaths", json::array()}, {"ztlGames", {{{"path", t}, {"indices", {0}}}}}}),
      call("move_in_ztl_batch", {{"targetZtlPath", t}, {"sources", {{{"ztlPath", a}, {"index", 0}}}}}),
      call("expand_ztl", {{"ztlPath", a}}),
      call("create_ztl", {{"parentPath", b.root.string()}, {"ztlInfo", {{"author", "x"}}}}),
  });
  EXPECT_EQ(out[5], json({{"ok", nullptr}}));
  // The sources were given as x, then z, and the target lists z first. The delete that follows
  // depends on this: it expects z at position 0.
  EXPECT_EQ(names(out[6]["ok"]), (std::vector<std::string>{"z", "x"}));
  // This call spelled the key expected_titles, while the delete in the reorder test used
  // expectedTitles; both are accepted.
  EXPECT_EQ(out[7], json({{"ok", nullptr}}));
  // Titles are required beside the positions, so a game cannot be deleted by its position alone,
  // which may have changed since the caller looked.
  EXPECT_EQ(out[8]["error"], "invalid args `ztlGames` for command `batch_delete`: missing field `expected_titles`");
  EXPECT_EQ(out[9]["error"], "invalid args `sources` for command `move_in_ztl_batch`: missing field `expectedTitle`");
  // The first move took x and z out of the library. The second was refused for its missing title,
  // so y is still there.
  EXPECT_EQ(names(out[10]["ok"]), (std::vector<std::string>{"y"}));
  EXPECT_EQ(out[11]["error"], "invalid args `ztlInfo` for command `create_ztl`: missing field `name`");
}

}  // namespace

namespace {

TEST(InvokeBatch, FolderBatchStopsAtTheFirstFailure) {
  Batch b;
  // The folder 二 is left out on purpose: it stands second in the list and makes the batch fail in
  // the middle.
  for (const char* f : {"一", "三"}) fs::create_directory(b.root / f);
  auto out = b.run({call("save_file", {{"path", (b.root / "一" / "a.zt").string()}, {"info", game("a")}}),
                    call("save_file", {{"path", (b.root / "三" / "c.zt").string()}, {"info", game("c")}}),
                    call("folder_to_ztl_batch", {{"folderPaths", {(b.root / "一").string(), (b.root / "二").string(),
                                                                  (b.root / "三").string()}}})});
  EXPECT_EQ(out[2]["error"], "文件夹转换ztl棋库失败: 路径无效：必须提供一个文件夹路径");
  // There is no rollback: 一 was finished before the failure and its library stays, while 三 is
  // never started.
  EXPECT_TRUE(fs::exists(b.root / "一.ztl"));
  EXPECT_FALSE(fs::exists(b.root / "三.ztl"));
}

}  // namespace

namespace {

// A folder of real records with an unreadable one among them: the command answers how many
// games went in and which files were left out and why, and reports its progress.
TEST(InvokeBatch, FolderToLibraryCountsGamesAndNamesSkippedFiles) {
  ZENTHO_NEED_REAL_FILES();
  Batch b;
  const fs::path folder = b.root / "实战";
  fs::create_directory(folder);
  // Four readable records in three formats with one game each, which gives the count of 4 expected
  // below.
  for (const char* f : {"xqf/wk-test1.xqf", "xqf/wk-hsa-00.xqf", "pgn/wk-test.pgn", "cbr/wk-test2.cbr"})
    zentho::testing::copy_real_files(zentho::testing::real_files_dir() / f, folder / fs::path(f).filename());
  zentho::testing::write_real_xqf_with_illegal_move(folder / "broken.xqf");
  // A file that is no record by its extension. It appears neither among the games nor among the
  // skipped files, which name the damaged record alone.
  std::ofstream(folder / "notes.txt") << "not a game";
  std::string err;
  auto out = b.run({call("folder_to_ztl", {{"folderPath", folder.string()}}),
                    call("expand_ztl", {{"ztlPath", (b.root / "实战.ztl").string()}})},
                   &err);
  ASSERT_TRUE(out[0].contains("ok")) << out[0].dump();
  const json& r = out[0]["ok"];
  EXPECT_EQ(r["library"], (b.root / "实战.ztl").string());
  EXPECT_EQ(r["games"], 4);
  // Counts the entries in the library itself, so the number in the reply is checked against what
  // was really stored.
  EXPECT_EQ(out[1]["ok"].size(), 4u);
  ASSERT_EQ(r["skipped"].size(), 1u) << r.dump();
  EXPECT_EQ(r["skipped"][0]["path"], (folder / "broken.xqf").string());
  // The reason is searched for a part only, as the full text also carries other details.
  EXPECT_NE(r["skipped"][0]["reason"].get<std::string>().find("数据错误！"), std::string::npos) << r.dump();
  // The closing event reports the skipped file too, so a user who sees just the message learns of
  // it.
  EXPECT_NE(err.find("(含 4 局棋谱)，1 个文件无法读取，已跳过"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("kind":"progress")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("task":"toZtl")"), std::string::npos) << err;
}

}  // namespace

namespace {

// A real CBL whose 13 games share few titles: every game is listed under a name of its own
// and opens by it (through the listing, the opening and the next/previous walk), and the plain
// title still opens the first game of that title, as paths stored earlier expect.
TEST(InvokeBatch, CblWithRepeatedTitlesListsAndOpensEveryGame) {
  ZENTHO_NEED_REAL_FILES();
  Batch b;
  const fs::path lib = b.root / "何顺安.cbl";
  zentho::testing::copy_real_files(zentho::testing::real_files_dir() / "cbl" / "wk-he-shunan.cbl", lib);
  auto listed = b.run({call("get_chess_files", {{"currentPath", lib.string()}})});
  ASSERT_TRUE(listed[0]["ok"].is_array()) << listed[0].dump();
  const json rows = listed[0]["ok"];
  ASSERT_EQ(rows.size(), 13u);
  // Sets drop repeats, so a size of 13 proves that no two games share a path or a name.
  std::set<std::string> paths, names;
  for (const auto& r : rows) {
    paths.insert(r["path"].get<std::string>());
    names.insert(r["name"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), 13u);
  EXPECT_EQ(names.size(), 13u);
  // The first game of a repeated title keeps the plain name, and later ones carry a number in
  // brackets: the third is listed with (3).
  const std::string plain = lib.string() + "\\李义庭 先胜 何顺安.cbr";
  const std::string third = lib.string() + "\\李义庭 先胜 何顺安 (3).cbr";
  EXPECT_TRUE(paths.count(plain));
  EXPECT_TRUE(paths.count(third));

  // One batch holds two runs of calls: the first 13 open each game by its listed path, the next 13
  // ask for the neighbour at each index. The reply for game i is therefore opened[i] in the first
  // run and opened[13 + i] in the second.
  std::vector<json> calls;
  for (const auto& r : rows) calls.push_back(call("parse_file_content", {{"paths", {r["path"]}}}));
  for (std::size_t i = 0; i < rows.size(); ++i)
    calls.push_back(call("get_neighbor_chess_file", {{"currentPath", rows[0]["path"]}, {"index", i}, {"delta", 0}}));
  auto opened = b.run(calls);
  std::set<std::string> games;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(opened[i].contains("ok")) << rows[i]["path"] << opened[i].dump();
    // Field 1 of the first game in the reply is its move list. Titles repeat in this library, so
    // the moves are compared.
    games.insert(opened[i]["ok"][0][1].dump());  // the move list tells the games apart
    EXPECT_TRUE(opened[rows.size() + i].contains("ok")) << i << opened[rows.size() + i].dump();
  }
  // Thirteen different move lists show that every path opened a game of its own, and not the first
  // one of its title again.
  EXPECT_EQ(games.size(), 13u);
  // The plain title is the first game of that title in the library.
  std::size_t first = 0;
  while (rows[first]["path"] != plain) ++first;
  // rfind with position 0 tests for a prefix. No row before the plain one may begin with this
  // title, numbered or not, so the plain name belongs to its first game.
  for (std::size_t i = 0; i < first; ++i) EXPECT_NE(rows[i]["name"].get<std::string>().rfind("李义庭 先胜 何顺安", 0), 0u);
}

}  // namespace

namespace {

// Adding a real PGN of 15 games to a library answers the games added, not the files given.
TEST(InvokeBatch, AddingAManyGamePgnCountsGames) {
  ZENTHO_NEED_REAL_FILES();
  Batch b;
  // The source lies outside the record root: games may be added from anywhere, while the library
  // itself is inside.
  const fs::path pgn = b.base / "xqdb.pgn";
  zentho::testing::copy_real_files(zentho::testing::real_files_dir() / "pgn" / "wukong-xqdb_traditional.pgn", pgn);
  auto out = b.run({call("create_ztl", {{"parentPath", b.root.string()}, {"ztlInfo", {{"name", "库"}}}}),
                    call("add_in_ztl_batch", {{"ztlPath", (b.root / "库.ztl").string()}, {"filePaths", {pgn.string()}}}),
                    call("expand_ztl", {{"ztlPath", (b.root / "库.ztl").string()}})});
  // One path was given and 15 games came out of it, so a count of files would answer 1.
  EXPECT_EQ(out[1], json({{"ok", 15}})) << out[1].dump();
  EXPECT_EQ(names(out[2]["ok"]).size(), 15u);
}

// A real CBL brought into a folder (the library import's copy and 导入棋谱 alike) is not
// indexed by design: its index update reports no error, and nothing is logged as one.
TEST(InvokeBatch, ImportedCblIsLeftOutOfTheIndexWithoutAnError) {
  ZENTHO_NEED_REAL_FILES();
  Batch b;
  // Kept outside the record root, so both calls bring it in as a new file.
  const fs::path cbl = b.base / "何顺安.cbl";
  zentho::testing::copy_real_files(zentho::testing::real_files_dir() / "cbl" / "wk-he-shunan.cbl", cbl);
  fs::create_directory(b.root / "收藏");
  std::string err;
  // For copyPaste, path is the folder that receives the copies and dealPaths lists the sources;
  // newName is not needed and stays empty.
  auto out = b.run({call("deal_file", {{"model", "copyPaste"}, {"path", (b.root / "收藏").string()},
                                       {"dealPaths", {cbl.string()}}, {"newName", ""}}),
                    call("import_chess_files", {{"dirPath", b.root.string()}, {"filePaths", {cbl.string()}}})},
                   &err);
  EXPECT_EQ(out[0], json({{"ok", nullptr}})) << out[0].dump();
  EXPECT_EQ(out[1], json({{"ok", {"何顺安.cbl"}}})) << out[1].dump();
  EXPECT_TRUE(fs::exists(b.root / "收藏" / "何顺安.cbl"));
  EXPECT_TRUE(fs::exists(b.root / "何顺安.cbl"));
  EXPECT_EQ(err.find("不支持的文件类型"), std::string::npos) << err;
  EXPECT_EQ(err.find("[error]"), std::string::npos) << err;
  // Matches only an error that holds text, because a null error has no quote after the colon.
  EXPECT_EQ(err.find(R"("error":")"), std::string::npos) << err;
  // Makes the searches above meaningful: an index update was reported for the copied file, with a
  // null error, so the silence does not come from the update being left out.
  EXPECT_NE(err.find(R"("kind":"saved_game_index","path":")" + (b.root / "收藏" / "何顺安.cbl").string() + R"(","error":null)"),
            std::string::npos)
      << err;
}

}  // namespace
