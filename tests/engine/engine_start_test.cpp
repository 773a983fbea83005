// Start-up: settings defaults, engines from engine_config, the error dialog, overload_config.
#include "engine/engine_start.h"
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

namespace zentho::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FakeEngineDir;

class MemoryStore : public KeyValueStore {
 public:
  bool has(const std::string& key) override { return values.count(key) > 0; }
  // A missing key gives nullopt, while a key holding JSON null gives an optional that contains
  // null. has() agrees with this, since it looks for the key and not at its value.
  std::optional<json> get(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  Status set(const std::string& key, json value) override {
    values[key] = std::move(value);
    return ok_status();
  }
  // The counter goes up before the failure is decided, so saves counts attempts, including the
  // ones that answer "disk full".
  Status save() override {
    ++saves;
    if (fail_save) return Err{"disk full"};
    return ok_status();
  }
  std::map<std::string, json> values;
  int saves = 0;
  bool fail_save = false;
};

// Messages arrive while the test thread is polling all(), so mu guards both vectors.
class RecordingDialogs : public DialogHost {
 public:
  void message(const std::string& title, const std::string& text, DialogKind kind) override {
    std::lock_guard lock(mu);
    shown.emplace_back(title, text);
    kinds.push_back(kind);
  }
  bool confirm(const std::string&, const std::string&) override { return false; }
  // Returns a copy made under the lock, so a test can sort or index it while further messages come
  // in.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mu);
    return shown;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  // Filled under the same lock as shown, so entry i of both vectors belongs to the same message.
  std::vector<DialogKind> kinds;
};

class StartupTest : public ::testing::Test {
 protected:
  // Either slot may be empty or hold an engine without a child, and both cases are passed over.
  // Only the fixture's own service is covered: a test that makes another EngineService has to kill
  // that engine itself.
  void TearDown() override {
    for (const auto& p : {service.engine_slot(), service.all_engine()})
      if (p && p->live().child) (void)p->live().child->kill();
  }
  // The result points at the fixture's store, runtime and dialogs, so it must not outlive the
  // test. The default engine path is captured by value, so a temporary string may be passed in.
  StartupEnv env(const std::string& default_engine) {
    StartupEnv e;
    e.open_store = [this]() -> Result<KeyValueStore*> { return &store; };
    e.default_engine = [default_engine]() -> Result<std::string> { return default_engine; };
    e.runtime = &runtime;
    e.dialogs = &dialogs;
    e.dialog_delay = 50ms;
    return e;
  }
  json entry(const std::string& path, const char* slide = "all") {
    return json{{"path", path}, {"thinkModel", "depth"}, {"depth", 5}, {"time", 0}, {"slide", slide}};
  }

