#pragma once
// Building blocks shared by the full synchronisation and the background updates: the scan
// for game files, the record-root membership test, the documents of one plain file and the
// adding of built documents with periodic commits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "index/file_stamps.h"
#include "index/game_index_state.h"

namespace zentho::index {

inline constexpr std::size_t kCommitEvery = 10000;
inline constexpr std::size_t kGroupSize = 32;
inline constexpr std::size_t kSyncGroupSize = 256;  // the full synchronisation's groups
inline constexpr std::size_t kLibraryBatch = 256;

// The indexed extensions (lower case).
const std::vector<std::string>& indexed_extensions();

// Appends every file below `folder` whose lower-case extension is one of `extensions`, depth
// first in listing order; links are not followed; the first failure ends the scan. With
// `skipped` given, a sub-folder that cannot be listed is noted there instead and the scan
// goes on (the full synchronisation reports it and indexes the rest).
Status scan_game_files(const fs::path& folder, const std::vector<std::string>& extensions,
                       std::vector<fs::path>& files, std::vector<std::string>* skipped = nullptr);

// Test seam: when set, opening a folder for listing fails with the answered errno.
void set_scan_open_hook(std::function<int(const fs::path&)> hook);

// Whether `path` lies inside the record root (links resolved; a missing file counts by its
// folder).
Result<bool> file_in_records_root(const fs::path& records_root, const fs::path& path);

struct IndexedGame {
  std::string relative_path;
  GameDocument document;
  std::vector<PositionRecord> positions;
  std::uint64_t id = 0;
};

struct FileItem {
  std::vector<IndexedGame> games;
  std::vector<std::string> failures;
  std::size_t skipped = 0;
  bool library = false;  // a .ztl file, indexed by the caller entry by entry
  // A plain file that did not read: its relative path, stamp and reason.
  std::optional<UnreadableFile> unreadable;
};

using ExistingSet = std::unordered_set<std::string>;

FileItem build_file_item(const fs::path& records_root, const fs::path& path, const ExistingSet* existing, bool force);

// The documents of one game read from a file or library entry.
IndexedGame make_indexed_game(const records::ChessInfo& game, const std::string& relative);

struct SyncCounters {
  std::size_t imported = 0;
  std::size_t skipped = 0;
  std::vector<std::string> failures;
};

Status add_parsed_items(SyncCounters& c, GamesWriter& games, FensWriter& fens, FileItem& item);

// One item per path, computed on the data-parallel pool, in path order.
std::vector<FileItem> build_group_items(const fs::path& records_root, const std::vector<fs::path>& paths,
                                        const ExistingSet* existing, bool force);

}  // namespace zentho::index
