// Background updates, re-indexing and removals after the record commands changed files.
#include "index/updates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "index/documents.h"
#include "index/game_index_service.h"
#include "index/scan.h"
#include "index/sync.h"
#include "index_fixture.h"

using namespace zentho::index;
namespace zt = zentho::testing;
using zt::IndexEnv;

namespace {

// Polls every 10 ms for at most 500 rounds, about 5 seconds, until `n` events of `kind` have
// arrived, then lets the update chain run dry. A timeout is not reported here, so callers must
// assert the number of events themselves before indexing into them.
void wait_events(IndexEnv& env, const std::string& kind, std::size_t n) {
  for (int i = 0; i < 500 && env.sink->of_kind(kind).size() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  env.state->update_chain.wait_idle();
}

std::string s(const fs::path& p) { return p.string(); }

}  // namespace

TEST(IndexUpdates, ChainKeepsOrderWhenTheFirstFails) {
  IndexEnv env("chain");
  env.start();
  zt::write_zt(env.records / "a.zt", zt::small_game(1));
  zt::write_zt(env.records / "b.zt", zt::small_game(2));
  auto service = make_game_index_service(env.state);
  // The first names a library entry whose title holds a separator: its relative path fails.
  service->schedule_saved_game_index_update({s(env.records / "x.ztl\\a\\b.zt")}, {}, false);
  // These calls queue behind the one that fails. Their events must still come, in the order of the
  // calls, which is what the indexes 0, 1 and 2 below check.
  service->schedule_saved_game_index_update({s(env.records / "a.zt")}, {}, false);
  service->schedule_index_update_after_save(s(env.records / "b.zt"), {});
  service->schedule_saved_game_index_update({}, {}, false);                    // nothing to do
  service->schedule_index_update_after_save(s(env.resources / "out.zt"), {});  // outside: nothing
  // Five calls were made, but the last two must stay silent, so three events are awaited. The wait
  // for an idle chain gives those two their turn before the count is asserted, so an unwanted
  // fourth event would show.
  wait_events(env, "saved_game_index", 3);
  auto ev = env.sink->of_kind("saved_game_index");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["path"], s(env.records / "x.ztl\\a\\b.zt"));
  EXPECT_EQ(ev[0]["error"], "ZTL 棋谱标题含路径分隔符，无法建立索引");
  EXPECT_EQ(ev[1]["path"], s(env.records / "a.zt"));
  EXPECT_TRUE(ev[1]["error"].is_null());
  EXPECT_EQ(ev[2]["path"], s(env.records / "b.zt"));
  EXPECT_TRUE(ev[2]["error"].is_null()) << ev[2].dump();
  {
    std::lock_guard lock(env.sink->mu);
    ASSERT_FALSE(env.sink->texts.empty());
    // Compares the serialised text, because a lookup by key cannot show the order of the keys.
    // `ordered_json` keeps them as written here: kind, path, error. A success is sent with an
    // explicit null and not by leaving out the key.
    EXPECT_EQ(env.sink->texts.back().second, nlohmann::ordered_json({{"kind", "saved_game_index"},
                                                                     {"path", s(env.records / "b.zt")},
                                                                     {"error", nullptr}}).dump());
  }
  // The failed first call leaves no document behind, and the path outside the records root adds
  // none.
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\a.zt", "${root}$\\b.zt"}));
  EXPECT_FALSE(env.marker("pending"));
}

