// eval.db, review and batch analysis through zentho-invoke against the real engine
// (fairy-stockfish behind the UCI wrapper), and eval.db after the process is killed.
#include "engine/position_db.h"
#include "support/pawn_fens.h"
#include "support/run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "support/real_files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zentho::testing::run_process;
using namespace std::chrono_literals;

// Every zentho-invoke keeps its settings and eval.db in the XDG folders this test binary was
// given (tests/support/private_dirs.cpp); scratch files go in its private temporary folder.
// Read at use, after the private folders are set up.
fs::path env_dir(const char* var) {
  const char* v = std::getenv(var);
  if (!v || *v != '/') {
    ADD_FAILURE() << var << " is not set to a private folder";
    return "/nonexistent";
  }
  return v;
}
fs::path app_config_dir() { return env_dir("XDG_CONFIG_HOME") / "com.zentho.app"; }
fs::path eval_db() { return env_dir("XDG_DATA_HOME") / "com.zentho.app" / "eval.db"; }
fs::path scratch_dir() { return fs::temp_directory_path(); }

// Replaces the whole store. The stream is a temporary, so the file is closed when the statement
// ends, before a process started next can read it.
void write_store(const json& store) {
  fs::create_directories(app_config_dir());
  std::ofstream(app_config_dir() / "store.json") << store.dump();
}

void use_fairy() {
  write_store({{"engine_config", json::array({{{"path", std::string(ZENTHO_SOURCE_DIR) + "/tests/support/fairy_uci.sh"},
                                               {"thinkModel", "depth"}, {"depth", 6}, {"time", 0}, {"thread", 1},
                                               {"hash", 16}, {"multi_pv", 1}, {"slide", "all"}}})}});
}

// The defaults mark a query that gave no answer: an empty text is not "ok", and -1 is below every
// row count seen and no multiple of 2000.
struct DbCheck {
  std::string integrity;
  long long rows = -1;
};
DbCheck check_db(const fs::path& f) {
  DbCheck c;
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error instead of a new empty database. Write
  // access lets SQLite recover what a killed process left unfinished.
  if (sqlite3_open_v2(f.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so it is closed here too.
    sqlite3_close(db);
    return c;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* s = nullptr;
  // A sound file gives the single row "ok"; otherwise the first problem found is kept. The text
  // belongs to the statement, so it is copied before the finalize.
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    c.integrity = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pos", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    c.rows = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return c;
}

// Polled while another process writes. A file or table that does not exist yet, or a lock that
// outlasts the timeout, gives -1, which the caller takes as "not enough rows yet".
long long count_rows_now(const fs::path& f) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(f.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 200);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pos", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

// Starts zentho-invoke without waiting; its output goes to /dev/null.
pid_t spawn_invoke(const std::string& command, const std::string& args) {
  pid_t pid = ::fork();
  // The child only redirects its streams and becomes the command. If that fails, _exit ends it
  // without running the exit handlers or flushing the buffers copied from the test process.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(ZENTHO_INVOKE, ZENTHO_INVOKE, command.c_str(), args.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits until eval.db holds at least `rows` rows, then kills the process with SIGKILL.
long long kill_when_rows(pid_t pid, long long rows) {
  // Returns the last count read before the kill, or -2 if the process ended first. After 60
  // seconds it kills anyway and returns a count below `rows`, so callers must compare the result.
  long long seen = -1;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    seen = count_rows_now(eval_db());
    if (seen >= rows) break;
    int st = 0;
    // A successful waitpid has already reaped the child. Its number may then belong to another
    // process, so the kill below must not be reached.
    if (::waitpid(pid, &st, WNOHANG) == pid) return -2;  // ended before
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  // Waiting until the process is gone means it no longer holds locks or writes when the caller
  // inspects the database.
  int st = 0;
  ::waitpid(pid, &st, 0);
  return seen;
}

// A failed command is recorded as a non-fatal failure and yields JSON null, which is why callers
// assert is_number() or is_object() before they use the answer.
json invoke(const std::string& command, const json& args) {
  auto r = run_process({ZENTHO_INVOKE, command, args.dump()}, "", 120);
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  if (r.status != 0) return nullptr;
  return json::parse(r.out);
}

const std::string kGame = std::string(ZENTHO_FIXTURES_DIR) + "/pgn/wk-test.pgn";

TEST(PosDbInvoke, StatsOnAFreshDatabaseAndBadArguments) {
  // Unlike the tests below, this one does not clear the table, so the count of 0 needs a data
  // folder in which no rows have been stored yet.
  write_store(json::object());
  auto s = invoke("position_db_stats", json::object());
  EXPECT_EQ(s["count"], 0);
  EXPECT_TRUE(fs::exists(eval_db()));
  auto r = run_process({ZENTHO_INVOKE, "position_db_trim", R"({"maxRows":-5})"});
  EXPECT_EQ(r.err, "maxRows 不能为负数\n");
  // In the raw string \t stays two characters; the JSON reader turns it into a real tab inside the
  // position.
  r = run_process({ZENTHO_INVOKE, "review_positions", R"({"fens":["a\tb"],"requestId":"x"})"});
  EXPECT_EQ(r.err, "棋谱包含非法局面\n");
}

TEST(PosDbRealEngine, BatchOverRealFilesThenReviewFromTheDatabase) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_EQ(::access("/usr/games/fairy-stockfish", X_OK), 0) << "fairy-stockfish is installed by tools/setup.sh";
  use_fairy();
  ASSERT_TRUE(invoke("position_db_clear", json::object()).is_number());
  fs::path folder = scratch_dir() / "games";
  fs::create_directories(folder / "sub");
  // One game lies at the top, one in a subfolder with an upper-case extension, beside a text file.
  // Two games and no failures mean the search descends, ignores case and passes over the text
  // file.
  fs::copy_file(kGame, folder / "a.pgn");
  fs::copy_file(std::string(ZENTHO_FIXTURES_DIR) + "/xqf/eleeye-SAMPLE.xqf", folder / "sub" / "b.XQF");
  std::ofstream(folder / "notes.txt") << "not a game";
  auto b = invoke("position_build_paths", {{"paths", {folder.string()}}, {"depth", 6}, {"perPosMs", 2000}});
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b["games"], 2);
  EXPECT_EQ(b["failed"], 0) << b.dump();
  EXPECT_EQ(b["write_failed"], 0);
  EXPECT_GT(b["engine"].get<int>(), 90);
  // Each position counts either as found in the database or as searched: 100 positions with 5 hits
  // would mean 95 searches. The table was cleared, so the row count below must equal the searches.
  EXPECT_EQ(b["engine"], b["positions"].get<int>() - b["local_hit"].get<int>());
  auto stats = invoke("position_db_stats", json::object());
  EXPECT_EQ(stats["count"], b["engine"]);
  auto check = check_db(eval_db());
  EXPECT_EQ(check.integrity, "ok");
  // A deeper run right after: the stored positions are not searched again, and the answer
  // counts those stored below the depth asked for.
  auto deeper = invoke("position_build_paths", {{"paths", {folder.string()}}, {"depth", 8}, {"perPosMs", 2000}});
  EXPECT_EQ(deeper["engine"], 0);
  EXPECT_EQ(deeper["local_hit"], deeper["positions"]);
  // (a final mate is stored at depth 30, every searched position at 6)
  EXPECT_GE(deeper["local_shallow"].get<int>(), deeper["positions"].get<int>() - 2);
  EXPECT_EQ(deeper["target_depth"], 8);

  // The same game reviewed: every position from the database, no engine needed.
  auto fens = invoke("parse_file_content", {{"paths", {kGame}}});
  ASSERT_TRUE(fens.is_array());
  std::vector<std::string> line;
  // Entries are read by place, not by key: element 6 of each is the position text passed to the
  // review.
  for (auto& m : fens[0][1]) line.push_back(m[6].get<std::string>());
  // With an engine path that does not exist, the values can only come from the rows stored above.
  write_store({{"engine_config", json::array({{{"path", "/nonexistent/engine"}, {"slide", "all"}}})}});
  auto rev = invoke("review_positions", {{"fens", line}, {"requestId", "r1"}});
  ASSERT_TRUE(rev.is_object());
  EXPECT_EQ(rev["engineName"], "");
  EXPECT_EQ(rev["error"], nullptr);
  for (auto& v : rev["values"]) {
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["cached"], true);
  }
}

