// Full synchronisation over small generated record trees.
#include "index/sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "index/scan.h"
#include "index/updates.h"
#include "index_fixture.h"

namespace zt = zentho::testing;
using namespace zentho::index;
using zentho::testing::IndexEnv;

namespace {

// A tree of every indexed format, a library, one damaged file, a text file, a folder link
// that loops back and a name that is not UTF-8.
void write_mixed_tree(const fs::path& root) {
  zt::write_xqf(root / "A.XQF", zt::small_game(1));
  zt::write_pgn(root / "sub" / "b.Pgn", zt::small_game(2));
  zt::write_zt(root / "sub" / "deep" / "c.zt", zt::small_game(3));
  auto named = zt::small_game(4);
  named.title = "默认名称";
  zt::write_zt(root / "许银川先胜吕钦.zt", named);
  zt::write_ztl(root / "lib.ztl", {"第1局", "第2局", "坏/标题"});
  zt::write_text(root / "broken.xqf", "not an xqf file");
  zt::write_text(root / "notes.txt", "ignored");
  std::string bad_name = "\xff\xfe.zt";
  zt::write_zt(root / bad_name, zt::small_game(5));
  fs::create_directory_symlink(root, root / "sub" / "loop");
}

}  // namespace

TEST(IndexScan, SkipsLinksAndOtherExtensions) {
  IndexEnv env("scan");
  write_mixed_tree(env.records);
  std::vector<fs::path> files;
  ASSERT_TRUE(scan_game_files(env.records, indexed_extensions(), files).ok());
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(f.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.XQF", "b.Pgn", "broken.xqf", "c.zt", "lib.ztl", "许银川先胜吕钦.zt",
                                             "\xff\xfe.zt"}));
  std::vector<fs::path> none;
  auto missing = scan_game_files(env.records / "nope", indexed_extensions(), none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("读取目录失败 [", 0), 0u);
  // Inside the root: through a link that leads outside, a path is outside.
  auto outside = env.resources / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, env.records / "jump");
  EXPECT_FALSE(*file_in_records_root(env.records, env.records / "jump" / "x.xqf"));
  EXPECT_TRUE(*file_in_records_root(env.records, env.records / "gone" / "x.xqf"));
  EXPECT_FALSE(*file_in_records_root(env.records, env.records));
}

TEST(IndexSync, MixedTreeThenIncrementalThenClean) {
  IndexEnv env("mixed");
  write_mixed_tree(env.records);
  env.start();
  auto r = sync_chess_files(*env.state, false);
  ASSERT_TRUE(r.ok()) << r.error();
  // 5 plain games, 2 library entries; the damaged file and the titled entry fail.
  EXPECT_EQ(r->rfind("同步完成! 新增: 7, 跳过: 0, 失败: 2, 耗时: ", 0), 0u) << *r;
  EXPECT_TRUE(env.marker("partial.json"));
  EXPECT_FALSE(env.marker("complete.json"));
  EXPECT_FALSE(env.marker("pending"));
  EXPECT_EQ(env.games(), 7u);
  EXPECT_GT(env.positions(), 7u * 10);
  auto paths = env.paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "${root}$\\lib.ztl\\第2局.zt"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "${root}$\\sub\\deep\\c.zt"), paths.end());
  auto done = env.sink->of_kind("sync_progress").back();
  EXPECT_EQ(done["phase"], "done");
  auto errors = done["errors"].get<std::vector<std::string>>();
  ASSERT_EQ(errors.size(), 2u);
  std::sort(errors.begin(), errors.end());  // listing order
  EXPECT_EQ(errors[0], (env.records / "lib.ztl").string() + ": 棋谱标题 [坏/标题] 含路径分隔符，已跳过索引");
  EXPECT_EQ(errors[1].rfind("broken.xqf: ", 0), 0u) << errors[1];

  // Incremental: an unchanged file is skipped, a changed one read again in place of its
  // old documents, and the damaged file, unchanged, fails again with its reason without
  // being read.
  r = sync_chess_files(*env.state, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rfind("同步完成! 新增: 0, 跳过: 7, 失败: 2", 0), 0u) << *r;
  zt::write_zt(env.records / "sub" / "deep" / "c.zt", zt::small_game(33));
  r = sync_chess_files(*env.state, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rfind("同步完成! 新增: 1, 跳过: 6, 失败: 2", 0), 0u) << *r;
  EXPECT_EQ(env.games(), 7u);
  errors = env.sink->of_kind("sync_progress").back()["errors"].get<std::vector<std::string>>();
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].rfind("broken.xqf: 解析 XQF 失败", 0), 0u) << errors[1];

  // Fixing the tree and rebuilding leaves complete.json only.
  fs::remove(env.records / "broken.xqf");
  fs::remove(env.records / "lib.ztl");
  r = sync_chess_files(*env.state, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rfind("同步完成! 新增: 5, 跳过: 0, 失败: 0", 0), 0u) << *r;
  EXPECT_TRUE(env.marker("complete.json"));
  EXPECT_FALSE(env.marker("partial.json"));
  EXPECT_EQ(env.games(), 5u);
}

