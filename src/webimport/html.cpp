#include "webimport/html.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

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

// Gumbo frees its tree recursively, one call per level, which a document nested deeply
// enough would take past the stack's end. Every block it allocates is therefore recorded
// here, and the document frees what is left at its end without walking the tree.
void* arena_alloc(void* user, size_t size) {
  void* p = std::malloc(size);
  if (!p) std::abort();  // gumbo cannot go on without memory
  static_cast<std::unordered_set<void*>*>(user)->insert(p);
  return p;
}

void arena_free(void* user, void* ptr) {
  if (!ptr) return;
  static_cast<std::unordered_set<void*>*>(user)->erase(ptr);
  std::free(ptr);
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

// Right to left: the node matches the last compound, then each earlier compound matches
// some ancestor above the one that matched the compound after it (greedy, nearest first,
// which is complete for the descendant combinator alone).
bool matches(const GumboNode* node, const Selector& s) {
  if (s.parts.empty() || !matches_compound(node, s.parts.back())) return false;
  const GumboNode* at = node->parent;
  for (std::size_t k = s.parts.size() - 1; k-- > 0;) {
    while (at && !matches_compound(at, s.parts[k])) at = at->parent;
    if (!at) return false;
    at = at->parent;
  }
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
    : text_(std::move(text)), blocks_(std::make_unique<std::unordered_set<void*>>()) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_alloc;
  options.deallocator = arena_free;
  options.userdata = blocks_.get();
  options.max_errors = 0;  // parse errors are not kept
  output_ = gumbo_parse_with_options(&options, text_.data(), text_.size());
}

HtmlDocument::~HtmlDocument() {
  if (!blocks_) return;
  for (void* p : *blocks_) std::free(p);
}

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
  walk_below(scope, [&](const GumboNode* n) {
    if (matches(n, selector)) out.push_back(n);
    return true;
  });
  return out;
}

const GumboNode* select_first(const GumboNode* scope, const Selector& selector) {
  const GumboNode* found = nullptr;
  walk_below(scope, [&](const GumboNode* n) {
    if (!matches(n, selector)) return true;
    found = n;
    return false;
  });
  return found;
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
