// The fens writer holds position rows in memory (or, in a rebuild, in sorted runs on disk) and
// writes them sorted, partly in the background: what it stores and deletes must be what was
// added, whatever was still held.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>

#include "index/search.h"
#include "index/sync.h"
#include "index_fixture.h"

namespace zt = zentho::testing;
using namespace zentho::index;
using zt::IndexEnv;

namespace {

// `n` positions with random hashes, every third on the main line, some continuations.
std::vector<PositionRecord> positions(std::mt19937_64& rng, std::size_t n) {
  std::vector<PositionRecord> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].fen_hash = rng();
    out[i].main_seen = i % 3 == 0;
    if (i % 2) out[i].next = {i % 8100};
    if (i % 5 == 0) out[i].reference = {1, 4000 + i % 100, 8099};
  }
  return out;
}

// The stored rows of one position as (game id, main flag, next codes, reference codes), read
// the way a position search reads them.
struct Row {
  std::uint64_t game;
  bool main_seen;
  std::vector<std::uint64_t> next, reference;
  bool operator==(const Row&) const = default;
};
std::vector<Row> stored_rows(IndexEnv& env, std::uint64_t hash) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((env.index_root() / "fens" / "fens.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT game_id, main_seen, next, reference FROM fen WHERE fen_hash=?1 ORDER BY game_id",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(hash));
  std::vector<Row> out;
  auto codes = [&](int col) {
    std::vector<std::uint64_t> v;
    auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
    for (int k = 0; k + 1 < sqlite3_column_bytes(st, col); k += 2) v.push_back(p[k] | (p[k + 1] << 8));
    return v;
  };
  while (sqlite3_step(st) == SQLITE_ROW)
    out.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(st, 0)), sqlite3_column_int(st, 1) != 0, codes(2), codes(3)});
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace

TEST(FensWriter, HeldRowsFollowDeletesCommitsAndRollbacks) {
  IndexEnv env("fens-writer");
  env.start();
  std::mt19937_64 rng(42);
  // Enough rows that the first chunk is written in the background and the rest at the commit.
  constexpr std::size_t kGames = 1100, kPerGame = 128;
  std::vector<std::vector<PositionRecord>> games;
  for (std::size_t g = 0; g < kGames; ++g) games.push_back(positions(rng, kPerGame));
  const std::uint64_t early = 1, late = kGames - 1, twice = 7;
  {
    auto locks = lock_writers(*env.state, true);
    ASSERT_TRUE(locks.ok());
    auto& f = *locks->fens.writer();
    for (std::size_t g = 0; g < kGames; ++g) ASSERT_TRUE(f.add_all(100 + g, games[g]).ok());
    ASSERT_TRUE(f.add_all(100 + twice, games[twice]).ok());  // one id added twice keeps both
    ASSERT_TRUE(f.commit().ok());
  }
  auto& r = *env.state->fens_reader;
  EXPECT_EQ(env.positions(), (kGames + 1) * kPerGame);
  EXPECT_EQ(*r.count_game(100 + twice), 2 * kPerGame);
  EXPECT_EQ(r.game_ids()->size(), kGames);
  const auto& probe = games[twice][5];  // off the main line, with next and reference codes
  EXPECT_EQ(stored_rows(env, probe.fen_hash),
            (std::vector<Row>{{100 + twice, false, {5}, {1, 4005, 8099}}, {100 + twice, false, {5}, {1, 4005, 8099}}}));
  const auto& main = games[late][3];
  EXPECT_EQ(stored_rows(env, main.fen_hash), (std::vector<Row>{{100 + late, true, {3}, {}}}));

  // One transaction: a game added and deleted before its rows were written, a stored game
  // deleted, a game added after that delete; then an added game rolled back.
  {
    auto locks = lock_writers(*env.state, true);
    ASSERT_TRUE(locks.ok());
    auto& f = *locks->fens.writer();
    auto extra = positions(rng, 40);
    ASSERT_TRUE(f.add_all(5, extra).ok());
    ASSERT_TRUE(f.delete_game_ids({5, 100 + early, 100 + twice}).ok());
    ASSERT_TRUE(f.add_all(100 + early, games[late]).ok());
    ASSERT_TRUE(f.commit().ok());
    ASSERT_TRUE(f.add_all(6, extra).ok());
    ASSERT_TRUE(f.rollback().ok());
    ASSERT_TRUE(f.add_all(8, positions(rng, 3)).ok());
    ASSERT_TRUE(f.commit().ok());
  }
  EXPECT_EQ(*r.count_game(5), 0u);
  EXPECT_EQ(*r.count_game(6), 0u);
  EXPECT_EQ(*r.count_game(8), 3u);
  EXPECT_EQ(*r.count_game(100 + twice), 0u);
  EXPECT_EQ(*r.count_game(100 + early), kPerGame);
  EXPECT_EQ(env.positions(), (kGames - 1) * kPerGame + 3);
  EXPECT_TRUE(stored_rows(env, games[twice][5].fen_hash).empty());
  EXPECT_EQ(stored_rows(env, main.fen_hash), (std::vector<Row>{{100 + early, true, {3}, {}}, {100 + late, true, {3}, {}}}));
}

