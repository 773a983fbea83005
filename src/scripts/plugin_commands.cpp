/*
 * Decides whether a catalogue plug-in may run and builds the listing a plug-in manager shows. Both
 * paths read the disabled set from the store file and apply the same version check, but the
 * listing reports an incompatible plug-in where a run request is refused. A run request passes its
 * size limits, lookup, disabled, version and entry checks in turn, and the first failure is
 * returned. Only a request that passes them all takes the run slot, which then travels with the
 * prepared inputs.
 */
#include "scripts/plugin_commands.h"

#include <fmt/format.h>

#include "scripts/semver.h"

namespace zentho::scripts {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

bool lower(const Version& a, const Version& b) { return compare_versions(a, b) == std::strong_ordering::less; }

}  // namespace

// Both bounds are inclusive: with a maximum of 2.1.0, version 2.1.0 passes and 2.1.1 is refused.
// An application version that does not parse is refused even when the manifest sets no bounds,
// while a bound that does not parse is skipped.
Status check_app_compatibility(const PluginManifest& manifest, std::string_view app_version) {
  auto app = parse_version(app_version);
  if (!app) return Err{"无法确认软件版本"};
  if (manifest.min_version) {
    if (auto min = parse_version(*manifest.min_version); min && lower(*app, *min))
      return Err{fmt::format("需要Zentho {} 或更新版本", *manifest.min_version)};
  }
  if (manifest.max_version) {
    if (auto max = parse_version(*manifest.max_version); max && lower(*max, *app))
      return Err{fmt::format("仅适用Zentho {} 及更早版本", *manifest.max_version)};
  }
  return ok_status();
}

Status check_run_entry(const std::vector<std::string>& entries, bool has_game, bool has_selection) {
  if (has_game && has_selection) return Err{"一次运行只能使用一个入口的数据"};
  // With neither game nor selection this falls to the board entry, so a script declaring it gets
  // the hint on where to start it, and others the final error.
  const char* wanted = has_selection ? kEntryLibraryContext : kEntryBoardContext;
  if (std::find(entries.begin(), entries.end(), wanted) != entries.end()) {
    if (has_game || has_selection) return ok_status();
    return Err{"请在普通打谱标签中通过「棋盘右键 → 数据插件」运行此脚本"};
  }
  if (has_selection) return Err{"此脚本未声明棋谱管理页右键入口"};
  return Err{"此脚本未声明棋盘右键入口，请按脚本的运行入口操作"};
}

OJson plugin_list_json(const PluginCatalog& catalog, const DisabledSet& disabled, std::string_view app_version) {
  OJson plugins = OJson::array();
  for (const auto& p : catalog.plugins) {
    auto compatible = check_app_compatibility(p.manifest, app_version);
    OJson entry;
    entry["id"] = p.id;
    entry["enabled"] = disabled.count(p.id) == 0;
    entry["compatible"] = compatible.ok();
    // JSON null when compatible, so the key is present in every entry.
    entry["incompatibility"] = compatible ? OJson() : OJson(compatible.error());
    entry["manifest"] = manifest_json(p.manifest);
    plugins.push_back(std::move(entry));
  }
  OJson out;
  out["directory"] = catalog.directory;
  out["plugins"] = std::move(plugins);
  out["errors"] = load_errors_json(catalog.errors);
  return out;
}

Result<OJson> list_plugins(const PluginCatalog& catalog, const std::filesystem::path& store_file,
                           std::string_view app_version) {
  // An unreadable store fails the whole listing; no plug-in is shown as enabled on a guess.
  auto disabled = load_disabled_plugins(store_file);
  if (!disabled) return std::move(disabled).take_error();
  return plugin_list_json(catalog, *disabled, app_version);
}

Result<ScriptRunInputs> prepare_plugin_run(PluginState& state, const PluginCatalog& catalog,
                                           const std::filesystem::path& store_file, std::string_view app_version,
                                           PluginRunRequest request) {
  // A JSON null counts as no game; otherwise it would pass for board data in the entry check.
  if (request.game && request.game->is_null()) request.game.reset();
  // The limit applies to the compact text in bytes. The replace handler substitutes invalid UTF-8,
  // where the default one would throw.
  if (request.game) {
    // Measured only; the value itself goes to the run.
    if (request.game->dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxRunGameBytes)
      return Err{over_length_text("当前棋谱")};
  }
  if (request.selection) {
    if (request.selection->empty() || request.selection->size() > kMaxRunSelection)
      return Err{fmt::format("请选择 1–{} 份棋谱", kMaxRunSelection)};
    for (const auto& path : *request.selection)
      if (path.size() > kMaxRunPathBytes) return Err{over_length_text("棋谱路径")};
  }
  // Points into the catalogue, which must stay alive and unchanged until this function returns.
  const ScriptPlugin* plugin = find_plugin(catalog, request.id);
  if (!plugin) return Err{kPluginMissingText};
  auto disabled = load_disabled_plugins(store_file);
  if (!disabled) return std::move(disabled).take_error();
  if (disabled->count(plugin->id)) return Err{"脚本已停用"};
  if (auto ok = check_app_compatibility(plugin->manifest, app_version); !ok) return std::move(ok).take_error();
  if (auto ok = check_run_entry(plugin->manifest.entries, request.game.has_value(), request.selection.has_value()); !ok)
    return std::move(ok).take_error();
  // Taken last, so a refused request never occupies the slot.
  auto slot = take_run_slot(state);
  if (!slot) return Err{kRunBusyText};
  ScriptRunInputs inputs;
  inputs.source = plugin->source;
  inputs.version = std::string(app_version);
  inputs.host.game = std::move(request.game);
  inputs.host.selection = std::move(request.selection);
  inputs.slot = std::move(slot);
  return inputs;
}

}  // namespace zentho::scripts
