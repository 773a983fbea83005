// The record folder changed behind the program's back: files copied in, overwritten, a
// library added, and the synchronisation that brings the count back to nothing.
#include "index/drift.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "index/sync.h"
#include "index_fixture.h"

namespace zt = zentho::testing;
using namespace zentho::index;
using zentho::testing::IndexEnv;

namespace {

// File times are compared with the index's own: make sure the next write is later.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace

TEST(FolderDrift, CountsFilesCopiedInAndChangedUntilASync) {
  IndexEnv env("drift");
  zt::write_zt(env.records / "a.zt", zt::small_game(1));
  zt::write_ztl(env.records / "lib.ztl", {"第1局"});
  env.start();
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  auto d = folder_drift(*env.state);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->unindexed, 0u);
  EXPECT_EQ(d->changed, 0u);

  // Other programs copy three games in (one below a new folder) and overwrite one.
  tick();
  zt::write_xqf(env.records / "b.xqf", zt::small_game(2));
  zt::write_pgn(env.records / "新" / "c.pgn", zt::small_game(3));
  zt::write_zt(env.records / "d.zt", zt::small_game(4));
  zt::write_zt(env.records / "a.zt", zt::small_game(5));
  zt::write_text(env.records / "notes.txt", "not a game");
  d = folder_drift(*env.state);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->unindexed, 3u);
  EXPECT_EQ(d->changed, 1u);

  // An incremental sync takes the new files in; the overwritten one needs the rebuild.
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  d = folder_drift(*env.state);
  EXPECT_EQ(d->unindexed, 0u);
  tick();
  zt::write_ztl(env.records / "lib2.ztl", {"第1局", "第2局"});
  zt::write_ztl(env.records / "lib.ztl", {"第1局", "第3局"});
  d = folder_drift(*env.state);
  EXPECT_EQ(d->unindexed, 1u);  // the new library
  EXPECT_EQ(d->changed, 1u);    // the changed one
  ASSERT_TRUE(sync_chess_files(*env.state, true).ok());
  d = folder_drift(*env.state);
  EXPECT_EQ(d->unindexed, 0u);
  EXPECT_EQ(d->changed, 0u);
}
