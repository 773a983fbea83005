#pragma once
// Parsed HTML (gumbo, HTML5 parsing) and the small selector matcher the crawler needs:
// compound selectors of a tag name, an #id and .classes, joined by the descendant
// combinator. Every walk is iterative, so documents nested thousands of levels deep do not
// exhaust the stack.
#include <gumbo.h>

#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <string>
#include <string_view>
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

  struct Blocks;  // every block gumbo holds

 private:
  // gumbo points into it; on the heap so that a move (of a short text too) keeps it in place
  std::unique_ptr<const std::string> text_;
  std::unique_ptr<Blocks> blocks_;
  GumboOutput* output_ = nullptr;
};

// What a page from the web may hold before it is parsed: the parser's work grows with the
// nesting depth for every element, so a deep page would hold a worker for minutes.
struct HtmlLimits {
  std::size_t max_depth = 1000;        // elements open inside each other
  std::size_t max_elements = 250'000;  // start tags
};

// The page parsed when a scan of its tags finds it within the limits; otherwise the error
// names the limit. The scan counts as the parser does, except that it never undercounts:
// elements whose end tags may be left out (p, li, td, option and the like) close at their next
// sibling and do not add depth, void elements none, and script, style and comment contents
// are not markup.
Result<HtmlDocument> parse_html(std::string text, const HtmlLimits& limits = {});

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
// above the scope count for the descendant combinator. One walk of the subtree: each node is
// compared with one compound at most twice, however deep it sits.
std::vector<const GumboNode*> select_all(const GumboNode* scope, const Selector& selector);
const GumboNode* select_first(const GumboNode* scope, const Selector& selector);

// The position of each node of a document in document order, so that "the matches below this
// node" is a search in a list of matches instead of a walk of the node's subtree.
class NodeOrder {
 public:
  explicit NodeOrder(const GumboNode* root);
  // The nodes of `matches` (in document order, as select_all answers) below `node`.
  std::span<const GumboNode* const> below(const GumboNode* node, const std::vector<const GumboNode*>& matches) const;

 private:
  std::size_t index(const GumboNode* node) const;
  struct Span {
    std::size_t first, end;  // the node's position, and one past its last descendant's
  };
  std::unordered_map<const GumboNode*, Span> spans_;
};

// The concatenation of every text node below the node (script text included).
std::string node_text(const GumboNode* node);
// An attribute's value, or nothing.
std::optional<std::string> attribute(const GumboNode* node, const char* name);
// The document written back as HTML; script and style contents stay unescaped.
std::string serialize_html(const GumboNode* node);

}  // namespace zentho::webimport
