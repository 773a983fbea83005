// Runs the real updater against helper processes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "support/md5_files.h"
#include "support/run_process.h"
#include "support/test_files.h"

extern char** environ;

namespace fs = std::filesystem;
using zentho::testing::md5_hex;
using zentho::testing::read_file_bytes;
using zentho::testing::run_process;
using zentho::testing::write_file;

namespace {

// Starts argv[0] with the test's own environment, which is how the variables set in SetUp reach an
// updater started here. argv must not be empty, and argv[0] must be a path, since posix_spawn does
// not search PATH. The caller has to reap the child with waitpid.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ);
  return pid;
}

// A process that has already ended but is not reaped yet: the updater must not wait on it.
pid_t zombie() {
  pid_t pid = spawn({"/bin/true"});
  siginfo_t info{};
  // Blocks until the child has ended, but WNOWAIT leaves its exit status uncollected. The pid
  // therefore stays taken and cannot pass to another process until the test calls waitpid on it.
  waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  return pid;
}

// An Ed25519 key made for the test run, and signatures by it (as tools/sign-release makes them).
EVP_PKEY* new_key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return key;
}
// Ed25519 hashes the message itself, so no digest is named and the one-shot EVP_DigestSign takes
// all the data at once. The result is 64 raw bytes, not hex; a failure gives an empty string.
std::string signature_by(EVP_PKEY* key, const std::string& data) {
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok && n == 64 ? sig : "";
}
std::string public_hex(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &n) != 1) return "";
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", raw[i]);
    hex += b;
  }
  return hex;
}
// Made at the first call and kept for the whole run: the public key set in SetUp and the key that
// signs in make_new must be one pair. Callers must not free it.
EVP_PKEY* release_key() {
  static EVP_PKEY* key = new_key();
  return key;
}

// A shell script that records its working directory and argument count when started.
std::string script(const std::string& tag, const fs::path& marker, size_t padding = 0) {
  // The marker path stands in single quotes, so it must not contain one. The padding sits in a
  // trailing shell comment and changes the size, not what the script does. Started without
  // arguments in /a, script("new", ...) puts "new /a 0" in the marker and prints "new".
  return "#!/bin/sh\necho \"" + tag + " $PWD $#\" > '" + marker.string() + "'\necho " + tag +
         "\n#" + std::string(padding, 'x') + "\n";
}

// Gives each test its own directory tree: run receives the updater's logs, app holds the installed
// program, and downloads lie in the directory above both. Settings reach the updater through
// environment variables of the test process.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = zentho::testing::fresh_test_dir("zentho-updater", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    runtime = dir / "run";
    app = dir / "app";
    fs::create_directories(runtime);
    fs::create_directories(app);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("ZENTHO_UPDATER_PAUSE_DIVISOR", "1000", 1);
    // The test build of the updater takes the release key from here.
    setenv("ZENTHO_UPDATER_PUBLIC_KEY", public_hex(release_key()).c_str(), 1);
    old_exe = app / "zentho";
    marker = dir / "started";
  }
  void TearDown() override {
    // These two are set by single tests and not reset in SetUp, so left in place they would make
    // steps fail in the next test.
    unsetenv("ZENTHO_UPDATER_FAIL_RENAME");
    unsetenv("ZENTHO_UPDATER_FAIL_COPY");
    fs::remove_all(dir.parent_path());
  }
  // A download named with its MD5 and signed by the release key beside it.
  fs::path make_new(const std::string& content) {
    fs::path p = dir / ("zentho-" + md5_hex(content));
    write_file(p, content, 0600);
    write_file(p.string() + ".sig", signature_by(release_key(), content), 0600);
    return p;
  }
  // The one log of the last run.
  std::vector<std::string> log_lines() {
    // Removes each log after reading it, so the next call returns only what later runs wrote.
    // Tests that run the updater in a loop need this for their record counts.
    std::vector<std::string> lines;
    for (auto& e : fs::directory_iterator(runtime)) {
      if (e.path().filename().string().rfind("zentho-updater_", 0) != 0) continue;
      std::ifstream in(e.path());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      fs::remove(e.path());
    }
    return lines;
  }
  // Checks the form of each line and drops its time stamp, so results can be compared as fixed
  // text. The level is padded to five characters and a blank is added, hence two blanks in "INFO
  // Main process exited." but one after ERROR.
  static std::vector<std::string> messages(const std::vector<std::string>& lines) {
    static const std::regex rec(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (INFO |WARN |ERROR) updater\] (.*)$)");
    std::vector<std::string> out;
    for (auto& l : lines) {
      std::smatch m;
      // A line of another form fails the test without stopping the loop: it adds an entry of a
      // single blank, so the indexes of the following messages still match the log.
      EXPECT_TRUE(std::regex_match(l, m, rec)) << l;
      out.push_back(m[1].str() + " " + m[2].str());
    }
    return out;
  }
  // Looks up to 200 times, 25 ms apart, so it gives up after about 5 s. The updater may return
  // before the relaunched program has run, so tests call this before they read the marker.
  bool wait_for_marker() {
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The shell creates the file when it opens the redirection, before echo writes to it; the
    // extra 50 ms lets the text arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(marker);
  }
  fs::path dir, runtime, app, old_exe, marker;
};

