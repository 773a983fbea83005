/*
 * Reduces the HTML of move notes to plain text and writes cleaned copies of record files. A note
 * is first measured for tag nesting: one within the limit is parsed by gumbo and its tree walked,
 * a deeper one has its tags cut out by a flat scan. Both ways meet in the same line-end step,
 * which first brings breaks to LF, then trims the tail, then writes CR LF. The worker loads the
 * games of all paths before it writes the first copy, so an unreadable path leaves nothing
 * written, while a later failure keeps the copies made before it.
 */
#include "files/note_cleaning.h"

#include <gumbo.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files/chess_file.h"
#include "files/load_games.h"
#include "files/save_game.h"
#include "records/ecco.h"

namespace zentho::files {

namespace fs = std::filesystem;

namespace {

// Appends the node's text to `out` depth first. The whole walk shares one `out`, because a closing
// block looks at its last character to decide about a break. It recurses per level, so the nesting
// must have been checked before the parse.
void note_html_to_text(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += node->v.text.text;
      return;
    case GUMBO_NODE_COMMENT:
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& el = node->v.element;
      if (el.tag == GUMBO_TAG_BR) {
        out += '\n';
        return;
      }
      for (unsigned i = 0; i < el.children.length; ++i)
        note_html_to_text(static_cast<const GumboNode*>(el.children.data[i]), out);
      // A block ends its line only if the line is still open: "<div><p>a</p></div>" gives "a" and
      // one break, not two. An empty `out` counts as open, so an empty first block yields a
      // leading break.
      if ((el.tag == GUMBO_TAG_DIV || el.tag == GUMBO_TAG_P) && !(!out.empty() && out.back() == '\n')) out += '\n';
      return;
    }
    case GUMBO_NODE_DOCUMENT: {
      const GumboDocument& doc = node->v.document;
      for (unsigned i = 0; i < doc.children.length; ++i)
        note_html_to_text(static_cast<const GumboNode*>(doc.children.data[i]), out);
      return;
    }
  }
}

// Notes nested deeper than this are not handed to the HTML parser: its tree (and our walk
// over it) recurses per level.
constexpr std::size_t kMaxNoteNesting = 512;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the element nesting the note's tags could build stays within `limit`. Counted
// generously: every start tag of a non-void element opens a level, an end tag closes only a
// level its name opened (up to it), so misnested or unclosed tags only count deeper.
bool nesting_within(std::string_view html, std::size_t limit) {
  // These elements have no end tag to close their level; counted as open, a long note with many
  // <br> would look too deep.
  static const std::vector<std::string> kVoid = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                                 "link", "meta", "param", "source", "track", "wbr"};
  std::vector<std::string> open;
  std::size_t i = 0;
  auto name_at = [&](std::size_t j) {
    std::string n;
    while (j < html.size() && (ascii_alpha(html[j]) || (html[j] >= '0' && html[j] <= '9'))) {
      // Setting this bit lowers ASCII letters and leaves digits as they are, so <DIV> and </div>
      // match.
      n += static_cast<char>(html[j] | 0x20);
      ++j;
    }
    return n;
  };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      auto end = html.find("-->", i + 4);
      // Nothing more can be counted without the closing mark, and the levels met so far were
      // within the limit.
      if (end == std::string_view::npos) return true;
      i = end + 3;
      continue;
    }
    std::size_t close = html.find('>', i + 1);
    if (close == std::string_view::npos) return true;
    if (i + 1 < html.size() && html[i + 1] == '/') {
      std::string n = name_at(i + 2);
      // Searches from the innermost level outwards. With div, b, i open, "</b>" drops b and i and
      // keeps div; an end tag that matches no open name changes nothing.
      for (std::size_t k = open.size(); k-- > 0;)
        if (open[k] == n) {
          open.resize(k);
          break;
        }
    } else if (i + 1 < html.size() && ascii_alpha(html[i + 1])) {
      std::string n = name_at(i + 1);
      bool self_closed = html[close - 1] == '/';
      if (!self_closed && std::find(kVoid.begin(), kVoid.end(), n) == kVoid.end()) {
        open.push_back(std::move(n));
        // Tested after the push, so exactly `limit` open levels still pass and one more ends the
        // scan.
        if (open.size() > limit) return false;
      }
    }
    i = close + 1;
  }
  return true;
}

