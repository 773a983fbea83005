// eval.db: keys, the depth rule of the batch writer, the mirror lookup, invalid rows, the
// maintenance operations and their failures (closed, damaged, full, quoted paths).
#include "engine/position_db.h"
#include "engine/wal_gather_vfs.h"
#include "support/pawn_fens.h"
#include "support/swap_race.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace zentho::engine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";
// After h2e2, and its mirror image (the cannon came from b2).
constexpr const char* kAfterH2E2 = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b";
constexpr const char* kAfterB2E2 = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/4C2C1/9/RNBAKABNR b";

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/zentho-posdb-test-XXXXXX";
    dir_ = ::mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

Status sql(PositionDbSlot& slot, const std::string& text) {
  return slot.with<Unit>([&](SqliteConn& c) -> Status {
    char* err = nullptr;
    if (sqlite3_exec(c.get(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      return Err{e};
    }
    return ok_status();
  });
}

class PositionDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_position_db_file(dir.path() / "data" / "eval.db");
    ASSERT_TRUE(c.ok()) << c.error();
    slot.fill(std::move(*c));
  }
  std::optional<PositionEntry> one(const std::string& fen) {
    auto r = position_lookup(slot, {fen});
    return r.at(0);
  }
  std::int64_t rows() {
    auto s = position_db_stats(slot);
    return s ? (*s)["count"].get<std::int64_t>() : -1;
  }
  TempDir dir;
  PositionDbSlot slot;
};

TEST(PositionKey, BoardsHaveKeysAndOtherTextsNone) {
  EXPECT_TRUE(fen_board_key(kStart).has_value());
  EXPECT_EQ(fen_position_key(std::string(kStart) + "  - - 0 1"), fen_position_key(kStart));
  EXPECT_NE(fen_position_key(kStart), fen_position_key(std::string(kStart, std::strlen(kStart) - 1) + "b"));
  EXPECT_FALSE(fen_board_key("hello w").has_value());
  EXPECT_EQ(fen_position_key("x/y w"), 0);
  EXPECT_EQ(fen_mirror_key(kAfterH2E2), fen_board_key(kAfterB2E2));
  EXPECT_EQ(fen_mirror_key(kStart), fen_board_key(kStart));
  EXPECT_EQ(mirror_move("h2e2"), "b2e2");
  EXPECT_EQ(mirror_move("a0i9"), "i0a9");
  EXPECT_FALSE(mirror_move("h2-e2"));
  EXPECT_FALSE(mirror_move(""));
}

TEST_F(PositionDbTest, UpsertKeepsTheDeeperRow) {
  struct Case {
    int first, second, kept_depth, kept_cp;
  } cases[] = {{10, 8, 10, 1}, {8, 10, 10, 2}, {20, 19, 20, 1}, {20, 20, 20, 2}};
  for (const auto& c : cases) {
    ASSERT_TRUE(position_db_clear(slot).ok());
    // Same key twice in one batch, then the same pair as two batches: one rule.
    for (bool one_batch : {true, false}) {
      ASSERT_TRUE(position_db_clear(slot).ok());
      std::vector<PositionRow> a{{kStart, 1, static_cast<std::uint8_t>(c.first), 0, "h2e2"}};
      std::vector<PositionRow> b{{kStart, 2, static_cast<std::uint8_t>(c.second), 0, "b2e2"}};
      if (one_batch) {
        a.push_back(b[0]);
        EXPECT_EQ(*write_position_batch(slot, a), 2u);
      } else {
        EXPECT_EQ(*write_position_batch(slot, a), 1u);
        EXPECT_EQ(*write_position_batch(slot, b), 1u);
      }
      auto e = one(kStart);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->depth, c.kept_depth) << c.first << "/" << c.second;
      EXPECT_EQ(e->cp, c.kept_cp) << c.first << "/" << c.second;
    }
  }
}

TEST_F(PositionDbTest, BatchAnswersRowsHandedOverAndSkipsNonBoards) {
  PositionDbSlot closed;
  EXPECT_EQ(*write_position_batch(closed, {}), 0u);
  EXPECT_EQ(write_position_batch(closed, {{kStart, 1, 1, 0, ""}}).error(), kPosDbNotOpenText);
  std::vector<PositionRow> batch{{kStart, 5, 10, 0, ""}, {kStart, 5, 10, 0, ""}, {kStart, 5, 10, 0, ""}};
  EXPECT_EQ(*write_position_batch(slot, batch), 3u);
  EXPECT_EQ(*write_position_batch(slot, batch), 3u);  // unchanged rows are still counted
  // A text that is not a board has no key: it is not stored under key 0.
  EXPECT_EQ(*write_position_batch(slot, {{"not a board w", 7, 9, 0, ""}}), 0u);
  auto keys = slot.with<std::int64_t>([](SqliteConn& c) -> Result<std::int64_t> {
    auto got = query_positions_by_keys(c.get(), {0});
    return static_cast<std::int64_t>(got->size());
  });
  EXPECT_EQ(*keys, 0);
  EXPECT_EQ(rows(), 1);
}