TEST_F(UpdaterTest, WaitsReplacesKeepsModeAndRelaunchesTheNewProgram) {
  write_file(old_exe, script("old", marker), 0750);
  fs::path new_exe = make_new(script("new", marker));
  // The program with its real pauses (the test build only for the key), waiting for a process
  // that is not its child.
  unsetenv("ZENTHO_UPDATER_PAUSE_DIVISOR");
  // The sleeper is a child of the test, so the updater cannot collect it with waitpid. Once its
  // half second is over it stays a zombie until the waitpid after the run, and the updater has to
  // take that state as ended.
  pid_t main_pid = spawn({"/bin/sleep", "0.5"});
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process({ZENTHO_UPDATER_SEAMS, "+" + std::to_string(main_pid), old_exe, new_exe}, "", 30);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  waitpid(main_pid, nullptr, 0);
  ASSERT_EQ(r.status, 0) << r.err;
  // 0.5 s of sleep and 2 s of pause make 2.5 s; the sleeper starts shortly before the clock, so
  // the bound leaves 0.1 s.
  EXPECT_GE(secs, 2.4);  // the wait for the main program plus the 2 s pause
  EXPECT_EQ(read_file_bytes(old_exe), script("new", marker));
  // The mode comes from the replaced program; the download was written with 0600 and is not
  // executable.
  EXPECT_EQ(fs::status(old_exe).permissions(), fs::perms(0750));
  EXPECT_FALSE(fs::exists(new_exe));
  EXPECT_FALSE(fs::exists(new_exe.string() + ".sig"));
  ASSERT_TRUE(wait_for_marker());
  EXPECT_EQ(read_file_bytes(marker), "new " + app.string() + " 0\n");
  auto msgs = messages(log_lines());
  std::vector<std::string> want = {
      "INFO  Updater started. Args: [\"" + std::string(ZENTHO_UPDATER_SEAMS) + "\", \"+" +
          std::to_string(main_pid) + "\", \"" + old_exe.string() + "\", \"" + new_exe.string() + "\"]",
      "INFO  Waiting for process " + std::to_string(main_pid) + " to exit...",
      "INFO  Main process exited.",
      "INFO  File replaced successfully.",
      "INFO  New version launched.",
      "INFO  Updater finished successfully."};
  EXPECT_EQ(msgs, want);
}

TEST_F(UpdaterTest, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> log;
  };
  std::string usage = "Error: \"Usage: updater <pid> <old_exe> <new_exe>\"\n";
  // A wrong count gives the usage text and one ERROR record, a bad pid only a message on standard
  // error. Blanks are not trimmed, and 4294967296 is 2^32, one more than an unsigned 32-bit number
  // holds.
  std::vector<Case> cases = {
      {{}, usage, {"ERROR Invalid arguments, expected 3, got 0"}},
      {{"1", "a", "b", "c"}, usage, {"ERROR Invalid arguments, expected 3, got 4"}},
      {{"-1", "a", "b"}, "Error: invalid pid: invalid digit found in string\n", {}},
      {{"", "a", "b"}, "Error: invalid pid: cannot parse integer from empty string\n", {}},
      {{"+", "a", "b"}, "Error: invalid pid: invalid digit found in string\n", {}},
      {{"12a", "a", "b"}, "Error: invalid pid: invalid digit found in string\n", {}},
      {{" 1", "a", "b"}, "Error: invalid pid: invalid digit found in string\n", {}},
      {{"4294967296", "a", "b"}, "Error: invalid pid: number too large to fit in target type\n", {}},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv{ZENTHO_UPDATER_SEAMS};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    auto msgs = messages(log_lines());
    ASSERT_GE(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].rfind("INFO  Updater started. Args: [", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(msgs.begin() + 1, msgs.end()), c.log) << c.args.size();
  }
}

