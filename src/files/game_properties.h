#pragma once
// Read-only facts of record files for the record manager (the properties dialog and the
// information columns of the listing), and the in-place edit of one game's information.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "files/game_index.h"
#include "records/chess_info.h"

namespace zentho::files {

namespace fs = std::filesystem;

// The game of a CBL library addressed as "<library.cbl>\<title>.<ext>"; the title is the last
// component without the text after its last dot.
std::optional<records::ChessInfo> find_cbl_game_by_path(const fs::path& path);

std::optional<std::string> trimmed_text_or_none(std::string_view text);
std::optional<std::string> ecco_name_for_code(std::string_view code);

// Body of get_properties.
Result<nlohmann::ordered_json> get_properties(const std::string& path);

struct FileMeta {
  std::string path;
  std::optional<std::string> red_player, black_player;
  std::optional<std::uint8_t> result;
  std::optional<std::string> event, ecco, ecco_name, chess_nature, author, red_team, black_team, date, site,
      round, table, referee, recorder, time_control, category, red_time, black_time;
};
FileMeta files_meta_worker(const std::string& path);
// Distinct paths (first occurrence kept) mapped on the data-parallel pool, in input order.
std::vector<FileMeta> files_meta(const std::vector<std::string>& paths);
// Body of get_files_meta: the MessagePack array of FileMeta maps.
Result<std::vector<std::uint8_t>> get_files_meta(const std::vector<std::string>& paths);

// Copies the title, the nineteen texts and `position` of `edit` into `stored`; moves stay.
void merge_game_info(records::ChessInfo& stored, const records::ChessInfo& edit);
// Body of update_chess_properties: the game's title after the edit.
Result<std::string> update_chess_properties(const std::string& path, const records::ChessInfo& info,
                                            GameIndex& game_index);

}  // namespace zentho::files
