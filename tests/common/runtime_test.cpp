// The blocking pool: threads made only when work waits with none idle, up to the limit,
// idle threads leaving, and shutdown running what was queued before it. Pages of read-only
// program data dropped and read again unchanged; other memory never dropped.
#include "common/runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <numeric>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zentho {
namespace {

using namespace std::chrono_literals;

// Polls until `pred` holds or 10 s pass.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(BlockingPoolTest, ThreadsAreMadeWhenWorkWaitsUpToTheLimit) {
  struct Case {
    unsigned limit;
    int tasks;
    int expect_at_once;
  };
  for (const Case c : {Case{8, 8, 8}, Case{3, 9, 3}}) {
    SCOPED_TRACE(c.limit);
    TaskRuntime rt(1, c.limit);
    EXPECT_EQ(rt.blocking_threads(), 0u);  // none before the first blocking work
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0, done = 0;
    bool release = false;
    for (int i = 0; i < c.tasks; ++i) {
      rt.spawn_blocking([&] {
        std::unique_lock lk(mu);
        most = std::max(most, ++running);
        cv.notify_all();
        // Each task holds its thread until as many run at once as the limit allows.
        cv.wait_for(lk, 10s, [&] { return release || running == c.expect_at_once; });
        release = true;
        cv.notify_all();
        --running;
        ++done;
      });
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return done == c.tasks;
    }));
    EXPECT_LE(rt.blocking_threads(), c.limit);
    rt.shutdown();
    EXPECT_EQ(most, c.expect_at_once);
  }
}

TEST(BlockingPoolTest, IdleThreadIsReusedThenLeavesAndNewWorkMakesOneAgain) {
  {
    TaskRuntime rt(1, 8, 10s);
    std::atomic<int> ran{0};
    for (int i = 1; i <= 3; ++i) {
      rt.spawn_blocking([&] { ++ran; });
      ASSERT_TRUE(eventually([&] { return ran == i; }));
      // The thread that ran it waits; the next work goes to it.
      ASSERT_TRUE(eventually([&] { return rt.blocking_threads() == 1; }));
    }
  }
  TaskRuntime rt(1, 4, 30ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) rt.spawn_blocking([&] { std::this_thread::sleep_for(20ms); ++ran; });
  EXPECT_GE(rt.blocking_threads(), 1u);
  ASSERT_TRUE(eventually([&] { return ran == 4 && rt.blocking_threads() == 0; }));
  rt.spawn_blocking([&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran == 5; }));
  rt.shutdown();
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

TEST(BlockingPoolTest, ShutdownRunsQueuedWorkInOrderThenDropsLaterWork) {
  TaskRuntime rt(2, 1, 10s);
  std::vector<int> order;
  std::mutex mu;
  for (int i = 0; i < 20; ++i)
    rt.spawn_blocking([&, i] {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lk(mu);
      order.push_back(i);
    });
  // Blocking work posted by blocking work and by a task while the pool drains still runs.
  rt.spawn_blocking([&] {
    rt.spawn_blocking([&] {
      std::lock_guard lk(mu);
      order.push_back(100);
    });
  });
  rt.spawn([&] {
    rt.spawn_blocking([&] {
      std::lock_guard lk(mu);
      order.push_back(200);
    });
  });
  rt.shutdown();
  ASSERT_EQ(order.size(), 22u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  std::atomic<bool> late{false};
  rt.spawn_blocking([&] { late = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late);
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

// Read-only data of the test program itself (64 KiB, not zero, so it lives in the file).
constexpr std::size_t kImageBytes = 1u << 16;
constexpr auto kImage = [] {
  std::array<unsigned char, kImageBytes> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i * 31 + 7);
  return a;
}();
unsigned char g_writable[kImageBytes] = {1};

std::uint64_t sum_of(const unsigned char* p, std::size_t n) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = s * 131 + p[i];
  return s;
}

// Whether the page holding `p` is mapped in this process now (/proc/self/pagemap).
bool page_mapped(const void* p) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::uint64_t entry = 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const off_t at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(p) / page * sizeof entry);
  const bool got = ::pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
  ::close(fd);
  return !got || (entry >> 63) != 0;
}

TEST(ReleaseImagePagesTest, ReadOnlyProgramDataIsDroppedAndReadBackUnchanged) {
  const volatile unsigned char* image = kImage.data();
  const std::uint64_t before = sum_of(const_cast<const unsigned char*>(image), kImageBytes);
  const unsigned char* middle = kImage.data() + kImageBytes / 2;  // a whole page inside
  ASSERT_TRUE(page_mapped(middle));
  ASSERT_TRUE(release_image_pages(kImage.data(), kImageBytes));
  EXPECT_FALSE(page_mapped(middle));
  EXPECT_EQ(sum_of(const_cast<const unsigned char*>(image), kImageBytes), before);
  EXPECT_TRUE(page_mapped(middle));
}

TEST(ReleaseImagePagesTest, OtherMemoryIsLeftAlone) {
  std::vector<unsigned char> heap(kImageBytes);
  std::iota(heap.begin(), heap.end(), 1);
  for (std::size_t i = 0; i < kImageBytes; ++i) g_writable[i] = static_cast<unsigned char>(i + 3);
  unsigned char stack[3 * 4096];
  std::iota(std::begin(stack), std::end(stack), 5);
  struct Case {
    const char* what;
    const unsigned char* data;
    std::size_t size;
  };
  const Case cases[] = {
      {"heap", heap.data(), heap.size()},
      {"writable data", g_writable, kImageBytes},
      {"stack", stack, sizeof stack},
      {"less than a page of read-only data", kImage.data() + 100, 1000},
      {"nothing", kImage.data(), 0},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = sum_of(c.data, c.size);
    EXPECT_FALSE(release_image_pages(c.data, c.size)) << c.what;
    EXPECT_EQ(sum_of(c.data, c.size), before) << c.what;
  }
}

}  // namespace
}  // namespace zentho
