#pragma once
// The full synchronisation of the game index with the record root (command
// sync_chess_files): rebuild mode empties both indexes and indexes everything again;
// incremental mode drops the documents of games outside the root and adds what is new.

#include <chrono>
#include <string>

#include "common/result.h"
#include "index/game_index_state.h"

namespace zentho::index {

// The whole command: waits for the background updates, holds the update lock, scans,
// indexes, answers the summary text. Runs on a blocking thread.
Result<std::string> sync_chess_files(GameIndexState& state, bool rebuild);

// The blocking body: clean-up (incremental mode), then indexing.
// `unlisted`: the scan's texts of folders that could not be listed (they count as failures).
Result<std::string> sync_index_blocking(GameIndexState& state, const std::vector<fs::path>& files, bool rebuild,
                                        const std::vector<std::string>& unlisted = {});

// "12.3s", "850.0ms", "3.0µs", "15.0ns".
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace zentho::index
