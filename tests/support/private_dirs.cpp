// Linked into every test program: the whole run works in one fresh folder of its own below the
// temporary folder. TMPDIR, HOME and the XDG folders point into it (so GLib, GTK and WebKit,
// the program's own paths and every child process stay inside), and it is removed at the end:
// a test run leaves nothing in the user's home or in the shared temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Ends this process's children that are still running once the tests are over: WebKit's
// web and network processes flush website data on their own time after the program has gone,
// and would make the folder again after it was removed.
void end_children() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    const pid_t child = static_cast<pid_t>(std::stol(name));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

class PrivateFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zentho-test-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(::mkdtemp(name.data()), nullptr) << "cannot make a folder like " << pattern;
    root_ = name.data();
    const std::pair<const char*, const char*> vars[] = {
        {"TMPDIR", "tmp"},          {"HOME", "home"},           {"XDG_CONFIG_HOME", "config"},
        {"XDG_DATA_HOME", "data"},  {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"},
        {"XDG_RUNTIME_DIR", "run"}};
    for (auto [var, sub] : vars) {
      fs::path dir = root_ / sub;
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0700);
      ::setenv(var, dir.c_str(), 1);
    }
    // GTK's settings would otherwise go through the dconf service, which writes the user's
    // database on its own time, after this binary has cleaned up.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // Singletons made during the tests end after TearDown (a settings store writing its last
    // state, for one): a second sweep at exit, which runs after their destructors.
    // Only this process sweeps: a forked child that ends through exit() leaves the folder be.
    leftover() = root_;
    owner() = ::getpid();
    std::atexit([] {
      std::error_code ec;
      if (::getpid() != owner() || leftover().empty()) return;
      end_children();
      fs::remove_all(leftover(), ec);
    });
  }
  void TearDown() override {
    // Child processes (web processes, engines) may still be writing for a moment.
    for (int attempt = 0; attempt < 20 && !root_.empty(); ++attempt) {
      std::error_code ec;
      // Tests may leave folders without write permission behind.
      for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      ec.clear();
      fs::remove_all(root_, ec);
      if (!fs::exists(root_, ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  static fs::path& leftover() {
    static fs::path* path = new fs::path;  // never destroyed: read by the exit handler
    return *path;
  }
  static pid_t& owner() {
    static pid_t pid = 0;
    return pid;
  }
  fs::path root_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateFolders =
    ::testing::AddGlobalTestEnvironment(new PrivateFolders);

}  // namespace
