// Temporary files beside a rewritten file: the clean-up removes what killed writes left and
// never a file that a write in progress holds.
#include "common/temp_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zentho {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path dir = fs::temp_directory_path() / ("zentho-temp-file-" + std::to_string(std::random_device{}()));
  TempFolder() { fs::create_directories(dir); }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(TempFile, CleanUpRemovesOnlyUnlockedFilesOfThePattern) {
  TempFolder t;
  const fs::path file = t.dir / "库.ztl";
  TempFile held;
  ASSERT_EQ(create_temp_beside(file, held), 0);
  // A killed write's file: the pattern, no lock.
  const fs::path left = t.dir / (temp_file_prefix(file) + "abc123");
  ::close(::open(left.c_str(), O_CREAT | O_WRONLY, 0600));
  // Not of the pattern: another file's temporary, a longer suffix.
  const fs::path other = t.dir / (temp_file_prefix(t.dir / "其他.ztl") + "abc123");
  const fs::path longer = t.dir / (temp_file_prefix(file) + "abc1234");
  ::close(::open(other.c_str(), O_CREAT | O_WRONLY, 0600));
  ::close(::open(longer.c_str(), O_CREAT | O_WRONLY, 0600));

  remove_abandoned_temp_files(file);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(held.path));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(longer));
  ::close(held.fd);
}

// A reader's clean-up (opening a library cleans up first) running beside a writer: the file the
// writer was given is still there under its name every time, also when the clean-up caught it
// between its creation and its lock.
TEST(TempFile, CleanUpBesideNewWritesNeverTakesTheirFiles) {
  TempFolder t;
  const fs::path file = t.dir / "库.ztl";
  std::atomic<bool> stop{false};
  std::thread cleaner([&] {
    while (!stop) remove_abandoned_temp_files(file);
  });
  int lost = 0;
  for (int i = 0; i < 20000; ++i) {
    TempFile w;
    ASSERT_EQ(create_temp_beside(file, w), 0);
    struct stat st {};
    if (::lstat(w.path.c_str(), &st) != 0) ++lost;
    ::unlink(w.path.c_str());
    ::close(w.fd);
  }
  stop = true;
  cleaner.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace zentho
