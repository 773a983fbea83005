// The plug-in commands in one process: concurrent runs and the run slot.
#include "app/app_states.h"
#include "app/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "support/test_files.h"

using namespace zentho;
using namespace zentho::app;

namespace {

// Members are destroyed in reverse order, so the dispatcher goes before the handle, event sink and
// runtime it was built on.
struct ScriptHarness {
  std::filesystem::path dir = zentho::testing::fresh_test_dir("script-commands", "script");
  TaskRuntime runtime{4, 4};
  NullEventSink events;
  AppHandle app;
  std::unique_ptr<Dispatcher> dispatcher;
  ScriptHarness() {
    ::setenv("ZENTHO_SCRIPT_DIR", dir.c_str(), 1);
    app.runtime = &runtime;
    app.events = &events;
    setup_headless_states(app);
    CommandTable table;
    // The table is moved into the dispatcher, so the commands are registered first.
    register_scripts_commands(table);
    dispatcher = std::make_unique<Dispatcher>(app, std::move(table));
  }
  // Returns without waiting, so two calls can be pending together. The reply callback shares
  // ownership of the promise, which outlives this function.
  std::future<Reply> call(const std::string& name, Json args) {
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    dispatcher->handle({name, std::move(args), "main", [p](Reply r) { p->set_value(std::move(r)); }});
    return f;
  }
};

Json run_args(const std::string& id) {
  return {{"id", id}, {"game", Json::object()}, {"bridge", "__CHANNEL__:7"}};
}

}  // namespace

TEST(ScriptCommands, TwoRunsAtOnceGiveExactlyOneBusyText) {
  ScriptHarness h;
  // The script spins for 400 ms, leaving time for the second call to arrive during the first run.
  std::ofstream(h.dir / "slow.js") << "const t = Date.now(); while (Date.now() - t < 400) {} return 'done';";
  // The scan first, so that both runs meet at the run slot.
  ASSERT_EQ(h.call("script_plugin_list", Json::object()).get().kind, Reply::Kind::Json);
  auto first = h.call("script_plugin_run", run_args("slow.js"));
  auto second = h.call("script_plugin_run", run_args("slow.js"));
  std::vector<Reply> replies{first.get(), second.get()};
  // Either call may win the slot, so outcomes are counted, not tied to an order. An unexpected
  // reply raises neither counter and fails the checks.
  int busy = 0, done = 0;
  for (const auto& r : replies) {
    if (r.kind == Reply::Kind::Error && r.error == "已有脚本正在运行，请稍候") ++busy;
    if (r.kind == Reply::Kind::Json && r.json_dump() == R"({"text":"done","copied":false})") ++done;
  }
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(done, 1);
  // Once the run has answered, the next one starts at once.
  auto again = h.call("script_plugin_run", run_args("slow.js")).get();
  EXPECT_EQ(again.json_dump(), R"({"text":"done","copied":false})") << again.error;
}

TEST(ScriptCommands, BridgeArgumentMustBeAChannel) {
  ScriptHarness h;
  // In turn: no prefix, no number, a letter after the digit, and not a string.
  for (Json bridge : {Json("x"), Json("__CHANNEL__:"), Json("__CHANNEL__:1a"), Json(5)}) {
    Json args = run_args("a.js");
    args["bridge"] = bridge;
    auto r = h.call("script_plugin_run", args).get();
    ASSERT_EQ(r.kind, Reply::Kind::Error);
    // Only the start of the text is compared; the reason after it may differ by case.
    EXPECT_EQ(r.error.rfind("invalid args `bridge` for command `script_plugin_run`: ", 0), 0u) << r.error;
  }
}
