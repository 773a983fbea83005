#include "files/note_cleaning.h"

#include <gumbo.h>

#include <filesystem>

#include "files/chess_file.h"
#include "files/load_games.h"
#include "files/save_game.h"
#include "records/ecco.h"

namespace zentho::files {

namespace fs = std::filesystem;

namespace {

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
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = gumbo_parse_with_options(&options, note.data(), note.size());
  std::string out;
  const GumboNode* root = fragment_root(output);
  if (root->type == GUMBO_NODE_ELEMENT)
    for (unsigned i = 0; i < root->v.element.children.length; ++i)
      note_html_to_text(static_cast<const GumboNode*>(root->v.element.children.data[i]), out);
  else
    note_html_to_text(root, out);
  gumbo_destroy_output(&options, output);
  // The parser keeps CR in text; the HTML5 input stream makes CR LF and lone CR into LF.
  std::string lf;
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
  for (std::size_t i = 0; i < games->size() && i < paths.size(); ++i) {
    auto& game = (*games)[i];
    records::fill_ecco(game);
    for (auto& m : game.moves)
      if (!m.note.empty()) m.note = clean_note_html(m.note);
    const fs::path source(paths[i]);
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
    if (*ext != "pgn" && *ext != "dxq" && *ext != "xqf" && *ext != "zt") {
      result = Err{"不支持的文件类型: " + *ext};
      break;
    }
    fs::path folder = source.parent_path();
    if (folder.empty()) folder = ".";
    fs::path target = unique_path_in_dir(folder, new_name);
    if (auto st = save_chess_file(target, game, true); !st) {
      result = st;
      break;
    }
    written.push_back(path_text(target));
  }
  game_index.schedule_saved_game_index_update(written, {}, false);
  return result;
}

}  // namespace zentho::files