// Kings on the e-file and one red pawn on one of the 72 cells of ranks 1..8, either side to
// move: 144 positions; the pawn on file f and on file 8 - f are mirror images.
std::string pawn_fen(int n) {
  int cell = n % 72, rank = 1 + cell / 9, file = cell % 9;
  std::string fen = "4k4/";
  for (int r = 8; r >= 1; --r) {
    if (r == rank) fen += (file ? std::to_string(file) : "") + "P" + (8 - file ? std::to_string(8 - file) : "");
    else fen += "9";
    fen += "/";
  }
  return fen + "4K4" + (n < 72 ? " w" : " b");
}

TEST_F(PositionDbTest, LongBatchesKeepTheRowByRowDepthRule) {
  // 163 rows over 9 positions in a scrambled order, each position met many times with rising,
  // falling and equal depths (the last of the deepest wins), and texts that are no board: written as one batch they must
  // leave what writing them one row at a time leaves, and what the rule says.
  std::vector<PositionRow> batch;
  std::map<std::string, PositionEntry> expected;
  for (int i = 0; i < 163; ++i) {
    if (i % 40 == 7) {
      batch.push_back({"not a board w", 1, 1, 0, ""});
      continue;
    }
    std::string fen = pawn_fen((i * 5) % 9 * 11);
    auto depth = static_cast<std::uint8_t>(std::min((i * 37) % 23, 15));  // ties at the top too
    PositionRow row{fen, static_cast<std::int16_t>(i - 80), depth, static_cast<std::uint8_t>(i % 3),
                    "b" + std::to_string(i)};
    batch.push_back(row);
    auto it = expected.find(fen);
    if (it == expected.end() || depth >= it->second.depth) expected[fen] = {row.cp, row.depth, row.src, row.best};
  }
  EXPECT_EQ(*write_position_batch(slot, batch), batch.size() - 4);
  PositionDbSlot single;
  auto c = open_position_db_file(dir.path() / "single" / "eval.db");
  ASSERT_TRUE(c.ok()) << c.error();
  single.fill(std::move(*c));
  for (const auto& row : batch) ASSERT_TRUE(write_position_batch(single, {row}).ok());
  ASSERT_EQ(expected.size(), 9u);
  EXPECT_EQ(rows(), 9);
  for (const auto& [fen, want] : expected) {
    EXPECT_EQ(one(fen), want) << fen;
    EXPECT_EQ(position_lookup(single, {fen})[0], want) << fen;
  }
}

TEST_F(PositionDbTest, LongLookupsAnswerAsSingleLookups) {
  // Stored: the positions with the pawn on files a..d (the pawn on f..i is found through its
  // mirror image, on the e-file not at all), and a position whose best move has a legal
  // mirror image.
  std::vector<PositionRow> stored;
  for (int n = 0; n < 144; ++n)
    if (n % 9 < 4) stored.push_back({pawn_fen(n), static_cast<std::int16_t>(n), 10, 1, "h2e2"});
  stored.push_back({kAfterB2E2, -40, 22, 1, "h7e7"});
  ASSERT_TRUE(write_position_batch(slot, stored).ok());
  // 1,000 texts: every position several times, non-boards and spacing variants mixed in.
  std::vector<std::string> ask;
  for (int i = 0; i < 1000; ++i) {
    if (i % 97 == 3) ask.push_back("garbage");
    else if (i % 101 == 9) ask.push_back(kAfterH2E2);
    else if (i % 89 == 5) ask.push_back("  " + pawn_fen(i % 144) + "  - - 0 1");
    else ask.push_back(pawn_fen((i * 7) % 144));
  }
  std::size_t statements = 0;
  auto got = slot.with<std::vector<std::optional<PositionEntry>>>(
      [&](SqliteConn& conn) { return lookup_positions(conn, ask, &statements); });
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), ask.size());
  std::size_t boards = 0, exact = 0, mirrored = 0;
  for (std::size_t i = 0; i < ask.size(); ++i) {
    auto alone = one(ask[i]);
    EXPECT_EQ((*got)[i], alone) << i << " " << ask[i];
    if (ask[i] == "garbage") continue;
    ++boards;
    if (ask[i] == kAfterH2E2) {
      EXPECT_EQ((*got)[i], (PositionEntry{-40, 22, 1, "b7e7"})) << i;
      ++mirrored;
    } else if (alone && fen_board_key(pawn_fen(alone->cp)) == fen_board_key(ask[i])) {
      ++exact;
    } else if (alone) {
      ++mirrored;
    }
  }
  EXPECT_GT(exact, 300u);
  EXPECT_GT(mirrored, 300u);
  // Statements of at most 400 keys: the boards, then the ones not found as they are.
  std::size_t misses = boards - exact;
  EXPECT_EQ(statements, (boards + 399) / 400 + (misses + 399) / 400);
}

