#pragma once
// Parsed HTML (gumbo, HTML5 parsing) and the small selector matcher the crawler needs:
// compound selectors of a tag name, an #id and .classes, joined by the descendant
// combinator. Every walk is iterative, so documents nested thousands of levels deep do not
// exhaust the stack.
#include <gumbo.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"

namespace zentho::webimport {

class HtmlDocument {
 public:
  explicit HtmlDocument(std::string text);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;
  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) = delete;

  const GumboNode* root() const { return output_ ? output_->document : nullptr; }

 private:
  std::string text_;  // gumbo points into it
  std::unique_ptr<std::unordered_set<void*>> blocks_;  // every block gumbo holds
  GumboOutput* output_ = nullptr;
};

struct CompoundSelector {
  std::string tag;                   // empty: any element
  std::string id;                    // empty: any
  std::vector<std::string> classes;  // all must be present
};

// A list of compounds, leftmost first; each one must match an ancestor of the next.
struct Selector {
  std::vector<CompoundSelector> parts;
};

// Parses "div", ".tname a", "div#dhtmlxq_view" and the like; the error names the fault.
Result<Selector> parse_selector(std::string_view text);

// Every element below `scope` (not `scope` itself) in document order that matches; ancestors
// above the scope count for the descendant combinator.
std::vector<const GumboNode*> select_all(const GumboNode* scope, const Selector& selector);
const GumboNode* select_first(const GumboNode* scope, const Selector& selector);

// The concatenation of every text node below the node (script text included).
std::string node_text(const GumboNode* node);
// An attribute's value, or nothing.
std::optional<std::string> attribute(const GumboNode* node, const char* name);
// The document written back as HTML; script and style contents stay unescaped.
std::string serialize_html(const GumboNode* node);

}  // namespace zentho::webimport