  FakeEngineDir fake;
  EngineService service;
  MemoryStore store;
  RecordingDialogs dialogs;
  // Declared last and therefore destroyed first, before the dialogs, store and service that its
  // tasks may still use.
  TaskRuntime runtime{1, 1};
};

TEST_F(StartupTest, FirstStartWritesDefaultsAndStartsDefaultEngine) {
  auto def = fake.make("", "default");
  ASSERT_TRUE(init_store_and_engine(service, env(def)).ok());
  ASSERT_TRUE(store.values.count("board_configs"));
  const json& boards = store.values["board_configs"];
  EXPECT_EQ(boards.size(), 58u);
  EXPECT_EQ(boards["顶呱呱.png"], (json{{"bottom", "0"}, {"height", 1614}, {"left", "-1%"}, {"right", "0"},
                                         {"top", "0"}, {"width", 1440}}));
  EXPECT_EQ(boards["蓝紫渐变.webp"]["right"], "0%");
  EXPECT_EQ(boards["万里长城.png"]["right"], "4.8%");
  EXPECT_EQ(boards["竹波烟雨.png"]["top"], "5%");
  // the file-name keys come out in the byte order of their UTF-8 text
  std::vector<std::string> keys;
  // std::string compares its characters as unsigned bytes, so is_sorted checks UTF-8 byte order
  // and not a locale's order.
  for (auto it = boards.begin(); it != boards.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(store.values["font_size_config"], (json{{"analysis_size", "14px"}, {"note_size", "1.5vw"}}));
  // Two keys were missing and two saves ran; with both keys present the count stays 0, as the next
  // test shows.
  EXPECT_EQ(store.saves, 2);
  ASSERT_TRUE(service.engine_slot());
  EXPECT_EQ(service.engine_slot()->path(), def);
  EXPECT_FALSE(service.all_engine());
  EXPECT_FALSE(store.values.count("engine_config"));
}

TEST_F(StartupTest, PresentKeysAreLeftAlone) {
  store.values["board_configs"] = json::object();
  // A null value still counts as present, so it must not be replaced by the defaults.
  store.values["font_size_config"] = nullptr;
  ASSERT_TRUE(init_store_and_engine(service, env(fake.make(""))).ok());
  EXPECT_EQ(store.values["board_configs"], json::object());
  EXPECT_EQ(store.values["font_size_config"], nullptr);
  EXPECT_EQ(store.saves, 0);
}

TEST_F(StartupTest, EngineConfigChoosesWhatStarts) {
  auto def = fake.make("", "default");
  // An empty list and a value that is no list both lead to the default engine.
  for (json cfg : {json::array(), json("text")}) {
    // A fresh service each round makes sure the filled slot comes from this config and not from
    // the round before.
    EngineService s;
    store.values["engine_config"] = cfg;
    ASSERT_TRUE(init_store_and_engine(s, env(def)).ok());
    ASSERT_TRUE(s.engine_slot()) << cfg.dump();
    (void)s.engine_slot()->live().child->kill();
  }
  // The list is not empty, so the default engine stays out, yet nothing in it can start: one entry
  // is for "red" and the other is not an object.
  store.values["engine_config"] = json::array({entry("/x", "red"), 5});
  ASSERT_TRUE(init_store_and_engine(service, env(def)).ok());
  EXPECT_FALSE(service.engine_slot());
  EXPECT_FALSE(service.all_engine());

  // two "all" entries: both start in order, the second one stays
  auto one = fake.make("", "one"), two = fake.make("", "two");
  store.values["engine_config"] = json::array({entry(one), entry(two, "All"), entry(two)});
  ASSERT_TRUE(init_store_and_engine(service, env(def)).ok());
  ASSERT_TRUE(service.all_engine());
  EXPECT_EQ(service.all_engine()->path(), two);
  EXPECT_FALSE(service.engine_slot());
  EXPECT_TRUE(dialogs.all().empty());
}

TEST_F(StartupTest, FailedConfiguredEngineShowsDialogLater) {
  auto missing = (fake.dir() / "gone").string();
  json bad_path = entry("x");
  // A number in place of the path string gives the "no valid path" message, which then names the
  // path as Unknown.
  bad_path["path"] = 5;
  store.values["engine_config"] = json::array({entry(missing), bad_path});
  // Start-up still succeeds when configured engines fail; those failures reach the user only
  // through the dialogs.
  ASSERT_TRUE(init_store_and_engine(service, env(fake.make(""))).ok());
  EXPECT_FALSE(service.engine_slot());  // the default engine is not started
  EXPECT_TRUE(dialogs.all().empty());   // not before the delay
  ASSERT_TRUE(eventually([&] { return dialogs.all().size() == 2; }));
  auto shown = dialogs.all();
  // Sorting makes the checks independent of the order in which the dialogs arrive. The titles are
  // equal, so the texts decide: after the common prefix 引 (E5 in UTF-8) sorts before 无 (E6), which
  // puts the entry without a path first.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown[0].first, "初始化错误");
  {
    // kinds has no accessor, so the lock is taken here. The block ends it early because all()
    // takes the same non-recursive mutex.
    std::lock_guard lock(dialogs.mu);
    EXPECT_EQ(dialogs.kinds, std::vector<DialogKind>(2, DialogKind::Error));  // with the error icon
  }
  EXPECT_EQ(shown[0].second, "引擎初始化失败：引擎配置缺少有效路径\n路径：Unknown");
  EXPECT_EQ(shown[1].second, "引擎初始化失败：无法启动引擎「" + missing + "」：No such file or directory (os error 2)\n路径：" + missing);
}

TEST_F(StartupTest, FailuresEndTheTask) {
  store.fail_save = true;
  // The defaults are saved before any engine starts, so a failed save also leaves the slot empty.
  auto st = init_store_and_engine(service, env(fake.make("")));
  EXPECT_EQ(st.error(), "disk full");
  EXPECT_FALSE(service.engine_slot());
  store.fail_save = false;
  auto missing = (fake.dir() / "none").string();
  // Unlike a configured engine, a default engine that cannot start makes the call itself fail.
  EXPECT_FALSE(init_store_and_engine(service, env(missing)).ok());
  auto e = env(fake.make(""));
  e.open_store = []() -> Result<KeyValueStore*> { return Err{"cannot open"}; };
  EXPECT_EQ(init_store_and_engine(service, e).error(), "cannot open");
}

TEST_F(StartupTest, OverloadConfig) {
  auto def = fake.make("", "default");
  EXPECT_EQ(*overload_config(service, store, def), "ok");  // missing key: the default engine
  ASSERT_TRUE(service.engine_slot());
  store.values["engine_config"] = json{{"a", 1}};
  EXPECT_EQ(overload_config(service, store, def).error(), "引擎配置应为列表，请重新设置引擎");
  auto one = fake.make("", "one");
  auto missing = (fake.dir() / "gone").string();
  store.values["engine_config"] = json::array({entry(missing), entry(one)});
  // The error goes back to the caller and the first failure ends the run, whereas start-up goes on
  // to the next entry and shows a dialog for each failure.
  EXPECT_EQ(overload_config(service, store, def).error(),
            "无法启动引擎「" + missing + "」：No such file or directory (os error 2)");
  EXPECT_FALSE(service.all_engine());  // later entries are not tried
  store.values["engine_config"] = json::array({entry(one, "red")});
  // A list without an entry for "all" is no error: the answer is "ok" and all_engine() stays
  // empty.
  EXPECT_EQ(*overload_config(service, store, def), "ok");
  EXPECT_FALSE(service.all_engine());
  store.values["engine_config"] = json::array({entry(one)});
  EXPECT_EQ(*overload_config(service, store, def), "ok");
  ASSERT_TRUE(service.all_engine());
  EXPECT_EQ(service.all_engine()->path(), one);
}

TEST(DefaultEnginePath, BelowTheResourceDirectory) {
  EXPECT_EQ(default_engine_path("/opt/zentho"), "/opt/zentho/resources/引擎/pikafish-bmi2");
}

// A real Pikafish wins; otherwise the first executable adapter, but only with fairy-stockfish.
TEST(DefaultEnginePath, PikafishElseTheFairyAdapter) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("zentho-default-engine-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  const fs::path plain = dir / "bin" / "plain", adapter = dir / "bin" / "adapter", missing = dir / "bin" / "missing";
  // Both files get the same content, so the permissions set below are all that tells them apart.
  for (const auto& f : {plain, adapter}) std::ofstream(f) << "#!/bin/sh\n";
  fs::permissions(adapter, fs::perms::owner_all);
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const std::string pikafish = default_engine_path(dir);
  // missing does not exist and plain has no execute bit, so the third candidate is the first
  // usable one.
  EXPECT_EQ(choose_default_engine(dir, {missing, plain, adapter}, true), adapter.string());
  // With the flag false even a usable adapter is passed over, and the Pikafish path is returned
  // although no file is there yet.
  EXPECT_EQ(choose_default_engine(dir, {missing, adapter}, false), pikafish);
  EXPECT_EQ(choose_default_engine(dir, {missing, plain}, true), pikafish);
  fs::create_directories(dir / "resources" / "引擎");
  // The stream creates the file without an execute bit, so its presence alone is enough to beat
  // the adapter.
  std::ofstream(fs::u8path(pikafish)) << "engine";
  EXPECT_EQ(choose_default_engine(dir, {adapter}, true), pikafish);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zentho::engine
