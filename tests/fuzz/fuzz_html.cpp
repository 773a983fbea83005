// Pages of the game-record website: HTML parsing, the selectors, text, serialisation and
// the DhtmlXQ assembly on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "webimport/crawler.h"
#include "webimport/html.h"
#include "webimport/web_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentho::webimport;
  std::string raw(reinterpret_cast<const char*>(data), size);
  HtmlDocument doc(decode_body(raw, size % 2 ? "gbk" : ""));
  static const Selector divs = *parse_selector("div"), names = *parse_selector(".tname a"),
                        view = *parse_selector("div#dhtmlxq_view");
  for (const GumboNode* d : select_all(doc.root(), divs)) (void)select_first(d, names);
  std::string text = node_text(doc.root());
  (void)serialize_html(doc.root());
  if (const GumboNode* v = select_first(doc.root(), view)) (void)assemble_dhtmlxq(node_text(v), text);
  (void)safe_name(text);
  return 0;
}
