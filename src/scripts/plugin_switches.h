#pragma once
// The on/off switches of the plug-ins: the key "disabled" of the store file plugins.json,
// the list of the ids that are off. Every change is one read-modify-write under one lock,
// saved at once (atomically, through the store's temporary file and rename).
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "scripts/plugin_catalog.h"

namespace zentho::scripts {

inline constexpr const char* kPluginStoreFileName = "plugins.json";
inline constexpr const char* kDisabledKey = "disabled";
inline constexpr const char* kSwitchesBrokenText = "脚本启用配置损坏，请检查 plugins.json";
inline constexpr const char* kPluginMissingText = "脚本不存在，请重启软件重新加载";

using DisabledSet = std::set<std::string>;

// The ids that are off, read from the store at `store_file` (missing key: none). The store's
// own text when it cannot be opened; kSwitchesBrokenText when the value is not a list of texts.
Result<DisabledSet> load_disabled_plugins(const std::filesystem::path& store_file);

nlohmann::json disabled_set_to_json(const DisabledSet& set);

// Switches the accepted plug-in `id` of `catalog` on or off and saves the store at once. On a
// failed save the store holds its earlier value again and the text is "保存脚本状态失败：{}".
Status set_plugin_enabled(const std::filesystem::path& store_file, const PluginCatalog& catalog,
                          std::string_view id, bool enabled);

}  // namespace zentho::scripts
