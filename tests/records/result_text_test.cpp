/*
 * Pins down how free text is turned into a game result and a pair of players, using tables of
 * input and expected output. Results are the codes 1 for a red win, 2 for a black win, 3 for a
 * draw and 0 for none known. The later tests cover the smaller text steps on their own: cleaning a
 * title, taking a result word off its front, and trimming brackets and spaces.
 */
#include "records/result_text.h"

#include <gtest/gtest.h>

namespace zentho::records {
namespace {

TEST(ParseResultText, WordTable) {
  struct Case {
    const char* text;
    bool recognised;
    int code;
  };
  const Case cases[] = {
      {"1-0", true, 1},      {"  1-0 \t", true, 1}, {"红胜", true, 1},    {"红方胜", true, 1},
      {"红先胜", true, 1},   {"0-1", true, 2},      {"黑胜", true, 2},    {"黑方胜", true, 2},
      {"黑先胜", true, 2},   {"1/2-1/2", true, 3},  {"0.5", true, 3},     {"和", true, 3},
      {"平", true, 3},       {"和棋", true, 3},     {"和局", true, 3},    {"平局", true, 3},
      {"*", true, 0},        {"未知", true, 0},     {"\u3000和棋\u3000", true, 3},
      {"1–0", false, 0},     {"1:0", false, 0},     {"RED", false, 0},    {"", false, 0},
      {"红胜 ", true, 1},    {"红 胜", false, 0},   {"1-0 红胜", false, 0},
  };
  for (const auto& c : cases) {
    // Both fields are needed because code 0 is ambiguous: "*" is a recognised unknown result,
    // while "RED" is not recognised at all. The whole trimmed text must match, so "1-0 红胜" fails
    // although each half is valid.
    auto r = parse_result_text(c.text);
    EXPECT_EQ(r.recognised, c.recognised) << c.text;
    EXPECT_EQ(r.code, c.code) << c.text;
  }
}

TEST(InferResultFromText, Titles) {
  struct Case {
    const char* text;
    bool found;
    const char* red;
    const char* black;
    int result;
  };
  // 先 makes the first name red and 后 makes it black, and the code follows the colours, not the
  // name order. In "王一后负李二" the first player is black and loses, so 李二 is red and the result is 1.
  const Case cases[] = {
      {"王一先负李二.xqf", true, "王一", "李二", 2},
      {"王一后胜李二", true, "李二", "王一", 2},
      {"王一先胜李二", true, "王一", "李二", 1},
      {"王一后和李二", true, "李二", "王一", 3},
      {"棋谱/2020/王一先和李二.pgn", true, "王一", "李二", 3},
      {"D:\\棋谱\\王一后负李二.xqf", true, "李二", "王一", 1},
      {"王一 vs 李二 红胜", true, "王一", "李二", 1},
      {"王一 vs 李二", true, "王一", "李二", 0},
      {"王一 负 李二", true, "王一", "李二", 2},
      {"王一 和 李二", true, "王一", "李二", 3},
      {"王一 对阵 李二", true, "王一", "李二", 0},
      {"王一VS李二 0-1", true, "王一", "李二", 2},
      {"王一 vs 李二 (红胜)", true, "王一", "李二", 0},
      {"红胜 王一 vs 李二", true, "王一", "李二", 1},
      {"王一 vs 0-1 李二", true, "王一", "李二", 2},
      {"[第一轮] 王一先胜李二", true, "王一", "李二", 1},
      {"王一 （决赛） 先胜 李二", true, "王一", "李二", 1},
      {"王一先胜李二(3)", true, "王一", "李二", 1},
      {"王一先胜李二（3）", true, "王一", "李二", 1},
      {"王一先胜李二 红胜", true, "王一", "李二", 1},  // order separator keeps its own code
      {"王一先负李二 红胜", true, "王一", "李二", 2},
      {"王一 红胜", false, "", "", 0},
      {"1.5 王一先胜李二", false, "", "", 0},
      {"先胜李二", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = infer_result_from_text(c.text);
    ASSERT_EQ(r.has_value(), c.found) << c.text;
    // Rows that expect no result stop here, before r is dereferenced, so their name and result
    // columns are not compared.
    if (!r) continue;
    EXPECT_EQ(r->red_player, c.red) << c.text;
    EXPECT_EQ(r->black_player, c.black) << c.text;
    EXPECT_EQ(r->result, c.result) << c.text;
  }
}

TEST(CleanTitleText, Cases) {
  // A closing number such as (2) is dropped, but (二) and () stay. Brackets around the whole title
  // are removed and the text inside is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"  甲先胜乙  ", "甲先胜乙"},
      {"甲先胜乙(2)", "甲先胜乙"},
      {"甲先胜乙 （12）", "甲先胜乙"},
      {"甲先胜乙(二)", "甲先胜乙(二)"},
      {"甲先胜乙()", "甲先胜乙()"},
      {"【甲先胜乙】", "甲先胜乙"},
      {"甲 [第一轮] 先胜 (决赛) 乙", "甲 先胜 乙"},
      {"[2020]甲先胜乙", "甲先胜乙"},
      {"（全国赛）甲  先胜\u3000乙", "甲 先胜 乙"},
      {"[未闭合 甲先胜乙", "[未闭合 甲先胜乙"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_title_text(in), out) << in;
}

TEST(ResultTextHelpers, PrefixBracketsOpeners) {
  struct Prefix {
    const char* text;
    std::optional<std::uint8_t> code;
    const char* rest;
  };
  // The longest result word has to win: if 和 were taken from "和棋王一", the rest would be "棋王一". A
  // partial "1/2" is no result and stays in the text.
  const Prefix prefixes[] = {
      {" 红胜 王一 ", 1, "王一"}, {"1/2-1/2 王一", 3, "王一"}, {"0-1王一", 2, "王一"},
      {"和棋王一", 3, "王一"},    {"王一", std::nullopt, "王一"}, {"1/2王一", std::nullopt, "1/2王一"},
  };
  for (const auto& p : prefixes) {
    auto [code, rest] = strip_result_prefix(p.text);
    EXPECT_EQ(code, p.code) << p.text;
    EXPECT_EQ(rest, p.rest) << p.text;
  }
  EXPECT_TRUE(is_bracketed("()"));
  EXPECT_TRUE(is_bracketed("（决赛）"));
  EXPECT_TRUE(is_bracketed("【a】"));
  EXPECT_FALSE(is_bracketed("("));
  EXPECT_FALSE(is_bracketed("(a]"));
  EXPECT_FALSE(is_bracketed("a(b)"));
  EXPECT_FALSE(is_bracketed("）"));  // one character
  // Openers and spaces are removed in whatever mix they come, while a closing bracket stops the
  // trimming.
  EXPECT_EQ(trim_trailing_openers("王一 （ ( 【[ "), "王一");
  EXPECT_EQ(trim_trailing_openers("王一)"), "王一)");
  EXPECT_EQ(trim_unicode("\u3000 a b\t\u00a0"), "a b");
}

}  // namespace
}  // namespace zentho::records
