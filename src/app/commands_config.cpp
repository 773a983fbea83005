// Commands of the application configuration: the settings-file editor's manage_config.
#include "app/commands.h"

#include "common/kv_store.h"
#include "config/app_paths.h"
#include "config/manage_config.h"

namespace zentho::app {

Reply manage_config_at(const std::filesystem::path& file, const std::string& action,
                       const std::optional<std::string>& content) {
  // The one shared instance of the file, the same one the pages' store handles reach.
  // When the file is no JSON object no instance can hold it: reading shows it as it is and
  // saving replaces it (atomically) with the edited object.
  auto kv = KvStore::open(file);
  std::optional<config::SettingsFileStoreAdapter<KvStore>> store;
  if (kv) store.emplace(*kv);
  auto r = config::manage_config(action, content, file, store ? &*store : nullptr);
  return r ? Reply::ok(*r) : Reply::fail(r.error());
}

void register_config_commands(CommandTable& table) {
  table.add({"manage_config", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(action, c.args.required<std::string>("action"));
               ZENTHO_ARG(content, c.args.optional<std::string>("content"));
               return manage_config_at(config::settings_file_path(), action, content);
             }});
}

}  // namespace zentho::app
