// Pure parts of the engine service: tokens, FEN checks, the request record, info lines and
// win numbers, and the engine_config entries.
#include "engine/engine_start.h"
#include "engine/engine_info.h"
#include "engine/request.h"
#include "engine_test_util.h"
#include "records/chess_board.h"
#include "records/chess_util.h"
#include "records/chess_rules.h"

#include <gtest/gtest.h>

namespace zentho::engine {
namespace {

using nlohmann::json;
// Opening position with only the board and side fields, no counters. Rows run from rank 9 down to
// rank 0 and files from a to i, so h2 is Red's cannon in the eighth row. Moves such as h2e2, h9g7
// and b2e2 in these tests rely on that placement.
constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";

// The whole token must be one optional sign followed by digits, and the value must fit 32 bits.
// Both limits are covered: 2147483647 and -2147483648 are read, while 2147483648 gives no value
// and is not clamped or wrapped.
TEST(ParseI32Token, AcceptsSignedDecimalsOnly) {
  struct Case { const char* text; std::optional<std::int32_t> want; };
  for (const auto& c : std::vector<Case>{{"0", 0}, {"+12", 12}, {"-35", -35}, {"2147483647", 2147483647},
                                          {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt},
                                          {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
                                          {"1.5", std::nullopt}, {"12a", std::nullopt}, {"+-1", std::nullopt},
                                          {"99999999999999999999", std::nullopt}})
    EXPECT_EQ(parse_i32_token(c.text), c.want) << c.text;
}

// The first failed check supplies the text, so the order of the checks shows in the results. Nine
// empty rows have no king either, yet the row count is reported. In the bad-character rows the
// stray sign is named before any column count.
TEST(ValidateFen, ChecksInOrderWithTheirTexts) {
  struct Case { std::string fen; std::string want; };
  // Nine rows, one short of a board. The column check adds digits and pieces: 4K5 is 4 + 1 + 5 =
  // 10, and the empty text between two slashes is a row of 0.
  const std::string rows9 = "9/9/9/9/9/9/9/9/9";
  std::vector<Case> cases = {
      {kStart, ""},
      {"", "盘面为空，无法分析。"},
      {"   ", "盘面为空，无法分析。"},
      {"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR", "FEN 缺少行棋方（应为 w 或 b），无法分析。"},
      {"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR r", "FEN 缺少行棋方（应为 w 或 b），无法分析。"},
      {"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR wb", "FEN 缺少行棋方（应为 w 或 b），无法分析。"},
      {rows9 + " w", "盘面格式不合法：应有 10 行，实际 9 行。"},
      {"4k4/9/9/9/9/9/9/9/9/4K3x w", "盘面第 10 行含非法字符「x」。"},
      {"4k4/9/9/9/9/9/9/9/9/4K3車 w", "盘面第 10 行含非法字符「車」。"},
      {"4k4/9/9/9/9/9//9/9/4K4 w", "盘面第 7 行不是 9 列（实际 0）。"},
      {"4k4/9/9/9/9/9/9/9/9/4K5 w", "盘面第 10 行不是 9 列（实际 10）。"},
      {"3kk4/9/9/9/9/9/9/9/9/4K4 w", "黑方有 2 个将（最多 1 个），局面不合法，已拒绝发送给引擎；多半是棋图识别有误，请检查后重试。"},
      {"4k4/9/9/9/9/9/9/9/9/3KK4 w", "红方有 2 个帅（最多 1 个），局面不合法，已拒绝发送给引擎；多半是棋图识别有误，请检查后重试。"},
      {"9/9/9/9/9/9/9/9/9/9 w", "盘面上没有将/帅，局面不合法，已拒绝发送给引擎；是不是棋图没识别出来？"},
      {"9/9/9/9/9/9/9/9/9/4K4 w", ""},  // one king alone passes
      {"4k4/9/9/9/9/9/9/9/CCC6/4K4 w", "红方有 3 个炮（最多 2 个），局面不合法，已拒绝发送给引擎；多半是棋图识别有误，请检查后重试。"},
      {"4k4/9/9/9/9/9/9/9/CCCRRR3/4K4 w", "红方有 3 个车（最多 2 个），局面不合法，已拒绝发送给引擎；多半是棋图识别有误，请检查后重试。"},
      {"4k4/9/9/9/9/9/pppppp3/9/9/4K4 b", "黑方有 6 个卒（最多 5 个），局面不合法，已拒绝发送给引擎；多半是棋图识别有误，请检查后重试。"},
      // a line break must never reach the engine's input
      {std::string(kStart) + "\nquit", "局面含有控制字符，无法分析。"},
      {std::string(kStart) + " - - 0 1\rgo", "局面含有控制字符，无法分析。"},
      {std::string(kStart) + " \xC2\x85", "局面含有控制字符，无法分析。"},
  };
  // An empty expected text means the position must be accepted. The last case carries U+0085, a
  // control character that takes two bytes in UTF-8, so testing for bytes below 0x20 would not
  // find it.
  for (const auto& c : cases) {
    auto st = validate_fen_for_engine(c.fen);
    if (c.want.empty()) EXPECT_TRUE(st.ok()) << c.fen << ": " << (st.ok() ? "" : st.error());
    else {
      // Stops here if the position was accepted, because error() is only meaningful on a failed
      // result.
      ASSERT_FALSE(st.ok()) << c.fen;
      EXPECT_EQ(st.error(), c.want) << c.fen;
    }
  }
}

// Fields are split at runs of blanks or tabs and joined again with one space, so positions that
// differ only in spacing or in the later fields give the same head. Fewer than two fields are
// returned as they are.
TEST(FenHead, FirstTwoFields) {
  EXPECT_EQ(fen_head("a b c d"), "a b");
  EXPECT_EQ(fen_head("  a\t b "), "a b");
  EXPECT_EQ(fen_head("a"), "a");
  EXPECT_EQ(fen_head(""), "");
  // The key takes the first ten characters after the prefix: the nine pieces of the top row plus
  // the slash. Positions with the same top row therefore share a key.
  EXPECT_EQ(analysis_key("rnbakabnr/9/1c5c1"), "req_rnbakabnr/");
  // Characters are counted, not bytes. Each of these signs takes three bytes in UTF-8, and ten of
  // the eleven are kept whole.
  EXPECT_EQ(analysis_key("車馬相仕帥仕相馬車兵兵"), "req_車馬相仕帥仕相馬車兵");
  EXPECT_EQ(analysis_key("abc"), "req_abc");
}

// Camel-case and snake-case names are both read, the unknown field is ignored, and wrong types are
// refused instead of converted.
TEST(SendEngineJson, BothSpellingsDefaultsAndStrictTypes) {
  auto a = send_engine_from_json(json{{"fen", kStart}, {"boardId", "b"}, {"request_id", "r"},
                                      {"root_fen", kStart}, {"moves", {"h2e2"}}, {"excluded_moves", {"h0g2"}},
                                      {"layer", -3}, {"other", 1}});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->board_id, "b");
  EXPECT_EQ(a->request_id, "r");
  EXPECT_EQ(a->root_fen, kStart);
  EXPECT_EQ(a->moves, std::vector<std::string>{"h2e2"});
  EXPECT_EQ(a->excluded_moves, std::vector<std::string>{"h0g2"});
  EXPECT_EQ(a->layer, -3);
  // A null optional field counts as absent and is no type error. Without moves or layer the record
  // holds an empty list and 0.
  auto b = send_engine_from_json(json{{"fen", kStart}, {"boardId", nullptr}});
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->board_id);
  EXPECT_FALSE(b->request_id);
  EXPECT_TRUE(b->moves.empty());
  EXPECT_EQ(b->layer, 0);

