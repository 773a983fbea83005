#include "webimport/html.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <cstddef>
#include <new>

namespace zentho::webimport {

namespace {

bool is_void_tag(std::string_view name) {
  static const char* const kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                                      "meta", "param", "source", "track", "wbr", "keygen", "command", "basefont",
                                      "bgsound", "frame", "image", "isindex", "menuitem", "nextid"};
  for (const char* v : kVoid)
    if (name == v) return true;
  return false;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Gumbo frees its tree recursively, one call per level, which a document nested deeply
// enough would take past the stack's end. Every block it allocates is therefore linked into
// a list through a header in front of it, and the document frees what is left at its end
// without walking the tree.
struct HtmlDocument::Blocks {
  struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
  };
  Header head{&head, &head};
  ~Blocks() {
    for (Header* h = head.next; h != &head;) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }
};

namespace {

void* arena_alloc(void* user, size_t size) {
  using Header = HtmlDocument::Blocks::Header;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) std::abort();  // gumbo cannot go on without memory
  Header& head = static_cast<HtmlDocument::Blocks*>(user)->head;
  h->prev = &head;
  h->next = head.next;
  head.next->prev = h;
  head.next = h;
  return h + 1;
}

void arena_free(void*, void* ptr) {
  if (!ptr) return;
  auto* h = static_cast<HtmlDocument::Blocks::Header*>(ptr) - 1;
  h->prev->next = h->next;
  h->next->prev = h->prev;
  std::free(h);
}

std::string_view tag_name(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return {};
  if (node->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(node->v.element.tag);
  GumboStringPiece piece = node->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return std::string_view(piece.data, piece.length);
}

bool has_class(const GumboNode* node, const std::string& cls) {
  auto value = attribute(node, "class");
  if (!value) return false;
  std::string_view v = *value;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && std::strchr(" \t\n\r\f", v[i])) ++i;
    std::size_t j = i;
    while (j < v.size() && !std::strchr(" \t\n\r\f", v[j])) ++j;
    if (j > i && v.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

bool matches_compound(const GumboNode* node, const CompoundSelector& c) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  if (!c.tag.empty()) {
    std::string_view name = tag_name(node);
    if (name.size() != c.tag.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (lower(name[i]) != c.tag[i]) return false;
  }
  if (!c.id.empty()) {
    auto id = attribute(node, "id");
    if (!id || *id != c.id) return false;
  }
  for (const auto& cls : c.classes)
    if (!has_class(node, cls)) return false;
  return true;
}

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

// Pre-order over the descendants of `scope`; `visit` answers false to stop.
template <class F>
void walk_below(const GumboNode* scope, F&& visit) {
  if (!scope) return;
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.push_back({scope, 0});
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector* kids = children_of(node);
    if (!kids || next >= kids->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(kids->data[next++]);
    if (!visit(child)) return;
    stack.push_back({child, 0});
  }
}

// How many of the leading compounds (all but the last) the path from the root down to and
// including `node` has matched, taking for each compound the nearest-to-the-root element that
// matches it after the previous one (which finds a match whenever one exists).
std::size_t prefix_state(const GumboNode* node, const Selector& s) {
  std::vector<const GumboNode*> path;
  for (const GumboNode* at = node; at; at = at->parent) path.push_back(at);
  std::size_t k = 0;
  const std::size_t lead = s.parts.size() - 1;
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    if (k < lead && matches_compound(*it, s.parts[k])) ++k;
  return k;
}

// Pre-order over the descendants of `scope` with the selector's state: `visit(node, matched)`
// answers false to stop.
template <class F>
void walk_matching(const GumboNode* scope, const Selector& s, F&& visit) {
  if (!scope || s.parts.empty()) return;
  const std::size_t lead = s.parts.size() - 1;
  struct Frame {
    const GumboNode* node;
    unsigned next;
    std::size_t state;
  };
  std::vector<Frame> stack;
  stack.push_back({scope, 0, prefix_state(scope, s)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* kids = children_of(top.node);
    if (!kids || top.next >= kids->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(kids->data[top.next++]);
    const std::size_t state = top.state;
    bool matched = state == lead && matches_compound(child, s.parts[lead]);
    if (!visit(child, matched)) return;
    stack.push_back({child, 0, state + (state < lead && matches_compound(child, s.parts[state]) ? 1 : 0)});
  }
}

void escape_into(std::string& out, std::string_view text, bool attribute_value) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += attribute_value ? "<" : "&lt;"; break;
      case '>': out += attribute_value ? ">" : "&gt;"; break;
      case '"': out += attribute_value ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
}

}  // namespace

HtmlDocument::HtmlDocument(std::string text)
    : text_(std::make_unique<const std::string>(std::move(text))), blocks_(std::make_unique<Blocks>()) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_alloc;
  options.deallocator = arena_free;
  options.userdata = blocks_.get();
  options.max_errors = 0;  // parse errors are not kept
  output_ = gumbo_parse_with_options(&options, text_->data(), text_->size());
}

HtmlDocument::~HtmlDocument() = default;

HtmlDocument::HtmlDocument(HtmlDocument&& other) noexcept
    : text_(std::move(other.text_)), blocks_(std::move(other.blocks_)), output_(other.output_) {
  other.output_ = nullptr;
}

Result<Selector> parse_selector(std::string_view text) {
  Selector s;
  std::size_t i = 0;
  auto ident_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    CompoundSelector c;
    bool any = false;
    while (i < text.size() && text[i] != ' ') {
      char kind = text[i];
      if (kind == '.' || kind == '#') ++i;
      std::size_t j = i;
      while (j < text.size() && ident_char(text[j])) ++j;
      if (j == i) return Err{fmt::format("unexpected character at offset {} of \"{}\"", i, text)};
      std::string name(text.substr(i, j - i));
      if (kind == '.') c.classes.push_back(name);
      else if (kind == '#') c.id = name;
      else if (!any) {
        for (char& ch : name) ch = lower(ch);
        c.tag = name;
      } else {
        return Err{fmt::format("unexpected character at offset {} of \"{}\"", i, text)};
      }
      any = true;
      i = j;
    }
    s.parts.push_back(std::move(c));
  }
  if (s.parts.empty()) return Err{"empty selector"};
  return s;
}

std::vector<const GumboNode*> select_all(const GumboNode* scope, const Selector& selector) {
  std::vector<const GumboNode*> out;
  walk_matching(scope, selector, [&](const GumboNode* n, bool matched) {
    if (matched) out.push_back(n);
    return true;
  });
  return out;
}

const GumboNode* select_first(const GumboNode* scope, const Selector& selector) {
  const GumboNode* found = nullptr;
  walk_matching(scope, selector, [&](const GumboNode* n, bool matched) {
    if (!matched) return true;
    found = n;
    return false;
  });
  return found;
}

NodeOrder::NodeOrder(const GumboNode* root) {
  if (!root) return;
  std::size_t position = 0;
  spans_[root] = {position++, 0};
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.push_back({root, 0});
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector* kids = children_of(node);
    if (!kids || next >= kids->length) {
      spans_[node].end = position;
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(kids->data[next++]);
    spans_[child] = {position++, 0};
    stack.push_back({child, 0});
  }
}

std::size_t NodeOrder::index(const GumboNode* node) const {
  auto it = spans_.find(node);
  return it == spans_.end() ? 0 : it->second.first;
}

std::span<const GumboNode* const> NodeOrder::below(const GumboNode* node,
                                                   const std::vector<const GumboNode*>& matches) const {
  auto it = spans_.find(node);
  if (it == spans_.end()) return {};
  const Span span = it->second;
  auto by_index = [this](const GumboNode* n, std::size_t i) { return index(n) < i; };
  auto from = std::lower_bound(matches.begin(), matches.end(), span.first + 1, by_index);
  auto to = std::lower_bound(from, matches.end(), span.end, by_index);
  return {matches.data() + (from - matches.begin()), static_cast<std::size_t>(to - from)};
}

namespace {

bool in_list(std::string_view name, std::initializer_list<std::string_view> list) {
  for (std::string_view v : list)
    if (name == v) return true;
  return false;
}

// Elements whose next sibling of their kind closes them: they add no depth of their own (table
// rows and cells are followed instead: their end also ends what a cell left open).
bool closes_at_sibling(std::string_view name) {
  return in_list(name, {"p", "li", "dt", "dd", "option", "optgroup", "thead", "tbody", "tfoot", "colgroup", "rb",
                        "rt", "rtc", "rp", "html", "head", "body"});
}

bool is_raw_text(std::string_view name) {
  return in_list(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

bool tag_char(char c) { return !std::strchr(" \t\n\r\f/>", c); }

// The elements the parser keeps in its list of active formatting elements: one that another
// element's end closes is opened again (a fresh copy) before the next text or element.
bool is_formatting(std::string_view name) {
  return in_list(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

}  // namespace

Result<HtmlDocument> parse_html(std::string text, const HtmlLimits& limits) {
  std::string_view t = text;
  std::vector<std::string> open;                     // the estimate of the open elements
  std::unordered_map<std::string, std::size_t> held;  // how often each name is open
  std::size_t foreign = 0;                            // open svg and math elements
  std::size_t elements = 0;
  // Formatting elements not closed by their own end tag, and how many of them are open: the
  // others are opened again at the next text or element, each time as new elements (which
  // the parser then closes again with their container).
  std::size_t formatting_active = 0, formatting_open = 0;
  std::vector<std::size_t> markers;  // formatting_active when each open cell or caption began
  auto too_many = [&] { return fmt::format("网页元素超过 {} 个，不予解析", limits.max_elements); };
  auto too_deep = [&] { return fmt::format("网页嵌套超过 {} 层，不予解析", limits.max_depth); };
  // A text or element where the parser reopens what is active but closed.
  auto reopen = [&]() -> std::optional<std::string> {
    const std::size_t reopened = formatting_active - formatting_open;
    if (reopened == 0) return std::nullopt;
    elements += reopened;
    if (elements > limits.max_elements) return too_many();
    if (open.size() + reopened > limits.max_depth) return too_deep();
    return std::nullopt;
  };
  auto pop_to = [&](const std::string& name) {
    while (!open.empty()) {
      std::string top = std::move(open.back());
      open.pop_back();
      --held[top];
      if (top == "svg" || top == "math") --foreign;
      if (is_formatting(top)) --formatting_open;
      if (top == "td" || top == "th" || top == "caption") {
        // The end of a cell ends the formatting begun in it.
        formatting_active = std::max(markers.back(), formatting_open);
        markers.pop_back();
      }
      if (top == name) break;
    }
  };
  // The open element of one of `names` that a new row or cell closes: the nearest, unless a
  // table opened since (a nested table's rows are its own).
  auto open_in_table = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (*it == "table") return std::nullopt;
      if (in_list(*it, names)) return *it;
    }
    return std::nullopt;
  };
  auto name_at = [&](std::size_t& i) {
    std::string name;
    while (i < t.size() && tag_char(t[i])) name += lower(t[i++]);
    return name;
  };
  auto has_text = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < t.size(); ++k)
      if (!std::strchr(" \t\n\r\f", t[k])) return true;
    return false;
  };
  std::size_t i = 0, text_from = 0;
  while (true) {
    std::size_t lt = t.find('<', i);
    if (has_text(text_from, lt == std::string_view::npos ? t.size() : lt))
      if (auto e = reopen()) return Err{*e};
    if (lt == std::string_view::npos) break;
    i = lt;
    text_from = i;
    if (t.compare(i, 4, "<!--") == 0) {
      std::size_t end = t.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = text_from = end + 3;
      continue;
    }
    if (i + 1 >= t.size()) break;
    char c = t[i + 1];
    if (c == '!' || c == '?') {
      std::size_t end = t.find('>', i);
      if (end == std::string_view::npos) break;
      i = text_from = end + 1;
      continue;
    }
    bool end_tag = c == '/';
    std::size_t j = i + (end_tag ? 2 : 1);
    if (j >= t.size() || !std::isalpha(static_cast<unsigned char>(t[j]))) {
      ++i;  // a "<" that starts no tag is text
      continue;
    }
    std::string name = name_at(j);
    // To the tag's end, past quoted attribute values.
    char quote = 0;
    bool self_closing = false;
    for (; j < t.size(); ++j) {
      if (quote) {
        if (t[j] == quote) quote = 0;
      } else if (t[j] == '"' || t[j] == '\'') {
        quote = t[j];
      } else if (t[j] == '>') {
        self_closing = j > 0 && t[j - 1] == '/';
        break;
      }
    }
    i = text_from = j < t.size() ? j + 1 : t.size();
    if (end_tag) {
      auto it = held.find(name);
      if (it == held.end() || it->second == 0) {
        // The parser ignores it, except that it ends a closed formatting element of that name.
        if (is_formatting(name) && formatting_active > formatting_open) --formatting_active;
        continue;
      }
      pop_to(name);
      if (is_formatting(name) && formatting_active > formatting_open) --formatting_active;
      continue;
    }
    if (++elements > limits.max_elements) return Err{too_many()};
    if (auto e = reopen()) return Err{*e};
    if (is_raw_text(name)) {
      // Up to the matching end tag, whatever letter case.
      std::size_t k = i;
      while ((k = t.find("</", k)) != std::string_view::npos) {
        std::size_t m = k + 2, n = 0;
        while (n < name.size() && m + n < t.size() && lower(t[m + n]) == name[n]) ++n;
        if (n == name.size()) break;
        k += 2;
      }
      i = text_from = k == std::string_view::npos ? t.size() : k;
      continue;
    }
    if (name == "plaintext") break;
    // A link or nobr inside an open one of its kind closes that one first; so does a row or
    // cell the row or cell of its table.
    if ((name == "a" || name == "nobr") && held[name] > 0) {
      pop_to(name);
      if (formatting_active > formatting_open) --formatting_active;
    }
    const bool table_part = name == "td" || name == "th" || name == "tr" || name == "caption";
    if (table_part && held["table"] == 0) continue;  // outside a table the parser ignores them
    if (name == "td" || name == "th" || name == "tr") {
      auto before = name == "tr" ? open_in_table({"tr"}) : open_in_table({"td", "th"});
      if (before) pop_to(*before);
    }
    if (is_void_tag(name) || closes_at_sibling(name) || (self_closing && foreign)) continue;
    if (name == "svg" || name == "math") ++foreign;
    if (is_formatting(name)) {
      ++formatting_active;
      ++formatting_open;
    }
    if (name == "td" || name == "th" || name == "caption") markers.push_back(formatting_active);
    ++held[name];
    open.push_back(std::move(name));
    if (open.size() > limits.max_depth) return Err{too_deep()};
  }
  return HtmlDocument(std::move(text));
}

std::string node_text(const GumboNode* node) {
  std::string out;
  walk_below(node, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA)
      out += n->v.text.text;
    return true;
  });
  return out;
}

