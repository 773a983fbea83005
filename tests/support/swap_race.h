#pragma once
// A race for the commands that write below the record root: the root "棋谱" (a fresh temporary
// folder's, set as the record root of the writes) holds the real folder "a" and the link "b"
// to an outside folder, and a thread exchanges the two names without pause, so the path
// "棋谱/a" names the outside folder about half the time.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "files/rooted_item.h"

namespace zentho::testing {

namespace fs = std::filesystem;

class SwapRace {
 public:
  static constexpr int kTries = 250;

  SwapRace() {
    std::string t = (fs::temp_directory_path() / "zentho-swap-XXXXXX").string();
    tmp_ = ::mkdtemp(t.data());
    root_ = tmp_ / "棋谱";
    fs::create_directories(root_ / "a");
    fs::create_directories(tmp_ / "outside");
    fs::create_directory_symlink(tmp_ / "outside", root_ / "b");
    inner_ = ::open((root_ / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    outside_ = ::open((tmp_ / "outside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    files::set_record_write_root(root_);
  }
  ~SwapRace() {
    stop();
    files::set_record_write_root({});
    ::close(inner_);
    ::close(outside_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  void start() {
    stop_ = false;
    swapper_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed))
        if (::renameat2(AT_FDCWD, (root_ / "a").c_str(), AT_FDCWD, (root_ / "b").c_str(), RENAME_EXCHANGE) == 0)
          swaps_.fetch_add(1, std::memory_order_relaxed);
    });
  }
  void stop() {
    stop_ = true;
    if (swapper_.joinable()) swapper_.join();
  }
  const fs::path& root() const { return root_; }
  const fs::path& tmp() const { return tmp_; }
  // The path a command is given: through the name "a", whatever it names at the moment.
  std::string in(const std::string& name) const { return (root_ / "a" / name).string(); }
  // Puts a copy of the file `from` into the real folder "a" (reached by its descriptor, whatever
  // its name is at the moment) as `name`; `folder` names a subfolder made first.
  void put(const fs::path& from, const std::string& name, const std::string& folder = "") const {
    int dir = inner_;
    if (!folder.empty()) {
      ::mkdirat(inner_, folder.c_str(), 0755);
      dir = ::openat(inner_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    std::ifstream in(from, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    if (dir != inner_) ::close(dir);
  }

  // Runs `once` on a fresh real folder set up by `prepare`: first without the swaps (it must
  // succeed), then kTries times while the names are exchanged. Answers how many runs left
  // anything outside (each such effect is undone).
  int run(const std::function<void()>& prepare, const std::function<bool()>& once) {
    prepare();
    EXPECT_TRUE(once()) << "without the swaps";
    EXPECT_EQ(clear(outside_), 0) << "without the swaps";
    start();
    int escapes = 0;
    for (int i = 0; i < kTries; ++i) {
      clear(inner_);
      prepare();
      (void)once();
      if (clear(outside_) > 0) ++escapes;
    }
    stop();
    EXPECT_GT(swaps_.load(), 0);
    return escapes;
  }

 private:
  static fs::path by_fd(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }
  static int clear(int fd) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(by_fd(fd), ec)) {
      fs::remove_all(e.path(), ec);
      ++n;
    }
    return n;
  }

  fs::path tmp_;
  fs::path root_;
  int inner_ = -1;
  int outside_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread swapper_;
};

}  // namespace zentho::testing
