/*
 * Turns the dispatcher's callback reply into a blocking call: the constructor wires the runtime
 * and event sink into the handle and registers the rows, then call waits on a future.
 */
#pragma once
// One area's command rows behind a real dispatcher, for tests that call commands in process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "app/commands.h"

namespace zentho::app {

struct CommandHarness {
  using Register = void (*)(CommandTable&);

  TaskRuntime runtime{2, 2};
  NullEventSink events;
  AppHandle app;
  Dispatcher dispatcher;
  std::chrono::seconds answer_within;

  // The comma expression fills in app before the dispatcher receives it, so runtime, events and
  // app must stay declared above dispatcher.
  explicit CommandHarness(Register rows, std::chrono::seconds answer_within = std::chrono::seconds(10))
      : dispatcher((app.runtime = &runtime, app.events = &events, app), table_of(rows)),
        answer_within(answer_within) {}

  Reply call(const std::string& name, Payload payload) {
    std::promise<Reply> p;
    auto f = p.get_future();
    dispatcher.handle({name, std::move(payload), "main", [&p](Reply r) { p.set_value(std::move(r)); }});
    EXPECT_EQ(f.wait_for(answer_within), std::future_status::ready) << name << " gave no answer";
    // A late reply fails the test but is still awaited, because the callback refers to the local
    // p.
    return f.get();
  }

 private:
  static CommandTable table_of(Register rows) {
    CommandTable t;
    rows(t);
    return t;
  }
};

}  // namespace zentho::app
