#pragma once
// PGN texts that hold several games: a new tag block after move text starts the next game.

#include <string>
#include <string_view>
#include <vector>

namespace zentho::files {

// The games of the text, each as its own text (one element for a single game; the text
// itself when it holds no tag block at all).
std::vector<std::string_view> split_pgn_games(std::string_view text);

}  // namespace zentho::files
