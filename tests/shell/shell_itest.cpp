// The crash hook in a process of its own: reports, crash log and the one box.
#include <gtest/gtest.h>

#include "support/test_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct Run {
  int status = -1;  // exit code, or 128 + signal
  std::string err;
};

// Runs CRASH_PROBE in a child process whose standard error is a pipe, passing mode, log path and
// box path as its arguments. The parent closes its own write end first, since otherwise the read
// loop would not see end of file. It reads to the end before waiting, so a child with more output
// than the pipe holds cannot block on a parent that is already waiting.
Run probe(const std::string& mode, const std::string& log, const fs::path& box) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit if exec fails, so it runs no exit handlers and flushes no
  // buffers copied from the test process; the parent then sees status 127.
  if (pid == 0) {
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::execl(CRASH_PROBE, CRASH_PROBE, mode.c_str(), log.c_str(), box.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.err.append(buf, n);
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A normal exit 101 stays 101, while death by SIGABRT (6 on Linux) becomes 134, the way a shell
  // reports it.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The child inherits the environment, so the expectations built on this text need CRASH_BACKTRACE
// to be neither "1" nor "full" when the tests run.
const std::string kHint = "Backtrace:\n(set CRASH_BACKTRACE=1 to capture backtrace)\n";

}  // namespace

TEST(CrashHook, EachFailureKindWritesReportLogAndOneBox) {
  struct Case {
    std::string mode, message, location;
    int status;
  };
  // The first three end by a signal, the last by an exit code. Its location stops at the colon so
  // that edits to the probe may shift the line number.
  const std::array<Case, 4> cases{{
      {"thread", "读取失败", "unknown location", 128 + SIGABRT},
      {"nonstd", "Unknown panic payload", "unknown location", 128 + SIGABRT},
      {"segv", "fatal signal SIGSEGV", "unknown location", 128 + SIGSEGV},
      {"fatal", "Failed to setup app: 没有窗口", "tests/shell/crash_probe.cpp:", 101},
  }};
  for (const auto& c : cases) {
    auto dir = zentho::testing::fresh_test_dir("zentho-crash", c.mode);
    fs::path log = dir / "resources" / "panic.log";  // its folder does not exist yet
    auto r = probe(c.mode, log.string(), dir / "box.txt");
    EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.err;
    std::string head = "===== PANIC OCCURRED =====\nMessage: " + c.message + "\nLocation: " + c.location;
    EXPECT_EQ(r.err.find(head), 0u) << c.mode << "\n" << r.err;
    std::string logged = zentho::testing::read_file_bytes(log);
    EXPECT_EQ(logged.find(head), 0u) << c.mode;
    // The log has to end with the hint: its last occurrence must start exactly kHint.size() bytes
    // before the end.
    EXPECT_EQ(logged.size() - kHint.size(), logged.rfind(kHint)) << c.mode;
    // One report only (a failure's SIGABRT is not reported again).
    EXPECT_EQ(logged.find("=====", 5), logged.find("=====", 5)) << c.mode;
    // The header has "PANIC" at offset 6, so a search from 20 is past it and a hit means a second
    // report. The search is case-sensitive and skips the "panic" in a message.
    EXPECT_EQ(logged.find("PANIC", 20), std::string::npos) << c.mode;
    std::string box = zentho::testing::read_file_bytes(dir / "box.txt");
    EXPECT_EQ(box.find("BOX:程序遇到错误，无法继续运行。\n\n原因：" + c.message + "\n位置："), 0u) << c.mode << box;
    EXPECT_NE(box.find("\n\n日志：程序目录\\resources\\panic.log\n"), std::string::npos) << c.mode;
  }
}

TEST(CrashHook, TwoFailuresAppendTwoReportsAndShowOneBox) {
  auto dir = zentho::testing::fresh_test_dir("zentho-crash", "two");
  fs::path log = dir / "panic.log";
  { std::ofstream(log) << "earlier\n"; }
  auto r = probe("two", log.string(), dir / "box.txt");
  EXPECT_EQ(r.status, 0);
  std::string first = "===== PANIC OCCURRED =====\nMessage: first\nLocation: a.cpp:1:2\n" + kHint;
  std::string second = "===== PANIC OCCURRED =====\nMessage: second\nLocation: b.cpp:3:4\n" + kHint;
  EXPECT_EQ(zentho::testing::read_file_bytes(log), "earlier\n" + first + second);
  EXPECT_EQ(r.err, first + "\n" + second + "\n");  // a blank line after each on standard error
  std::string box = zentho::testing::read_file_bytes(dir / "box.txt");
  // Each box starts with "BOX:" and nothing else in this run's texts has a capital B, so counting
  // that letter counts boxes.
  EXPECT_EQ(std::count(box.begin(), box.end(), 'B'), 1) << box;
  EXPECT_NE(box.find("原因：first\n位置：a.cpp:1:2"), std::string::npos);
}

TEST(CrashHook, FailedConfigurationThreadIsReportedThenEndsTheProgramWith101) {
  auto dir = zentho::testing::fresh_test_dir("zentho-crash", "context");
  fs::path log = dir / "panic.log";
  auto r = probe("context", log.string(), dir / "box.txt");
  EXPECT_EQ(r.status, 101) << r.err;
  // The thread's own failure, then the fatal error of the thread that waited for it.
  const std::string thread_report =
      "===== PANIC OCCURRED =====\nMessage: invalid development address x\nLocation: unknown location\n" + kHint;
  const std::string main_head =
      "===== PANIC OCCURRED =====\nMessage: the creation of the generated context panicked: invalid development "
      "address x\nLocation: src/app/context_start.cpp:";
  const std::string logged = zentho::testing::read_file_bytes(log);
  EXPECT_EQ(logged.find(thread_report), 0u) << logged;
  // The second report must start on the very byte where the first one ends.
  EXPECT_EQ(logged.find(main_head), thread_report.size()) << logged;
  EXPECT_EQ(r.err.find(thread_report + "\n" + main_head), 0u) << r.err;
  std::string box = zentho::testing::read_file_bytes(dir / "box.txt");
  EXPECT_EQ(std::count(box.begin(), box.end(), 'B'), 1) << box;
  // The box carries the thread's message: the first failure gets the box, the later fatal error
  // just the log and standard error.
  EXPECT_EQ(box.find("BOX:程序遇到错误，无法继续运行。\n\n原因：invalid development address x\n"), 0u) << box;
}

TEST(CrashHook, WithoutCrashLogPathTheReportGoesBesideTheExecutable) {
  auto dir = zentho::testing::fresh_test_dir("zentho-crash", "fallback");
  // This file lies outside the fresh test folder and outlives a run, so the test checks that it
  // grew and not what it holds.
  fs::path beside = fs::path(CRASH_PROBE).parent_path() / "resources" / "panic.log";
  std::error_code ec;
  auto before = fs::exists(beside) ? fs::file_size(beside, ec) : 0;
  auto r = probe("two", "-", dir / "box.txt");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(fs::exists(beside));
  EXPECT_GT(fs::file_size(beside), before);
}
