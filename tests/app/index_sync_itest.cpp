// The index's synchronisation and its drift notice through zentho-invoke, over real record
// files with an unreadable one among them.
#include "support/invoke_batch.h"
#include "support/real_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using nlohmann::json;
using zentho::testing::batch_call;

namespace {

struct Batch : zentho::testing::InvokeBatch {
  Batch() : InvokeBatch("zentho-index-sync-") {}
};

json sync() { return batch_call("sync_chess_files", {{"rebuild", false}}); }
json drift() { return batch_call("index_folder_drift", json::object()); }

std::string summary_head(const json& reply) {
  std::string s = reply.value("ok", std::string());
  return s.substr(0, s.find(", 耗时"));
}

TEST(IndexSyncInvoke, UnreadableFilesAreCountedApartAndNeverReadAgain) {
  ZENTHO_NEED_REAL_FILES();
  Batch b;
  const auto real = zentho::testing::real_files_dir();
  for (const char* f : {"xqf/wk-test1.xqf", "xqf/wk-hsa-00.xqf", "xqf/eleeye-SAMPLE.xqf", "pgn/wk-test.pgn", "cbr/wk-test2.cbr"})
    zentho::testing::copy_real_files(real / f, b.root / fs::path(f).filename());
  zentho::testing::write_real_xqf_with_illegal_move(b.root / "broken.xqf");
  auto out = b.run({sync(), drift(), sync()});
  EXPECT_EQ(summary_head(out[0]), "同步完成! 新增: 5, 跳过: 0, 失败: 1") << out[0].dump();
  const json d = out[1]["ok"];
  EXPECT_EQ(d["unindexed"], 0) << d.dump();
  EXPECT_EQ(d["changed"], 0);
  ASSERT_EQ(d["unreadable"].size(), 1u) << d.dump();
  EXPECT_EQ(d["unreadable"][0]["path"], (b.root / "broken.xqf").string());
  EXPECT_NE(d["unreadable"][0]["reason"].get<std::string>().find("数据错误！"), std::string::npos);
  // Nothing changed: nothing read, the broken file answered from the record.
  EXPECT_EQ(summary_head(out[2]), "同步完成! 新增: 0, 跳过: 5, 失败: 1") << out[2].dump();

  // Another program copies a game in and replaces one: both are noticed and read, and only them.
  zentho::testing::copy_real_files(real / "pgn" / "wk-test2.pgn", b.root / "new.pgn");
  fs::remove(b.root / "wk-test1.xqf");
  zentho::testing::copy_real_files(real / "xqf" / "wk-hsa-04.xqf", b.root / "wk-test1.xqf");
  out = b.run({drift(), sync(), drift()});
  EXPECT_EQ(out[0]["ok"]["unindexed"], 1) << out[0].dump();
  EXPECT_EQ(out[0]["ok"]["changed"], 1);
  EXPECT_EQ(summary_head(out[1]), "同步完成! 新增: 2, 跳过: 4, 失败: 1") << out[1].dump();
  EXPECT_EQ(out[2]["ok"]["unindexed"], 0);
  EXPECT_EQ(out[2]["ok"]["changed"], 0);

  // Mended, the file is new to the index again.
  fs::remove(b.root / "broken.xqf");
  zentho::testing::copy_real_files(real / "xqf" / "wk-hsa-12.xqf", b.root / "broken.xqf");
  out = b.run({drift(), sync()});
  EXPECT_EQ(out[0]["ok"]["unindexed"], 1) << out[0].dump();
  EXPECT_TRUE(out[0]["ok"]["unreadable"].empty());
  EXPECT_EQ(summary_head(out[1]), "同步完成! 新增: 1, 跳过: 6, 失败: 0") << out[1].dump();
}

}  // namespace

namespace {

// An index update cut off midway (the program killed during a commit leaves the pending
// marker): search says in plain words that a sync mends it, and a plain sync does.
TEST(IndexSyncInvoke, ACutOffCommitIsMendedByAPlainSync) {
  ZENTHO_NEED_REAL_FILES();
  Batch b;
  zentho::testing::copy_real_files(zentho::testing::real_files_dir() / "xqf" / "wk-test1.xqf", b.root / "a.xqf");
  const json search = batch_call("search_files", {{"currentPath", ""}, {"conditions", {{"title", "a"}}}, {"indexedOnly", true}});
  auto out = b.run({sync()});
  ASSERT_TRUE(out[0].contains("ok")) << out[0].dump();
  std::ofstream(b.base / "resources" / "棋谱库" / "search_index" / "pending") << "";
  out = b.run({search, sync(), search});
  EXPECT_EQ(out[0], json({{"error", "搜索索引上次没有写完（程序曾被中途关闭），同步一次棋谱库即可修复；原棋谱未受影响"}}));
  EXPECT_TRUE(out[1].contains("ok")) << out[1].dump();
  EXPECT_TRUE(out[2].contains("ok")) << out[2].dump();
}

}  // namespace
