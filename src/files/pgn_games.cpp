#include "files/pgn_games.h"

#include <functional>

namespace zentho::files {

namespace {

// Hands each game's text to `game` in order until it answers false.
void for_each_pgn_game(std::string_view text, const std::function<bool(std::string_view)>& game) {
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
          if (!game(text.substr(start, pos - start))) return;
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
  game(text.substr(start));
}

}  // namespace

std::vector<std::string_view> split_pgn_games(std::string_view text) {
  std::vector<std::string_view> games;
  for_each_pgn_game(text, [&](std::string_view g) {
    games.push_back(g);
    return true;
  });
  return games;
}

std::string_view first_pgn_game(std::string_view text) {
  std::string_view first;
  for_each_pgn_game(text, [&](std::string_view g) {
    first = g;
    return false;
  });
  return first;
}

std::size_t count_pgn_games(std::string_view text) {
  std::size_t n = 0;
  for_each_pgn_game(text, [&](std::string_view) {
    ++n;
    return true;
  });
  return n;
}

}  // namespace zentho::files
