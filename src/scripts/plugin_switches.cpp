#include "scripts/plugin_switches.h"

#include <mutex>

#include "common/kv_store.h"

namespace zentho::scripts {

namespace {

// One lock around every read-modify-write of the switches, so that two calls at once cannot
// lose each other's change (the store itself locks each single get or set only).
std::mutex& switches_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<DisabledSet> load_disabled_plugins(const std::filesystem::path& store_file) {
  auto store = KvStore::open(store_file);
  if (!store) return std::move(store).take_error();
  auto value = (*store)->get(kDisabledKey);
  DisabledSet set;
  if (!value) return set;
  if (!value->is_array()) return Err{kSwitchesBrokenText};
  for (const auto& item : *value) {
    if (!item.is_string()) return Err{kSwitchesBrokenText};
    set.insert(item.get<std::string>());
  }
  return set;
}

nlohmann::json disabled_set_to_json(const DisabledSet& set) {
  auto out = nlohmann::json::array();
  for (const auto& id : set) out.push_back(id);
  return out;
}

Status set_plugin_enabled(const std::filesystem::path& store_file, const PluginCatalog& catalog,
                          std::string_view id, bool enabled) {
  if (!find_plugin(catalog, id)) return Err{kPluginMissingText};
  std::lock_guard lock(switches_mutex());
  auto set = load_disabled_plugins(store_file);
  if (!set) return std::move(set).take_error();
  if (enabled) set->erase(std::string(id));
  else set->insert(std::string(id));
  auto store = KvStore::open(store_file);
  if (!store) return std::move(store).take_error();
  // Sets the key and writes the file in one step; a failed write puts the earlier value (or
  // the absence of the key) back, so the list keeps showing the old switch.
  auto saved = (*store)->set_all_and_save({{kDisabledKey, disabled_set_to_json(*set)}});
  if (!saved) return Err{"保存脚本状态失败：" + saved.error()};
  return ok_status();
}

}  // namespace zentho::scripts
