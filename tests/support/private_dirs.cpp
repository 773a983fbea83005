// Linked into every test program: the whole run works in one fresh folder of its own below the
// temporary folder. TMPDIR, HOME and the XDG folders point into it (so GLib, GTK and WebKit,
// the program's own paths and every child process stay inside), and it is removed at the end:
// a test run leaves nothing in the user's home or in the shared temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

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
      if (::getpid() == owner() && !leftover().empty()) fs::remove_all(leftover(), ec);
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
