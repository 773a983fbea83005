#include "app/app_states.h"

#include "app/pending_files.h"
#include "app/shell_log.h"
#include "config/app_paths.h"
#include "engine/request.h"
#include "files/folder_tree.h"
#include "files/game_index.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

namespace zentho::app {

std::shared_ptr<engine::EngineStartConfig> make_engine_start_config(std::filesystem::path settings_file,
                                                                    std::string default_engine) {
  auto start = std::make_shared<engine::EngineStartConfig>();
  start->default_engine = std::move(default_engine);
  start->open_store = [file = std::move(settings_file)]() -> Result<std::shared_ptr<engine::KeyValueStore>> {
    auto store = KvStore::open(file);
    if (!store) return std::move(store).take_error();
    return std::shared_ptr<engine::KeyValueStore>(std::make_shared<SettingsStore>(*store));
  };
  if (auto store = start->current_store(); !store) SPDLOG_ERROR("{}", store.error());
  return start;
}

void setup_headless_states(AppHandle& app) {
  // The game index as the record commands reach it: the stand-in until the real one is in.
  app.states.manage<files::GameIndex>(std::make_shared<files::NullGameIndex>());
  // The folder holding `resources`: the program's folder, or ZENTHO_RESOURCE_DIR (tests).
  auto resources = std::make_shared<files::ResourceDir>();
  if (const char* over = std::getenv("ZENTHO_RESOURCE_DIR"); over && *over == '/') {
    resources->base = over;
  } else if (auto dir = program_dir()) {
    resources->base = *dir;
  }
  app.states.manage(resources);
}

void teardown_headless_states(AppHandle& app) { (void)app; }

void setup_invoke_states(AppHandle& app) {
  setup_headless_states(app);
  app.states.manage(std::make_shared<PendingFiles>());
  auto dir = program_dir();
  app.states.manage(make_engine_start_config(
      config::settings_file_path(), engine::default_engine_path(dir ? *dir : std::filesystem::current_path())));
}

void teardown_invoke_states(AppHandle& app) {
  (void)app;
  engine::process_engines().kill_engines_at_exit();
  KvStore::flush_all();
}

}  // namespace zentho::app
