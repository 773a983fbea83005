#pragma once
// The plug-in catalogue: the one scan of the script folder (every .js file directly inside
// it, read, checked for size, encoding, header and syntax), loaded once per process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scripts/plugin_state.h"

namespace zentho::scripts {

// The accepted plug-in of this id (exact, case-sensitive), or nullptr.
const ScriptPlugin* find_plugin(const PluginCatalog& catalog, std::string_view id);

inline constexpr std::size_t kScanMaxListingEntries = 4096;
inline constexpr std::size_t kScanMaxCatalogEntries = 64;
inline constexpr std::uintmax_t kScriptFileMaxBytes = 4u << 20;
inline constexpr std::uintmax_t kScriptFilesTotalMaxBytes = 32u << 20;
inline constexpr std::chrono::milliseconds kSyntaxCheckTimeLimit{500};

inline constexpr const char* kScriptFolderName = "script";

// The folder is created when missing; every problem becomes a load error, so the scan itself
// never fails. Blocks on the disk and the engine: run it off the main thread.
PluginCatalog scan_script_folder(const std::filesystem::path& folder);

// The catalogue when the program's folder is unknown, or when the scan task failed.
PluginCatalog catalog_with_folder_error(std::string message);
inline constexpr const char* kNoProgramFolderText = "无法取得程序目录";

// The load errors as the plug-in list writes them: [{"file", "message"}, ...].
nlohmann::ordered_json load_errors_json(const std::vector<PluginLoadError>& errors);

// The catalogue of `script_folder` (the folder "script" beside the program), absent when the
// program's folder cannot be found: the catalogue then holds only the error "无法取得程序目录".
// The scan runs at most once per process, by the first caller; later callers (also those that
// come while it runs) get the same catalogue. A scan that throws is stored as the error
// "加载脚本失败：{}".
std::shared_ptr<const PluginCatalog> load_plugin_catalog(CatalogCell& cell,
                                                         const std::optional<std::filesystem::path>& script_folder);

// Scans the folder again (the plug-in manager's 重新加载): scripts added, changed or removed
// since the last scan take effect without a restart.
std::shared_ptr<const PluginCatalog> reload_plugin_catalog(CatalogCell& cell,
                                                           const std::optional<std::filesystem::path>& script_folder);

}  // namespace zentho::scripts
