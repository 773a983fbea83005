#pragma once
// What the index stores of a game: the relative path that names it below the record root,
// its 64-bit id, and its games and position documents.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "index/index_backend.h"
#include "records/chess_info.h"

namespace zentho::index {

inline constexpr std::string_view kRootToken = "${root}$";

// "${root}$" and "\<component>" for every component below the root; nothing when the path
// does not lie below the root. A library entry "<lib>.ztl\<title>.zt" keeps its backslash.
Result<std::optional<std::string>> index_relative_path(const fs::path& records_root, std::string_view path);
inline Result<std::optional<std::string>> index_relative_path(const fs::path& root, const fs::path& path) {
  return index_relative_path(root, std::string_view(path.native()));
}

// The file-system path of a stored relative path (a library entry: the library path, "\" and
// the entry part).
Result<std::string> resolve_index_path(const fs::path& records_root, std::string_view relative);

// FNV-1a 64 of the relative path's bytes: the game id in both indexes.
std::uint64_t path_id_hash(std::string_view relative);

// The year of a date text, 0 when it is not a year of 1900..2100.
std::uint64_t year_of_date(std::string_view date);

GameDocument build_game_document(const records::ChessInfo& game, const std::string& relative);

// Records the file's current size and modification time, and the moment they were read, in
// the document (left unread when the file has no status).
void stamp_indexed_file(GameDocument& doc, const fs::path& file);

// Adds one fens document per position record; the first failure ends with its text.
Status index_position_documents(FensWriter& writer, std::uint64_t game_id,
                                const std::vector<PositionRecord>& records);

// Lower-case ASCII extension test of a path text ("ztl", "xqf", ...).
bool has_ext_ci(std::string_view path, std::string_view ext);

}  // namespace zentho::index