// A main program that ended before the updater started is what the updater waits for.
TEST_F(UpdaterTest, AlreadyEndedProcessIsReplaced) {
  write_file(old_exe, script("old", marker), 0755);
  fs::path new_exe = make_new(script("new", marker));
  pid_t gone = spawn({"/bin/true"});
  // Collecting the child frees its pid, so here the updater gets a number without a process,
  // unlike the zombies of the other tests.
  waitpid(gone, nullptr, 0);
  auto r = run_process({ZENTHO_UPDATER_SEAMS, std::to_string(gone), old_exe, new_exe});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file_bytes(old_exe), script("new", marker));
  ASSERT_TRUE(wait_for_marker());
  auto msgs = messages(log_lines());
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[2], "INFO  Main process exited.");
  EXPECT_EQ(msgs.back(), "INFO  Updater finished successfully.");
}

TEST_F(UpdaterTest, UntrustedDownloadsAreRefused) {
  write_file(old_exe, "old", 0755);
  fs::path good = make_new("new");
  // Content "new" under the digest of "other". It has no signature either, so the expected message
  // shows that the digest is reported first.
  fs::path renamed = dir / ("zentho-" + md5_hex("other"));
  write_file(renamed, "new", 0600);
  fs::path link = dir / ("zentho-" + md5_hex("linked"));
  fs::create_symlink(good, link);
  struct Case {
    fs::path file;
    std::string err, log;
  } cases[] = {
      {dir / "zentho-missing", "Error: \"New exe not found\"\n", "ERROR New exe not found: "},
      {renamed, "Error: \"New exe digest mismatch\"\n", "ERROR New exe does not match the digest in its name: "},
      {link, "Error: \"New exe not trusted\"\n", "ERROR New exe is not a regular file of this user: "},
  };
  for (auto& c : cases) {
    pid_t z = zombie();
    auto r = run_process({ZENTHO_UPDATER_SEAMS, std::to_string(z), old_exe, c.file});
    waitpid(z, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    auto msgs = messages(log_lines());
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[3], c.log + c.file.string());
    EXPECT_EQ(read_file_bytes(old_exe), "old");
  }
}