TEST(IndexSync, TitlesFromFileNames) {
  IndexEnv env("titles");
  auto g = zt::small_game(1);
  g.title = "默认名称";
  zt::write_zt(env.records / "开局研究.zt", g);
  g.title = " ";
  zt::write_zt(env.records / "\xff\xfe.zt", g);
  auto item = build_file_item(env.records, env.records / "开局研究.zt", nullptr, true);
  ASSERT_EQ(item.games.size(), 1u);
  EXPECT_EQ(item.games[0].document.title, "开局研究");
  item = build_file_item(env.records, env.records / "\xff\xfe.zt", nullptr, true);
  ASSERT_EQ(item.games.size(), 1u);
  EXPECT_EQ(item.games[0].document.title, "未命名");
}

TEST(IndexSync, ProgressOf250Files) {
  IndexEnv env("progress");
  auto g = zt::small_game(9, 4);
  for (int i = 0; i < 250; ++i) zt::write_zt(env.records / ("g" + std::to_string(i) + ".zt"), g);
  env.start();
  auto r = sync_chess_files(*env.state, false);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<nlohmann::json> start;
  for (auto& [e, p] : env.sink->events)
    if (e == "sync-progress") start.push_back(p);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0], (nlohmann::json{{"phase", "start"}, {"total", 250}, {"message", "扫描到 250 个棋谱文件，开始导入..."}}));
  auto progress = env.sink->of_kind("sync_progress");
  ASSERT_EQ(progress.size(), 126u);  // every second file, then done
  for (std::size_t i = 0; i < 125; ++i) {
    EXPECT_EQ(progress[i]["phase"], "processing");
    EXPECT_EQ(progress[i]["current"], 2 * (i + 1));
    EXPECT_EQ(progress[i]["total"], 250);
    EXPECT_EQ(progress[i]["message"], "正在处理: " + std::to_string(2 * (i + 1)) + "/250");
  }
  EXPECT_EQ(progress[125]["phase"], "done");
  EXPECT_EQ(progress[125]["imported"], 250);
  EXPECT_EQ(progress[125]["current"], 250);
  // The page receives the keys in their fixed order.
  std::vector<std::string> texts;
  for (auto& [e, t] : env.sink->texts) texts.push_back(e + " " + t);
  ASSERT_EQ(texts.size(), 127u);
  EXPECT_EQ(texts[0], R"(sync-progress {"phase":"start","total":250,"message":"扫描到 250 个棋谱文件，开始导入..."})");
  EXPECT_EQ(texts[1], R"(app_event {"kind":"sync_progress","title":"正在同步棋谱库","over_title":"棋谱库同步完成",)"
                      R"("phase":"processing","current":2,"total":250,"message":"正在处理: 2/250"})");
  EXPECT_EQ(texts[126].rfind(R"(app_event {"kind":"sync_progress","phase":"done","title":)", 0), 0u) << texts[126];
}

