/*
 * Checks the state that plug-in calls share: the single run slot, the cell that builds the
 * catalogue once, and the reply slot that carries one answer between threads. Several threads
 * compete for the first two, and the results are counted after they have been joined. A run guard
 * owns the running flag, so dropping the guard clears it.
 */
#include "scripts/plugin_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zentho::scripts {
namespace {

using namespace std::chrono_literals;

TEST(PluginState, StartsEmptyAndChecksTheWindow) {
  PluginState state;
  EXPECT_FALSE(state.running->load());
  EXPECT_TRUE(state.pending->slots.empty());
  EXPECT_EQ(state.catalog.get(), nullptr);
  EXPECT_TRUE(require_main_window("main"));
  // The label must match exactly: a trailing space or a capital letter is enough to be refused.
  for (const char* label : {"main ", "Main", "", "advancedSearch"})
    EXPECT_EQ(require_main_window(label).error(), "脚本只能在主窗口使用") << label;
}

TEST(PluginState, OneRunSlotAmongConcurrentTakers) {
  PluginState state;
  std::atomic<int> taken{0};
  // Kept outside the threads so the winning guard holds the slot until all have tried.
  std::vector<std::optional<RunSlotGuard>> guards(8);
  std::vector<std::thread> threads;
  for (auto& g : guards)
    threads.emplace_back([&state, &taken, &g] {
      g = take_run_slot(state);
      if (g) ++taken;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
  guards.clear();
  EXPECT_FALSE(state.running->load());
  EXPECT_TRUE(take_run_slot(state));  // taken and released again at once
}

TEST(PluginState, CatalogueIsBuiltOnceAndAFailedBuildIsRetried) {
  PluginState state;
  EXPECT_THROW(state.catalog.get_or_init([]() -> PluginCatalog { throw std::runtime_error("gone"); }),
               std::runtime_error);
  EXPECT_EQ(state.catalog.get(), nullptr);
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const PluginCatalog>> seen(6);
  for (auto& s : seen)
    threads.emplace_back([&] {
      s = state.catalog.get_or_init([&] {
        ++builds;
        // Keeps the first build open long enough for the other threads to arrive during it.
        std::this_thread::sleep_for(20ms);
        return PluginCatalog{"/dir", {}, {}};
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, state.catalog.get());
}

TEST(ReplySlot, HandsOverOnceAndWaitsUntilTheDeadline) {
  ReplySlot slot;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slot.receive_until(start + 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(slot.send(nlohmann::json(7)));
  });
  auto got = slot.receive_until(std::chrono::steady_clock::now() + 10s);
  sender.join();
  ASSERT_TRUE(got);
  // The outer layer says that something arrived; the inner one is a result, since an error can be
  // sent too.
  EXPECT_EQ(**got, 7);
  EXPECT_FALSE(slot.send(nlohmann::json(8)));  // a second answer changes nothing

  ReplySlot closed;
  closed.close();
  EXPECT_FALSE(closed.send(Err{"late"}));
}

}  // namespace
}  // namespace zentho::scripts