// Large lookups are cut into parts looked up on extra read connections at once.
class SplitLookupTest : public PositionDbTest {
 protected:
  void SetUp() override {
    PositionDbTest::SetUp();
    // Stored: the pawn on files a..d, each with a best move whose mirror image is not legal
    // where the pawn stands on f..i (found through the mirror image); on the e-file not at
    // all; and a position whose best move has a legal mirror image.
    std::vector<PositionRow> stored;
    for (int n = 0; n < 144; ++n)
      if (n % 9 < 4) stored.push_back({pawn_fen(n), static_cast<std::int16_t>(n), 10, 1, "h2e2"});
    stored.push_back({kAfterB2E2, -40, 22, 1, "h7e7"});
    ASSERT_TRUE(write_position_batch(slot, stored).ok());
    // 3,000 texts in a scrambled order: every position many times, the one found through its
    // mirror image with a legal move, non-boards and spacing variants.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
      if (i % 97 == 3) ask.push_back(i % 2 ? "garbage" : "");
      else if (i % 101 == 9) ask.push_back(kAfterH2E2);
      else if (i % 89 == 5) ask.push_back("  " + pawn_fen(i % 144) + "  - - 0 1");
      else ask.push_back(pawn_fen(static_cast<int>(rng() % 144)));
    }
    std::shuffle(ask.begin(), ask.end(), rng);
    auto one_conn = slot.with<std::vector<std::optional<PositionEntry>>>(
        [&](SqliteConn& conn) { return lookup_positions(conn, ask); });
    ASSERT_TRUE(one_conn.ok()) << one_conn.error();
    expected = std::move(*one_conn);
  }
  void TearDown() override { set_position_reader_opener(nullptr); }
  // Opens readers as usual, counting the calls.
  void count_opens() {
    set_position_reader_opener([this](const fs::path& f) {
      ++opens;
      return open_position_db_readonly(f);
    });
  }
  void expect_expected(const std::vector<std::optional<PositionEntry>>& got) {
    ASSERT_EQ(got.size(), ask.size());
    for (std::size_t i = 0; i < ask.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i << " " << ask[i];
  }
  std::vector<std::string> ask;
  std::vector<std::optional<PositionEntry>> expected;
  std::atomic<int> opens{0};
};