TEST(IndexSync, EmptyRootAndIncrementalCleanUp) {
  IndexEnv env("cleanup");
  env.start();
  auto r = sync_chess_files(*env.state, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "未发现任何棋谱文件");
  EXPECT_TRUE(env.sink->of_kind("sync_progress").empty());

  // A folder that turned into a link leading outside: its games leave on the next sync.
  zt::write_zt(env.records / "in" / "a.zt", zt::small_game(1));
  zt::write_zt(env.records / "b.zt", zt::small_game(2));
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  ASSERT_EQ(env.games(), 2u);
  auto outside = env.resources / "elsewhere";
  fs::rename(env.records / "in", outside);
  fs::create_directory_symlink(outside, env.records / "in");
  r = sync_chess_files(*env.state, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(env.paths(), (std::vector<std::string>{"${root}$\\b.zt"}));
}

TEST(IndexSync, CommitFailureKeepsPendingAndBlocksUpdates) {
  IndexEnv env("commitfail");
  zt::write_zt(env.records / "a.zt", zt::small_game(1));
  env.start();
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  zt::write_zt(env.records / "b.zt", zt::small_game(2));
  set_writer_fault_hook([](std::string_view op) -> std::optional<std::string> {
    if (op == "fens.commit") return std::string("injected");
    return std::nullopt;
  });
  auto r = sync_chess_files(*env.state, false);
  set_writer_fault_hook(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "最终提交局面失败: injected；已提交部分可能保留，需全量重建索引。回滚棋谱: 成功，回滚局面: 成功");
  EXPECT_TRUE(env.marker("pending"));
  EXPECT_TRUE(index_marker_state(*env.state, false));  // searches refuse, the next sync rebuilds
  auto update = reindex_files(*env.state, {(env.records / "b.zt").string()}, {});
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error(), "上次索引提交未完成，请全量同步棋谱库；已提交部分可能保留，需全量重建索引。回滚棋谱: 成功，回滚局面: 成功");
  r = sync_chess_files(*env.state, false);  // rebuild mode because of the marker
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rfind("同步完成! 新增: 2, 跳过: 0", 0), 0u) << *r;
  EXPECT_FALSE(env.marker("pending"));
}

// The games documents go to their writer on a thread of their own: a failure there ends the
// sync with its text (nothing waits for ever), and a later rebuild indexes every game with
// its positions, a library among the plain files included.
TEST(IndexSync, GamesWriterFailureEndsTheSyncAndARebuildIndexesEverything) {
  IndexEnv env("feed");
  auto g = zt::small_game(9, 4);
  for (int i = 0; i < 600; ++i) zt::write_zt(env.records / ("d" + std::to_string(i % 3)) / ("g" + std::to_string(i) + ".zt"), g);
  zt::write_ztl(env.records / "d1" / "lib.ztl", {"第1局", "第2局", "第3局"});
  env.start();
  int adds = 0;
  set_writer_fault_hook([&adds](std::string_view op) -> std::optional<std::string> {
    if (op == "games.add" && ++adds == 450) return std::string("injected");
    return std::nullopt;
  });
  auto r = sync_chess_files(*env.state, true);
  set_writer_fault_hook(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("写入对局失败 [${root}$\\d", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("]: injected；已提交部分可能保留，需全量重建索引。回滚棋谱: 成功，回滚局面: 成功"), std::string::npos)
      << r.error();
  EXPECT_TRUE(env.marker("pending"));
  r = sync_chess_files(*env.state, false);  // rebuild mode because of the marker
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rfind("同步完成! 新增: 603, 跳过: 0, 失败: 0", 0), 0u) << *r;
  EXPECT_EQ(env.games(), 603u);
  std::vector<std::uint64_t> games_ids;
  ASSERT_TRUE(env.state->games_reader->for_each_document([&](std::uint64_t id, const std::string&) {
    games_ids.push_back(id);
    return true;
  }).ok());
  auto fens_ids = env.state->fens_reader->game_ids();
  ASSERT_TRUE(fens_ids.ok());
  std::sort(games_ids.begin(), games_ids.end());
  std::vector<std::uint64_t> with_positions = *fens_ids;
  std::sort(with_positions.begin(), with_positions.end());
  EXPECT_EQ(with_positions, games_ids);
}

TEST(IndexSync, BatchCommitEveryTenThousand) {
  IndexEnv env("batch");
  env.start();
  std::size_t commits = 0;
  set_writer_fault_hook([&commits](std::string_view op) -> std::optional<std::string> {
    if (op == "games.commit") ++commits;
    return std::nullopt;
  });
  auto locks = lock_writers(*env.state, true);
  ASSERT_TRUE(locks.ok());
  SyncCounters c;
  FileItem item;
  item.games.push_back(make_indexed_game(zt::small_game(1, 2), "${root}$\\x.zt"));
  c.imported = 9998;
  ASSERT_TRUE(add_parsed_items(c, *locks->games.writer(), *locks->fens.writer(), item).ok());
  EXPECT_EQ(commits, 0u);
  ASSERT_TRUE(add_parsed_items(c, *locks->games.writer(), *locks->fens.writer(), item).ok());
  EXPECT_EQ(commits, 1u);
  set_writer_fault_hook(nullptr);
}

