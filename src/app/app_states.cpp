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
  auto start = std::make_shared<engine::EngineStartConfig>();
  auto dir = program_dir();
  start->default_engine = engine::default_engine_path(dir ? *dir : std::filesystem::current_path());
  if (auto store = KvStore::open(config::settings_file_path())) {
    start->store = std::make_shared<SettingsStore>(*store);
  } else {
    SPDLOG_ERROR("{}", store.error());
  }
  app.states.manage(start);
}

void teardown_invoke_states(AppHandle& app) {
  (void)app;
  engine::process_engines().kill_engines_at_exit();
  KvStore::flush_all();
}

}  // namespace zentho::app