TEST_F(SplitLookupTest, AnswersAsOneConnectionDoes) {
  std::map<std::string, std::size_t> kinds;
  for (std::size_t i = 0; i < ask.size(); ++i) {
    const auto& e = expected[i];
    if (!fen_board_key(ask[i])) kinds[e ? "bad: invalid answered" : "invalid"]++;
    else if (!e) kinds["miss"]++;
    else if (e->best == "h2e2" || e->best == "h7e7") kinds["exact"]++;
    else if (e->best == "b7e7") kinds["mirror, legal move"]++;
    else if (e->best.empty()) kinds["mirror, illegal move"]++;
  }
  for (const char* k : {"invalid", "miss", "exact", "mirror, legal move", "mirror, illegal move"})
    EXPECT_GT(kinds[k], 0u) << k;
  EXPECT_EQ(kinds.count("bad: invalid answered"), 0u);

  count_opens();
  expect_expected(position_lookup(slot, ask));
  EXPECT_EQ(opens, static_cast<int>(kLookupReaders));
  // The connections are kept for the next lookup; one that another connection's write is
  // open on answers what is committed, without waiting.
  auto writer = open_position_db_file(dir.path() / "data" / "eval.db");
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_EQ(sqlite3_exec(writer->get(), "BEGIN IMMEDIATE; DELETE FROM pos;", nullptr, nullptr, nullptr), SQLITE_OK);
  expect_expected(position_lookup(slot, ask));
  EXPECT_EQ(opens, static_cast<int>(kLookupReaders));
  ASSERT_EQ(sqlite3_exec(writer->get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  // Below the size that is split, no reader is asked.
  PositionDbSlot fresh;
  auto c = open_position_db_file(dir.path() / "data" / "eval.db");
  ASSERT_TRUE(c.ok());
  fresh.fill(std::move(*c));
  std::vector<std::string> small(ask.begin(), ask.begin() + kLookupSplitFens - 1);
  auto got = position_lookup(fresh, small);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
  EXPECT_EQ(opens, static_cast<int>(kLookupReaders));
  PositionDbSlot closed;
  EXPECT_EQ(position_lookup(closed, ask), std::vector<std::optional<PositionEntry>>(ask.size()));
}

TEST_F(SplitLookupTest, FailingReadersLeaveTheirPartsToTheSlotsConnection) {
  // A database without the table pos: a reader on it fails at its first statement.
  const fs::path empty = dir.path() / "empty.db";
  {
    auto e = open_position_db_file(empty);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(sqlite3_exec(e->get(), "DROP TABLE pos", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  struct Case {
    const char* name;
    std::function<Result<SqliteConn>(int call, const fs::path&)> open;
  } cases[] = {
      {"none opens", [](int, const fs::path&) -> Result<SqliteConn> { return Err{"cannot open"}; }},
      {"every other opens",
       [](int call, const fs::path& f) -> Result<SqliteConn> {
         if (call % 2) return Err{"cannot open"};
         return open_position_db_readonly(f);
       }},
      {"all read a file without the table",
       [&](int, const fs::path&) -> Result<SqliteConn> { return open_position_db_readonly(empty); }},
      {"one reads a file without the table",
       [&](int call, const fs::path& f) -> Result<SqliteConn> {
         return open_position_db_readonly(call == 1 ? empty : f);
       }},
  };
  for (const auto& c : cases) {
    PositionDbSlot s;
    auto conn = open_position_db_file(dir.path() / "data" / "eval.db");
    ASSERT_TRUE(conn.ok());
    s.fill(std::move(*conn));
    opens = 0;
    set_position_reader_opener([&](const fs::path& f) { return c.open(opens++, f); });
    auto first = position_lookup(s, ask);
    EXPECT_GT(opens, 0) << c.name;
    {
      SCOPED_TRACE(c.name);
      expect_expected(first);
      expect_expected(position_lookup(s, ask));  // with what is left of the readers
    }
  }
}

TEST_F(PositionDbTest, KeptLookupStatementFollowsTableChanges) {
  ASSERT_TRUE(write_position_batch(slot, {{kStart, 3, 12, 0, ""}}).ok());
  auto look = [&] {
    return slot.with<std::vector<std::optional<PositionEntry>>>(
        [&](SqliteConn& conn) { return lookup_positions(conn, {kStart}); });
  };
  ASSERT_TRUE(look().ok());
  ASSERT_TRUE((*look())[0]);
  // Without the table the lookup fails as a fresh statement would, and works again once
  // the table is back.
  ASSERT_TRUE(sql(slot, "DROP TABLE pos").ok());
  auto gone = look();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().rfind("读取局面库失败: ", 0), 0u) << gone.error();
  ASSERT_TRUE(sql(slot, "CREATE TABLE pos(key INTEGER PRIMARY KEY, cp INTEGER, depth INTEGER, src INTEGER, best TEXT)").ok());
  EXPECT_FALSE((*look())[0]);
  ASSERT_TRUE(write_position_batch(slot, {{kStart, 4, 12, 0, "h2e2"}}).ok());
  EXPECT_EQ(*(*look())[0], (PositionEntry{4, 12, 0, "h2e2"}));
}

TEST_F(PositionDbTest, MirrorHitMirrorsTheBestMoveOnlyWhenLegal) {
  struct Case {
    const char* stored;
    const char* answered;
  } cases[] = {
      {"h7e7", "b7e7"},   // black cannon: legal in the position asked for
      {"h0h1", ""},       // a red move while black is to move
      {"h7-e7", ""},      // not a coordinate move
      {"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(position_db_clear(slot).ok());
    ASSERT_EQ(*write_position_batch(slot, {{kAfterB2E2, -40, 22, 1, c.stored}}), 1u);
    auto mirror = one(kAfterH2E2);
    ASSERT_TRUE(mirror) << c.stored;
    EXPECT_EQ(*mirror, (PositionEntry{-40, 22, 1, c.answered})) << c.stored;
    auto exact = one(kAfterB2E2);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->best, c.stored);
  }
  // Not stored in either form; a symmetric position is not found through itself.
  EXPECT_FALSE(one(kStart));
  auto twice = position_lookup(slot, {kAfterH2E2, "garbage", kAfterH2E2});
  ASSERT_EQ(twice.size(), 3u);
  EXPECT_TRUE(twice[0] && twice[2] && !twice[1]);
  EXPECT_EQ(*twice[0], *twice[2]);
}

TEST_F(PositionDbTest, InvalidRowsAreSkippedAndRangesClamped) {
  ASSERT_TRUE(sql(slot, "INSERT INTO pos VALUES (1, 40000, 10, 0, 'a'), (2, 5, 10, 0, NULL), (3, 5, 2.5, 0, 'a'),"
                        " (4, 7, 300, -1, 'h2e2'), (5, -32768, -3, 999, '')")
                  .ok());
  auto got = slot.with<std::unordered_map<std::int64_t, PositionEntry>>([](SqliteConn& c) {
    return query_positions_by_keys(c.get(), {1, 2, 3, 4, 5});
  });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(4), (PositionEntry{7, 255, 0, "h2e2"}));
  EXPECT_EQ(got->at(5), (PositionEntry{-32768, 0, 255, ""}));
}

TEST_F(PositionDbTest, LookupsRunInStatementsOf400Keys) {
  struct Case {
    std::size_t keys, statements;
  } cases[] = {{0, 0}, {1, 1}, {400, 1}, {401, 2}, {1200, 3}};
  for (const auto& c : cases) {
    std::vector<std::int64_t> keys(c.keys);
    for (std::size_t i = 0; i < c.keys; ++i) keys[i] = static_cast<std::int64_t>(i);
    std::size_t n = 0;
    auto r = slot.with<std::size_t>([&](SqliteConn& conn) -> Result<std::size_t> {
      auto q = query_positions_by_keys(conn.get(), keys, &n);
      if (!q) return std::move(q).take_error();
      return q->size();
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(n, c.statements) << c.keys;
  }
  // No FEN parses: no statement at all.
  std::size_t n = 9;
  n = 0;
  auto r = slot.with<std::size_t>([&](SqliteConn& conn) -> Result<std::size_t> {
    auto q = lookup_positions(conn.get(), {"x", "y"}, &n);
    return q->size();
  });
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(n, 0u);
}

TEST_F(PositionDbTest, ClosedSlotAnswersNotOpenAndLookupNulls) {
  PositionDbSlot closed;
  EXPECT_EQ(position_db_stats(closed).error(), kPosDbNotOpenText);
  EXPECT_EQ(position_db_checkpoint(closed).error(), kPosDbNotOpenText);
  EXPECT_EQ(position_db_clear(closed).error(), kPosDbNotOpenText);
  EXPECT_EQ(position_db_trim(closed, 5).error(), kPosDbNotOpenText);
  EXPECT_EQ(position_db_export(closed, (dir.path() / "x.db").string()).error(), kPosDbNotOpenText);
  EXPECT_EQ(position_db_import_db(closed, "/nonexistent").error(), kPosDbNotOpenText);
  EXPECT_EQ(position_lookup(closed, {kStart, kStart}).size(), 2u);
  EXPECT_TRUE(position_lookup(closed, {}).empty());
}

TEST_F(PositionDbTest, ThrowingHolderBreaksTheLockForGood) {
  auto r = slot.with<int>([](SqliteConn&) -> Result<int> { throw std::runtime_error("boom"); });
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(position_db_stats(slot).error(), kPoisonedLockText);
  EXPECT_FALSE(position_lookup(slot, {kStart})[0]);
}

TEST_F(PositionDbTest, StatsAndCheckpoint) {
  auto s = position_db_stats(slot);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->dump(), R"({"count":0,"avg_depth":null,"max_depth":null,"size_mb":0.0})");
  ASSERT_TRUE(write_position_batch(slot, {{kStart, 1, 10, 0, ""}, {kAfterH2E2, 1, 20, 0, ""}}).ok());
  s = position_db_stats(slot);
  EXPECT_EQ((*s)["count"], 2);
  EXPECT_EQ((*s)["avg_depth"], 15.0);
  EXPECT_EQ((*s)["max_depth"], 20);
  auto c1 = position_db_checkpoint(slot);
  ASSERT_TRUE(c1.ok()) << c1.error();
  EXPECT_EQ((*c1)["busy"], 0);
  auto c2 = position_db_checkpoint(slot);
  EXPECT_EQ((*c2)["wal_mb"], 0.0);
  EXPECT_EQ((*c2)["freed_mb"], 0.0);
  EXPECT_EQ(*position_db_clear(slot), 2u);
  EXPECT_EQ(*position_db_clear(slot), 0u);
  EXPECT_EQ(round_mb(1048576 + 52429), 1.1);
  EXPECT_EQ(round_mb(0), 0.0);
}

TEST_F(PositionDbTest, TrimArithmetic) {
  struct Case {
    int rows;
    std::int64_t max_rows;
    std::uint64_t deleted;
  } cases[] = {{150, 100, 60}, {100, 100, 0}, {50, 100, 0}, {5, 0, 5}};
  for (const auto& c : cases) {
    ASSERT_TRUE(position_db_clear(slot).ok());
    std::string ins = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " +
                      std::to_string(c.rows) + ") INSERT INTO pos SELECT i, 0, i % 7, 0, '' FROM n";
    ASSERT_TRUE(sql(slot, ins).ok());
    auto r = position_db_trim(slot, c.max_rows);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.deleted) << c.rows << " rows, limit " << c.max_rows;
    EXPECT_EQ(rows(), c.rows - static_cast<std::int64_t>(c.deleted));
  }
  // The shallowest rows went first.
  ASSERT_TRUE(position_db_clear(slot).ok());
  ASSERT_TRUE(sql(slot, "INSERT INTO pos VALUES (1,0,9,0,''),(2,0,1,0,''),(3,0,5,0,''),(4,0,1,0,'')").ok());
  EXPECT_EQ(*position_db_trim(slot, 3), 2u);  // 4 - 9*3/10 = 2
  auto left = slot.with<std::int64_t>([](SqliteConn& c) -> Result<std::int64_t> {
    auto m = query_positions_by_keys(c.get(), {1, 2, 3, 4});
    return static_cast<std::int64_t>(m->count(1) + m->count(3) * 10);
  });
  EXPECT_EQ(*left, 11);
  EXPECT_EQ(position_db_trim(slot, -1).error(), "maxRows 不能为负数");
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(trim_excess(INT64_MAX, INT64_MAX), INT64_MAX - INT64_MAX / 10 * 9 - (INT64_MAX % 10 * 9) / 10);
  EXPECT_EQ(trim_excess(10, INT64_MAX), 0);
}

TEST_F(PositionDbTest, MergeAndExportWithQuotesInPaths) {
  ASSERT_TRUE(write_position_batch(slot, {{kStart, 3, 12, 0, "h2e2"}}).ok());
  fs::path other = dir.path() / "it's \"other\".db";
  {
    auto c = open_position_db_file(other);
    ASSERT_TRUE(c.ok());
    PositionDbSlot s2;
    s2.fill(std::move(*c));
    ASSERT_TRUE(write_position_batch(s2, {{kStart, 9, 11, 0, ""}, {kAfterH2E2, 4, 20, 0, ""}}).ok());
  }
  auto m = position_db_import_db(slot, other.string());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->dump(), R"({"before":1,"after":2,"added":1,"skipped":0})");
  EXPECT_EQ(one(kStart)->cp, 3);  // the stored row was deeper
  EXPECT_EQ((*position_db_import_db(slot, other.string()))["added"], 0);
  EXPECT_EQ(position_db_import_db(slot, (dir.path() / "none.db").string()).error(),
            "文件不存在：" + (dir.path() / "none.db").string());

  // A source without table pos: the merge fails and leaves no open transaction.
  fs::path empty = dir.path() / "empty.db";
  ASSERT_TRUE(std::ofstream(empty).good());
  auto bad = position_db_import_db(slot, empty.string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("合并失败: ", 0), 0u) << bad.error();
  EXPECT_TRUE(write_position_batch(slot, {{kAfterB2E2, 1, 1, 0, ""}}).ok());

  fs::path target = dir.path() / "o'clock.db";
  std::ofstream(target) << "old";
  auto size = position_db_export(slot, target.string());
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(*size, fs::file_size(target));
  {
    auto c = open_position_db_readonly(target);
    ASSERT_TRUE(c.ok());
    auto got = lookup_positions(c->get(), {kStart, kAfterH2E2, kAfterB2E2});
    EXPECT_TRUE((*got)[0] && (*got)[1] && (*got)[2]);
  }
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
}

// A database file made with plain SQL (the shapes a hostile file could take).
void make_db(const fs::path& file, const std::string& schema) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Only an ordinary table pos with our columns is merged. An endless recursive view (a 4 KB
// file) is refused at once, in a child with an alarm so that an endless merge fails the test.
TEST_F(PositionDbTest, MergeSourceMustBeARealPositionTable) {
  const std::string wanted =
      "合并失败: 待导入的库没有局面表 pos（须为含 key INTEGER PRIMARY KEY、cp、depth、src、best 列的普通表）";
  struct Case {
    const char* what;
    const char* schema;
  } cases[] = {
      {"endless view", "CREATE VIEW pos AS WITH RECURSIVE r(key, cp, depth, src, best) AS "
                       "(SELECT 1, 0, 0, 0, '' UNION ALL SELECT key + 1, 0, 0, 0, '' FROM r) SELECT * FROM r;"},
      {"other columns", "CREATE TABLE pos(a INTEGER PRIMARY KEY, b);"},
      {"key not the row id", "CREATE TABLE pos(key TEXT PRIMARY KEY, cp, depth, src, best);"},
      {"no key", "CREATE TABLE pos(cp, depth, src, best, other INTEGER PRIMARY KEY);"},
      {"virtual table", "CREATE VIRTUAL TABLE pos USING fts5(key, cp, depth, src, best);"},
      {"no table", "CREATE TABLE other(x);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = dir.path() / (std::string(c.what) + ".db");
    make_db(file, c.schema);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(20);
      auto r = position_db_import_db(slot, file.string());
      _exit(!r.ok() && r.error() == wanted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(rows(), 0);
  // The file's own columns in another order, with an extra one, are fine.
  fs::path ok = dir.path() / "reordered.db";
  make_db(ok, "CREATE TABLE pos(best TEXT, extra, src INTEGER, depth INTEGER, cp INTEGER, key INTEGER PRIMARY KEY);"
              "INSERT INTO pos(key, cp, depth, src, best) VALUES (7, 1, 2, 3, 'h2e2');");
  auto m = position_db_import_db(slot, ok.string());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->dump(), R"({"before":0,"after":1,"added":1,"skipped":0})");
}

// Rows whose fields are not what the table holds are left out and counted; the rest merge.
TEST_F(PositionDbTest, MergeRefusesRowsTheTableCannotHold) {
  fs::path hostile = dir.path() / "hostile.db";
  make_db(hostile,
          "CREATE TABLE pos(key INTEGER PRIMARY KEY, cp, depth, src, best);"
          "INSERT INTO pos VALUES (1, 10, 20, 1, 'h2e2');"                       // fine
          "INSERT INTO pos VALUES (2, 10, 20, 1, NULL);"                         // fine, no move
          "INSERT INTO pos VALUES (3, 10, 20, 1, zeroblob(10));"                 // move as a blob
          "INSERT INTO pos VALUES (4, 10, 20, 1, printf('%.*c', 2000000, 'x'));"  // huge move text
          "INSERT INTO pos VALUES (5, 40000, 20, 1, 'h2e2');"                    // score out of range
          "INSERT INTO pos VALUES (6, 10, 300, 1, 'h2e2');"                      // depth out of range
          "INSERT INTO pos VALUES (7, 10, -1, 1, 'h2e2');"
          "INSERT INTO pos VALUES (8, 10, 20, 256, 'h2e2');"                     // source tag out of range
          "INSERT INTO pos VALUES (9, '10', 20, 1, 'h2e2');"                     // score as text
          "INSERT INTO pos VALUES (10, 1.5, 20, 1, 'h2e2');");                   // score as a real
  auto m = position_db_import_db(slot, hostile.string());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->dump(), R"({"before":0,"after":2,"added":2,"skipped":8})");
  auto longest = slot.with<std::int64_t>([](SqliteConn& c) -> Result<std::int64_t> {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c.get(), "SELECT COALESCE(MAX(length(best)), 0) FROM pos", -1, &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  });
  EXPECT_EQ(*longest, 4);
}

// A large merge runs in committed batches: a cancel between them keeps what was merged, the
// next merge is not stopped by it, and every row arrives with its stored types.
TEST_F(PositionDbTest, MergeRunsInCommittedBatchesAndCanBeCancelled) {
  fs::path big = dir.path() / "big.db";
  make_db(big, "CREATE TABLE pos(key INTEGER PRIMARY KEY, cp INTEGER, depth INTEGER, src INTEGER, best TEXT);"
               "WITH RECURSIVE r(k) AS (SELECT -4000 UNION ALL SELECT k + 1 FROM r WHERE k < 4999) "
               "INSERT INTO pos SELECT k, k % 100, 5, 1, 'a0a1' FROM r;"
               "INSERT INTO pos VALUES (9223372036854775807, 1, 1, 1, NULL);");
  std::vector<std::uint64_t> batches;
  bool cancel_once = true;
  set_position_import_batch_hook([&](std::uint64_t merged) {
    batches.push_back(merged);
    if (merged == 2 * kMergeBatchRows && cancel_once) position_db_import_cancel_flag() = true;
  });
  auto cancelled = position_db_import_db(slot, big.string());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), kImportCancelledText);
  EXPECT_EQ(rows(), 4000);
  EXPECT_EQ(batches, (std::vector<std::uint64_t>{2000, 4000}));
  batches.clear();
  cancel_once = false;
  position_db_import_cancel_flag() = true;  // a cancel left from before must not stop the next merge
  auto all = position_db_import_db(slot, big.string());
  set_position_import_batch_hook(nullptr);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->dump(), R"({"before":4000,"after":9001,"added":5001,"skipped":0})");
  EXPECT_EQ(batches, (std::vector<std::uint64_t>{2000, 4000, 6000, 8000, 9001}));
  auto best = slot.with<std::string>([](SqliteConn& c) -> Result<std::string> {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c.get(), "SELECT typeof(best) || typeof(cp) FROM pos WHERE key = 9223372036854775807", -1, &st,
                       nullptr);
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    return out;
  });
  EXPECT_EQ(*best, "nullinteger");
}

