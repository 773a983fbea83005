#include "app/app_states.h"

#include "app/crash_report.h"
#include "app/pending_files.h"
#include "app/shell_log.h"
#include "config/app_paths.h"
#include "engine/position_db.h"
#include "engine/request.h"
#include "engine/uci_adapter.h"
#include "files/folder_tree.h"
#include "files/game_index.h"
#include "files/rooted_item.h"
#include "recognition/model_runtime.h"
#include "scripts/plugin_catalog.h"
#include "scripts/plugin_switches.h"
#include "skins/skin_market.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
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
  // Every write below the record root goes through it (see files/rooted_item.h).
  if (!resources->base.empty()) files::set_record_write_root(resources->base / files::kRecordRootRelative);
  register_recognizer_state(app);
  // The script host: one state for the process, and the folders it reads.
  app.states.manage(std::make_shared<scripts::PluginState>());
  auto scripts = std::make_shared<ScriptPluginPaths>();
  if (const char* over = std::getenv("ZENTHO_SCRIPT_DIR"); over && *over == '/') {
    scripts->script_folder = over;
  } else if (auto dir = program_dir()) {
    scripts->script_folder = *dir / scripts::kScriptFolderName;
  }
  scripts->store_file = config::roaming_data_dir() / scripts::kPluginStoreFileName;
  app.states.manage(scripts);
}

void register_recognizer_state(AppHandle& app) {
  if (app.states.get<recognition::RecognizerState>()) return;
  std::filesystem::path base;
  if (auto resources = app.states.get<files::ResourceDir>(); resources && !resources->base.empty()) {
    base = resources->base;
  } else if (auto dir = program_dir()) {
    base = *dir;
  }
  app.states.manage(std::make_shared<recognition::RecognizerState>(base / "resources" / "onnx"));
}

void start_recognizer_warm_up(AppHandle& app) {
  auto state = app.states.get<recognition::RecognizerState>();
  try {
    std::thread([state] { recognition::warm_up_recognizer(state, std::chrono::seconds(3)); }).detach();
  } catch (const std::system_error& e) {
    fatal_error(std::string("failed to spawn thread: ") + e.what());
  }
}

void preload_plugin_catalog(AppHandle& app) {
  auto state = app.states.get<scripts::PluginState>();
  auto paths = app.states.get<ScriptPluginPaths>();
  if (!state || !paths || !app.runtime) return;
  app.runtime->spawn_blocking([state, folder = paths->script_folder] {
    (void)scripts::load_plugin_catalog(state->catalog, folder);  // kept in the state
  });
}

std::shared_ptr<engine::EngineStartConfig> prepare_engine_start(AppHandle& app,
                                                                const std::filesystem::path& program_folder) {
  // The adapter lies beside the program; a program started from elsewhere (the gui tests,
  // zentho-invoke) finds the one of the build.
  std::vector<std::filesystem::path> adapters;
  if (auto dir = program_dir()) adapters.push_back(*dir / engine::kFairyAdapterName);
#ifdef ZENTHO_FAIRY_ADAPTER_BUILD_PATH
  adapters.emplace_back(ZENTHO_FAIRY_ADAPTER_BUILD_PATH);
#endif
  std::string engine = engine::choose_default_engine(program_folder, adapters, engine::find_fairy_stockfish().has_value());
  SPDLOG_INFO("默认引擎: {}", engine);
  auto start = make_engine_start_config(config::settings_file_path(), std::move(engine));
  app.states.manage(start);
  return start;
}

void run_startup_steps(std::shared_ptr<engine::EngineStartConfig> start, TaskRuntime* dialog_runtime,
                       DialogHost* dialogs) {
  (void)open_position_db_at_startup(config::local_data_dir() / engine::kPosDbFileName);
  engine::StartupEnv env;
  env.open_store = [start]() -> Result<engine::KeyValueStore*> {
    auto store = start->current_store();  // kept by `start`, which lives with the process
    if (!store) return std::move(store).take_error();
    return store->get();
  };
  env.default_engine = [start]() -> Result<std::string> { return start->default_engine; };
  env.runtime = dialog_runtime;
  env.dialogs = dialogs;
  (void)engine::init_store_and_engine(engine::process_engines(), env);
}

void teardown_headless_states(AppHandle& app) {
  // The detached cover warm-up must not reach the windows' event sink once they are gone.
  if (auto market = app.states.get<skins::SkinMarketState>()) market->close();
}

void setup_invoke_states(AppHandle& app) {
  setup_headless_states(app);
  app.states.manage(std::make_shared<PendingFiles>());
  auto dir = program_dir();
  // The program's own start-up steps, waited for: settings defaults, engines, eval.db. Their
  // log records stay off standard error, which carries only the command's error here; a
  // command that needs what failed answers with its own text.
  auto level = spdlog::default_logger()->level();
  spdlog::set_level(spdlog::level::off);
  run_startup_steps(prepare_engine_start(app, dir ? *dir : std::filesystem::current_path()), nullptr, nullptr);
  spdlog::set_level(level);
}

void teardown_invoke_states(AppHandle& app) {
  (void)app;
  // Quietly: standard output carries only the reply here.
  auto& engines = engine::process_engines();
  for (const auto& p : {engines.engine_slot(), engines.all_engine()})
    if (p && p->live().child) (void)p->live().child->kill();
  KvStore::flush_all();
}

}  // namespace zentho::app