  // Each entry has one fault and pins the exact text. The layer must fit a signed byte, so 128 is
  // the first value above the range. Giving both spellings of one field is a duplicate, even
  // though each would be accepted alone.
  struct Bad { json value; std::string want; };
  for (const auto& c : std::vector<Bad>{
           {json::object(), "missing field `fen`"},
           {json{{"fen", 5}}, "invalid type: integer `5`, expected a string"},
           {json{{"fen", kStart}, {"layer", 128}}, "invalid value: integer `128`, expected i8"},
           {json{{"fen", kStart}, {"layer", 1.5}}, "invalid type: floating point `1.5`, expected i8"},
           {json{{"fen", kStart}, {"boardId", "a"}, {"board_id", "b"}}, "duplicate field `boardId`"},
           {json{{"fen", kStart}, {"moves", {1}}}, "invalid type: integer `1`, expected a string"},
           {json{{"fen", kStart}, {"excludedMoves", "h2e2"}}, "invalid type: string \"h2e2\", expected a sequence"},
           {json::array(), "invalid type: sequence, expected struct SendEngine"}}) {
    auto r = send_engine_from_json(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_EQ(r.error(), c.want);
  }
}

// One line is read for both sides to move. The engine scores from the mover's view, and the parsed
// record always holds Red's view.
TEST(InfoLine, FieldsScoresAndVariation) {
  const std::string line =
      "info depth 12 seldepth 18 multipv 1 score cp 35 wdl 120 860 20 nps 900000 time 1534 pv h2e2 h9g7 b0c2";
  // The time is in milliseconds and is shown in seconds with one decimal: 1534 becomes 1.5. The
  // variation has three moves, but pv_moves keeps only the first two, while details names all
  // three.
  auto info = parse_info_line(kStart, line, "w");
  EXPECT_EQ(info.depth, 12);
  EXPECT_EQ(info.red_score, Score(35));
  EXPECT_FALSE(info.mate);
  EXPECT_EQ(info.time, "1.5秒");
  EXPECT_EQ(info.move_str, "h2e2");
  EXPECT_EQ(info.pv_moves, (std::vector<std::string>{"h2e2", "h9g7"}));
  EXPECT_EQ(info.multipv, 1);
  EXPECT_EQ(info.show_type, "analysis");
  WdlState w;
  // Win numbers are taken by token position, counted from 0: 11 holds the mover's wins (120) and
  // 13 the losses (20). The draws at 12 are not kept.
  read_wdl_tokens(split_tokens(line), "w", w);
  EXPECT_TRUE(w.red_valid && w.black_valid);
  EXPECT_EQ(w.red, 120);
  EXPECT_EQ(w.black, 20);

  // With Black to move the same line changes sides: 35 becomes -35, and 120 and 20 swap between
  // red and black.
  auto black = parse_info_line(kStart, line, "b");
  EXPECT_EQ(black.red_score, Score(-35));
  WdlState wb;
  read_wdl_tokens(split_tokens(line), "b", wb);
  EXPECT_EQ(wb.red, 20);
  EXPECT_EQ(wb.black, 120);

  // The record's snake-case fields go out under camel-case names, which receivers of the events
  // depend on.
  auto j = analysis_info_to_json(info);
  EXPECT_EQ(j["redScore"], 35);
  EXPECT_EQ(j["time"], "1.5秒");
  EXPECT_EQ(j["multipv"], 1);
  EXPECT_EQ(j["showType"], "analysis");
  ASSERT_EQ(info.details.size(), 3u);
  EXPECT_EQ(info.details[0], "炮二平五");
}

// The sign tells whether the mover mates or is mated, and Black to move turns the text around.
// Zero has no sign: it means the mover is already mated, so it belongs with the negative values
// and gives 被0步杀 for Red but 0步杀 for Black.
TEST(InfoLine, MateTextsFromRedsSide) {
  struct Case { const char* value; const char* side; const char* want; };
  for (const auto& c : std::vector<Case>{{"3", "w", "3步杀"}, {"-3", "w", "被3步杀"}, {"3", "b", "被3步杀"},
                                          {"-3", "b", "3步杀"}, {"0", "w", "被0步杀"}, {"0", "b", "0步杀"}}) {
    auto info = parse_info_line(kStart, std::string("info depth 5 score mate ") + c.value + " nps 1", c.side);
    EXPECT_EQ(info.red_score, Score(std::string(c.want))) << c.value << c.side;
    EXPECT_TRUE(info.mate);
  }
}

// An unreadable field stays unset and does not spoil the rest of the line.
TEST(InfoLine, MissingAndUnreadableFields) {
  // Here 300 does not fit the 8-bit multipv, and the token after cp is the word nps, so there is
  // no score. Neither case falls back to 0, which would look like a real value.
  auto a = parse_info_line(kStart, "info depth x multipv 300 score cp nps 5 time abc", "w");
  EXPECT_FALSE(a.depth);
  EXPECT_FALSE(a.multipv);
  EXPECT_FALSE(a.red_score);
  EXPECT_FALSE(a.time);
  EXPECT_TRUE(a.move_str.empty());
  EXPECT_TRUE(a.pv_moves.empty());
  EXPECT_TRUE(a.details.empty());
  // A pv keyword at the very end has no token after it, so reading the first move must respect the
  // end of the line.
  auto b = parse_info_line(kStart, "info depth 3 nps 5 pv", "w");
  EXPECT_TRUE(b.move_str.empty());
  EXPECT_TRUE(b.pv_moves.empty());
  auto c = parse_info_line(kStart, "info depth 3 nps 5 pv h2e2", "w");
  EXPECT_EQ(c.pv_moves, std::vector<std::string>{"h2e2"});
  // tokens that are no coordinate moves give no text and do not stop the line
  auto d = parse_info_line(kStart, "info depth 3 nps 5 pv zz h2e2x h2 h2e2", "w");
  // The first token after pv is taken as it stands, without checking that it is a move.
  EXPECT_EQ(d.move_str, "zz");
  // Starts from known values to tell the two outcomes apart: a line too short for the positions
  // leaves the state alone, while a long enough line with an unreadable number clears that side's
  // flag.
  WdlState w;
  w.red = 7;
  w.red_valid = true;
  read_wdl_tokens(split_tokens("info depth 1"), "w", w);  // too short: left as it was
  EXPECT_TRUE(w.red_valid);
  EXPECT_EQ(w.red, 7);
  read_wdl_tokens(split_tokens("info depth 1 seldepth 1 multipv 1 score cp 5 lowerbound wdl 1 2 3"), "w", w);
  EXPECT_FALSE(w.red_valid);  // the bound marker shifts the layout: position 11 holds "wdl"
  EXPECT_TRUE(w.black_valid);
  // Position 13, normally the losses, now holds the middle number of 1 2 3.
  EXPECT_EQ(w.black, 2);
}

// Leading zeros and one plus sign are accepted, a second sign is not. The 8-bit limit applies to
// the value and not to the number of digits: 0001 is 1, 255 fits, 256 gives nothing. Time also
// takes an exponent, so 1e3 is 1000 ms, and a time of 0 is shown, not dropped.
TEST(InfoLine, NumberFormsOfMultipvAndTime) {
  struct Case { const char* tail; std::optional<std::uint8_t> multipv; std::optional<std::string> time; };
  for (const auto& c : std::vector<Case>{{"multipv 0001 time 1534", 1, "1.5秒"},
                                          {"multipv +7 time +1500", 7, "1.5秒"},
                                          {"multipv 255 time 0", 255, "0.0秒"},
                                          {"multipv 256 time +-5", std::nullopt, std::nullopt},
                                          {"multipv 00000000000300 time ++5", std::nullopt, std::nullopt},
                                          {"multipv -1 time 1e3", std::nullopt, "1.0秒"}}) {
    auto info = parse_info_line(kStart, std::string("info depth 3 nps 5 ") + c.tail, "w");
    EXPECT_EQ(info.multipv, c.multipv) << c.tail;
    EXPECT_EQ(info.time, c.time) << c.tail;
  }
}

TEST(InfoLine, VariationWithCaptureAndEmptyPoint) {
  // h2e2 (炮二平五), then h9g7, then e2e6 (炮五进四 takes the pawn), e6e9?? Keep legal ones.
  auto a = parse_info_line(kStart, "info depth 3 nps 5 pv h2e2 h9g7 e2e6", "w");
  // The third text depends on the earlier moves having been played: e2 is empty in the opening
  // position and holds the cannon only after h2e2. From there it jumps the pawn on e3 and takes
  // the one on e6, four points forward.
  ASSERT_EQ(a.details.size(), 3u);
  EXPECT_EQ(a.details[2], "炮五进四");
  // second move from an empty point: no text for it, the third is still named
  auto b = parse_info_line(kStart, "info depth 3 nps 5 pv h2e2 e5e4 h9g7", "w");
  ASSERT_EQ(b.details.size(), 2u);
  EXPECT_EQ(b.details[0], "炮二平五");
}

TEST(EngineConfig, ChecksAndDefaults) {
  auto base = json{{"path", "/x"}, {"thinkModel", "depth"}, {"depth", 20}, {"time", 0}, {"slide", "all"}};
  // Copies the valid entry and changes one key, so each case has a single fault. A discarded json
  // value serves as the mark for removing the key.
  auto with = [&](const char* k, json v) {
    auto e = base;
    if (v.is_discarded()) e.erase(k);
    else e[k] = v;
    return e;
  };
  // The mode name is case-sensitive, and a path that is blank, no string or missing gives one
  // common text. Depth and time must both be whole numbers of at least 0, even though the mode
  // uses only one of them.
  struct Bad { json entry; const char* want; };
  for (const auto& c : std::vector<Bad>{{with("thinkModel", "Depth"), "引擎思考模式无效"},
                                         {with("path", "   "), "引擎配置缺少有效路径"},
                                         {with("path", 5), "引擎配置缺少有效路径"},
                                         {json::array(), "引擎配置缺少有效路径"},
                                         {with("time", json(json::value_t::discarded)), "引擎时间配置无效"},
                                         {with("depth", 20.5), "引擎深度配置无效"},
                                         {with("depth", -1), "引擎深度配置无效"},
                                         {with("time", "3"), "引擎时间配置无效"}}) {
    auto r = engine_config_settings(c.entry, nullptr);
    ASSERT_FALSE(r.ok()) << c.entry.dump();
    EXPECT_EQ(r.error(), c.want);
  }
  // The entry names none of the optional settings, so these are the defaults for a configured
  // engine.
  auto d = engine_config_settings(base, nullptr);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->level, 20);
  EXPECT_EQ(d->thread, 1);
  EXPECT_EQ(d->hash, 256);
  EXPECT_EQ(d->multi_pv, 1);
  // A fractional level falls back to the default 20, while a negative whole number is kept.
  EXPECT_EQ(engine_config_settings(with("level", 12.5), nullptr)->level, 20);
  EXPECT_EQ(engine_config_settings(with("level", -3), nullptr)->level, -3);
  EXPECT_EQ(engine_config_settings(with("multi_pv", 257), nullptr)->multi_pv, 1);
  EXPECT_EQ(engine_config_settings(with("multi_pv", 3), nullptr)->multi_pv, 3);
  // A plain settings record has other defaults, 2 threads and 200 for hash, against 1 and 256 for
  // an entry from the configuration.
  EngineSettings def;
  EXPECT_EQ(def.hash, 200);
  EXPECT_EQ(def.thread, 2);
  EXPECT_TRUE(is_slide_all("all"));
  EXPECT_FALSE(is_slide_all("All"));
  EXPECT_FALSE(is_slide_all(" all"));
  EXPECT_FALSE(is_slide_all(json::array()));
}

// The order of the options and the closing isready are part of the contract, and each command ends
// with its own line break so that the whole block can be written at once.
TEST(OptionBlock, OrderAndForm) {
  EngineSettings s;
  s.thread = 4;
  s.hash = 256;
  s.level = 20;
  s.multi_pv = 3;
  EXPECT_EQ(option_block(s),
            "setoption name Threads value 4\nsetoption name Hash value 256\nsetoption name Skill Level value 20\n"
            "setoption name MultiPV value 3\nisready\n");
}

// The history form is used only if playing the moves from the root position really gives the
// requested one. In most other cases the command falls back to the bare position, without an
// error.
TEST(PositionCommand, HistoryOrBareForm) {
  SendEngine r;
  r.fen = kStart;
  EXPECT_EQ(*build_position_command(r), std::string("position fen ") + kStart);
  r.fen = std::string(kStart) + "\nquit";
  EXPECT_EQ(build_position_command(r).error(), "局面含有控制字符，无法分析。");
  const std::string after = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C2C4/9/RNBAKABNR b - - 0 1";
  // The counters after the side do not prevent a match, although the root position carries none.
  r.fen = after;
  r.root_fen = kStart;
  r.moves = {"h2e2"};
  EXPECT_EQ(*build_position_command(r), std::string("position fen ") + kStart + " moves h2e2");
  // A move that leads elsewhere, an upper-case file letter and a cut-off move all give the bare
  // form.
  for (auto moves : std::vector<std::vector<std::string>>{{"h2e3"}, {"H2e2"}, {"h2e"}}) {
    r.moves = moves;
    EXPECT_EQ(*build_position_command(r), "position fen " + after) << moves[0];
  }
  r.moves = {"h2e2"};
  // An empty root, and one starting with a full-width letter that is no piece, are treated like
  // having no history.
  for (auto root : {std::string(""), std::string("ｒ") + kStart}) {
    r.root_fen = root;
    EXPECT_EQ(*build_position_command(r), "position fen " + after);
  }
  // a root position that leads to fen but is refused itself fails the request
  r.root_fen = "3k5/9/9/9/9/9/pppppp3/P8/9/4K4 w";
  r.fen = "3k5/9/9/9/9/9/Pppppp3/9/9/4K4 b";
  r.moves = {"a2a3"};
  ASSERT_TRUE(validate_fen_for_engine(r.fen).ok());
  EXPECT_EQ(build_position_command(r).error(),
            "黑方有 6 个卒（最多 5 个），局面不合法，已拒绝发送给引擎；多半是棋图识别有误，请检查后重试。");
  r.moves = {"a2b2"};  // does not lead to fen: the bare form, the root is not looked at
  EXPECT_EQ(*build_position_command(r), "position fen " + r.fen);
}

}  // namespace
}  // namespace zentho::engine

