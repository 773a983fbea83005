/*
 * Feeds literal and generated JSON texts to the reader and checks the value or the error text that
 * comes back, then checks the size-bounded writer against the library's own dump. The helpers
 * build nesting far too deep to write by hand. JsonReadOptions carries what a caller may vary: the
 * depth limit, a list that collects repeated keys, and a switch that turns a repeat into an error.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

using zentho::JsonDuplicateKey;
using zentho::JsonReadOptions;
using zentho::read_json;

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// {"a":{"a":...1...}}
std::string deep_objects(std::size_t depth) {
  std::string s;
  // A level adds five characters, so the 128th brace stands at column 127 * 5 + 1 = 636, the
  // column the depth test expects.
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

}  // namespace

TEST(JsonText, NestingIsLimitedBeforeTheValueIsBuilt) {
  // At most 127 levels are read; the 128th bracket is named by line and column.
  auto ok = read_json(nested(127));
  ASSERT_TRUE(ok.ok()) << ok.error();
  nlohmann::json copy = *ok;  // shallow enough to copy and compare
  EXPECT_EQ(copy, *ok);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {std::string(127, '[') + "{\"a\":" + "[]}", "recursion limit exceeded at line 1 column 128"},
      // Brackets inside strings do not count; lines are counted from 1.
      {"[\"[[[[\",\n" + std::string(127, '[') + std::string(128, ']'),
       "recursion limit exceeded at line 2 column 127"},
      {nested(100000), "recursion limit exceeded at line 1 column 128"},
      {deep_objects(100000), "recursion limit exceeded at line 1 column 636"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error(), c.error);
  }

  JsonReadOptions file;
  file.depth_limit = zentho::kJsonFileDepthLimit;
  EXPECT_TRUE(read_json(nested(511), file).ok());
  EXPECT_FALSE(read_json(nested(512), file).ok());
}

TEST(JsonText, SyntaxErrorsKeepTheParserMessageWithoutPrefix) {
  auto r = read_json("{\"a\": 1");
  ASSERT_FALSE(r.ok());
  // Searching from position 0 for a match at 0 tests the start only, so the rest of the library's
  // wording may vary. The text has seven characters, hence column 8 for its missing end.
  EXPECT_EQ(r.error().rfind("parse error at line 1, column 8", 0), 0u) << r.error();
  EXPECT_FALSE(read_json("1 2").ok());
  EXPECT_FALSE(read_json("").ok());
  auto spaced = read_json(" \n{\"a\": [1, \"x\"]} \n");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(*spaced, nlohmann::json::parse(R"({"a":[1,"x"]})"));
}

TEST(JsonText, RepeatedKeysAreReportedWithTheirPlace) {
  std::vector<JsonDuplicateKey> dups;
  JsonReadOptions opts;
  opts.duplicates = &dups;
  auto r = read_json(R"({"pieces":[{"x":0,"y":1},{"x":0,"x":1,"y":2}],"fen":"a","fen":"b","o":{"k":{"z":1,"z":2}}})",
                     opts);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["fen"], "b");  // the value read is the last one
  EXPECT_EQ((*r)["pieces"][1]["x"], 1);
  ASSERT_EQ(dups.size(), 3u);
  // The path leads to the object that holds the repeat, with array positions as text; the key is
  // kept apart. A repeat in the root object has an empty path.
  EXPECT_EQ(dups[0].path, (std::vector<std::string>{"pieces", "1"}));
  EXPECT_EQ(dups[0].key, "x");
  EXPECT_TRUE(dups[1].path.empty());
  EXPECT_EQ(dups[1].key, "fen");
  EXPECT_EQ(dups[2].path, (std::vector<std::string>{"o", "k"}));
  EXPECT_EQ(dups[2].key, "z");

  // Equal keys in different objects are no repeats.
  dups.clear();
  EXPECT_TRUE(read_json(R"([{"a":1},{"a":2,"b":{"a":3}}])", opts).ok());
  EXPECT_TRUE(dups.empty());

  JsonReadOptions strict;
  strict.refuse_duplicates = true;
  auto refused = zentho::read_ordered_json(R"({"a":{"x":0,"x":1}})", strict);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "duplicate field `x`");
}

TEST(JsonText, BoundedDumpIsTheLibrarysDumpOrNothing) {
  auto v = nlohmann::json::parse(R"({"b":[1,{"c":"é"}],"a":null})");
  const std::string pretty = v.dump(2);
  EXPECT_EQ(zentho::dump_json_within(v, 2, pretty.size()), pretty);
  // The limit is inclusive: exactly pretty.size() bytes pass, and one byte less gives no text at
  // all, not a cut one.
  EXPECT_EQ(zentho::dump_json_within(v, 2, pretty.size() - 1), std::nullopt);
  EXPECT_EQ(zentho::dump_json_within(v, -1, 1000), v.dump());
  nlohmann::ordered_json o = nlohmann::ordered_json::parse(R"({"z":1,"a":2})");
  EXPECT_EQ(zentho::dump_json_within(o, -1, 100), R"({"z":1,"a":2})");
  // Invalid UTF-8 (possible only in values built by code) is written, not thrown.
  nlohmann::json bad = std::string("a\xff");
  // The byte 0xFF becomes U+FFFD, written as EF BF BD, where the library's default dump would
  // throw.
  EXPECT_EQ(zentho::dump_json_within(bad, -1, 100), "\"a\xEF\xBF\xBD\"");
}
