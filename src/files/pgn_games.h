#pragma once
// PGN texts that hold several games: a new tag block after move text starts the next game.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::files {

// The games of the text, each as its own text (one element for a single game; the text
// itself when it holds no tag block at all).
std::vector<std::string_view> split_pgn_games(std::string_view text);

// The first game's text alone (the whole text when it holds one game): the reading stops where
// the second game begins.
std::string_view first_pgn_game(std::string_view text);

// How many games split_pgn_games finds, without keeping them.
std::size_t count_pgn_games(std::string_view text);

}  // namespace zentho::files