// A download named with its own MD5 is not enough: it needs the release key's signature beside
// it, a regular file. The real program (no key built in for tests, or the release's) refuses
// even a download signed by the test key.
TEST_F(UpdaterTest, UnsignedDownloadsAreRefused) {
  write_file(old_exe, "old", 0755);
  EVP_PKEY* other = new_key();
  auto download = [&](const std::string& content) {
    fs::path p = dir / ("zentho-" + md5_hex(content));
    write_file(p, content, 0600);
    return p;
  };
  fs::path unsigned_ = download("unsigned");
  fs::path foreign = download("foreign");
  // Full length and valid for its own key, so it is reported as a mismatch and not as a missing
  // signature.
  write_file(foreign.string() + ".sig", signature_by(other, "foreign"), 0600);
  fs::path short_sig = download("short");
  // One byte short of the 64, which is reported like an absent signature.
  write_file(short_sig.string() + ".sig", signature_by(release_key(), "short").substr(0, 63), 0600);
  fs::path linked = download("linked");
  write_file(dir / "elsewhere.sig", signature_by(release_key(), "linked"), 0600);
  fs::create_symlink(dir / "elsewhere.sig", linked.string() + ".sig");
  EVP_PKEY_free(other);
  const std::string missing = "Error: \"New exe signature missing\"\n";
  struct Case {
    const char* program;
    fs::path file;
    std::string err;
  } cases[] = {
      {ZENTHO_UPDATER_SEAMS, unsigned_, missing},
      {ZENTHO_UPDATER_SEAMS, foreign, "Error: \"New exe signature mismatch\"\n"},
      {ZENTHO_UPDATER_SEAMS, short_sig, missing},
      {ZENTHO_UPDATER_SEAMS, linked, missing},
      {ZENTHO_UPDATER, make_new("signed by the test key"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    pid_t z = zombie();
    auto r = run_process({c.program, std::to_string(z), old_exe, c.file});
    waitpid(z, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    // An empty err stands for the program whose built-in key the test cannot know: which of the
    // two texts comes depends on whether it has one.
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    else EXPECT_TRUE(r.err == "Error: \"New exe signature not verifiable\"\n" ||
                     r.err == "Error: \"New exe signature mismatch\"\n") << r.err;
    EXPECT_EQ(messages(log_lines()).size(), 4u);
    EXPECT_EQ(read_file_bytes(old_exe), "old");
    EXPECT_TRUE(fs::exists(c.file));
  }
}

TEST_F(UpdaterTest, RetriesFailedStepsAndGivesUpAfterTen) {
  // One failed replacement, then success: one WARN record, between the wait and the success.
  write_file(old_exe, script("old", marker), 0755);
  fs::path new_exe = make_new(script("new", marker));
  setenv("ZENTHO_UPDATER_FAIL_RENAME", "1", 1);
  pid_t z = zombie();
  auto r = run_process({ZENTHO_UPDATER_SEAMS, std::to_string(z), old_exe, new_exe});
  waitpid(z, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  auto msgs = messages(log_lines());
  // Three records up to the end of the process, one WARN, then replaced, launched and finished.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[3], "WARN  Delete failed (attempt 1/10): Device or resource busy (os error 16)");
  EXPECT_EQ(msgs[4], "INFO  File replaced successfully.");
  EXPECT_EQ(read_file_bytes(old_exe), script("new", marker));
  ASSERT_TRUE(wait_for_marker());

  // Copies that always fail: ten WARN records, the old program and the download stay.
  write_file(old_exe, "old", 0755);
  new_exe = make_new("new");
  unsetenv("ZENTHO_UPDATER_FAIL_RENAME");
  setenv("ZENTHO_UPDATER_FAIL_COPY", "10", 1);
  z = zombie();
  r = run_process({ZENTHO_UPDATER_SEAMS, std::to_string(z), old_exe, new_exe});
  waitpid(z, nullptr, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"Failed to copy new file: Device or resource busy (os error 16)\"\n");
  msgs = messages(log_lines());
  // Three records, then the ten attempts at indexes 3 to 12. The final error goes to standard
  // error and adds no record.
  ASSERT_EQ(msgs.size(), 13u);
  EXPECT_EQ(msgs[12], "WARN  Copy failed (attempt 10/10): Device or resource busy (os error 16)");
  EXPECT_EQ(read_file_bytes(old_exe), "old");
  EXPECT_TRUE(fs::exists(new_exe));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(app)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"zentho"});
}

TEST_F(UpdaterTest, MissingOldProgramIsCreatedExecutable) {
  fs::path new_exe = make_new(script("new", marker));
  pid_t z = zombie();
  auto r = run_process({ZENTHO_UPDATER_SEAMS, std::to_string(z), old_exe, new_exe});
  waitpid(z, nullptr, 0);
  ASSERT_EQ(r.status, 0) << r.err;
  // With no old program to take the mode from, the result is 0755 and not the 0600 of the
  // download.
  EXPECT_EQ(fs::status(old_exe).permissions(), fs::perms(0755));
  ASSERT_TRUE(wait_for_marker());
}

TEST_F(UpdaterTest, KilledAtAnyMomentLeavesARunnableProgram) {
  std::mt19937 rng(12345);
  // 4 << 20 adds 4 MiB to each script, so that writing it takes long enough for a kill to land in
  // the middle.
  std::string old_text = script("old", marker, 4 << 20), new_text = script("new", marker, 4 << 20);
  for (int round = 0; round < 12; ++round) {
    write_file(old_exe, old_text, 0755);
    fs::path new_exe = make_new(new_text);
    pid_t z = zombie();
    pid_t u = spawn({ZENTHO_UPDATER_SEAMS, std::to_string(z), old_exe, new_exe});
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    kill(u, SIGKILL);
    waitpid(u, nullptr, 0);
    waitpid(z, nullptr, 0);
    std::string now = read_file_bytes(old_exe);
    // A mixture or a file cut short equals neither text; the size in the message tells how much
    // was there.
    ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << " size " << now.size();
    auto r = run_process({old_exe});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, now == old_text ? "old\n" : "new\n");
    // Called only to remove the log. A killed updater may have left it incomplete, so its lines
    // are not checked.
    log_lines();
    fs::remove(new_exe);
  }
}

}  // namespace