TEST_F(PositionDbTest, ExportNeverTouchesTheLiveDatabase) {
  ASSERT_TRUE(write_position_batch(slot, {{kStart, 3, 12, 0, ""}}).ok());
  fs::path live = dir.path() / "data" / "eval.db";
  for (std::string t : {live.string(), live.string() + "-wal", live.string() + "-shm",
                        (dir.path() / "data" / "." / "eval.db").string()})
    EXPECT_EQ(position_db_export(slot, t).error(), "不能导出到正在使用的局面库文件") << t;
  // A folder that does not exist: the export fails and leaves nothing behind.
  auto r = position_db_export(slot, (dir.path() / "missing" / "x.db").string());
  EXPECT_EQ(r.error().rfind("导出失败: ", 0), 0u) << r.error();
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(one(kStart));
}

TEST_F(PositionDbTest, ExportBelowTheRecordRootWritesNothingOutsideWhileAFolderIsSwapped) {
  ASSERT_TRUE(write_position_batch(slot, {{kStart, 3, 12, 0, ""}}).ok());
  ::zentho::testing::SwapRace race;
  const std::string target = race.in("export.db");
  EXPECT_EQ(race.run([] {}, [&] { return position_db_export(slot, target).ok(); }), 0)
      << "of " << race.kTries;
}

