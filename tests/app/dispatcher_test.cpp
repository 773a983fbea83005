/*
 * Checks how a named call becomes a reply: the label guard, the lookup of the exact name, the
 * reading of arguments and the handler's answer. A small command table stands in for the real one,
 * and its handlers mostly echo what they read, so a test can see the decoded values. Harness joins
 * the table to a task runtime and turns the reply callback into a plain return value. The last
 * test also uses the path check and the argument reader directly, without a dispatcher.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

using namespace zentho;
using namespace zentho::app;

namespace {

// Empty on purpose: deal_file looks a state up by this type, and only whether one is registered
// matters.
struct FakeIndexState {};

// A small table with one command of each reading shape.
CommandTable test_table() {
  // The handlers read their arguments in the order written, and the first one that fails decides
  // the error reply. The tests rely on that order, for example when an empty object is reported as
  // a missing fen.
  CommandTable t;
  t.add({"mate_check", Mode::Main, [](CommandContext& c) {
           ZENTHO_ARG(fen, c.args.required<std::string>("fen"));
           ZENTHO_ARG(side, c.args.optional<std::string>("side"));
           ZENTHO_ARG(max_moves, c.args.optional<std::uint8_t>("maxMoves"));
           ZENTHO_ARG(exact, c.args.optional<bool>("exact"));
           // An absent optional is echoed as JSON null, so the reply has the same four keys
           // whatever was sent.
           Json out = {{"fen", fen},
                       {"side", side ? Json(*side) : Json()},
                       {"maxMoves", max_moves ? Json(*max_moves) : Json()},
                       {"exact", exact ? Json(*exact) : Json()}};
           return Reply::ok(out);
         }});
  t.add({"deal_file", Mode::Task, [](CommandContext& c) {
           // Read before the keyed arguments, so a missing state is reported even when model and
           // path are missing too.
           ZENTHO_ARG(state, c.args.state<FakeIndexState>("state"));
           ZENTHO_ARG(model, c.args.required<std::string>("model"));
           ZENTHO_ARG(path, c.args.required<std::string>("path"));
           (void)state;
           return Reply::ok(model + path);
         }});
  // Reads no argument at all, which makes it the probe for names, labels and payload kinds:
  // nothing in its handler can fail.
  t.add({"stop", Mode::Task, [](CommandContext&) { return Reply::ok(true); }});
  t.add({"open_ztl_zt", Mode::Task, [](CommandContext& c) {
           ZENTHO_ARG(index, c.args.required<std::uint64_t>("index"));
           // Keeps the low eight bits of the index: 7 gives the single byte 7, and 263 would give
           // the same.
           return Reply::binary(Bytes{static_cast<std::uint8_t>(index)});
         }});
  t.add({"get_neighbor_chess_file", Mode::Task, [](CommandContext& c) {
           ZENTHO_ARG(index, c.args.required<std::int32_t>("index"));
           return Reply::ok(index);
         }});
  t.add({"save_file_to_disk", Mode::Main, [](CommandContext& c) {
           ZENTHO_ARG(bytes, c.args.required<Bytes>("bytes"));
           return Reply::ok(bytes.size());
         }});
  return t;
}

struct Harness {
  // The order of these members matters: the dispatcher is built last from the others, and is
  // destroyed first while the runtime and the event sink still exist.
  TaskRuntime runtime{2, 2};
  NullEventSink events;
  AppHandle app;
  Dispatcher dispatcher;
  // The comma expression fills in the two pointers of app before app itself is handed to the
  // dispatcher; a constructor body would run too late for that.
  Harness() : dispatcher((app.runtime = &runtime, app.events = &events, app), test_table()) {}

  // Sends one call and waits for its reply.
  Reply call(const std::string& name, Payload payload, const std::string& label = "main") {
    // A task command may answer after handle has returned, so the reply travels through a promise.
    // It takes one value: a second reply to the same call would make set_value throw.
    std::promise<Reply> p;
    auto f = p.get_future();
    // Unlike dispatch_command, handle also answers unknown names, with an error reply, so waiting
    // on the future works for every name the tests send.
    dispatcher.handle({name, std::move(payload), label, [&p](Reply r) { p.set_value(std::move(r)); }});
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
};

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. If the reply is no error, the failure is recorded and the error text is still
// compared by the caller.
std::string error_of(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  return r.error;
}

}  // namespace

TEST(Dispatcher, UnknownNamesAreMatchedExactly) {
  Harness h;
  // Each name is one small step from a real one: case, a trailing space, a hyphen for the
  // underscore, or nothing at all. The lookup neither trims nor folds case, and the error repeats
  // the name as it was sent, so the empty name leaves two spaces in a row.
  for (std::string name : {"STOP", "stop ", "Stop", "mate-check", ""}) {
    EXPECT_EQ(error_of(h.call(name, Json::object())), "Command " + name + " not found") << name;
  }
  EXPECT_EQ(h.call("stop", Json::object()).json, true);
}

TEST(Dispatcher, GuardRefusesDownloadWindowsOnly) {
  Harness h;
  const std::string refusal = "下载网页不能调用Zentho命令";
  // The guard matches a prefix that ends in a hyphen, so the bare prefix is refused as well. An
  // unknown command gets the same refusal, which shows that the guard comes before the lookup and
  // does not reveal which names exist.
  for (std::string label : {"browser-download-", "browser-download-x1"}) {
    EXPECT_EQ(error_of(h.call("stop", Json::object(), label)), refusal);
    EXPECT_EQ(error_of(h.call("no_such_command", Json::object(), label)), refusal);
  }
  // These fall just outside the prefix: one lacks the final hyphen, one differs in case.
  for (std::string label : {"browser-download", "Browser-download-x", "main"}) {
    EXPECT_EQ(h.call("stop", Json::object(), label).kind, Reply::Kind::Json) << label;
  }
}

TEST(Dispatcher, StrictArgumentTypes) {
  Harness h;
  // The rows separate two kinds of error. A value of the wrong JSON type, such as "3" or 2.5, is
  // an invalid type, while an integer outside 0 to 255, such as 300 or -1, is an invalid value. An
  // array payload has no keys, so it reads like an empty object. Null is accepted for an optional
  // argument and refused for a required one.
  struct Case {
    Json payload;
    std::string error;  // empty: success
  } cases[] = {
      {{{"fen", "x"}, {"maxMoves", nullptr}}, ""},
      {{{"fen", "x"}, {"maxMoves", 255}}, ""},
      {{{"fen", "x"}, {"maxMoves", "3"}},
       "invalid args `maxMoves` for command `mate_check`: invalid type: string \"3\", expected u8"},
      {{{"fen", "x"}, {"maxMoves", 300}},
       "invalid args `maxMoves` for command `mate_check`: invalid value: integer `300`, expected u8"},
      {{{"fen", "x"}, {"maxMoves", -1}},
       "invalid args `maxMoves` for command `mate_check`: invalid value: integer `-1`, expected u8"},
      {{{"fen", "x"}, {"maxMoves", 2.5}},
       "invalid args `maxMoves` for command `mate_check`: invalid type: floating point `2.5`, expected u8"},
      {{{"fen", "x"}, {"exact", 1}},
       "invalid args `exact` for command `mate_check`: invalid type: integer `1`, expected a boolean"},
      {Json::object(),
       "invalid args `fen` for command `mate_check`: command mate_check missing required key fen"},
      {Json::array({1, 2}),
       "invalid args `fen` for command `mate_check`: command mate_check missing required key fen"},
      {{{"fen", nullptr}},
       "invalid args `fen` for command `mate_check`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    Reply r = h.call("mate_check", c.payload);
    if (c.error.empty())
      EXPECT_EQ(r.kind, Reply::Kind::Json) << c.payload.dump() << r.error;
    else
      EXPECT_EQ(error_of(r), c.error) << c.payload.dump();
  }
  // A key that the command never reads is ignored, and a null optional arrives in the handler as
  // absent.
  Reply ok = h.call("mate_check", Json{{"fen", "x"}, {"maxMoves", nullptr}, {"unknown", 1}});
  EXPECT_TRUE(ok.json["maxMoves"].is_null());
}

TEST(Dispatcher, BytesPayloadAndStates) {
  Harness h;
  // Bytes carry no keys, so the error names the kind of payload instead of calling fen a missing
  // key.
  EXPECT_EQ(error_of(h.call("mate_check", Bytes{1, 2})),
            "invalid args `fen` for command `mate_check`: command mate_check expected a value for "
            "key fen but the IPC call used a bytes payload");
  // Commands that read no keyed argument ignore the payload.
  EXPECT_EQ(h.call("stop", Bytes{1}).json, true);
  // The state comes first in deal_file's order, then the first keyed argument.
  EXPECT_EQ(error_of(h.call("deal_file", Json::object())),
            "state not managed for field `state` on command `deal_file`. You must call "
            "`.manage()` before using this command");
  // Registered after the dispatcher was built and still found by it. The same empty call now gets
  // past the state and fails at model, the next argument read.
  h.app.states.manage(std::make_shared<FakeIndexState>());
  EXPECT_EQ(error_of(h.call("deal_file", Json::object())),
            "invalid args `model` for command `deal_file`: command deal_file missing required key model");
  EXPECT_EQ(h.call("deal_file", Json{{"model", "a"}, {"path", "b"}}).json, "ab");
}

TEST(Dispatcher, IntegerRangesAndByteReplies) {
  Harness h;
  // A negative index is refused, not wrapped round to a huge unsigned number.
  EXPECT_EQ(error_of(h.call("open_ztl_zt", Json{{"index", -1}})),
            "invalid args `index` for command `open_ztl_zt`: invalid value: integer `-1`, expected u64");
  Reply b = h.call("open_ztl_zt", Json{{"index", 7}});
  ASSERT_EQ(b.kind, Reply::Kind::Bytes);
  EXPECT_EQ(b.bytes, Bytes{7});
  EXPECT_EQ(h.call("get_neighbor_chess_file", Json{{"index", -3}}).json, -3);
  // A JSON array of numbers is read as bytes, each within 0 to 255. One element out of range, like
  // 256, fails the whole argument, and the message names that element.
  EXPECT_EQ(h.call("save_file_to_disk", Json{{"bytes", {1, 2, 255}}}).json, 3);
  EXPECT_EQ(error_of(h.call("save_file_to_disk", Json{{"bytes", {1, 256}}})),
            "invalid args `bytes` for command `save_file_to_disk`: invalid value: integer `256`, expected u8");
}

TEST(Dispatcher, TaskCommandsReplyAfterDispatchReturns) {
  Harness h;
  std::promise<Reply> p;
  auto f = p.get_future();
  // The return value only says whether the name is known. It is true here although the command
  // itself fails, and that error arrives through the callback.
  bool known = h.dispatcher.dispatch_command(
      {"deal_file", Json::object(), "main", [&p](Reply r) { p.set_value(std::move(r)); }});
  EXPECT_TRUE(known);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(f.get().error.find("state not managed"), std::string::npos);
  // For an unknown name the callback is left uncalled, so a direct caller has to answer on its own
  // when this returns false.
  EXPECT_FALSE(h.dispatcher.dispatch_command({"nope", Json::object(), "main", [](Reply) {
                                                ADD_FAILURE() << "unknown names are not answered";
                                              }}));
}

TEST(Dispatcher, NulInAnyPathArgumentIsRefusedBeforeDecoding) {
  // The length is given because the constructor would otherwise stop at the NUL and yield just
  // "a".
  const std::string nul("a\0b", 3);
  const std::string refusal = "路径中含有空字符 (NUL)，无法打开: a\\0b";
  // The check goes by key, not by content: a NUL counts under a key that holds a path, also inside
  // nested arrays and objects. One ztlGames entry shows both sides: its path is checked, its
  // expectedTitles are not.
  struct Case {
    std::string key;
    Json value;
    bool refused;
  } cases[] = {
      {"path", nul, true},
      {"currentPath", nul, true},
      {"dirPath", nul, true},
      {"filePaths", Json::array({"ok", nul}), true},
      {"files", Json::array({nul}), true},
      {"conditions", Json{{"scopes", Json::array({nul})}}, true},
      {"ztlGames", Json::array({Json{{"path", nul}, {"expectedTitles", Json::array({"t"})}}}), true},
      {"sources", Json::array({Json{{"ztlPath", nul}}}), true},
      {"config", Json{{"engine", Json{{"path", nul}}}}, true},
      // Texts that are no paths may hold what they like.
      {"fen", nul, false},
      {"info", Json{{"title", nul}, {"moves", Json::array({Json{{"note", nul}}})}}, false},
      {"ztlGames", Json::array({Json{{"path", "p"}, {"expectedTitles", Json::array({nul})}}}), false},
  };
  for (const auto& c : cases) {
    auto got = nul_in_path_value(c.key, c.value);
    EXPECT_EQ(got.has_value(), c.refused) << c.key;
    if (got) EXPECT_EQ(*got, refusal) << c.key;
  }
  // Through the reader, required and optional alike, before the value is decoded.
  StateRegistry states;
  Payload payload = Json{{"parentPath", nul}, {"filePaths", Json::array({nul})}};
  ArgReader args("create_ztl", payload, states);
  auto r = args.optional<std::string>("parentPath");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refusal);
  // Read as plain Json, which a list of strings satisfies, so the refusal can only come from the
  // path check. The message also lacks the "invalid args" opening that decoding errors have.
  auto list = args.required<Json>("filePaths");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), refusal);
}
