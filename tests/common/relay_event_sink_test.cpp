// The relay between background work and the windows' event sink: once detached, nothing
// reaches the sink, not even an event that was being handed on while it was detached.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/host.h"

namespace {

using namespace zentho;

// A sink that notices being called after its owner declared it gone.
struct WatchedSink final : EventSink {
  std::atomic<bool> gone{false};
  std::atomic<int> delivered{0};
  std::atomic<int> after_gone{0};
  void note() {
    if (gone) ++after_gone;
    ++delivered;
    // Stay inside the call for a while, as a sink that builds a script and queues it does.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (gone) ++after_gone;
  }
  void emit_all(const std::string&, const nlohmann::json&) override { note(); }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override { note(); }
  void emit_all_ordered(const std::string&, const nlohmann::ordered_json&) override { note(); }
  void emit_to_ordered(const std::string&, const std::string&, const nlohmann::ordered_json&) override { note(); }
};

TEST(RelayEventSink, HandsEveryFormOnUntilDetached) {
  WatchedSink sink;
  RelayEventSink relay(&sink);
  relay.emit_all("a", nullptr);
  relay.emit_to("main", "a", nullptr);
  relay.emit_all_ordered("a", nlohmann::ordered_json::object());
  relay.emit_to_ordered("main", "a", nlohmann::ordered_json::object());
  EXPECT_EQ(sink.delivered, 4);
  EXPECT_TRUE(relay.attached());
  relay.detach();
  EXPECT_FALSE(relay.attached());
  relay.emit_all("a", nullptr);
  relay.emit_to_ordered("main", "a", nlohmann::ordered_json::object());
  EXPECT_EQ(sink.delivered, 4);
}

TEST(RelayEventSink, DetachWaitsForEventsBeingHandedOnFromOtherThreads) {
  WatchedSink sink;
  RelayEventSink relay(&sink);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      while (!stop) relay.emit_all_ordered("app_event", nlohmann::ordered_json::object());
    });
  while (sink.delivered < 40) std::this_thread::yield();
  relay.detach();
  sink.gone = true;  // what the owner may now do: destroy the sink
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(sink.after_gone, 0);
}

}  // namespace