TEST_F(PositionDbTest, FullDiskRollsTheWholeBatchBack) {
  ASSERT_TRUE(sql(slot, "PRAGMA max_page_count = 3").ok());
  std::vector<PositionRow> rows_in;
  // Many distinct positions: the kings walk around their palaces, pieces come and go.
  std::vector<std::string> fens;
  const char* ranks[] = {"4k4", "3k5", "5k3"};
  for (int a = 0; a < 3; ++a)
    for (int f = 0; f < 9; ++f)
      for (int r = 1; r < 9; ++r) {
        std::string fen = std::string(ranks[a]) + "/";
        for (int i = 1; i < 9; ++i) {
          if (i == r) fen += (f ? std::to_string(f) : "") + "P" + (8 - f ? std::to_string(8 - f) : "");
          else fen += "9";
          fen += "/";
        }
        fen += "4K4 w";
        fens.push_back(fen);
      }
  for (const auto& f : fens) rows_in.push_back({f, 1, 1, 0, std::string(200, 'x')});
  auto w = write_position_batch(slot, rows_in);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("full"), std::string::npos) << w.error();
  EXPECT_EQ(rows(), 0);
  ASSERT_TRUE(sql(slot, "PRAGMA max_page_count = 100000").ok());
  EXPECT_EQ(*write_position_batch(slot, rows_in), rows_in.size());
}

