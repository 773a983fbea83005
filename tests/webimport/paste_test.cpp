/*
 * Tests turning clipboard text into a game, either parsed locally by a named kind or obtained by
 * sending a share link to a conversion service. A local web server plays that service, so replies,
 * delays and the exact request can be controlled. Both ways return a result holding moves and
 * details or an error text, and the user-visible texts are compared literally. The move list
 * starts with a root entry, so its size is one more than the number of moves.
 */
#include <gtest/gtest.h>

#include "support/web_server.h"
#include "webimport/paste.h"

namespace zentho::webimport {
namespace {

using testing::WebReply;
using testing::WebServer;

// In the ubb text a move takes four digits, so 77477062 is two moves and three entries with the
// root. Texts without a title get the default one.
TEST(Paste, EachKindReadsItsTextForm) {
  struct Case {
    const char* kind;
    std::string text;
    std::size_t moves;  // with the root
    const char* title;
  };
  const Case cases[] = {
      {"txt", "[Event \"测试\"]\n[Title \"中炮\"]\n1. 炮二平五 马８进７\n2. 马二进三 车９平８\n", 5, "中炮"},
      {"txt", "[Format \"ICCS\"]\n1. h2e2 h9g7\n2. h0g2 i9h9\n", 5, "默认名称"},
      {"ubb", "[DhtmlXQ]\n[DhtmlXQ_title]对局[/DhtmlXQ_title]\n[DhtmlXQ_movelist]77477062[/DhtmlXQ_movelist]\n[/DhtmlXQ]", 3, "对局"},
      {"fen", "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w moves h2e2 h9g7", 3, "默认名称"},
  };
  for (const auto& c : cases) {
    auto r = paste_text(c.text, c.kind);
    ASSERT_TRUE(r) << c.kind << ": " << r.error();
    EXPECT_EQ(r->moves.size(), c.moves) << c.text;
    EXPECT_EQ(r->title, c.title) << c.text;
    EXPECT_EQ(r->moves.front().id, "root");
  }
}

// The order of the checks shows here: a clipboard without text is reported even for an unknown
// kind. Kinds are case-sensitive, and a present but empty text still reaches the kind's own check,
// which is why ubb and txt answer differently.
TEST(Paste, ErrorTexts) {
  struct Case {
    std::optional<std::string> clip;
    const char* kind;
    std::string error;
  };
  // The explicit lengths 32 and 16 keep the zero bytes, where building from a plain literal would
  // stop at the first one. A single trailing zero is enough to make the content count as no text.
  const Case cases[] = {
      {"1. 炮二平五", "TXT", "不支持的解析类型: TXT"},
      {std::nullopt, "nope", "剪贴板当前没有文本内容！"},
      {std::nullopt, "txt", "剪贴板当前没有文本内容！"},
      // A picture's bytes handed out for a text request are no text.
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR 1. 炮二平五", 32), "txt", "剪贴板当前没有文本内容！"},
      {std::string("1. 炮二平五\0", 16), "txt", "剪贴板当前没有文本内容！"},
      {"", "ubb", "解析 UBB 格式失败，请检查棋谱内容！"},
      {"", "txt", "剪贴板文本内容过短，无法解析"},
      {"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w", "fen",
       "解析 Fen 出现错误: 无moves类型Fen码得不到棋步！"},
  };
  for (const auto& c : cases) {
    auto r = paste_text(c.clip, c.kind);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error(), c.error) << c.kind;
  }
}

TEST(Paste, ReplyJsonBytesArePinned) {
  auto r = paste_text("4k4/9/9/9/9/9/9/9/9/4K4 w moves e0e1", "fen");
  ASSERT_TRUE(r) << r.error();
  r->moves[1].id = "m1";  // ids are random
  // The root refers to its successor by id, so the link has to change along with the renamed move.
  r->moves[0].next = records::Next(std::string("m1"));
  // Field order and empty fields are part of the expectation. Squares are written as column,row
  // counted from the top: e0 is column 4, row 9, and e1 is row 8. The second position is spliced
  // in from the result, so its text is not pinned here.
  EXPECT_EQ(paste_result_json(*r),
            "{\"title\":\"默认名称\",\"moves\":[{\"id\":\"root\",\"from\":\"\",\"to\":\"\",\"piece\":\"\",\"notation\":\"\","
            "\"note\":\"\",\"fen\":\"4k4/9/9/9/9/9/9/9/9/4K4 w\",\"next\":\"m1\"},{\"id\":\"m1\",\"from\":\"4,9\",\"to\":\"4,8\","
            "\"piece\":\"wk\",\"notation\":\"帅五进一\",\"note\":\"\",\"fen\":\"" +
                r->moves[1].fen +
                "\",\"next\":null}],\"ecco\":\"\",\"chess_nature\":\"\",\"author\":\"\",\"result\":\"\",\"red_player\":\"\","
                "\"black_player\":\"\",\"red_team\":\"\",\"black_team\":\"\",\"red_time\":\"\",\"black_time\":\"\",\"event\":\"\","
                "\"site\":\"\",\"category\":\"\",\"date\":\"\",\"round\":\"\",\"table\":\"\",\"referee\":\"\",\"time_control\":\"\","
                "\"recorder\":\"\",\"position\":0}");
}

// The tuple holds the left name, the right name and the score, with the left player moving first:
// 先胜 gives 1-0 and 先负 gives 0-1. Bracketed team names are dropped only at the end of a name, so
// one in the middle stays.
TEST(Paste, ResultWordsAndBracketSuffixes) {
  using T = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(find_result_word("张三 先负 李四"), T("张三", "李四", "0-1"));
  EXPECT_EQ(find_result_word("张三[北京队] 先胜 李四 [上海队]"), T("张三", "李四", "1-0"));
  EXPECT_EQ(find_result_word("甲先和乙先胜丙"), T("甲先和乙", "丙", "1-0"));  // 先胜 is looked for first
  EXPECT_EQ(find_result_word("友谊赛"), T("", "", ""));
  EXPECT_EQ(strip_bracket_suffix("  a [b] c "), "a [b] c");
}

// The full link is only trimmed and keeps its %2520. The escaped text goes from %25252541 to
// %252541, %2541 and finally %41, where the passes end. A malformed escape such as %zz stays as it
// is while its neighbours are decoded.
TEST(Paste, ShareLinkDecoding) {
  EXPECT_EQ(share_link_text("  https://x.test/a?QipuId=1%2520 \n"), "https://x.test/a?QipuId=1%2520");
  // Four levels of escapes: three passes leave one.
  EXPECT_EQ(share_link_text("QipuId%25252541"), "QipuId%41");
  // A pass that would give invalid UTF-8 is not taken.
  EXPECT_EQ(share_link_text("QipuId%25FF"), "QipuId%FF");
  EXPECT_EQ(share_link_text("QipuId%FF"), "QipuId%FF");
  EXPECT_EQ(share_link_text("QipuId%e4%b8%ad%zz"), "QipuId中%zz");
}

struct ShareCase {
  WebReply reply;
  std::string error;  // empty: success
};

TEST(Paste, ShareLinkAgainstTheConversionService) {
  WebServer server;
  ShareConversion service{server.root(), std::chrono::seconds(2), std::chrono::seconds(2)};
  const std::string link = "https://share.test/?QipuId=42";
  auto json = [](std::string body) {
    WebReply r;
    r.body = std::move(body);
    r.headers = {"Content-Type: application/json"};
    return r;
  };
  // Longer than the 120 characters that the error message quotes, so the cut is visible.
  std::string not_json(500, 'z');
  // The ok field must be a real JSON true, not the string "true". The move string may have spaces
  // around it, but 77477 is refused because five digits do not divide into moves of four.
  const ShareCase cases[] = {
      {json(R"({"ok":true,"data":{"title":"张三 先负 李四[某队]","movelist":" 77477062 "}})"), ""},
      {json(R"({"ok":false,"error":""})"), ""},
      {json(R"({"ok":false,"error":"链接已失效"})"), "链接已失效"},
      {json(R"({"ok":"true","data":{}})"), "转谱接口返回失败"},
      {json(R"([1,2])"), "转谱接口返回失败"},
      {json(R"({"ok":true,"data":{"title":"t","movelist":"77477"}})"), "转谱接口返回的着法串不可用"},
      {json(R"({"ok":true,"data":{"title":"t"}})"), "转谱接口返回的着法串不可用"},
      {json(not_json), "转谱接口返回的不是 JSON: " + std::string(120, 'z')},
      {WebReply{500, "oops"}, "转谱接口请求失败: HTTP status 500 Internal Server Error"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The path stays the same, so each round puts its own reply in place before sending the link.
    server.route("/web/api/get_qipu.php", cases[i].reply);
    auto r = paste_share_link(link, service);
    if (i == 0) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->title, "张三 先负 李四[某队]");
      EXPECT_EQ(r->red_player, "张三");
      EXPECT_EQ(r->black_player, "李四");
      EXPECT_EQ(r->result, "0-1");
      EXPECT_EQ(r->moves.size(), 3u);
    } else if (i == 1) {
      // The service's error text is passed on even when empty, so this case fails without a
      // message and cannot share the success check of the first.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "");
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), cases[i].error) << i;
    }
  }
  auto seen = server.requests();
  // One request per case also shows that a failed reply, the HTTP 500 included, is not retried.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, link);
  EXPECT_NE(seen[0].head.find("Content-Type: text/plain;charset=UTF-8"), std::string::npos);
  EXPECT_EQ(seen[0].head.find("User-Agent"), std::string::npos);
}

// The reply takes 3 seconds against limits of 1 second, so any request sent must time out. The
// spelling matters in recognizing links: qipuid is refused, while QipuID gets as far as the
// missing service address.
TEST(Paste, ShareLinkRefusalsSendNothingAndATimeOutIsAFailedRequest) {
  WebServer server;
  WebReply slow{200, R"({"ok":true})"};
  slow.delay = std::chrono::milliseconds(3000);
  server.route("/web/api/get_qipu.php", slow);
  ShareConversion service{server.root(), std::chrono::seconds(1), std::chrono::seconds(1)};
  EXPECT_EQ(paste_share_link(std::string("qipuid=1"), service).error(), "不是天天象棋棋谱分享链接");
  EXPECT_EQ(paste_share_link(std::nullopt, service).error(), "剪贴板当前没有文本内容！");
  EXPECT_EQ(paste_share_link(std::string("QipuID=1"), ShareConversion{}).error(), "未配置转谱服务地址");
  // Counted before the slow request below, which does reach out to the server.
  EXPECT_EQ(server.requests().size(), 0u);
  auto r = paste_share_link(std::string("qqchess_invite_qipu=7"), service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("转谱接口请求失败: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace zentho::webimport
