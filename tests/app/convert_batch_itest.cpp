// The file operations, conversion and properties commands through zentho-invoke --batch,
// with the record root in a temporary folder.
#include "support/invoke_batch.h"
#include "support/real_files.h"
#include "support/run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using zentho::testing::run_process;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Batch : zentho::testing::InvokeBatch {
  Batch() : InvokeBatch("zentho-convert-batch-") {}
};

json game(const std::string& title) { return zentho::testing::batch_game(title); }
json call(const std::string& cmd, json args) { return zentho::testing::batch_call(cmd, std::move(args)); }

}  // namespace

// Drives one record through save, convert, inspect, edit, refused rename and delete. The calls
// share one batch and depend on their order: the transform needs the saved a.xqf, the property
// calls need the a.pgn it makes, and the refused rename must leave a.xqf for the later delete.
TEST(ConvertBatch, SaveConvertPropertiesRenameDelete) {
  Batch b;
  fs::create_directories(b.base / "outside");
  // Lies beside the record root, not in it, so that the delete call has an existing file it must
  // refuse.
  std::ofstream(b.base / "outside" / "keep.xqf") << "x";
  const std::string a = (b.root / "a.xqf").string();
  auto out = b.run({
      call("save_file", {{"path", a}, {"info", game("甲")}}),
      call("transform", {{"files", {a}}, {"folders", json::array()}, {"targetType", "PGN"}}),
      call("get_properties", {{"path", (b.root / "a.pgn").string()}}),
      call("update_chess_properties", {{"path", (b.root / "a.pgn").string()}, {"info", game("乙")}}),
      call("deal_file", {{"model", "rename"}, {"path", a}, {"dealPaths", json::array()}, {"newName", "CON.xqf"}}),
      call("deal_file", {{"model", "del"}, {"path", (b.base / "outside" / "keep.xqf").string()},
                         {"dealPaths", json::array()}, {"newName", ""}}),
      call("deal_file", {{"model", "del"}, {"path", a}, {"dealPaths", json::array()}, {"newName", ""}}),
      call("transform", {{"files", json::array()}, {"folders", json::array()}, {"targetType", "cbl"}}),
  });
  ASSERT_EQ(out.size(), 8u);
  // The folder is reported although the call named only a file: it is the one that holds a.xqf and
  // receives a.pgn.
  EXPECT_EQ(out[1], json({{"ok", {{"written", 1}, {"folders", {b.root.string()}}, {"refused", json::array()}}}}));
  EXPECT_EQ(out[2]["ok"]["kind"], "file");
  EXPECT_EQ(out[2]["ok"]["chess"]["title"], "甲");
  EXPECT_EQ(out[3], json({{"ok", "乙"}}));
  // CON is a device name reserved on Windows, and it is refused even with an extension behind it.
  EXPECT_EQ(out[4], json({{"error", "名称不能为空，不能含路径符号、控制字符或保留名称，不能以点开头或以点、空格结尾"}}));
  ASSERT_TRUE(out[5].contains("error"));
  EXPECT_NE(out[5]["error"].get<std::string>().find("只能操作棋谱目录内的文件"), std::string::npos);
  EXPECT_TRUE(fs::exists(b.base / "outside" / "keep.xqf"));
  EXPECT_EQ(out[6], json({{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(a));
  // Both lists are empty, yet the call fails: the target format is judged even when there is
  // nothing to convert.
  EXPECT_EQ(out[7], json({{"error", "不支持的转换目标格式；CBL 棋库只读，不能作为输出格式"}}));
}

// A folder of real records with one damaged among them: every other file is converted, to
// PGN and to ZT alike, and the answer names the damaged one with its reason.
TEST(ConvertBatch, FolderWithAnUnreadableXqfConvertsTheRest) {
  ZENTHO_NEED_REAL_FILES();
  Batch b;
  // Each target gets a folder of its own, so the second round does not meet the first round's
  // output. The same text serves as the command's argument and as the extension of the expected
  // files.
  for (std::string target : {"pgn", "zt"}) {
    fs::path d = b.root / ("to-" + target);
    fs::create_directories(d);
    for (const char* f : {"wk-test1.xqf", "wk-hsa-00.xqf", "eleeye-SAMPLE.xqf"})
      zentho::testing::copy_real_files(zentho::testing::real_files_dir() / "xqf" / f, d / f);
    zentho::testing::write_real_xqf_with_illegal_move(d / "a-broken.xqf");
    // A good file whose name sorts after the damaged one: a conversion in name order that stopped
    // at the failure would leave it out.
    zentho::testing::copy_real_files(zentho::testing::real_files_dir() / "xqf" / "wk-test1.xqf", d / "z-after.xqf");
    auto out = b.run({call("transform", {{"files", json::array()}, {"folders", {d.string()}}, {"targetType", target}})});
    ASSERT_EQ(out.size(), 1u);
    const auto& r = out[0];
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    // Three copied files and z-after.xqf make 4; the damaged one counts only under refused.
    EXPECT_EQ(r["ok"]["written"], 4) << r.dump();
    EXPECT_EQ(r["ok"]["folders"], json::array({d.string()}));
    ASSERT_EQ(r["ok"]["refused"].size(), 1u) << r.dump();
    EXPECT_EQ(r["ok"]["refused"][0]["path"], (d / "a-broken.xqf").string());
    EXPECT_EQ(r["ok"]["refused"][0]["reason"],
              "棋谱数据转换失败 (" + (d / "a-broken.xqf").string() + "): 数据错误！");
    for (const char* f : {"wk-test1", "wk-hsa-00", "eleeye-SAMPLE", "z-after"})
      EXPECT_TRUE(fs::exists(d / (std::string(f) + "." + target))) << f;
    // The refused file must not leave an empty or half-written output behind.
    EXPECT_FALSE(fs::exists(d / ("a-broken." + target)));
  }
}
