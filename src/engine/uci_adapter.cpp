/*
 * Translates single lines between UCI and UCCI in both directions, and looks for the engine at two
 * fixed paths. Each translator drops a trailing carriage return, splits the line into
 * blank-separated views, rewrites the few shapes it recognises and hands back the rest. No state
 * is kept between lines.
 */
#include "engine/uci_adapter.h"

#include <unistd.h>

namespace zentho::engine {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The text of `line` after its word `w` (a view into it) and the blanks that follow.
std::string_view rest_after(std::string_view line, std::string_view w) {
  // The pointer difference needs both views to share one buffer; it finds this very word even when
  // the same text occurs earlier in the line.
  auto at = static_cast<std::size_t>(w.data() - line.data()) + w.size();
  while (at < line.size() && is_blank(line[at])) ++at;
  return line.substr(at);
}

}  // namespace

std::vector<std::string> uci_to_ucci(std::string_view raw) {
  std::string_view line = without_cr(raw);
  auto w = words(line);
  if (w.size() == 1 && w[0] == "uci") return {"ucci", "setoption UCI_Variant xiangqi"};
  if (w.size() >= 3 && w[0] == "setoption" && w[1] == "name") {
    // UCCI names options with "_" where UCI has blanks ("Skill Level" is "Skill_Level").
    std::string out = "setoption ";
    std::size_t i = 2;
    // "setoption name Skill Level value 5" gives "setoption Skill_Level 5"; without "value" the
    // name goes out alone.
    for (bool first = true; i < w.size() && w[i] != "value"; ++i, first = false) {
      if (!first) out += '_';
      out += w[i];
    }
    if (i < w.size()) {
      // Taken from the line rather than the split words, so runs of blanks inside a value survive.
      std::string_view value = rest_after(line, w[i]);
      if (!value.empty()) {
        out += ' ';
        out += value;
      }
    }
    return {out};
  }
  return {std::string(line)};
}

std::string ucci_to_uci(std::string_view raw) {
  std::string_view line = without_cr(raw);
  auto w = words(line);
  if (w.size() == 1 && w[0] == "ucciok") return "uciok";
  // A second word "name" marks a line already in UCI form, which must not get the word twice.
  if (w.size() >= 3 && w[0] == "option" && w[1] != "name" && w[2] == "type")
    return "option name " + std::string(rest_after(line, w[0]));
  return std::string(line);
}

std::optional<std::filesystem::path> find_fairy_stockfish() {
  for (const char* p : {"/usr/games/fairy-stockfish", "/usr/bin/fairy-stockfish"})
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  return std::nullopt;
}

}  // namespace zentho::engine
