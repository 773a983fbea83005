/*
 * Runs bridge_invoke against a fake page and checks both what is sent and what comes back. A test
 * calls FakePage::invoke, which hands over the fake itself as the channel together with its own
 * table of pending requests. The fake's send records the JSON text and, when told to answer,
 * starts a thread that passes the request id to deliver_bridge_reply, while the calling thread
 * waits for the result. The table is shared by both threads and guarded by its mutex. Several
 * tests end by checking that the table is empty again, whichever way the request finished.
 */
#include "scripts/command_bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <regex>
#include <thread>

using namespace zentho::scripts;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The page's side: records each message; answers it from another thread (as the main thread
// runs script_plugin_reply) when `answer` is set.
struct FakePage final : BridgeChannel {
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  std::vector<std::string> messages;
  // Runs on a thread started by send, so a test sets it before calling invoke. Left empty, the
  // request gets no reply and ends at its deadline.
  std::function<void(const std::string& id)> answer;
  std::optional<std::string> send_error;
  std::vector<std::thread> threads;

  zentho::Status send(const std::string& message) override {
    messages.push_back(message);
    // Returns before an answer thread is started, so a failed send never competes with a reply;
    // the message has already been recorded.
    if (send_error) return zentho::Err{*send_error};
    {
      // The inner scope gives the mutex back before the answer thread starts.
      std::lock_guard lock(pending->mutex);
      // The reply may come before send returns, and a reply without a slot is dropped, so
      // registering later could lose it. The count is one because each test runs one request at a
      // time on a page.
      EXPECT_EQ(pending->slots.size(), 1u);  // registered before the send
    }
    // The id is parsed here on the calling thread and moved into the closure, so the new thread
    // does not read `messages`.
    if (answer) threads.emplace_back([this, id = Json::parse(message)["request_id"].get<std::string>()] { answer(id); });
    return zentho::ok_status();
  }
  // The threads use `answer` and the pending table through `this`, so they must end before the
  // members are destroyed. Destroying a joinable std::thread would also terminate the process.
  ~FakePage() override {
    for (auto& t : threads) t.join();
  }
  // Turns the wait into an absolute deadline. The five-second default only bounds a lost reply; an
  // answered request returns sooner.
  zentho::Result<Json> invoke(const Json& argument, Clock::duration wait = 5s) {
    return bridge_invoke(argument, *this, *pending, Clock::now() + wait);
  }
  // Takes the lock because an answer thread may still be running after invoke has returned.
  bool nothing_pending() {
    std::lock_guard lock(pending->mutex);
    return pending->slots.empty();
  }
};

}  // namespace

TEST(CommandBridge, RequestIds) {
  // Each 64-bit half becomes 16 lower-case hex digits padded with zeros, first argument first:
  // 0xABC gives thirteen zeros and "abc", and the all-ones half gives sixteen "f".
  EXPECT_EQ(format_request_id(0, 1), std::string(31, '0') + "1");
  EXPECT_EQ(format_request_id(0xABCULL, ~0ULL), "0000000000000abc" + std::string(16, 'f'));
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_request_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CommandBridge, RefusedBeforeAnythingIsSent) {
  const std::string name257(257, 'a');
  // Rows about a bad name still carry a valid args object, so the name is the fault left to
  // report. The length limit is 256 bytes, hence 257 here. Missing, null and array args share one
  // text, and the response word is matched with its case.
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json::array(), "invoke 需要命令名字符串"},
      {Json{{"args", Json::object()}}, "invoke 需要命令名字符串"},
      {Json{{"command", 5}, {"args", Json::object()}}, "invoke 需要命令名字符串"},
      {Json{{"command", ""}, {"args", Json::object()}}, "无效的命令名"},
      {Json{{"command", name257}, {"args", Json::object()}}, "无效的命令名"},
      {Json{{"command", "script_plugin_list"}, {"args", Json::object()}}, "不能从脚本调用脚本管理命令"},
      {Json{{"command", "script_plugin_reply"}, {"args", Json::object()}}, "不能从脚本调用脚本管理命令"},
      {Json{{"command", "x"}}, "invoke 参数必须是对象"},
      {Json{{"command", "x"}, {"args", nullptr}}, "invoke 参数必须是对象"},
      {Json{{"command", "x"}, {"args", Json::array()}}, "invoke 参数必须是对象"},
      {Json{{"command", "x"}, {"args", Json::object()}, {"options", {{"response", "MSGPACK"}}}},
       "response 只支持 json、msgpack 或 bytes"},
  };
  for (const auto& [argument, text] : rows) {
    FakePage page;
    auto r = page.invoke(argument);
    ASSERT_FALSE(r) << argument.dump();
    EXPECT_EQ(r.error(), text) << argument.dump();
    // A refusal must come before both registration and sending, so neither a message nor a slot
    // may remain.
    EXPECT_TRUE(page.messages.empty());
    EXPECT_TRUE(page.nothing_pending());
  }
}

