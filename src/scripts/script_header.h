#pragma once
// The header declarations of a script plug-in: the "@key value" lines of the comments at the top
// of the file (display name, version, description, author, program-version range, entries).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "scripts/semver.h"

namespace zentho::scripts {

inline constexpr const char* kEntryBoardContext = "board-context";
inline constexpr const char* kEntryLibraryContext = "library-context";

struct PluginManifest {
  std::string name;
  std::string version = "1.0.0";
  std::string description;
  std::string author;
  std::optional<std::string> min_version;
  std::optional<std::string> max_version;
  std::vector<std::string> entries{kEntryBoardContext, kEntryLibraryContext};

  bool operator==(const PluginManifest&) const = default;
};

// The manifest as the plug-in list writes it (keys in field order, absent bounds as null).
nlohmann::ordered_json manifest_json(const PluginManifest& manifest);

// Reads the header of one script (valid UTF-8) into a manifest, or gives the one error text of
// the first problem found. `id` (the file name) only supplies the default name.
Result<PluginManifest> parse_script_header(std::string_view source, std::string_view id);

// The value of an @entry declaration cut at every ASCII comma, each piece trimmed; empty pieces
// stay in the list.
std::vector<std::string> split_entry_list(std::string_view value);

// Absent for an absent text, else the parsed bound or the error text.
Result<std::optional<Version>> parse_version_bound(const std::optional<std::string>& text);

// True only when both bounds are present and the lowest ranks above the highest.
bool version_bounds_inverted(const std::optional<Version>& lowest, const std::optional<Version>& highest);

// Trimming by the Unicode White_Space property (shared with the rest of the script host).
std::string_view trim_white_space(std::string_view s);

}  // namespace zentho::scripts