TEST(IndexUpdates, LibraryOf600EntriesAndAFailedFile) {
  IndexEnv env("lib600");
  env.start();
  std::vector<std::string> titles;
  for (int i = 0; i < 600; ++i) titles.push_back("局" + std::to_string(i));
  // The slash makes this one of the 600 titles impossible to index, which leaves 599 good entries.
  titles[300] = "带/斜线";
  zt::write_ztl(env.records / "大库.ztl", titles);
  zt::write_text(env.records / "bad.xqf", "short");
  zt::write_zt(env.records / "ok.zt", zt::small_game(3));
  std::size_t adds = 0;
  // The hook injects no failure and only counts the adds. The count is needed to show that
  // `ok.zt`, passed twice below, is read once: a second add replacing the same document would
  // leave the number of games unchanged.
  set_writer_fault_hook([&adds](std::string_view op) -> std::optional<std::string> {
    if (op == "games.add") ++adds;
    return std::nullopt;
  });
  auto r = reindex_files(*env.state, {s(env.records / "大库.ztl"), s(env.records / "ok.zt"), s(env.records / "ok.zt")}, {});
  // The hook holds a reference to the local `adds`, so it is taken off as soon as the call it
  // measures is over.
  set_writer_fault_hook(nullptr);
  // An error result does not mean that nothing was stored. The message says that the readable
  // games were synchronised, and the count of 600 games below confirms it.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "已同步可读取的棋谱；" + s(env.records / "大库.ztl") + ": 棋谱标题 [带/斜线] 含路径分隔符，已跳过索引");
  EXPECT_EQ(adds, 600u);  // 599 entries and ok.zt, which is read once
  EXPECT_EQ(env.games(), 600u);
  auto paths = env.paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "${root}$\\大库.ztl\\局599.zt"), paths.end());
  // A file that cannot be read keeps the others and reports itself.
  r = reindex_files(*env.state, {s(env.records / "bad.xqf"), s(env.records / "ok.zt")}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("已同步可读取的棋谱；bad.xqf: ", 0), 0u) << r.error();
  // Reading `ok.zt` again replaces its document, so the total stays at 600, and `bad.xqf`
  // contributes nothing.
  EXPECT_EQ(env.games(), 600u);
  // Removing the library by path (any letter case of ".ztl" counts as a prefix).
  ASSERT_TRUE(remove_paths_from_index(*env.state, {s(env.records / "大库.ztl")}).ok());
  // The library file is still on disk, so its 599 entries leave because of the path that was
  // passed and not because a file is missing.
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\ok.zt"}));
}

TEST(IndexUpdates, RenamedFolderDeletesBothPrefixes) {
  IndexEnv env("rename");
  zt::write_zt(env.records / "A" / "1.zt", zt::small_game(1));
  zt::write_zt(env.records / "A" / "sub" / "2.zt", zt::small_game(2));
  zt::write_zt(env.records / "AB.zt", zt::small_game(3));  // starts like the folder, stays
  env.start();
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  // A stale document under the new name.
  {
    // Writes to both indexes directly, since no file named `stale.zt` exists for a sync to find.
    // Games and positions have separate writers, and each needs its own commit. The enclosing
    // block gives the locks back before the re-index below needs the writers.
    auto locks = lock_writers(*env.state, true);
    ASSERT_TRUE(locks.ok());
    auto ig = make_indexed_game(zt::small_game(9), "${root}$\\B\\stale.zt");
    ASSERT_TRUE(locks->games.writer()->add(ig.document).ok());
    ASSERT_TRUE(index_position_documents(*locks->fens.writer(), ig.id, ig.positions).ok());
    ASSERT_TRUE(locks->games.writer()->commit().ok());
    ASSERT_TRUE(locks->fens.writer()->commit().ok());
  }
  // Taken while the stale game is still indexed, so that its positions count in the comparison
  // after the rename.
  auto before = env.positions();
  fs::rename(env.records / "A", env.records / "B");
  // The old folder is passed with a trailing backslash and the new one without, and both forms
  // must work. The files under `B` are indexed again under their new paths, while `stale.zt`,
  // which has no file, can only disappear because documents under the new prefix are deleted too.
  ASSERT_TRUE(reindex_after_rename(*env.state, s(env.records / "A") + "\\", s(env.records / "B")).ok());
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\AB.zt", "${root}$\\B\\1.zt", "${root}$\\B\\sub\\2.zt"}));
  EXPECT_LT(env.positions(), before);  // the stale game's positions went too
  // A path outside the root only loses its old documents; a file that is gone likewise.
  fs::remove(env.records / "AB.zt");
  ASSERT_TRUE(reindex_files(*env.state, {s(env.records / "AB.zt"), s(env.resources / "x.zt")}, {}).ok());
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\B\\1.zt", "${root}$\\B\\sub\\2.zt"}));
}

