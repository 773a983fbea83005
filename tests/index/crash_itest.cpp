// The index across processes: a second holder, the command through zentho-invoke, and
// processes killed with SIGKILL in the middle of a synchronisation or an update.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "index/fts5_tokenizer.h"
#include "index/sync.h"
#include "index_fixture.h"
#include "support/run_process.h"

// Runs index work in child processes while the test process checks what they leave on disk. The
// kill tests first build a committed index, drop their own state so that the child can take the
// lock, wait for the pending marker and then kill the child. Reopening the index, checking both
// databases and syncing again must bring back the expected counts. The last test turns the roles
// round and lets this process hold the lock against a child.
extern char** environ;

using namespace zentho::index;
namespace zt = zentho::testing;
using zt::IndexEnv;

namespace {

// The argument pointers borrow the strings in args, which outlive the posix_spawn call, and the
// list must end in a null pointer. No PATH search is done, so args[0] has to be a usable path.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Both databases pass SQLite's and FTS5's own checks.
void expect_intact(IndexEnv& env) {
  for (const char* name : {"games/games.db", "fens/fens.db"}) {
    sqlite3* db = nullptr;
    // Opened for writing because the FTS5 check below is issued as an INSERT.
    ASSERT_EQ(sqlite3_open_v2((env.index_root() / name).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Tokenizers belong to a connection, so this one needs its own registration before FTS5 can
    // work on a table that uses it.
    ASSERT_TRUE(register_jieba_tokenizer(db).ok());
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    // A sound database gives the single row "ok"; otherwise the rows describe the problems found.
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") << name;
    sqlite3_finalize(st);
    if (std::string(name).find("games") != std::string::npos) {
      // Inserting into the column named after the table is an FTS5 command: it adds no row and
      // fails if the text index is inconsistent.
      EXPECT_EQ(sqlite3_exec(db, "INSERT INTO game_text(game_text) VALUES('integrity-check')", nullptr, nullptr, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
  }
}

void write_games(const fs::path& dir, int from, int to) {
  auto g = zt::small_game(7, 30);
  for (int i = from; i < to; ++i) zt::write_zt(dir / ("g" + std::to_string(i) + ".zt"), g);
}

// Here ms counts the tries, each followed by a sleep of at least 1 ms, so the real wait can be
// longer.
bool wait_for(const fs::path& p, int ms) {
  for (int i = 0; i < ms; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

TEST(IndexProcess, KilledFullSyncKeepsTheLastCommit) {
  IndexEnv env("kill-sync");
  write_games(env.records / "a", 0, 300);
  env.start();
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  ASSERT_EQ(env.games(), 300u);
  // Releases the index; the child could not lock it otherwise.
  env.state.reset();
  write_games(env.records / "b", 0, 6000);
  pid_t pid = spawn({ZENTHO_INDEX_CHILD, env.resources.string(), "sync"});
  bool started = wait_for(env.index_root() / "pending", 20000);
  // The marker only shows that the sync has begun; the pause lets it get into its work before the
  // kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the child is killed and reaped, so a failed wait leaves no process behind.
  ASSERT_TRUE(started);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the sync ended before it was killed";

  env.start();  // the lock died with the process
  expect_intact(env);
  // Either the old commit or the whole new one, and a sync is asked for while pending stays.
  auto n = env.games();
  EXPECT_TRUE(n == 300u || n == 6300u) << n;
  if (env.marker("pending")) {
    EXPECT_TRUE(index_marker_state(*env.state, false));
  }
  // Whichever state survived, this sync must end at 300 + 6000 = 6300 games.
  auto r = sync_chess_files(*env.state, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(env.games(), 6300u);
  EXPECT_FALSE(env.marker("pending"));
}

// The child reindexes the same 200 unchanged files in each of three rounds, so game and position
// counts must match the first sync however far it got.
TEST(IndexProcess, KilledUpdateNeverServesAHalfState) {
  IndexEnv env("kill-update");
  write_games(env.records, 0, 200);
  env.start();
  ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
  auto positions = env.positions();
  env.state.reset();
  std::vector<std::string> args{ZENTHO_INDEX_CHILD, env.resources.string(), "reindex"};
  for (int i = 0; i < 200; ++i) args.push_back((env.records / ("g" + std::to_string(i) + ".zt")).string());
  for (int round = 0; round < 3; ++round) {
    pid_t pid = spawn(args);
    ASSERT_TRUE(wait_for(env.index_root() / "pending", 20000));
    // The delays are 60, 97 and 134 ms, so the kills land at different stages of the update.
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + 37 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    env.start();
    expect_intact(env);
    if (env.marker("pending")) {
      // Cut between its commits: searches refuse and the next sync rebuilds.
      EXPECT_TRUE(index_marker_state(*env.state, false));
      // This also clears the marker, so the next round's wait sees the one its own child sets.
      ASSERT_TRUE(sync_chess_files(*env.state, false).ok());
    }
    EXPECT_EQ(env.games(), 200u);
    EXPECT_EQ(env.positions(), positions);
    // The next child needs the lock that this state holds.
    env.state.reset();
  }
}

TEST(IndexProcess, CommandThroughInvokeAndASecondHolder) {
  IndexEnv env("invoke");
  write_games(env.records, 0, 3);
  std::string var = "ZENTHO_RESOURCE_DIR=" + env.resources.string();
  auto r = zt::run_process({"/usr/bin/env", var, ZENTHO_INVOKE, "sync_chess_files", "{\"rebuild\":true}"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A prefix match, because the elapsed time that follows varies. The leading quote is there
  // because the result is printed as a JSON string.
  EXPECT_EQ(r.out.rfind("\"同步完成! 新增: 3, 跳过: 0, 失败: 0, 耗时: ", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("sync_progress"), std::string::npos);

  env.start();  // this process holds the index now
  r = zt::run_process({"/usr/bin/env", var, ZENTHO_INVOKE, "sync_chess_files", "{\"rebuild\":false}"});
  EXPECT_EQ(r.status, 1);
  // The message must name the games folder whose lock could not be taken.
  EXPECT_NE(r.err.find("初始化索引失败，程序无法继续运行：\n\n锁定棋谱索引（请关闭其他Zentho实例）「" +
                       (env.index_root() / "games").string() + "」失败："),
            std::string::npos)
      << r.err;
}