TEST(PositionDbOpen, DamagedFileIsRefusedAndKept) {
  TempDir dir;
  fs::path f = dir.path() / "eval.db";
  std::string junk(5000, 'z');
  std::ofstream(f) << junk;
  auto c = open_position_db_file(f);
  EXPECT_FALSE(c.ok());
  std::ifstream in(f);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, junk);
  // A folder in the way of the data folder.
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_FALSE(open_position_db_file(dir.path() / "plain" / "eval.db").ok());
}

TEST_F(PositionDbTest, TextImport) {
  fs::path f = dir.path() / "in.txt";
  std::string board = kStart;
  std::ofstream(f) << "# comment\n\n"
                   << board << "\t35\n"                            // 1 entry
                   << kAfterH2E2 << "\t99999\t40\th2e2\n"          // clamped
                   << kAfterB2E2 << "\t-40000\t300\n"               // depth falls back
                   << board << "\t+\n"                              // bad score
                   << board << "\t1.5\n"                            // bad score
                   << board << "\n"                                 // no score
                   << "rnbakabnr w\t5\n"                            // no slash
                   << "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR r\t5\n"
                   << "xx/yy w\t5\n"                                // shaped, not a board
                   << "4k4/9/9/9/9/9/9/9/9/4K4 w\t5\n"               // kings facing on an open file
                   << "4k4/9/9/9/9/9/9/9/9/9 w\t5\n"                 // no red king
                   << "4k4/9/9/9/9/9/9/9/4R4/3K5 w\t5\n"             // black, who just moved, in check
                   << "3k5/9/9/9/9/9/9/9/9/4K4 w\t7\n";              // a bare endgame that can occur
  auto r = position_db_import_text(slot, f.string(), 30, 2);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(text_import_to_json(*r).dump(), R"({"entries":4,"bad":9,"write_failed":0,"write_error":null})");
  EXPECT_FALSE(one("4k4/9/9/9/9/9/9/9/9/4K4 w"));
  EXPECT_EQ(one("3k5/9/9/9/9/9/9/9/9/4K4 w")->cp, 7);
  EXPECT_EQ(*one(kStart), (PositionEntry{35, 30, 2, ""}));
  EXPECT_EQ(*one(kAfterH2E2), (PositionEntry{32000, 40, 2, "h2e2"}));
  EXPECT_EQ(*one(kAfterB2E2), (PositionEntry{-32000, 30, 2, ""}));

  EXPECT_EQ(position_db_import_text(slot, (dir.path() / "nope").string(), 30, 2).error().rfind("读取文件失败（", 0), 0u);
  std::ofstream(dir.path() / "bin") << "\xff\xfe";
  EXPECT_EQ(position_db_import_text(slot, (dir.path() / "bin").string(), 30, 2).error().rfind("读取文件失败（", 0), 0u);
  // Nothing could be stored: the import says so instead of reporting success.
  PositionDbSlot closed;
  auto none = position_db_import_text(closed, f.string(), 30, 2);
  EXPECT_EQ(none.error(), kPosDbNotOpenText);
}

