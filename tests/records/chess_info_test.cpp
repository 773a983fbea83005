/*
 * Pins how a game record passes between JSON and ChessInfo. Helpers build a valid game object, a
 * valid move and the positional array form; a test then spoils one part and compares the exact
 * error text, or reads the value and compares its fields. One test goes full circle, from record
 * to ordered JSON to text and back to an equal record. Throughout, the shapes that next can take
 * (absent or null, one id, a list of ids) must stay distinct. The helpers for next ids and result
 * texts are checked last.
 */
#include "records/chess_info.h"

#include <gtest/gtest.h>

#include <string>

namespace zentho::records {
namespace {

using nlohmann::json;

// The 20 keys that a game object must carry.
json required_keys() {
  // Nineteen texts and the numeric position. The other two of the 22 fields, moves and
  // chess_nature, are left out because an object may lack them. A value such as "v-title" repeats
  // its key, so a field filled from the wrong key shows up.
  json o = json::object();
  for (const char* k : {"title", "ecco", "author", "result", "red_player", "black_player",
                        "red_team", "black_team", "red_time", "black_time", "event", "site",
                        "category", "date", "round", "table", "referee", "time_control",
                        "recorder"})
    o[k] = std::string("v-") + k;
  o["position"] = 0;
  return o;
}

json root_move() {
  // Has all eight move keys, so a case can change or remove one and leave a single fault.
  return json{{"id", "root"}, {"from", ""}, {"to", ""}, {"piece", ""}, {"notation", ""},
              {"note", "开局"}, {"fen", "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w"},
              {"next", "1.a"}};
}

json full_array() {
  // The array form is positional: title at 0, moves at 1, texts at 2 to 20 and position at 21.
  // Each text carries its own index, so "t2" must arrive in ecco and "t20" in recorder.
  json a = json::array();
  a.push_back("标题");
  a.push_back(json::array());
  for (int i = 2; i < 21; ++i) a.push_back("t" + std::to_string(i));
  a.push_back(1);
  return a;
}

// Success becomes "<ok>", so a value accepted by mistake fails the comparison with a readable
// text.
std::string err(const json& v) {
  auto r = chess_info_from_json(v);
  return r ? std::string("<ok>") : r.error();
}

TEST(NewChessInfo, DefaultTitleAndEmptyFields) {
  ChessInfo g = new_chess_info({});
  EXPECT_EQ(g.title, "默认名称");
  EXPECT_TRUE(g.moves.empty());
  EXPECT_EQ(g.position, 0);
  // Apart from the default title, a new record must equal a default-constructed one, which covers
  // the fields not checked singly.
  ChessInfo empty;
  empty.title = g.title;
  EXPECT_EQ(g, empty);

  Move m{"root", "", "", "", "", "", "fen", std::nullopt};
  ChessInfo with = new_chess_info({m});
  ASSERT_EQ(with.moves.size(), 1u);
  ChessInfo copy = clone_chess_info(with);
  // Changing the clone must leave the source alone, so the moves have to be copied and not shared.
  copy.moves[0].note = "changed";
  EXPECT_EQ(with.moves[0].note, "");
}

TEST(ChessInfoFromJson, ObjectWithOnlyRequiredKeys) {
  auto r = chess_info_from_json(required_keys());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->moves.empty());
  EXPECT_EQ(r->chess_nature, "");
  EXPECT_EQ(r->title, "v-title");
  EXPECT_EQ(r->recorder, "v-recorder");
  EXPECT_EQ(r->time_control, "v-time_control");
}

TEST(ChessInfoFromJson, ObjectReadsEveryFieldAndIgnoresUnknownKeys) {
  json o = required_keys();
  o["chess_nature"] = "残局";
  o["position"] = 1;
  o["filePath"] = 42;  // sent by the page, not ours
  json mv = root_move();
  // Unknown keys are skipped inside a move as well, whatever type their value has.
  mv["comment"] = {1, 2};
  o["moves"] = json::array({mv});
  auto r = chess_info_from_json(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->chess_nature, "残局");
  EXPECT_EQ(r->position, 1);
  ASSERT_EQ(r->moves.size(), 1u);
  EXPECT_EQ(r->moves[0].note, "开局");
  EXPECT_EQ(r->moves[0].next, std::optional<Next>(Next{std::string("1.a")}));
}

TEST(ChessInfoFromJson, ErrorTexts) {
  struct Case {
    const char* name;
    json value;
    std::string error;
  };
  auto with = [](const char* key, json v) {
    // Starts from a fresh valid object on each call, so faults from different cases never add up.
    json o = required_keys();
    o[key] = std::move(v);
    return o;
  };
  auto without = [](const char* key) {
    json o = required_keys();
    o.erase(key);
    return o;
  };
  auto move_with = [&](const char* key, json v) {
    json m = root_move();
    // A discarded value cannot occur in parsed JSON, so it serves as the signal to remove the key.
    // A null could not do that, since null is itself a value under test.
    if (v.is_discarded()) m.erase(key); else m[key] = std::move(v);
    return with("moves", json::array({m}));
  };
  json discard = json::value_t::discarded;
  json a21 = full_array();
  // Drops position, the last element, which leaves 21.
  a21.erase(a21.size() - 1);
  json a23 = full_array();
  a23.push_back("extra");

  // For a short array the reported length is the index of the first required element that is
  // missing, not the array's size. With one element, moves (index 1) takes its default and ecco
  // (index 2) is missing, hence "invalid length 2". With three, chess_nature (3) is defaulted and
  // author (4) is missing, hence 4. Elements are read in order, so a wrong type at index 0 is
  // reported before the length. A number written with a fraction or an exponent is a float and is
  // refused for position even when it is whole, as 1e2 is.
  const Case cases[] = {
      {"null value", json(nullptr), "invalid type: null, expected struct ChessInfo"},
      {"string value", json("x"), "invalid type: string \"x\", expected struct ChessInfo"},
      {"number value", json(3), "invalid type: integer `3`, expected struct ChessInfo"},
      {"missing position", without("position"), "missing field `position`"},
      {"missing title first in order", [&] { json o = without("title"); o.erase("recorder"); return o; }(),
       "missing field `title`"},
      {"null text", with("red_time", nullptr), "invalid type: null, expected a string"},
      {"number text", with("event", 5), "invalid type: integer `5`, expected a string"},
      {"bool text", with("site", true), "invalid type: boolean `true`, expected a string"},
      {"array text", with("date", json::array()), "invalid type: sequence, expected a string"},
      {"position 256", with("position", 256), "invalid value: integer `256`, expected u8"},
      {"position -1", with("position", -1), "invalid value: integer `-1`, expected u8"},
      {"position 1.0", with("position", 1.0), "invalid type: floating point `1.0`, expected u8"},
      {"position 1e2", with("position", json::parse("1e2")),
       "invalid type: floating point `100.0`, expected u8"},
      {"position text", with("position", "1"), "invalid type: string \"1\", expected u8"},
      // Floating-point numbers are named in plain decimal form, never with an exponent.
      {"position 1e16", with("position", json::parse("1e16")),
       "invalid type: floating point `10000000000000000.0`, expected u8"},
      {"position 1.5e-7", with("position", json::parse("1.5e-7")),
       "invalid type: floating point `0.00000015`, expected u8"},
      {"position -0.0", with("position", json::parse("-0.0")), "invalid type: floating point `-0.0`, expected u8"},
      {"position null", with("position", nullptr), "invalid type: null, expected u8"},
      {"moves object", with("moves", json::object()), "invalid type: map, expected a sequence"},
      {"moves null", with("moves", nullptr), "invalid type: null, expected a sequence"},
      {"move not a record", with("moves", json::array({"root"})),
       "invalid type: string \"root\", expected struct Move"},
      {"move without fen", move_with("fen", discard), "missing field `fen`"},
      {"move without id", move_with("id", discard), "missing field `id`"},
      {"move note null", move_with("note", nullptr), "invalid type: null, expected a string"},
      {"next number", move_with("next", 5), "data did not match any variant of untagged enum Next"},
      {"next mixed array", move_with("next", json::array({"a", 1})),
       "data did not match any variant of untagged enum Next"},
      {"next object", move_with("next", json::object()),
       "data did not match any variant of untagged enum Next"},
      {"array of 21", a21, "invalid length 21, expected struct ChessInfo with 22 elements"},
      {"array of 23", a23, "invalid length 23, expected fewer elements in array"},
      {"array of 0", json::array(), "invalid length 0, expected struct ChessInfo with 22 elements"},
      {"array of 1", json::array({"t"}), "invalid length 2, expected struct ChessInfo with 22 elements"},
      {"array of 3", json::array({"t", json::array(), "e"}),
       "invalid length 4, expected struct ChessInfo with 22 elements"},
      {"array bad element before length", json::array({5}),
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.value), c.error) << c.name;
}

TEST(ChessInfoFromJson, AcceptedEdgeValues) {
  json o = required_keys();
  // Position takes the whole 0 to 255 range; reading does not limit it to 0 and 1.
  for (int p : {0, 1, 200, 255}) {
    o["position"] = p;
    auto r = chess_info_from_json(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->position, p);
  }
  auto r = chess_info_from_json(full_array());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, "标题");
  // Index 2 comes right after moves, so a reader that skipped or misplaced moves would shift this
  // text.
  EXPECT_EQ(r->ecco, "t2");
  EXPECT_EQ(r->recorder, "t20");
  EXPECT_EQ(r->position, 1);
}