// A rebuild keeps its rows in sorted runs on disk until its last commit, which merges them:
// what it stores must be what a plain writer stores, a delete in between must still reach
// the rows already set aside, and a rollback must leave the last commit.
TEST(FensWriter, RebuildRowsGoThroughSortedRunsToTheLastCommit) {
  IndexEnv env("fens-rebuild");
  env.start();
  std::mt19937_64 rng(7);
  // Games share positions (hashes from a small pool), each position once per game.
  std::vector<std::uint64_t> pool(400);
  for (auto& h : pool) h = rng();
  pool[0] = 0x8000000000000001ULL;  // ordered as a negative number
  constexpr std::size_t kGames = 300, kPerGame = 40;
  std::vector<std::vector<PositionRecord>> games;
  for (std::size_t g = 0; g < kGames; ++g) {
    auto recs = positions(rng, kPerGame);
    std::shuffle(pool.begin(), pool.end(), rng);
    for (std::size_t i = 0; i < kPerGame; ++i) recs[i].fen_hash = pool[i];
    games.push_back(std::move(recs));
  }
  auto ids = [](std::size_t g) { return 9000000000000000000ULL + g * 977; };  // some above 2^63
  std::map<std::uint64_t, std::vector<Row>> expected;
  auto expect_game = [&](std::size_t g, std::uint64_t id) {
    for (const auto& r : games[g]) expected[r.fen_hash].push_back({id, r.main_seen, r.next, r.reference});
  };
  auto check = [&] {
    std::size_t rows = 0;
    for (auto& [hash, want] : expected) {
      std::sort(want.begin(), want.end(), [](const Row& a, const Row& b) {
        return static_cast<std::int64_t>(a.game) < static_cast<std::int64_t>(b.game);
      });
      EXPECT_EQ(stored_rows(env, hash), want) << hash;
      rows += want.size();
    }
    EXPECT_EQ(env.positions(), rows);
  };
  set_rebuild_run_rows(500);  // a run every dozen games
  {
    auto locks = lock_writers(*env.state, true);
    ASSERT_TRUE(locks.ok());
    auto& f = *locks->fens.writer();
    ASSERT_TRUE(f.delete_all().ok());
    for (std::size_t g = 0; g < kGames / 2; ++g) ASSERT_TRUE(f.add_all(ids(g), games[g]).ok());
    ASSERT_TRUE(f.commit().ok());  // a batch commit: the rows wait for the last one
    EXPECT_EQ(env.positions(), 0u);
    for (std::size_t g = kGames / 2; g < kGames; ++g) ASSERT_TRUE(f.add_all(ids(g), games[g]).ok());
    ASSERT_TRUE(f.add_all(ids(5), games[5]).ok());  // one id added twice keeps both
    f.finish_bulk();
    ASSERT_TRUE(f.commit().ok());
  }
  for (std::size_t g = 0; g < kGames; ++g) expect_game(g, ids(g));
  expect_game(5, ids(5));
  check();
  EXPECT_EQ(*env.state->fens_reader->count_game(ids(5)), 2 * kPerGame);
  EXPECT_EQ(env.state->fens_reader->game_ids()->size(), kGames);

  // Another rebuild: a delete after runs were set aside, games added after it.
  {
    auto locks = lock_writers(*env.state, true);
    ASSERT_TRUE(locks.ok());
    auto& f = *locks->fens.writer();
    ASSERT_TRUE(f.delete_all().ok());
    for (std::size_t g = 0; g < 100; ++g) ASSERT_TRUE(f.add_all(ids(g), games[g]).ok());
    ASSERT_TRUE(f.delete_game_ids({ids(3), ids(60)}).ok());
    for (std::size_t g = 100; g < 120; ++g) ASSERT_TRUE(f.add_all(ids(g), games[g]).ok());
    f.finish_bulk();
    ASSERT_TRUE(f.commit().ok());
  }
  expected.clear();
  for (std::size_t g = 0; g < 120; ++g)
    if (g != 3 && g != 60) expect_game(g, ids(g));
  check();
  EXPECT_EQ(*env.state->fens_reader->count_game(ids(3)), 0u);

  // A rebuild rolled back after runs were set aside leaves the last commit.
  {
    auto locks = lock_writers(*env.state, true);
    ASSERT_TRUE(locks.ok());
    auto& f = *locks->fens.writer();
    ASSERT_TRUE(f.delete_all().ok());
    for (std::size_t g = 200; g < kGames; ++g) ASSERT_TRUE(f.add_all(ids(g), games[g]).ok());
    ASSERT_TRUE(f.rollback().ok());
    ASSERT_TRUE(f.add_all(ids(250), games[250]).ok());
    ASSERT_TRUE(f.commit().ok());
  }
  set_rebuild_run_rows(0);
  expect_game(250, ids(250));
  check();
}