std::optional<std::string> attribute(const GumboNode* node, const char* name) {
  if (!node || node->type != GUMBO_NODE_ELEMENT) return std::nullopt;
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  if (!a) return std::nullopt;
  return std::string(a->value);
}

std::string serialize_html(const GumboNode* node) {
  std::string out;
  // Iterative: an element is entered (start tag), its children written, then left (end tag).
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.push_back({node, 0});
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    bool element = n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
    if (next == 0 && element) {
      out += '<';
      out += tag_name(n);
      const GumboVector& attrs = n->v.element.attributes;
      for (unsigned k = 0; k < attrs.length; ++k) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[k]);
        out += ' ';
        out += a->name;
        out += "=\"";
        escape_into(out, a->value, true);
        out += '"';
      }
      out += '>';
    }
    const GumboVector* kids = children_of(n);
    if (kids && next < kids->length) {
      const auto* child = static_cast<const GumboNode*>(kids->data[next++]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
        std::string_view parent = tag_name(n);
        if (parent == "script" || parent == "style") out += child->v.text.text;
        else escape_into(out, child->v.text.text, false);
      } else if (child->type == GUMBO_NODE_COMMENT) {
        out += "<!--";
        out += child->v.text.text;
        out += "-->";
      } else {
        stack.push_back({child, 0});
      }
      continue;
    }
    if (element && !is_void_tag(tag_name(n))) {
      out += "</";
      out += tag_name(n);
      out += '>';
    }
    stack.pop_back();
  }
  return out;
}

}  // namespace zentho::webimport
