// Pages of the game-record website: the encoding decision, the tag scan and HTML parsing,
// the competition list, the selectors, text, serialisation and the DhtmlXQ assembly on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "webimport/crawler.h"
#include "webimport/html.h"
#include "webimport/web_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentho::webimport;
  std::string raw(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_html(decode_html(raw, size % 2 ? "text/html; charset=gbk" : "text/html"));
  if (!parsed) return 0;
  const HtmlDocument& doc = *parsed;
  static const Selector view = *parse_selector("div#dhtmlxq_view");
  (void)match_list_entries(doc, "http://site.test");
  std::string text = node_text(doc.root());
  (void)serialize_html(doc.root());
  if (const GumboNode* v = select_first(doc.root(), view)) (void)assemble_dhtmlxq(node_text(v), text);
  (void)safe_name(text);
  return 0;
}
