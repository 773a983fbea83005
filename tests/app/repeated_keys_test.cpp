// Arguments read from a JSON text that repeats a key: the strict readers refuse them with
// their duplicate-field text, as they would have seen the key twice.
#include "app/commands.h"
#include "app/records_args.h"
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <future>

using namespace zentho;
using namespace zentho::app;

namespace {

struct Harness {
  TaskRuntime runtime{2, 2};
  NullEventSink events;
  AppHandle app;
  Dispatcher dispatcher;
  static CommandTable table() {
    CommandTable t = build_command_table();
    // A record argument and an argument of any JSON, as the command rows read them.
    t.add({"zz_game", Mode::Task, [](CommandContext& c) {
             ZENTHO_ARG(game, c.args.required<records::ChessInfo>("game"));
             return Reply::ok(game.title);
           }});
    t.add({"zz_any", Mode::Main, [](CommandContext& c) {
             ZENTHO_ARG(value, c.args.optional<Json>("value"));
             return Reply::ok(value ? *value : Json());
           }});
    return t;
  }
  Harness() : dispatcher((app.runtime = &runtime, app.events = &events, app), table()) {}

  // Reads the text as the command channel does and sends the call.
  Reply call(const std::string& name, const std::string& text) {
    std::vector<JsonDuplicateKey> dups;
    JsonReadOptions options;
    options.duplicates = &dups;
    auto payload = read_json(text, options);
    EXPECT_TRUE(payload.ok()) << payload.error();
    std::promise<Reply> p;
    auto f = p.get_future();
    dispatcher.handle({name, std::move(payload).value(), "main", [&p](Reply r) { p.set_value(std::move(r)); },
                       std::move(dups)});
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
};

constexpr const char* kKing = R"({"x":4,"y":9,"square":"w","piece_type":"k"})";

}  // namespace

TEST(RepeatedKeys, StrictReadersRefuseThem) {
  Harness h;
  const std::string king = kKing;
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"get_point_and_eats",
       R"({"pieces":[)" + king + R"(,{"x":0,"x":1,"y":0,"square":"b","piece_type":"k"}],"selected":)" + king + "}",
       "invalid args `pieces` for command `get_point_and_eats`: duplicate field `x`"},
      {"get_point_and_eats",
       R"({"pieces":[)" + king + R"(],"selected":{"x":4,"y":9,"square":"w","square":"b","piece_type":"k"}})",
       "invalid args `selected` for command `get_point_and_eats`: duplicate field `square`"},
      {"engine", R"({"info":{"fen":"4k4/9/9/9/9/9/9/9/9/4K4 w","fen":"4k4/9/9/9/9/9/9/9/9/4K4 b"}})",
       "invalid args `info` for command `engine`: duplicate field `fen`"},
      {"zz_game", R"({"game":{"title":"a","moves":[],"title":"b"}})", "invalid args `game` for command `zz_game`: duplicate field `title`"},
      // The argument's own key given twice.
      {"mate_check", R"({"fen":"3k5/9/9/9/9/9/9/9/4R4/3K5 w","fen":"x","maxMoves":1})",
       "invalid args `fen` for command `mate_check`: duplicate field `fen`"},
      {"mate_check", R"({"fen":"3k5/9/9/9/9/9/9/9/4R4/3K5 w","maxMoves":1,"maxMoves":null})",
       "invalid args `maxMoves` for command `mate_check`: duplicate field `maxMoves`"},
  };
  for (const auto& c : cases) {
    Reply r = h.call(c.name, c.text);
    ASSERT_EQ(r.kind, Reply::Kind::Error) << c.text;
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(RepeatedKeys, OnlyTheArgumentsReadCount) {
  Harness h;
  // A repeat under a key no argument reads, or inside a value of any JSON, is no error.
  Reply r = h.call("mate_check", R"({"fen":"3k5/9/9/9/9/9/9/9/4R4/3K5 w","maxMoves":1,"extra":{"a":1,"a":2}})");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  EXPECT_EQ(r.json["mate_in"], 1);
  r = h.call("zz_any", R"({"value":{"a":1,"a":2}})");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  EXPECT_EQ(r.json, (Json{{"a", 2}}));
  EXPECT_EQ(h.call("zz_any", R"({"value":1,"value":2})").error,
            "invalid args `value` for command `zz_any`: duplicate field `value`");
}