TEST(CommandBridge, MessageFormAndResponseForms) {
  // Options that are not an object, and a response that is not a string, fall back to "json"; a
  // string outside the three known words is refused instead, as the previous test shows.
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json::object(), "json"},
      {"bytes", "json"},
      {Json{{"response", 3}}, "json"},
      {Json{{"response", "msgpack"}}, "msgpack"},
      {Json{{"response", "bytes"}}, "bytes"},
  };
  for (const auto& [options, form] : rows) {
    FakePage page;
    page.answer = [&](const std::string& id) { deliver_bridge_reply(*page.pending, id, Json{{"ok", 1}}, std::nullopt); };
    // The bare name "script_plugin" passes although "script_plugin_list" is refused, so the ban
    // must not catch this shorter name. The args keys are given out of order on purpose.
    auto r = page.invoke({{"command", "script_plugin"}, {"args", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}, {"options", options}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"ok", 1}}));
    ASSERT_EQ(page.messages.size(), 1u);
    auto id = Json::parse(page.messages[0])["request_id"].get<std::string>();
    // Compares the exact text: the outer keys keep a fixed order, while the keys inside args come
    // out sorted at both levels, a before z and b before y.
    EXPECT_EQ(page.messages[0], R"({"request_id":")" + id +
                                    R"(","command":"script_plugin","args":{"a":{"b":3,"y":2},"z":1},"response":")" +
                                    form + R"("})");
    EXPECT_TRUE(page.nothing_pending());
  }
  FakePage page;  // a 256-byte name is sent
  page.answer = [&](const std::string& id) { deliver_bridge_reply(*page.pending, id, std::nullopt, std::nullopt); };
  auto r = page.invoke({{"command", std::string(256, 'c')}, {"args", Json::object()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());  // neither value nor error: null
}

TEST(CommandBridge, AnswersErrorsAndTheirSizes) {
  const Json call = {{"command", "x"}, {"args", Json::object()}};
  {
    FakePage page;  // an error wins over a value
    page.answer = [&](const std::string& id) { deliver_bridge_reply(*page.pending, id, Json(7), "页面的错误"); };
    auto r = page.invoke(call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "页面的错误");
  }
  // The limit is inclusive: the first size is accepted and one byte more is refused.
  for (std::size_t size : {kMaxBridgeAnswerBytes, kMaxBridgeAnswerBytes + 1}) {
    FakePage page;  // a string's compact JSON text is its length plus the two quotes
    page.answer = [&](const std::string& id) {
      deliver_bridge_reply(*page.pending, id, Json(std::string(size - 2, 'v')), std::nullopt);
    };
    auto r = page.invoke(call);
    if (size == kMaxBridgeAnswerBytes) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->get_ref<const std::string&>().size(), size - 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "命令返回数据 内容超过长度限制");
    }
  }
  FakePage page;
  page.send_error = "页面已关闭";
  auto r = page.invoke(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "发送命令请求失败：页面已关闭");
  // The slot was registered before the send, so a failed send has to remove it again.
  EXPECT_TRUE(page.nothing_pending());
}

TEST(CommandBridge, TimeOutThenLateAndDoubleReplies) {
  FakePage page;
  const Json call = {{"command", "x"}, {"args", Json::object()}};
  auto start = Clock::now();
  // No answer is set, so only the 80 ms deadline can end this call.
  auto r = page.invoke(call, 80ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBridgeTimeoutText);
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_TRUE(page.nothing_pending());
  // The timed-out request's id survives only in the recorded message; it is used to reply after
  // the slot has gone.
  auto late = Json::parse(page.messages[0])["request_id"].get<std::string>();
  deliver_bridge_reply(*page.pending, late, Json(1), std::nullopt);  // dropped quietly
  EXPECT_TRUE(page.nothing_pending());

  // An answer delivered twice: the first reaches the script, the second changes nothing.
  page.answer = [&](const std::string& id) {
    deliver_bridge_reply(*page.pending, id, Json("first"), std::nullopt);
    deliver_bridge_reply(*page.pending, id, Json("second"), std::nullopt);
  };
  r = page.invoke(call);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("first"));
  // A deadline already passed: no wait at all.
  page.answer = nullptr;
  start = Clock::now();
  // The deadline lies one second in the past and no answer is set, so the timeout text must come
  // back without waiting; the bound below would catch a wait of a second or more.
  r = bridge_invoke(call, page, *page.pending, Clock::now() - 1s);
  EXPECT_EQ(r.error(), kBridgeTimeoutText);
  EXPECT_LT(Clock::now() - start, 1s);
}
