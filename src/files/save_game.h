#pragma once
// Saving the game of a board: a single record file chosen by its extension (zt, xqf, pgn,
// dxq), or an entry of a ztl library addressed by its virtual path. Files that may exist
// already are replaced only by a complete new file (temporary file, fsync, rename).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "files/game_index.h"
#include "files/rooted_item.h"
#include "records/chess_info.h"

namespace zentho::files {

namespace fs = std::filesystem;

// Writes `bytes` to `path` (its folder opened once, from the record root when it lies below
// it: see open_write_target in rooted_item.h). create_only: the file must not exist yet (create-new open),
// otherwise a temporary file ".<name>.<random>.tmp" beside it is written, forced to disk and
// renamed over the target. A failure after the open removes only the file this call created.
// force_to_disk false (create-only writes only): the caller forces many new files to disk at
// once afterwards (sync_file_systems).
Status write_file_replacing(const fs::path& path, std::span<const std::uint8_t> bytes, bool create_only,
                            bool force_to_disk = true);
// The same into the file `name` of the open folder `dir` (the file is reached by nothing else).
Status write_file_in(int dir, const std::string& name, std::span<const std::uint8_t> bytes, bool create_only,
                     bool force_to_disk = true);
// Forces everything written to the file systems holding `paths` to disk (one syncfs each).
Status sync_file_systems(const std::vector<fs::path>& paths);

// Tests make a step of write_file_replacing fail: the hook sees "write", "fsync" or
// "rename" and answers an errno to fail with (0 lets the step run).
void set_write_fault_hook(std::function<int(std::string_view step)> hook);

// True when some move has more than one continuation (a PGN file holds one line only).
bool has_variations(const records::ChessInfo& info);

// The file bytes of the game in the format of the lower-case extension.
Result<std::vector<std::uint8_t>> game_file_bytes(const records::ChessInfo& info, std::string_view ext);

// Format by extension, crash-safe replacement; create_only refuses an existing file.
Status save_chess_file(const fs::path& path, const records::ChessInfo& info, bool create_only);

// Stores the game in the library under its title: the first entry with that title is
// replaced, else the game is appended. refuse_duplicate: an existing title is refused.
Status save_game_into_ztl(const fs::path& library, const records::ChessInfo& info, bool refuse_duplicate);

// Body of save_file: "ok!" or the error text.
Result<std::string> save_file_inner(const std::string& path, records::ChessInfo info, bool create_only,
                                    GameIndex& index);

// The first free path "<dir>/<name>", "<dir>/<stem> (n).<ext>" for n = 1..999, then n from
// the clock in milliseconds. Creates nothing.
fs::path unique_path_in_dir(const fs::path& dir, const std::string& name);

// (library, path title) when the parent of `path` has the extension "ztl" (any case).
bool is_library_entry_path(const fs::path& path);

}  // namespace zentho::files
