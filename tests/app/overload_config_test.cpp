// overload_config after a start with a damaged store.json: repairing the file is enough.
#include "app/app_states.h"
#include "app/commands.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

#include <fstream>
#include <future>

using namespace zentho;
using namespace zentho::app;

TEST(OverloadConfig, OpensTheStoreAgainOnceTheFileIsRepaired) {
  const auto file = zentho::testing::fresh_test_dir("zentho-overload", "repair") / "store.json";
  std::ofstream(file) << R"({"engine_config": [)";  // damaged at start-up

  TaskRuntime runtime{1, 1};
  NullEventSink events;
  AppHandle app;
  app.runtime = &runtime;
  app.events = &events;
  app.states.manage(make_engine_start_config(file, "/nonexistent/engine"));
  CommandTable table;
  register_engine_commands(table);
  Dispatcher dispatcher(app, std::move(table));
  auto call = [&] {
    std::promise<Reply> p;
    auto f = p.get_future();
    dispatcher.handle({"overload_config", Json::object(), "main", [&p](Reply r) { p.set_value(std::move(r)); }});
    return f.get();
  };

  Reply damaged = call();
  ASSERT_EQ(damaged.kind, Reply::Kind::Error);
  EXPECT_EQ(damaged.error.rfind("设置文件不是有效的 JSON: " + file.string(), 0), 0u) << damaged.error;

  // Repaired through the settings editor: an engine list that starts nothing at once.
  Reply saved = manage_config_at(file, "save", R"({"engine_config":[{"slide":"red","path":"x"}]})");
  ASSERT_EQ(saved.kind, Reply::Kind::Json) << saved.error;
  Reply repaired = call();
  ASSERT_EQ(repaired.kind, Reply::Kind::Json) << repaired.error;
  EXPECT_EQ(repaired.json, "ok");
  // The store stays open: a later edit through the shared instance is what it reads.
  ASSERT_EQ(manage_config_at(file, "save", R"({"engine_config":{}})").kind, Reply::Kind::Json);
  EXPECT_EQ(call().error, "引擎配置应为列表，请重新设置引擎");
}