TEST(IndexSync, UnreadableFolderIsReportedAndTheRestIndexed) {
  IndexEnv env("unreadable");
  zt::write_zt(env.records / "a.zt", zt::small_game(1));
  zt::write_zt(env.records / "locked" / "b.zt", zt::small_game(2));
  env.start();
  fs::path locked = env.records / "locked";
  set_scan_open_hook([locked](const fs::path& d) { return d == locked ? EACCES : 0; });
  auto r = sync_chess_files(*env.state, false);
  set_scan_open_hook(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rfind("同步完成! 新增: 1, 跳过: 0, 失败: 1", 0), 0u) << *r;
  EXPECT_TRUE(env.marker("partial.json"));
  auto done = env.sink->of_kind("sync_progress").back();
  EXPECT_EQ(done["errors"][0], "读取目录失败 [" + locked.string() + "]: Permission denied");
  // The root itself still fails the scan.
  std::vector<fs::path> files;
  std::vector<std::string> skipped;
  set_scan_open_hook([](const fs::path&) { return EACCES; });
  EXPECT_FALSE(scan_game_files(env.records, indexed_extensions(), files, &skipped).ok());
  set_scan_open_hook(nullptr);
}

// A rebuild keeps each log within the journal limit: what a long transaction has written is
// committed and the log copied and truncated before it grows past the limit. Without the
// limit the same corpus grows the log to about the size of the positions.
TEST(IndexSync, JournalStaysWithinTheLimit) {
  IndexEnv env("journal");
  zt::GenOptions o;
  o.plies = 100;
  o.variations = 2;
  o.variation_plies = 6;
  std::mt19937 rng(30);
  for (std::size_t i = 0; i < 1200; ++i)
    zt::write_zt(env.records / ("d" + std::to_string(i / 200)) / ("g" + std::to_string(i) + ".zt"),
                 zt::random_game(rng, o, i));
  env.start();
  std::mutex mu;
  std::map<std::string, std::uint64_t> peak;
  set_journal_observer([&](std::string_view writer, std::uint64_t bytes) {
    std::lock_guard lock(mu);
    auto& p = peak[std::string(writer)];
    p = std::max(p, bytes);
  });
  struct Run {
    std::uint64_t limit;
    std::size_t run_rows;  // the rebuild's sorted runs on disk (0: held in memory)
    std::map<std::string, std::uint64_t> peak;
    std::uint64_t games, positions, wal_after;
  };
  std::vector<Run> runs{{0, 0, {}, 0, 0, 0}, {std::uint64_t{1} << 20, 0, {}, 0, 0, 0}, {std::uint64_t{1} << 20, 5000, {}, 0, 0, 0}};
  for (auto& run : runs) {
    set_journal_limit(run.limit);
    set_rebuild_run_rows(run.run_rows);
    peak.clear();
    auto r = sync_chess_files(*env.state, true);
    ASSERT_TRUE(r.ok()) << r.error();
    run.peak = peak;
    run.games = env.games();
    run.positions = *env.state->fens_reader->document_count();
    run.wal_after = fs::file_size(env.index_root() / "fens" / "fens.db-wal");
  }
  set_journal_limit(0);
  set_rebuild_run_rows(0);
  set_journal_observer(nullptr);
  EXPECT_EQ(runs[0].games, 1200u);
  for (std::size_t k : {1, 2}) {
    EXPECT_EQ(runs[k].games, runs[0].games);
    EXPECT_EQ(runs[k].positions, runs[0].positions);
  }
  // One transaction: the whole position tree went through the log.
  EXPECT_GT(runs[0].peak["fens"], std::uint64_t{4} << 20);
  // Bounded: the limit, the pages changed between two looks at the log and the last commit.
  // Merged from sorted runs on disk, bounded the same way.
  for (std::size_t k : {1, 2}) {
    EXPECT_LT(runs[k].peak["fens"], std::uint64_t{2} << 20) << k;
    EXPECT_LT(runs[k].peak["games"], std::uint64_t{2} << 20) << k;
    // The last checkpoint truncated the log.
    EXPECT_LT(runs[k].wal_after, std::uint64_t{1} << 20) << k;
  }
  EXPECT_FALSE(env.marker("pending"));
}