// Runs statements on a closed index's database file (an older layout written by hand).
static int exec_on(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(file.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

TEST(IndexStartup, OlderPositionLayoutIsRebuiltOnce) {
  IndexEnv env("fens-layout");
  zt::write_zt(env.records / "a.zt", zt::small_game(1));
  env.start();
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  auto positions = env.positions();
  ASSERT_GT(positions, 0u);
  env.state.reset();
  // An index written by the layout before this one (a position table with an index over it).
  ASSERT_EQ(exec_on(env.index_root() / "fens" / "fens.db",
                    "DROP TABLE fen; CREATE TABLE fen(fen_hash INTEGER NOT NULL, game_id INTEGER NOT NULL,"
                    " main_seen INTEGER NOT NULL, next BLOB, reference BLOB);"
                    "UPDATE meta SET value='zentho-fens/2' WHERE key='schema'"),
            SQLITE_OK);
  env.start();
  EXPECT_TRUE(env.marker("requires-sync"));
  EXPECT_EQ(env.positions(), 0u);
  auto r = sync_chess_files(*env.state, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(env.positions(), positions);
  EXPECT_FALSE(env.marker("requires-sync"));
  env.state.reset();
  env.start();
  EXPECT_FALSE(env.marker("requires-sync"));
}

// An index written before the games table kept the files' status (and before the list of
// player names) is recreated once too.
TEST(IndexStartup, OlderGamesLayoutIsRebuiltOnce) {
  IndexEnv env("games-layout");
  auto g = zt::small_game(1);
  g.red_player = "许银川";
  zt::write_zt(env.records / "a.zt", g);
  env.start();
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  env.state.reset();
  ASSERT_EQ(exec_on(env.index_root() / "games" / "games.db",
                    "DROP TABLE game; DROP TABLE player; CREATE TABLE game(id INTEGER PRIMARY KEY, relative_path TEXT NOT NULL,"
                    " red_exact TEXT NOT NULL, black_exact TEXT NOT NULL, result INTEGER NOT NULL,"
                    " year INTEGER NOT NULL);"
                    "UPDATE meta SET value='zentho-games/1' || substr(value, 15) WHERE key='schema'"),
            SQLITE_OK);
  env.start();
  EXPECT_TRUE(env.marker("requires-sync"));
  EXPECT_EQ(env.games(), 0u);
  auto r = sync_chess_files(*env.state, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(env.games(), 1u);
  env.state.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((env.index_root() / "games" / "games.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT file_size, checked FROM game", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(static_cast<std::uintmax_t>(sqlite3_column_int64(st, 0)), fs::file_size(env.records / "a.zt"));
  EXPECT_GT(sqlite3_column_int64(st, 1), 0);
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM player", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "许银川");
  sqlite3_finalize(st);
  sqlite3_close(db);
  env.start();
  EXPECT_FALSE(env.marker("requires-sync"));
  auto c = parse_search_conditions({{"redPlayer", "银"}});
  ASSERT_TRUE(c.ok());
  auto r2 = run_index_search(*env.state, *c, HitRequest{});
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2->total_count, 1u);
}
