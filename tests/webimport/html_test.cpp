#include <gtest/gtest.h>

#include "webimport/html.h"
#include "webimport/web_text.h"

namespace zentho::webimport {
namespace {

TEST(Html, SelectorsMatchDescendantsAndCompounds) {
  HtmlDocument doc(R"(<div class="x tname"><p><a href="/1">一</a></p></div><a>二</a>
    <div id="dhtmlxq_view">[DhtmlXQ]<script>var a = '<b>';</script></div><span id="dhtmlxq_view">no</span>)");
  auto sel = parse_selector(".tname a");
  ASSERT_TRUE(sel);
  auto found = select_all(doc.root(), *sel);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(node_text(found[0]), "一");
  EXPECT_EQ(attribute(found[0], "href"), "/1");
  auto view = select_first(doc.root(), parse_selector("div#dhtmlxq_view").value());
  ASSERT_TRUE(view);
  EXPECT_EQ(node_text(view), "[DhtmlXQ]var a = '<b>';");
  EXPECT_NE(serialize_html(doc.root()).find("<script>var a = '<b>';</script>"), std::string::npos);
  EXPECT_FALSE(parse_selector("a > b"));
  EXPECT_FALSE(parse_selector(""));
}

TEST(Html, DeeplyNestedDocumentsAreWalkedAndFreedWithoutRecursion) {
  for (int depth : {10000, 200000}) {
    std::string html;
    for (int i = 0; i < depth; ++i) html += "<span>";
    html += "<a class=\"k\">deep</a>";
    HtmlDocument doc(html);
    auto found = select_first(doc.root(), parse_selector("span a.k").value());
    ASSERT_TRUE(found) << depth;
    EXPECT_EQ(node_text(doc.root()), "deep");
    EXPECT_GT(serialize_html(doc.root()).size(), static_cast<std::size_t>(depth) * 6);
  }
}

TEST(Html, BodiesDecodeByTheirCharset) {
  EXPECT_EQ(charset_of("text/html; Charset=\"GB2312\""), "gb2312");
  EXPECT_EQ(charset_of("text/html"), "");
  EXPECT_EQ(decode_body("\xD6\xD0\xB9\xFA", "gbk"), "中国");
  EXPECT_EQ(decode_body("\xD6\xD0\xB9\xFA", "gb2312"), "中国");
  EXPECT_EQ(decode_body("ok\xFF", ""), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_body("ok\xFF", "no-such-label"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_body("caf\xE9", "windows-1252"), "café");
}

}  // namespace
}  // namespace zentho::webimport