TEST(PosDbKill, ImportKilledKeepsEveryCommittedBatch) {
  write_store(json::object());
  ASSERT_TRUE(invoke("position_db_clear", json::object()).is_number());
  fs::path f = scratch_dir() / "big.txt";
  {
    // The inner block closes the stream, so all lines are on disk before the import starts.
    std::ofstream out(f);
    long long lines = 0;
    for (const auto& fen : zentho::testing::pawn_fens(3, 200000)) out << fen << '\t' << (lines++ % 300) << "\t20\n";
  }
  pid_t pid = spawn_invoke("position_db_import_text", json{{"sourcePath", f.string()}}.dump());
  // Three batches of 2000 rows must be visible before the kill.
  long long seen = kill_when_rows(pid, 6000);
  ASSERT_GE(seen, 6000) << "the import ended before it could be killed";
  auto c = check_db(eval_db());
  EXPECT_EQ(c.integrity, "ok");
  // Another batch may be committed between the last count and the kill, so more rows than seen are
  // fine. 8000 passes the next check, while 7300 would mean a partly kept batch.
  EXPECT_GE(c.rows, seen);
  EXPECT_EQ(c.rows % 2000, 0) << "a batch was kept in part";
}

TEST(PosDbKill, BatchRunKilledKeepsCommittedGames) {
  ZENTHO_NEED_REAL_FILES();
  ASSERT_EQ(::access("/usr/games/fairy-stockfish", X_OK), 0);
  use_fairy();
  ASSERT_TRUE(invoke("position_db_clear", json::object()).is_number());
  std::vector<std::string> paths;
  for (const char* p : {"/pgn/wk-test.pgn", "/pgn/wk-test2.pgn", "/xqf/eleeye-SAMPLE.xqf", "/pgn/wukong-game_uci.pgn"})
    paths.push_back(std::string(ZENTHO_FIXTURES_DIR) + p);
  pid_t pid = spawn_invoke("position_build_paths", json{{"paths", paths}, {"depth", 8}, {"perPosMs", 2000}}.dump());
  // One visible row already proves a commit. Games differ in length, so no multiple is checked
  // here, only that nothing seen is lost.
  long long seen = kill_when_rows(pid, 1);
  ASSERT_GE(seen, 1) << "the run ended before it could be killed";
  auto c = check_db(eval_db());
  EXPECT_EQ(c.integrity, "ok");
  EXPECT_GE(c.rows, seen);
}

}  // namespace
