// The skin market, sound and font command rows, through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>

#include "app/commands.h"
#include "files/folder_tree.h"
#include "image_fixtures.h"
#include "support/loopback_server.h"
#include "skins/skin_market.h"

namespace zentho::skins {
namespace {

using app::Json;
using app::Reply;

// Records the names of events sent to everyone. emit_all can run on another thread than the test,
// so names is filled under mu, and cv wakes a test that waits for the first event. Payloads are
// not kept, and emit_to drops its events.
struct Events : EventSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  void emit_all(const std::string& e, const nlohmann::json&) override {
    std::lock_guard lock(mu);
    names.push_back(e);
    cv.notify_all();
  }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
};

// Runs commands through a real dispatcher over a fresh temporary folder. Member order matters:
// runtime, events and app are built before the dispatcher that takes app, and are destroyed after
// it.
struct Harness {
  TaskRuntime runtime{2, 4};
  Events events;
  app::AppHandle app;
  app::Dispatcher dispatcher;
  fs::path root;
  static app::CommandTable table() {
    app::CommandTable t;
    app::register_skins_commands(t);
    return t;
  }
  // The comma expression fills in app's runtime and event sink first and then yields app, so the
  // dispatcher is not built from a handle without them.
  Harness() : dispatcher((app.runtime = &runtime, app.events = &events, app), table()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp ? tmp : "/tmp") + "/skin-cmd-XXXXXX";
    // mkdtemp replaces the X characters in t itself, so root can be set only after it has
    // succeeded.
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    root = t;
    app.states.manage(std::make_shared<files::ResourceDir>(files::ResourceDir{root}));
  }
  ~Harness() {
    runtime.shutdown();
    fs::remove_all(root);
  }
  // Turns the callback reply into a blocking call. The callback holds p by reference; p outlives
  // it because f.get() waits for the reply even after the 20-second check has recorded a failure.
  Reply call(const std::string& name, Json payload) {
    std::promise<Reply> p;
    auto f = p.get_future();
    dispatcher.handle({name, std::move(payload), "main", [&p](Reply r) { p.set_value(std::move(r)); }});
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }
};

TEST(SkinCommands, TwoWarmCallsLoadOnceAndWarmOnce) {
  Harness h;
  zentho::testing::LoopbackServer server;
  auto png = zentho::testing::make_png(3, 3);
  server.answer("/cover.png", {200, std::string(png.begin(), png.end())});
  // An empty manifest at the configured link: were it fetched in place of the text passed by the
  // caller, the list below would have no entry.
  server.answer("/m.json", {200, "{}"});
  SkinMarketEnv env;
  env.link = server.url("/m.json");
  env.resource_base = h.root;
  env.local_data = h.root / "data";
  env.events = &h.events;
  env.warm_delay = std::chrono::milliseconds(0);
  // With no delay and a sleep that returns at once, warming starts without real waiting.
  env.sleep = [](std::chrono::milliseconds) {};
  auto state = std::make_shared<SkinMarketState>(env);
  h.app.states.manage(state);

  // A refused argument does not use up the single load: the calls after it still load the list and
  // warm the cover.
  EXPECT_EQ(h.call("skin_warm", Json{{"manifestJson", 5}}).error,
            "invalid args `manifestJson` for command `skin_warm`: invalid type: integer `5`, expected a string");
  std::string manifest = Json{{"boards", {{{"name", "b"}, {"url", server.url("/cover.png")}}}}}.dump();
  // A list asked before the load waits for it.
  std::promise<Reply> early;
  auto early_reply = early.get_future();
  h.dispatcher.handle({"skin_market_list", Json{{"kind", "board"}}, "main",
                       [&early](Reply r) { early.set_value(std::move(r)); }});
  // Two threads make the calls overlap. Both get 0, so what shows that the work was done once is
  // the event list and the server's hit count, not the replies.
  auto a = std::async(std::launch::async, [&] { return h.call("skin_warm", Json{{"manifestJson", manifest}}); });
  auto b = std::async(std::launch::async, [&] { return h.call("skin_warm", Json{{"manifestJson", manifest}}); });
  EXPECT_EQ(a.get().json, Json(0));
  EXPECT_EQ(b.get().json, Json(0));
  {
    // The predicate is tested before waiting, so an event that came before this line is not
    // missed.
    std::unique_lock lock(h.events.mu);
    ASSERT_TRUE(h.events.cv.wait_for(lock, std::chrono::seconds(20), [&] { return !h.events.names.empty(); }));
  }
  ASSERT_EQ(early_reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(early_reply.get().kind, Reply::Kind::Json);
  EXPECT_EQ(h.call("skin_warm", Json::object()).json, Json(0));  // a reloaded page: nothing more
  // Leaves time for a second event to arrive; the comparison with a one-element list would then
  // fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(h.events.names, std::vector<std::string>{kSkinCoversReadyEvent});
  EXPECT_EQ(server.hits("/cover.png"), 1);
  EXPECT_EQ(server.hits("/m.json"), 0);  // the front end's text was taken

  auto list = h.call("skin_market_list", Json{{"kind", "board"}});
  ASSERT_EQ(list.kind, Reply::Kind::Json) << list.error;
  auto answer = Json::parse(list.json_dump());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["cover_local"], cached_cover_path(h.root / "data" / "皮肤缓存", server.url("/cover.png")).string());
  // A find result of 0 means the text starts this way, which fixes the key order and shows 佚名
  // filled in for the author the manifest left out.
  EXPECT_EQ(list.json_dump().find("[{\"name\":\"b\",\"author\":\"佚名\",\"url\""), 0u);
  EXPECT_EQ(h.call("skin_market_list", Json{{"kind", "Piece"}}).error, "不支持的皮肤类型: Piece");
  EXPECT_TRUE(h.call("skin_market_url", Json::object()).json.is_string());
}

TEST(SkinCommands, SoundsAndFonts) {
  Harness h;
  fs::path folder = h.root / "resources" / "自定义音效";
  auto files = h.call("get_custom_audio_files", Json::object());
  ASSERT_EQ(files.kind, Reply::Kind::Json) << files.error;
  EXPECT_EQ(files.json_dump(), "[]");
  // An ofstream creates no folders, so this write relies on the first listing having made the
  // sound folder.
  std::ofstream(folder / "js.mp3") << "abc";
  files = h.call("get_custom_audio_files", Json::object());
  // The path goes through Json's own dump so that it is quoted and escaped as in the reply.
  EXPECT_EQ(files.json_dump(), "[{\"extension\":\"mp3\",\"name\":\"js.mp3\",\"path\":" +
                                   Json((folder / "js.mp3").string()).dump() + "}]");
  auto data = h.call("get_audio_base64", Json{{"path", (folder / "js.mp3").string()}});
  EXPECT_EQ(data.json_dump(), R"({"dataUrl":"data:audio/mpeg;base64,YWJj","fileName":"js.mp3","mimeType":"audio/mpeg"})");
  EXPECT_EQ(h.call("get_audio_base64", Json{{"path", "/etc/hostname"}}).error,
            "Audio file is outside the sound folder: /etc/hostname");
  auto fonts = h.call("get_system_fonts", Json::object());
  ASSERT_EQ(fonts.kind, Reply::Kind::Json) << fonts.error;
  ASSERT_TRUE(fonts.json.is_array());
  EXPECT_FALSE(fonts.json.empty());  // fonts-noto-cjk and the Arphic fonts are installed
}

}  // namespace
}  // namespace zentho::skins
