// The blocking pool: threads made only when work waits with none idle, up to the limit,
// idle threads leaving, and shutdown running what was queued before it.
#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace zentho