// The text of a note too deep for the parser: the tags dropped, <br> and block ends as breaks.
std::string note_text_without_tags(std::string_view html) {
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    std::size_t close = html.find('>', i + 1);
    if (close == std::string_view::npos) {
      // A "<" with no ">" after it is text, not a tag: "a < b" comes out whole.
      out.append(html.substr(i));
      break;
    }
    std::string_view tag = html.substr(i + 1, close - i - 1);
    // The name must end where `n` ends: "/p" matches "</P>" and "</p >" but not "</pre>". The bit
    // that lowers letters is already set in "/", so the slash compares unchanged.
    auto is = [&](std::string_view n) {
      if (tag.size() < n.size()) return false;
      for (std::size_t k = 0; k < n.size(); ++k)
        if ((tag[k] | 0x20) != n[k]) return false;
      return tag.size() == n.size() || !ascii_alpha(tag[n.size()]);
    };
    if (is("br") || is("/div") || is("/p")) out += '\n';
    i = close + 1;
  }
  return out;
}

// The fragment's root: with a body context gumbo puts the nodes below <html>.
const GumboNode* fragment_root(const GumboOutput* output) {
  const GumboNode* root = output->root;
  if (root->type != GUMBO_NODE_ELEMENT) return root;
  // Some builds wrap the fragment in <body>; walk down through a lone body.
  for (unsigned i = 0; i < root->v.element.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(root->v.element.children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY &&
        root->v.element.children.length == 1)
      return child;
  }
  return root;
}

}  // namespace

std::string clean_note_html(std::string_view note) {
  std::string out;
  if (!nesting_within(note, kMaxNoteNesting)) {
    out = note_text_without_tags(note);
  } else {
    GumboOptions options = kGumboDefaultOptions;
    // Parses the note as content found inside <body>, so bare text and loose blocks are accepted
    // without a document around them.
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* output = gumbo_parse_with_options(&options, note.data(), note.size());
    const GumboNode* root = fragment_root(output);
    if (root->type == GUMBO_NODE_ELEMENT)
      for (unsigned i = 0; i < root->v.element.children.length; ++i)
        note_html_to_text(static_cast<const GumboNode*>(root->v.element.children.data[i]), out);
    else
      note_html_to_text(root, out);
    // The nodes and their text belong to `output`; it can go now because the walk has copied what
    // it needs into `out`.
    gumbo_destroy_output(&options, output);
  }
  // The parser keeps CR in text; the HTML5 input stream makes CR LF and lone CR into LF.
  std::string lf;
  // CR LF must count as one break, so the LF after a CR is skipped: "a\r\nb\rc" becomes three
  // lines without an empty one between them.
  lf.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') {
      lf += '\n';
      if (i + 1 < out.size() && out[i + 1] == '\n') ++i;
    } else {
      lf += out[i];
    }
  }
  while (!lf.empty() && lf.back() == '\n') lf.pop_back();
  // Widened last, after the trimming, so that the trimming had a single character per break to
  // look for. A note made of breaks alone ends up empty.
  std::string crlf;
  crlf.reserve(lf.size() + lf.size() / 8);
  for (char ch : lf) {
    if (ch == '\n') crlf += "\r\n";
    else crlf += ch;
  }
  return crlf;
}

Status clean_notes_worker(const std::vector<std::string>& paths, GameIndex& game_index) {
  auto games = load_games_from_paths(paths, true);
  if (!games) return Err{games.error()};
  std::vector<std::string> written;
  Status result = ok_status();
  // The loader answers one game per path in the same order, so index i names both the game and its
  // source.
  for (std::size_t i = 0; i < games->size() && i < paths.size(); ++i) {
    auto& game = (*games)[i];
    records::fill_ecco(game);
    for (auto& m : game.moves)
      if (!m.note.empty()) m.note = clean_note_html(m.note);
    const fs::path source(paths[i]);
    // The mark goes before the last dot, "a.b.pgn" giving "a.b(清洗版).pgn"; a name with no dot, or
    // whose last dot is its first character, gets it at the end.
    std::string name = path_text(source.filename());
    auto dot = name.rfind('.');
    std::string new_name = dot != std::string::npos && dot > 0
                               ? name.substr(0, dot) + "(清洗版)" + name.substr(dot)
                               : name + "(清洗版)";
    auto ext = path_ext_lower(source);
    if (!ext) {
      result = Err{"未找到文件后缀名"};
      break;
    }
    // The loader reads more formats than are written here, cbr for one, so a game can load and
    // still be refused. Leaving by `break` keeps the index update below in reach.
    if (*ext != "pgn" && *ext != "dxq" && *ext != "xqf" && *ext != "zt") {
      result = Err{"不支持的文件类型: " + *ext};
      break;
    }
    fs::path folder = source.parent_path();
    // A bare file name has an empty parent, which stands for the current folder.
    if (folder.empty()) folder = ".";
    fs::path target = unique_path_in_dir(folder, new_name);
    if (auto st = save_chess_file(target, game, true); !st) {
      result = st;
      break;
    }
    written.push_back(path_text(target));
  }
  // Runs after a failure too, so that the copies written before it are still passed to the index.
  game_index.schedule_saved_game_index_update(written, {}, false);
  return result;
}

}  // namespace zentho::files
