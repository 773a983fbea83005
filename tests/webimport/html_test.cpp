/*
 * Covers the path of a web page from raw bytes to queried nodes: decoding by charset, parsing
 * under size limits, selecting nodes and reading their text, attributes and markup. Pages are
 * built as strings, many by repeating a piece, so that each count sits just at or beyond a limit.
 * parse_html enforces the limits and returns an error text, while constructing an HtmlDocument
 * directly does not. Nodes are plain pointers into their document, which has to outlive them.
 */
#include <gtest/gtest.h>

#include "webimport/html.h"
#include "webimport/web_text.h"

namespace zentho::webimport {
namespace {

// The second link lies outside .tname and must not match, and the span shares the div's id but
// fails on the tag name. Script content counts as text and is serialized without escaping its
// angle brackets.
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
  // A child combinator and an empty selector are refused instead of being read as something
  // looser.
  EXPECT_FALSE(parse_selector("a > b"));
  EXPECT_FALSE(parse_selector(""));
}

TEST(Html, DeeplyNestedDocumentsAreWalkedAndFreedWithoutRecursion) {
  for (int depth : {10000, 200000}) {
    std::string html;
    for (int i = 0; i < depth; ++i) html += "<span>";
    html += "<a class=\"k\">deep</a>";
    // Built directly because parse_html would refuse anything deeper than 1000 levels. At 200000
    // levels, a walk or cleanup that recursed once per level could exhaust the stack.
    HtmlDocument doc(html);
    auto found = select_first(doc.root(), parse_selector("span a.k").value());
    ASSERT_TRUE(found) << depth;
    EXPECT_EQ(node_text(doc.root()), "deep");
    // Each opening span tag takes 6 characters, so at depth 10000 the output must exceed 60000.
    EXPECT_GT(serialize_html(doc.root()).size(), static_cast<std::size_t>(depth) * 6);
  }
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The limits are judged by how an HTML parser would nest the tags, not by counting opening tags.
// For example, 300 section ends close 900 open elements, leaving room for 900 divs; if the inner
// div and span stayed open, 600 + 900 would exceed 1000.
TEST(Html, PagesBeyondTheDepthOrElementLimitAreRefusedBeforeParsing) {
  struct Case {
    const char* name;
    std::string page;
    std::string error;  // empty: parsed
  };
  const std::string too_deep = "网页嵌套超过 1000 层，不予解析";
  // Accepted and refused pages come in pairs around each rule. Two formatting elements reopened in
  // 20000 paragraphs make about 60000 elements and pass, whereas 400 nested tables with a row and
  // a cell each are at least 1200 levels deep and fail.
  const std::vector<Case> cases = {
      {"nested divs at the limit", repeat("<div>", 1000), ""},
      {"nested divs past it", repeat("<div>", 1001), too_deep},
      {"closed divs", repeat("<div>x</div>", 5000), ""},
      {"unclosed paragraphs and items close at their sibling", repeat("<p>a", 3000) + "<ul>" + repeat("<li>b", 3000), ""},
      {"void and foreign self-closing elements", repeat("<br><img src=x>", 2000) + "<svg>" + repeat("<path d=\"M0 0\"/>", 2000) + "</svg>", ""},
      {"self-closing divs nest in HTML", repeat("<div/>", 1001), too_deep},
      {"stray end tags do not close", repeat("<div></b></span>", 1001), too_deep},
      {"an end tag closes what it names and what is inside", repeat("<section><div><span>", 300) + repeat("</section>", 300) + repeat("<div>", 900), ""},
      {"script, style and comments are no markup", "<script>" + repeat("<div>", 2000) + "</SCRIPT><style>" + repeat("<div>", 2000) + "</style><!--" + repeat("<div>", 2000) + "-->", ""},
      {"quoted attributes may hold >", repeat("<a title=\"x>y\">", 10) + repeat("</a>", 10), ""},
      {"unclosed links close at the next link", repeat("<a href=/x>link", 3000), ""},
      {"cells end what they left open", "<table>" + repeat("<tr><td><font color=red>x</td><td><b>y", 3000) + "</table>", ""},
      {"nested tables nest", repeat("<table><tr><td>", 400), too_deep},
      // Formatting elements that a container's end closed are opened again, as new elements,
      // before every text and element after it: 500 of them before 20,000 paragraphs would be
      // ten million elements (85 KB of page, 4 GB in the parser).
      {"reopened formatting elements count", "<div>" + [] {
         // The ids have to differ: an HTML parser keeps at most three identical formatting
         // elements for reopening, so 500 equal ones would not multiply.
         std::string b;
         for (int i = 0; i < 500; ++i) b += "<b id=" + std::to_string(i) + ">";
         return b;
       }() + "</div>" + repeat("<p>x", 20000), "网页元素超过 250000 个，不予解析"},
      {"a few reopened elements are fine", "<div><font><i></div>" + repeat("<p>x", 20000), ""},
      {"too many elements", repeat("<br>", 250'001), "网页元素超过 250000 个，不予解析"},
  };
  for (const auto& c : cases) {
    auto doc = parse_html(c.page);
    if (c.error.empty()) {
      EXPECT_TRUE(doc) << c.name << ": " << doc.error();
    } else {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error(), c.error) << c.name;
    }
  }
}

// NodeOrder picks the part of an already selected list that lies under a given node, sparing a new
// search. The outer div must yield links 1 and 2 and the inner one only link 1, the same as
// searching from each div.
TEST(Html, SubtreeRangesAnswerLikeSelectFirst) {
  auto doc = parse_html("<div id=o><div id=i><p class=t><a>1</a></p></div><p class=t><a>2</a></p></div><p class=t><a>3</a></p>");
  ASSERT_TRUE(doc);
  NodeOrder order(doc->root());
  auto sel = parse_selector(".t a").value();
  auto all = select_all(doc->root(), sel);
  ASSERT_EQ(all.size(), 3u);
  for (const GumboNode* d : select_all(doc->root(), parse_selector("div").value())) {
    auto below = order.below(d, all);
    ASSERT_FALSE(below.empty());
    EXPECT_EQ(below.front(), select_first(d, sel));
    EXPECT_EQ(below.size(), select_all(d, sel).size());
  }
  EXPECT_EQ(order.below(doc->root(), all).size(), 3u);
  // A node is not below itself: the third link is in the list, yet its own range is empty.
  EXPECT_TRUE(order.below(all[2], all).empty());
}

// The parser's tree points into the text: a short one (kept inside the string object itself)
// must stay where it was when the document moves.
TEST(Html, AShortDocumentReadsTheSameAfterMoves) {
  // The unclosed paragraph and unquoted attribute leave the parser something to repair, while the
  // text, attribute and markup read later must still come out right.
  auto make = [] { return parse_html("<a href=/x>ok</a><p>"); };
  auto doc = make();
  ASSERT_TRUE(doc);
  std::vector<HtmlDocument> moved;
  moved.push_back(std::move(*doc));
  const std::string noise(64, '<');  // the stack where a temporary document was
  EXPECT_EQ(node_text(moved[0].root()), "ok");
  auto a = select_first(moved[0].root(), parse_selector("a").value());
  ASSERT_TRUE(a);
  EXPECT_EQ(attribute(a, "href"), "/x");
  EXPECT_NE(serialize_html(moved[0].root()).find("<a href=\"/x\">ok</a>"), std::string::npos);
}

// The charset label is found whatever the case of its parameter name, then unquoted and
// lowercased. Bytes that do not decode become U+FFFD (EF BF BD) rather than failing the page, and
// an unknown label gives the same result as none.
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