namespace zentho::engine {
namespace {

// No engine is started here, since the line is built from the request alone.
TEST(AnalysisGoLine, ExcludedMoves) {
  EngineService service;
  SendEngine r;
  r.fen = kStart;
  EXPECT_EQ(*service.analysis_go_line(r), "go infinite");
  r.excluded_moves = {"h2e2x"};
  EXPECT_EQ(service.analysis_go_line(r).error(), "变招参数包含无效着法");
  // The searchmoves list names what the engine may search, so exclusion is expressed by listing
  // the other legal moves. The expected text keeps the order of legal_moves, because the
  // comparison is exact.
  auto board = records::parse_fen_board(kStart);
  std::string want = "go infinite searchmoves";
  std::vector<std::string> all;
  for (auto [from, to] : records::legal_moves(*board)) {
    auto m = records::move_to_iccs(from, to);
    all.push_back(m);
    if (m != "h2e2") want += " " + m;
  }
  r.excluded_moves = {"h2e2"};
  EXPECT_EQ(*service.analysis_go_line(r), want);
  // With every legal move excluded the list would be empty, so the request is refused and no go
  // line is made.
  r.excluded_moves = all;
  EXPECT_EQ(service.analysis_go_line(r).error(), "当前局面没有其他合法着法");
  // A lone king passes the check for the bare position, but listing the other moves needs a board
  // that can be parsed, and this one is refused.
  r.fen = "9/9/9/9/9/9/9/9/9/4K4 w";
  r.excluded_moves = {"e0e1"};
  EXPECT_EQ(service.analysis_go_line(r).error(), "无法解析当前局面");
}

}  // namespace
}  // namespace zentho::engine