TEST_F(PositionDbTest, ReopenKeepsRowsAndReadOnlyNeverCreates) {
  ASSERT_TRUE(write_position_batch(slot, {{kStart, 3, 12, 0, ""}}).ok());
  auto ro = open_position_db_readonly(dir.path() / "data" / "eval.db");
  ASSERT_TRUE(ro.ok());
  EXPECT_TRUE(*has_pos_table(ro->get()));
  EXPECT_TRUE((*lookup_positions(ro->get(), {kStart}))[0]);
  EXPECT_FALSE(open_position_db_readonly(dir.path() / "absent.db").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "absent.db"));
}

// The first column of the first row, as text, read with SQLite's own VFS.
std::string first_value(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  std::string out = "(failed)";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

TEST(PositionDbLog, CommittedBatchesAreInTheFileWithoutAClose) {
  // A process that ends without closing the database (as when it is killed) keeps every
  // committed batch: one larger than the log the writer gathers in memory (about 10 MB), then
  // small ones, each written to the log in a few large pieces.
  TempDir dir;
  const fs::path file = dir.path() / "eval.db";
  const auto fens = zentho::testing::pawn_fens(3, 42000);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto c = open_position_db_file(file);
    if (!c) ::_exit(2);
    PositionDbSlot slot;
    slot.fill(std::move(*c));
    std::vector<PositionRow> big;
    for (std::size_t i = 0; i < 40000; ++i)
      big.push_back({fens[i], static_cast<std::int16_t>(i % 300), 20, 1, std::string(240, 'm')});
    if (auto w = write_position_batch(slot, big); !w) {
      std::fprintf(stderr, "%s\n", w.error().c_str());
      ::_exit(3);
    }
    const auto before = wal_gather_log_writes();
    for (std::size_t b = 0; b < 20; ++b) {
      std::vector<PositionRow> small;
      for (std::size_t i = 0; i < 100; ++i) small.push_back({fens[40000 + b * 100 + i], 1, 21, 1, "e0e1"});
      if (!write_position_batch(slot, small)) ::_exit(4);
    }
    // About 100 pages a batch: 200 writes each without gathering, seven pieces with it.
    if (wal_gather_log_writes() - before > 20 * 10) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2 open, 3/4 write, 5 too many log writes";
  EXPECT_EQ(first_value(file, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(first_value(file, "SELECT COUNT(*) FROM pos"), "42000");
  EXPECT_EQ(first_value(file, "SELECT COUNT(*) FROM pos WHERE depth = 21"), "2000");
}

}  // namespace
}  // namespace zentho::engine