TEST(MoveFromJson, ObjectAndArrayForms) {
  struct Case {
    const char* name;
    json value;
    std::string error;  // empty: accepted
    std::optional<Next> next;
  };
  // Leaves out note, which a move object may lack. A discarded next removes the key altogether,
  // while null keeps the key with a null value; both must read as no next.
  auto obj = [](json next) {
    json m{{"id", "1.a"}, {"from", "7,7"}, {"to", "4,7"}, {"piece", "wc"}, {"notation", "炮二平五"},
           {"fen", "f"}};
    if (!next.is_discarded()) m["next"] = std::move(next);
    return m;
  };
  // Builds the first n elements of the array form: seven texts, then null in the place of next,
  // then surplus texts from the ninth on.
  auto arr = [](std::size_t n) {
    json a = json::array();
    const char* f[] = {"1.a", "7,7", "4,7", "wc", "炮二平五", "note", "f"};
    for (std::size_t i = 0; i < n && i < 7; ++i) a.push_back(f[i]);
    if (n >= 8) a.push_back(nullptr);
    for (std::size_t i = 8; i < n; ++i) a.push_back("x");
    return a;
  };
  using Ids = std::vector<std::string>;
  // Lists keep their shape: a list of one id does not turn into a plain string, and an empty list
  // is not the same as no next. In the array form note (index 5) may be missing but fen (6) may
  // not, so five elements report length 6. Unlike in an object, next must be present in the array,
  // if only as null, so seven elements are refused.
  const Case cases[] = {
      {"no note, no next", obj(json::value_t::discarded), "", std::nullopt},
      {"next null", obj(nullptr), "", std::nullopt},
      {"next string", obj("2.b"), "", Next{std::string("2.b")}},
      {"next list of one", obj(json::array({"2.b"})), "", Next{Ids{"2.b"}}},
      {"next list of two", obj(json::array({"2.b", "2.c"})), "", Next{Ids{"2.b", "2.c"}}},
      {"next empty list", obj(json::array()), "", Next{Ids{}}},
      {"array of 8", arr(8), "", std::nullopt},
      {"array with next", json::array({"i", "", "", "", "", "", "f", json::array({"a"})}), "",
       Next{Ids{"a"}}},
      {"array of 0", arr(0), "invalid length 0, expected struct Move with 8 elements", {}},
      {"array of 4", arr(4), "invalid length 4, expected struct Move with 8 elements", {}},
      {"array of 5", arr(5), "invalid length 6, expected struct Move with 8 elements", {}},
      {"array of 6", arr(6), "invalid length 6, expected struct Move with 8 elements", {}},
      {"array of 7", arr(7), "invalid length 7, expected struct Move with 8 elements", {}},
      {"array of 9", arr(9), "invalid length 9, expected fewer elements in array", {}},
      {"number", json(1.5), "invalid type: floating point `1.5`, expected struct Move", {}},
  };
  for (const auto& c : cases) {
    auto r = move_from_json(c.value);
    if (c.error.empty()) {
      // The error text is streamed only when the assertion fails, which is when the result holds
      // one.
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->next, c.next) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(ChessInfoJson, WritesAllKeysInOrderAndReadsBack) {
  // The five moves cover the shapes of next: a list of two, a string, a list of one, none, and an
  // empty list.
  ChessInfo g = new_chess_info({
      Move{"root", "", "", "", "", "开局", "fen0", Next{std::vector<std::string>{"1.a", "1.b"}}},
      Move{"1.a", "7,7", "4,7", "wc", "炮二平五", "", "fen1", Next{std::string("2.c")}},
      Move{"1.b", "1,9", "2,7", "wn", "马八进七", "", "fen2", Next{std::vector<std::string>{"2.d"}}},
      Move{"2.c", "7,0", "6,2", "bn", "马８进７", "", "fen3", std::nullopt},
      Move{"2.d", "7,0", "6,2", "bn", "马８进７", "", "fen4", Next{std::vector<std::string>{}}},
  });
  g.chess_nature = "全局";
  g.red_player = "甲";
  g.position = 1;
  auto j = chess_info_to_json(g);
  std::vector<std::string> keys;
  // The keys are collected by iteration because comparing JSON objects could hide a changed order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "title", "moves", "ecco", "chess_nature", "author", "result", "red_player", "black_player",
      "red_team", "black_team", "red_time", "black_time", "event", "site", "category", "date",
      "round", "table", "referee", "time_control", "recorder", "position"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["moves"][0].dump(),
            R"({"id":"root","from":"","to":"","piece":"","notation":"","note":"开局","fen":"fen0","next":["1.a","1.b"]})");
  EXPECT_EQ(j["moves"][1]["next"], "2.c");
  EXPECT_TRUE(j["moves"][2]["next"].is_array());
  // A missing next is written as an explicit null; the key is not dropped.
  EXPECT_TRUE(j["moves"][3]["next"].is_null());
  EXPECT_EQ(j["position"], 1);

  // Round trip through text, as the page sends it.
  auto back = chess_info_from_json(json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error();
  // Equality includes the shape of next, so the list of one and the empty list must come back as
  // lists.
  EXPECT_EQ(*back, g);
}

TEST(NextHelpers, IdsAndReaderForm) {
  Move m;
  EXPECT_TRUE(next_ids(m).empty());
  m.next = Next{std::string("a")};
  ASSERT_EQ(next_ids(m).size(), 1u);
  EXPECT_EQ(next_ids(m)[0], "a");
  m.next = Next{std::vector<std::string>{"a", "b"}};
  EXPECT_EQ(next_ids(m).size(), 2u);

  // Building from ids picks the simplest shape: none gives no next, one gives a string, two or
  // more give a list. A list of one therefore comes from reading JSON and not from this helper.
  EXPECT_EQ(make_next({}), std::nullopt);
  EXPECT_EQ(make_next({"a"}), std::optional<Next>(Next{std::string("a")}));
  EXPECT_EQ(make_next({"a", "b"}), std::optional<Next>(Next{std::vector<std::string>{"a", "b"}}));
}

TEST(GameResultText, CanonicalTexts) {
  EXPECT_EQ(game_result_text(GameResult::RedWins), "1-0");
  EXPECT_EQ(game_result_text(GameResult::BlackWins), "0-1");
  EXPECT_EQ(game_result_text(GameResult::Draw), "1/2-1/2");
  EXPECT_EQ(game_result_text(GameResult::Unknown), "*");
  EXPECT_EQ(game_result_from_code(2), GameResult::BlackWins);
  // A code without a result of its own maps to Unknown and is not an error.
  EXPECT_EQ(game_result_from_code(9), GameResult::Unknown);
}

}  // namespace
}  // namespace zentho::records
