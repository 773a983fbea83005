#pragma once
// Batch repair and templated editing of the information of many games: game files, folders,
// whole ztl libraries and single library entries.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "files/game_index.h"
#include "records/chess_info.h"

namespace zentho::files {

namespace fs = std::filesystem;

struct PropertyEditSpec {
  bool smart_patch = false;
  std::map<std::string, std::string> templates;  // field key -> template (handled in key order)
};
Result<PropertyEditSpec> property_edit_spec_from_json(const nlohmann::json& value);

struct RepairSummary {
  std::uint64_t scanned = 0, updated = 0, red_filled = 0, black_filled = 0, result_fixed = 0, ecco_filled = 0,
                fields_written = 0, titles_deduped = 0, no_filename_skipped = 0;
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, std::string>> renamed_paths;
};
nlohmann::ordered_json repair_summary_json(const RepairSummary& s);

// Changed: true; equal text already there: false; a key that cannot be written: the error.
Result<bool> set_chess_info_field(records::ChessInfo& record, const std::string& key, const std::string& value);

struct SkipNoFileName {};
using RenderOutcome = std::variant<std::string, SkipNoFileName>;
Result<RenderOutcome> render_property_template(const std::string& tmpl, const records::ChessInfo& record,
                                               const std::optional<std::string>& file_name);

struct PropertyEditStats {
  std::uint64_t fields_written = 0;
  bool red_filled = false, black_filled = false, result_fixed = false, ecco_filled = false;
  bool changed() const { return fields_written > 0 || red_filled || black_filled || result_fixed || ecco_filled; }
};
struct EditUnchanged {};
using EditOutcome = std::variant<EditUnchanged, PropertyEditStats, SkipNoFileName, std::string /*error*/>;
EditOutcome apply_property_edit(records::ChessInfo& record, const std::string& name_hint,
                                const std::optional<std::string>& file_name, const PropertyEditSpec& spec);

// Depth-first, links never followed, at most kMaxFolderDepth levels: xqf, pgn, dxq, zt, ztl.
void collect_game_files_recursive(const fs::path& folder, std::vector<std::string>& out);

// Body of repair_chess_properties.
// `progress` (optional) hears (games looked at, games selected) as the run goes on.
Result<RepairSummary> repair_chess_properties(const std::vector<std::string>& paths, const PropertyEditSpec& spec,
                                              GameIndex& game_index,
                                              const std::function<void(std::size_t, std::size_t)>& progress = {});

}  // namespace zentho::files