TEST(IndexUpdates, LibraryEntriesGameByGame) {
  IndexEnv env("entries");
  // The title 甲 appears twice. Both entries map to the same index path, so three entries give two
  // documents below.
  zt::write_ztl(env.records / "l.ztl", {"甲", "乙", "甲"});
  env.start();
  std::string lib = s(env.records / "l.ztl");
  // Entries are addressed as the library's path, a backslash, and the title with `.zt`. The last
  // argument asks for positions to be rewritten even where they are already indexed.
  ASSERT_TRUE(reindex_changed_files(*env.state, {lib + "\\甲.zt", lib + "\\乙.zt"}, {}, true).ok());
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\l.ztl\\乙.zt", "${root}$\\l.ztl\\甲.zt"}));
  auto positions = env.positions();
  // Without rewriting, indexed positions stay; the entry that left the library goes.
  zt::write_ztl(env.records / "l.ztl", {"甲"});
  ASSERT_TRUE(reindex_changed_files(*env.state, {lib + "\\甲.zt", lib + "\\乙.zt"}, {}, false).ok());
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\l.ztl\\甲.zt"}));
  EXPECT_LT(env.positions(), positions);
  // Together with the check above, this shows that the positions of 乙 went while those of 甲 were
  // kept.
  EXPECT_GT(env.positions(), 0u);
  // Positions are looked up by the hash of the stored path, the form with `${root}$` and
  // backslashes, and not by the path on disk.
  EXPECT_EQ(*env.state->fens_reader->count_game(path_id_hash("${root}$\\l.ztl\\乙.zt")), 0u);

  // A saved entry whose library no longer lists it: removed, and the event has no error.
  std::string gone = lib + "\\丙.zt";
  {
    // Plants a games document for an entry that the library on disk does not list. It is given no
    // positions, so the removal must also cope with a game that has none.
    auto locks = lock_writers(*env.state, true);
    ASSERT_TRUE(locks.ok());
    ASSERT_TRUE(locks->games.writer()->add(make_indexed_game(zt::small_game(5), "${root}$\\l.ztl\\丙.zt").document).ok());
    ASSERT_TRUE(locks->games.writer()->commit().ok());
  }
  schedule_index_update_after_save(*env.state, gone, {});
  wait_events(env, "saved_game_index", 1);
  auto ev = env.sink->of_kind("saved_game_index");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0]["error"].is_null()) << ev[0].dump();
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\l.ztl\\甲.zt"}));
}

TEST(IndexUpdates, PartialDeleteRemovesOnlyWhatIsGone) {
  IndexEnv env("partial");
  zt::write_zt(env.records / "d" / "keep.zt", zt::small_game(1));
  zt::write_zt(env.records / "d" / "gone.zt", zt::small_game(2));
  zt::write_ztl(env.records / "d" / "lib.ztl", {"一", "二"});
  env.start();
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  // Two plain files and two library entries.
  ASSERT_EQ(env.games(), 4u);
  fs::remove(env.records / "d" / "gone.zt");
  zt::write_ztl(env.records / "d" / "lib.ztl", {"一"});  // the library stays: its entries stay
  // The folder itself still exists, as after a deletion that stopped halfway. What counts is
  // whether each file is there: `gone.zt` loses its document, while 二 keeps its own although the
  // library no longer lists it.
  ASSERT_TRUE(check_partial_delete(*env.state, {s(env.records / "d") + "\\"}).ok());
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\d\\keep.zt", "${root}$\\d\\lib.ztl\\一.zt",
                                                   "${root}$\\d\\lib.ztl\\二.zt"}));
  // Deleting an exact path leaves files whose paths merely start with it.
  zt::write_zt(env.records / "d" / "keep.zt2", zt::small_game(3));
  ASSERT_TRUE(remove_paths_from_index(*env.state, {s(env.records / "d" / "keep.zt")}).ok());
  EXPECT_EQ(env.games(), 2u);
}

TEST(IndexUpdates, SavedGameIsIndexedWithItsPositions) {
  IndexEnv env("saved");
  env.start();
  auto g = zt::small_game(4);
  g.red_player = "王天一";
  zt::write_zt(env.records / "new.zt", g);
  // Both files hold the same game, so the checks below can tell old from new only by path.
  zt::write_zt(env.records / "old.zt", g);
  ASSERT_TRUE(reindex_files(*env.state, {s(env.records / "old.zt")}, {}).ok());
  fs::remove(env.records / "old.zt");
  // The second argument lists paths that the saved file replaces. The old document was indexed
  // above and its file removed, as happens when a game is saved under another name.
  schedule_index_update_after_save(*env.state, s(env.records / "new.zt"), {s(env.records / "old.zt")});
  wait_events(env, "saved_game_index", 1);
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\new.zt"}));
  // Counts the positions collected from the moves in memory. Equality shows that writing the file,
  // reading it back and indexing it neither lost nor added one.
  EXPECT_EQ(*env.state->fens_reader->count_game(path_id_hash("${root}$\\new.zt")),
            zentho::records::collect_game_positions(g.moves).size());
  EXPECT_EQ(*env.state->fens_reader->count_game(path_id_hash("${root}$\\old.zt")), 0u);
}
