#include "app/app_states.h"

#include "app/pending_files.h"
#include "app/shell_log.h"
#include "config/app_paths.h"
#include "engine/position_db.h"
#include "engine/request.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace zentho::app {

Status open_position_db_at_startup(const std::filesystem::path& file) {
  auto conn = engine::open_position_db_file(file);
  if (!conn) {
    std::string text = fmt::format("打开局面库失败（{}）：{}", file.string(), conn.error());
    SPDLOG_ERROR("{}", text);
    return Err{text};
  }
  engine::position_db().fill(std::move(*conn));
  return ok_status();
}

void setup_headless_states(AppHandle& app) {
  (void)app;
  (void)open_position_db_at_startup(config::local_data_dir() / engine::kPosDbFileName);
}

void teardown_headless_states(AppHandle& app) { (void)app; }

void setup_invoke_states(AppHandle& app) {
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
  (void)open_position_db_at_startup(config::local_data_dir() / engine::kPosDbFileName);
}

void teardown_invoke_states(AppHandle& app) {
  (void)app;
  engine::process_engines().kill_engines_at_exit();
  KvStore::flush_all();
}

}  // namespace zentho::app
