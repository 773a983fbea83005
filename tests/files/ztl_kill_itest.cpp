// A process killed with SIGKILL in the middle of library rewrites leaves the old or the new
// library, never a broken one, and its leftover temporary file is never taken for a library.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "files/file_ztl.h"
#include "files/folder_tree.h"
#include "files/library_commands.h"
#include "support/game_gen.h"
#include "support/library_fixtures.h"
#include "support/temp_dir.h"

namespace zentho::files {
namespace {

TEST(ZtlKill, RewriteSurvivesSigkill) {
  testing::TempDir dir;
  const fs::path lib = dir / "big.ztl";
  {
    ZtlInfo info;
    info.name = "big";
    auto l = create_ztl_file(lib, info);
    ASSERT_TRUE(l);
    std::mt19937 rng(7);
    testing::GenOptions opt;
    opt.plies = 60;
    for (std::size_t i = 0; i < 3000; ++i) {
      auto g = testing::random_game(rng, opt, i);
      g.title = "g" + std::to_string(i);
      ASSERT_TRUE(ztl_push_game(*l, records::chess_info_to_zt(g)));
    }
    ASSERT_TRUE(write_ztl_file(*l, lib));
  }
  const auto original = testing::library_titles(lib);
  auto swapped = original;
  std::swap(swapped[0], swapped[1]);
  std::mt19937 rng(42);
  int torn = 0;  // rounds whose kill landed inside a rewrite
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Swap the first two entries back and forth until killed.
      testing::RecordingIndex index;
      for (;;) (void)organize_ztl(lib.string(), 0, "down", std::nullopt, std::nullopt, index);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 60000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (!ztl_temp_files(lib).empty()) ++torn;
    // A leftover temporary file is neither listed nor a tree leaf.
    for (const auto& row : list_chess_folder(dir.path())) EXPECT_EQ(row.name, "big.ztl");
    for (const auto& child : build_folder_tree(dir.path()).children) EXPECT_EQ(child.label, "big.ztl");

    auto l = load_ztl_library(lib);
    ASSERT_TRUE(l) << "round " << round << ": " << l.error();
    // The next open has removed what the killed write left.
    EXPECT_TRUE(ztl_temp_files(lib).empty()) << "round " << round;
    ASSERT_TRUE(load_all_ztl_games(*l)) << "round " << round;
    auto titles = testing::library_titles(lib);
    ASSERT_TRUE(titles == original || titles == swapped) << "round " << round;
    ASSERT_TRUE(read_ztl_game(*l, 2999)) << "round " << round;
  }
  EXPECT_GT(torn, 0) << "no kill landed inside a rewrite";
  // The next rewrite goes through, whatever was left behind.
  testing::RecordingIndex index;
  ASSERT_TRUE(organize_ztl(lib.string(), 1, "up", std::nullopt, std::nullopt, index));
  EXPECT_TRUE(ztl_temp_files(lib).empty());
}

}  // namespace
}  // namespace zentho::files
