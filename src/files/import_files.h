#pragma once
// Record files and libraries copied from anywhere into one folder of the record tree, a taken
// name getting a number; nothing there is ever overwritten.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "files/game_index.h"

namespace zentho::files {

namespace fs = std::filesystem;

// Body of import_chess_files: the final file names of the copies, in the order given. A PGN
// file holding several games is written as one file per game. `record_root` is the default
// target and bounds it.
// `progress` (optional) hears (paths handled, paths given).
Result<std::vector<std::string>> import_chess_files(const std::string& dir_path, const std::vector<std::string>& paths,
                                                    const fs::path& record_root, GameIndex& game_index,
                                                    const std::function<void(std::size_t, std::size_t)>& progress = {});

}  // namespace zentho::files
