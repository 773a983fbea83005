// Start-up of the index folders, the lock, the markers and rollback.
#include <gtest/gtest.h>

#include "index/sync.h"
#include "index/updates.h"
#include "index_fixture.h"

namespace zt = zentho::testing;
using namespace zentho::index;
using zentho::testing::IndexEnv;

namespace {
// Clears the process-wide fault hook when the test scope ends. A failed ASSERT returns from the
// test at once, so a plain reset at the end of the body could be skipped and the faults would
// reach later tests.
struct HookReset {
  ~HookReset() { set_writer_fault_hook(nullptr); }
};
}  // namespace

TEST(IndexStartup, FirstStartThenMissingFensFolderThenSecondHolder) {
  IndexEnv env("startup");
  // The records folder is removed first, so its presence after start shows that start-up creates
  // it.
  fs::remove_all(env.records);
  env.start();
  EXPECT_TRUE(fs::is_directory(env.index_root() / "games"));
  EXPECT_TRUE(fs::is_directory(env.index_root() / "fens"));
  EXPECT_TRUE(fs::is_directory(env.records));
  EXPECT_FALSE(env.marker("requires-sync"));
  EXPECT_EQ(env.games(), 0u);
  EXPECT_FALSE(index_marker_state(*env.state, false));

  // A second holder while the first lives: the lock error of the games folder.
  auto second = env.open();
  ASSERT_FALSE(second.ok());
  // rfind with position 0 matches only at the beginning, so this checks the prefix; whatever
  // follows 失败： is left open.
  EXPECT_EQ(second.error().rfind("锁定棋谱索引（请关闭其他Zentho实例）「" + (env.index_root() / "games").string() + "」失败：", 0), 0u)
      << second.error();

  // Reopening keeps the indexes; a deleted fens folder makes both new and asks for a sync.
  env.state.reset();
  env.start();
  EXPECT_FALSE(env.marker("requires-sync"));
  env.state.reset();
  fs::remove_all(env.index_root() / "fens");
  env.start();
  EXPECT_TRUE(env.marker("requires-sync"));
  EXPECT_TRUE(index_marker_state(*env.state, false));
}

TEST(IndexStartup, ForeignOrDamagedDatabaseIsRecreated) {
  IndexEnv env("damaged");
  env.start();
  env.state.reset();
  // The state was dropped above, so the lock is released and no open database handle sits on the
  // file being overwritten.
  zt::write_text(env.index_root() / "games" / "games.db", "this is not a database at all, just text....");
  env.start();
  EXPECT_TRUE(env.marker("requires-sync"));
  EXPECT_EQ(env.games(), 0u);
}

TEST(IndexMarkers, PendingAndStatusFiles) {
  IndexEnv env("markers");
  env.start();
  auto& s = *env.state;
  ASSERT_TRUE(set_pending_marker(s, false).ok());
  EXPECT_TRUE(env.marker("pending"));
  // With false an existing marker is refused as an unfinished commit; with true, as below, it is
  // accepted.
  auto again = set_pending_marker(s, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "上次索引提交未完成，请全量同步棋谱库");
  EXPECT_TRUE(set_pending_marker(s, true).ok());
  EXPECT_TRUE(clear_pending_marker(s).ok());
  EXPECT_FALSE(clear_pending_marker(s).ok());  // a missing marker is an error
  ASSERT_TRUE(write_sync_status(s, true).ok());
  EXPECT_EQ(zt::read_file_bytes(env.index_root() / "partial.json"), "\"${root}$\"");
  ASSERT_TRUE(write_sync_status(s, false).ok());
  EXPECT_FALSE(env.marker("partial.json"));
  EXPECT_TRUE(env.marker("complete.json"));
}

TEST(IndexMarkers, FailedRollbackDisablesTheWriter) {
  HookReset reset;
  IndexEnv env("rollback");
  zt::write_zt(env.records / "a.zt", zt::small_game(1));
  env.start();
  // A returned string makes the named operation fail with that text, and nullopt lets it run. The
  // fens rollback is not named here, so the message below reports 回滚局面: 成功 beside the failed games
  // rollback.
  set_writer_fault_hook([](std::string_view op) -> std::optional<std::string> {
    if (op == "games.commit") return std::string("disk full");
    if (op == "games.rollback") return std::string("rollback broke");
    return std::nullopt;
  });
  auto r = sync_chess_files(*env.state, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "最终提交棋谱失败: disk full；已提交部分可能保留，需全量重建索引。回滚棋谱: rollback broke，回滚局面: 成功"
            "；回滚失败的写入器已停用，请先重启Zentho，再全量重建索引");
  EXPECT_TRUE(env.marker("pending"));
  // With the hook gone, the next error can come only from the writer disabled earlier, and passing
  // true does not bring it back.
  set_writer_fault_hook(nullptr);
  auto later = sync_chess_files(*env.state, true);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), kDisabledWriter);
  auto aborted = env.sink->of_kind("sync_progress");
  ASSERT_FALSE(aborted.empty());
  EXPECT_EQ(aborted.back()["phase"], "aborted");
  EXPECT_EQ(aborted.back()["title"], "棋谱库同步失败");
}
