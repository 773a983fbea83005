#pragma once
// Opening games for the board and for the commands that read many files: each path is a
// record file on disk (chosen by its extension) or the virtual path of a game inside a ztl
// or CBL library.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "records/chess_info.h"
#include "records/game_msgpack.h"

namespace zentho::files {

// One game per path, in order; the first path that cannot be read ends the call with its
// error text. With `deterministic_ids` zt games get the ids "ply.index", otherwise fresh
// random ids.
Result<std::vector<records::ChessInfo>> load_games_from_paths(const std::vector<std::string>& paths,
                                                              bool deterministic_ids);

// Every game of one record file: the games of a PGN text holding several, else the one game
// of load_game_file_by_ext.
Result<std::vector<records::ChessInfo>> load_games_of_file(const std::filesystem::path& path);

// Body of the command count_file_games: how many games the record file holds (the games of
// a PGN text; 1 for any other record file, which is not read).
Result<std::size_t> count_file_games(const std::filesystem::path& path);

// Body of the command parse_file_content: the games of the paths in the MessagePack game
// form (an array of games), or the error text of load_games_from_paths.
Result<records::Bytes> parse_file_content(const std::vector<std::string>& paths);

}  // namespace zentho::files
