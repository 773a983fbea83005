#pragma once
// Keeping the index current after the record commands changed files: removal of documents,
// re-indexing of files, folders, libraries, single games and library entries, and the chain
// of background updates that runs them one after the other.

#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "index/game_index_state.h"
#include "records/chess_info.h"

namespace zentho::index {

// Deletes the documents of the paths (folders ending in "\" and libraries as prefixes) and
// the position documents of their games. The caller holds both writers and commits.
Status delete_index_documents(GameIndexState& s, GamesWriter& g, FensWriter& f, const std::vector<std::string>& paths);

// Awaited by deleting commands: takes the update lock, deletes, commits.
Status remove_paths_from_index(GameIndexState& s, const std::vector<std::string>& paths);
// The same without taking the update lock (the caller holds it).
Status remove_paths_locked(GameIndexState& s, const std::vector<std::string>& paths);

// After a partly failed delete: removes only the indexed games under `paths` whose files
// (or libraries) are really gone.
Status check_partial_delete(GameIndexState& s, const std::vector<std::string>& paths);
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> verify_deleted_paths_blocking(
    GameIndexState& s, const std::vector<std::string>& paths);

// Re-reads changed files and libraries after deleting what the changed and removed paths held.
Status reindex_files(GameIndexState& s, const std::vector<std::string>& changed, const std::vector<std::string>& removed);
Status reindex_after_rename(GameIndexState& s, const std::string& old_path, const std::string& new_path);

// Game by game: plain files and virtual library-entry paths.
Status reindex_changed_files(GameIndexState& s, const std::vector<std::string>& changed,
                             const std::vector<std::string>& removed, bool rewrite_positions);
Result<records::ChessInfo> load_saved_game(const std::string& saved_path);
Status index_saved_games(GameIndexState& s, const std::vector<std::pair<std::string, records::ChessInfo>>& items,
                         bool with_positions);

// The background chain. Each call returns at once; the work runs after everything scheduled
// before and ends with one "app_event".
void schedule_saved_game_index_update(GameIndexState& s, std::vector<std::string> changed,
                                      std::vector<std::string> removed, bool entries_mode);
void schedule_index_update_after_save(GameIndexState& s, std::string saved_path, std::vector<std::string> removed);
void schedule_renamed_ztl_index(GameIndexState& s, std::string old_path, std::string new_path);

}  // namespace zentho::index
