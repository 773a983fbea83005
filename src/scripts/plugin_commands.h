#pragma once
// What the plug-in commands do besides reaching the application: the plug-in list, the checks
// of a run in their order (size, plug-in, switch, program version, entry, run slot), and the
// switch. The commands themselves (window check, threads) are in the application layer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "scripts/plugin_catalog.h"
#include "scripts/plugin_switches.h"
#include "scripts/script_run.h"

namespace zentho::scripts {

inline constexpr std::size_t kMaxRunGameBytes = 33'554'432;
inline constexpr std::size_t kMaxRunSelection = 10'000;
inline constexpr std::size_t kMaxRunPathBytes = 8192;
inline constexpr const char* kRunBusyText = "已有脚本正在运行，请稍候";

// Success, or the message shown when the program's version lies outside the plug-in's range.
Status check_app_compatibility(const PluginManifest& manifest, std::string_view app_version);

// Success, or the message when the run's data does not fit the plug-in's entries.
Status check_run_entry(const std::vector<std::string>& entries, bool has_game, bool has_selection);

// {"directory", "plugins": [{"id","enabled","compatible","incompatibility","manifest"}], "errors"}.
nlohmann::ordered_json plugin_list_json(const PluginCatalog& catalog, const DisabledSet& disabled,
                                        std::string_view app_version);

// The list as script_plugin_list answers it (the disabled set read from `store_file`).
Result<nlohmann::ordered_json> list_plugins(const PluginCatalog& catalog, const std::filesystem::path& store_file,
                                            std::string_view app_version);

struct PluginRunRequest {
  std::string id;
  std::optional<nlohmann::json> game;  // null counts as none
  std::optional<std::vector<std::string>> selection;
};

// The checks before a run, in order; the last one takes the run slot. The inputs of run_script
// (host inputs without the bridge and the clipboard, which the caller adds).
Result<ScriptRunInputs> prepare_plugin_run(PluginState& state, const PluginCatalog& catalog,
                                           const std::filesystem::path& store_file, std::string_view app_version,
                                           PluginRunRequest request);

}  // namespace zentho::scripts
