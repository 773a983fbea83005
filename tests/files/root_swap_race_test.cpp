// A folder of the record root swapped for a link to an outside folder (renameat2 exchange in a
// loop) while deletes, renames, moves and folder creations run: nothing outside the root may change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "files/file_commands.h"
#include "files/file_operations.h"
#include "files/library_commands.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zentho;
namespace zt = zentho::testing;

namespace {

// A file of the folder `dir` (by descriptor), created when missing.
void ensure_file(int dir, const char* name) {
  int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

bool exists_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

TEST(RootSwapRace, NothingOutsideTheRootChangesWhileAFolderIsSwappedForALink) {
  zt::TempDir tmp;
  const fs::path root = tmp / "棋谱";
  const fs::path outside = tmp / "outside";
  fs::create_directories(root / "a");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "b");
  // Descriptors of the two real folders stay valid whatever names they have.
  int inner = ::open((root / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int out = ::open(outside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(inner, 0);
  ASSERT_GE(top, 0);
  ASSERT_GE(out, 0);
  ensure_file(out, "v.xqf");
  ensure_file(out, "m.xqf");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, (root / "a").c_str(), AT_FDCWD, (root / "b").c_str(), RENAME_EXCHANGE) == 0)
        swaps.fetch_add(1, std::memory_order_relaxed);
    }
  });

  zt::RecordingIndex index;
  int outside_effects = 0;
  const std::string file = (root / "a" / "v.xqf").string();
  for (int i = 0; i < 2000; ++i) {
    ensure_file(inner, "v.xqf");
    switch (i % 5) {
      case 0:
        (void)files::deal_file({"del", file, {}, ""}, root, index);
        break;
      case 1:
        (void)files::batch_delete({file}, {}, root, index);
        break;
      case 2:
        (void)files::create_folder((root / "a").string(), "n", root);
        break;
      case 3:
        ensure_file(inner, "m.xqf");
        (void)files::deal_file({"cutPaste", root.string(), {(root / "a" / "m.xqf").string()}, ""}, root, index);
        (void)::unlinkat(top, "m.xqf", 0);
        break;
      case 4:
        (void)files::deal_file({"rename", file, {}, "w.xqf"}, root, index);
        (void)::unlinkat(inner, "w.xqf", 0);
        break;
    }
    (void)::unlinkat(inner, "n", AT_REMOVEDIR);
    // An effect outside is counted and undone, so that every round starts alike.
    if (!exists_at(out, "v.xqf")) ++outside_effects, ensure_file(out, "v.xqf");
    if (!exists_at(out, "m.xqf")) ++outside_effects, ensure_file(out, "m.xqf");
    if (exists_at(out, "n")) ++outside_effects, ::unlinkat(out, "n", AT_REMOVEDIR);
    if (exists_at(out, "w.xqf")) ++outside_effects, ::unlinkat(out, "w.xqf", 0);
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(outside_effects, 0);
  ::close(inner);
  ::close(out);
  ::close(top);
}
