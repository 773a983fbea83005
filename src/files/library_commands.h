#pragma once
// The ztl library commands of the record manager and the board: create, list, open, save an
// entry, edit the library information, reorder / rename / delete / move entries, export
// entries, add and move games into libraries, turn a folder into a library, and batch delete.
// Every read-change-write of a library holds lock_ztl_library from the load to the rename.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "files/file_ztl.h"
#include "files/game_index.h"
#include "records/chess_info.h"

namespace zentho::files {

namespace fs = std::filesystem;

Status create_ztl(const std::string& parent_path, const ZtlInfo& info);
Result<std::vector<std::uint8_t>> expand_ztl(const std::string& ztl_path);
Result<std::vector<std::uint8_t>> open_ztl_zt(const std::string& ztl_path, std::uint64_t index);
Result<std::string> update_ztl_entry_info(const std::string& ztl_path, records::ChessInfo info,
                                          const std::optional<std::string>& expected_title,
                                          std::uint64_t index, GameIndex& game_index);
Status update_ztl_info(const std::string& ztl_path, const std::optional<std::string>& author,
                       const std::optional<std::string>& description);

Status organize_ztl(const std::string& path, std::uint64_t index, const std::string& action,
                    const std::optional<std::string>& new_title,
                    const std::optional<std::string>& expected_title, GameIndex& game_index);
Result<bool> move_ztl_entry(const std::string& virtual_path, const std::string& action, GameIndex& game_index);

struct ExportZtlGameRequest {
  std::string virtual_path;
  std::string target_path;
};
nlohmann::ordered_json export_ztl_games(const std::vector<ExportZtlGameRequest>& items, bool unique,
                                        GameIndex& game_index);

struct MoveZtlSource {
  std::string ztl_path;
  std::string expected_title;
  std::uint64_t index = 0;
};
// `games_added` (optional) receives how many games went in: a PGN file holding several games
// adds each of them.
Status add_in_ztl_batch(const std::string& ztl_path, const std::vector<std::string>& file_paths,
                        GameIndex& game_index, std::uint64_t* games_added = nullptr);
Status move_in_ztl_batch(const std::string& target_ztl_path, const std::vector<MoveZtlSource>& sources,
                         GameIndex& game_index);

// One folder's conversion; `emit` sends the "app_event" payload of kind toZtl, and
// `progress` (optional) hears (files read, files to read) as the folder is read.
using AppEventEmitter = std::function<Status(const nlohmann::ordered_json& payload)>;
struct FolderSkip {
  std::string path;
  std::string reason;
};
// What a conversion did: the library written (empty when the folder held no game), the games
// that went in, and the game files left out because they could not be read, with the reason.
struct FolderLibraryReport {
  std::string library;
  std::uint64_t games = 0;
  std::vector<FolderSkip> skipped;
};
Result<FolderLibraryReport> folder_to_ztl_worker(const std::string& folder_path, GameIndex& game_index,
                                                 const AppEventEmitter& emit,
                                                 const std::function<void(std::size_t, std::size_t)>& progress = {});
// The command's answer: {library, games, skipped: [{path, reason}]}.
nlohmann::ordered_json folder_library_report_json(const FolderLibraryReport& r);
// The output library of a folder: its extension replaced by (or extended with) "ztl".
fs::path folder_library_path(const fs::path& folder);

struct ZtlGamesDelete {
  std::string path;
  std::vector<std::uint64_t> indices;
  std::vector<std::string> expected_titles;
};
// Removes one file or one folder with everything in it (links are removed, never
// followed), reached from the record root by descriptors (`record_root` empty: from its own
// folder); answers the removed text (the normalised path, a folder with a trailing "\").
Result<std::vector<std::string>> delete_path(const fs::path& record_root, const fs::path& path);
// `record_root`: when not empty, every file path must lie below it.
Status batch_delete(const std::vector<std::string>& file_paths, const std::vector<ZtlGamesDelete>& ztl_games,
                    const fs::path& record_root, GameIndex& game_index);

}  // namespace zentho::files
