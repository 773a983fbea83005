#include "files/pgn_games.h"

namespace zentho::files {

std::vector<std::string_view> split_pgn_games(std::string_view text) {
  std::vector<std::string_view> games;
  std::size_t start = 0;
  bool seen_moves = false;  // move text since the last tag block
  int brace = 0;            // inside a { } comment a line may start with "["
  bool rest_comment = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::size_t end = eol == std::string_view::npos ? text.size() : eol;
    std::string_view line = text.substr(pos, end - pos);
    std::size_t first = line.find_first_not_of(" \t\r\f\v");
    if (first != std::string_view::npos && brace == 0) {
      if (line[first] == '[') {
        if (seen_moves) {
          games.push_back(text.substr(start, pos - start));
          start = pos;
          seen_moves = false;
        }
      } else if (line[first] != '%' && line[first] != ';') {
        seen_moves = true;
      }
    }
    // Track comments across lines (a ';' comment runs to the end of its line).
    rest_comment = false;
    for (char ch : line) {
      if (rest_comment) break;
      if (brace > 0) {
        if (ch == '}') --brace;
      } else if (ch == '{') {
        ++brace;
      } else if (ch == ';') {
        rest_comment = true;
      }
    }
    pos = end + 1;
  }
  games.push_back(text.substr(start));
  return games;
}

}  // namespace zentho::files
