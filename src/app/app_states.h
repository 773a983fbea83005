#pragma once
// The process-wide states that the program registers and the tools register the same way.
#include "app/dispatcher.h"
#include "common/kv_store.h"
#include "engine/engine_start.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zentho::app {

// store.json as the engine start-up reads and writes it: the one shared instance.
class SettingsStore final : public engine::KeyValueStore {
 public:
  explicit SettingsStore(std::shared_ptr<KvStore> store) : store_(std::move(store)) {}
  bool has(const std::string& key) override { return store_->has(key); }
  std::optional<nlohmann::json> get(const std::string& key) override { return store_->get(key); }
  Status set(const std::string& key, nlohmann::json value) override {
    store_->set(key, std::move(value));
    return ok_status();
  }
  Status save() override { return store_->save(); }

 private:
  std::shared_ptr<KvStore> store_;
};

// The engine start state over store.json at `settings_file`: opened now (a failure is
// logged) and again by each later use while it could not be opened.
std::shared_ptr<engine::EngineStartConfig> make_engine_start_config(std::filesystem::path settings_file,
                                                                    std::string default_engine);

// Opens eval.db (creating the folder and the table) into POSITION_DB; a failure is logged
// and leaves the slot empty, so the database commands answer "局面库未初始化".
Status open_position_db_at_startup(const std::filesystem::path& file);

// The start-up steps that need no window, shared by the program and zentho-invoke.
// prepare_engine_start opens store.json and registers the engine start configuration (the
// default engine below `program_folder`); run_startup_steps then opens eval.db, writes the
// settings defaults and starts the engines, and returns when they are done. The program runs
// it as a task; zentho-invoke waits for it before the command. Without `dialog_runtime` an
// engine start failure is only logged.
std::shared_ptr<engine::EngineStartConfig> prepare_engine_start(AppHandle& app,
                                                                const std::filesystem::path& program_folder);
void run_startup_steps(std::shared_ptr<engine::EngineStartConfig> start, TaskRuntime* dialog_runtime,
                       DialogHost* dialogs);

// Where the script plug-ins live: the folder "script" beside the program (ZENTHO_SCRIPT_DIR,
// an absolute path, in tests; absent when the program's folder is unknown) and plugins.json.
struct ScriptPluginPaths {
  std::optional<std::filesystem::path> script_folder;
  std::filesystem::path store_file;
};

// The start-up scan of the script folder: one detached task on the blocking pool.
void preload_plugin_catalog(AppHandle& app);

// The board recognition state over resources/onnx below the resource folder (an instance
// already registered wins).
void register_recognizer_state(AppHandle& app);
// The warm-up thread: 3 s after start it creates both model sets once. A thread that cannot
// be started ends the program through the crash path.
void start_recognizer_warm_up(AppHandle& app);

// Registers every state that works without windows (program and zentho-invoke alike).
void setup_headless_states(AppHandle& app);
// Ends what setup started.
void teardown_headless_states(AppHandle& app);

// zentho-invoke: the states the program's set-up registers (no command-line files, the
// settings store of the engine commands), and their end (engines killed, stores flushed).
void setup_invoke_states(AppHandle& app);
void teardown_invoke_states(AppHandle& app);

}  // namespace zentho::app
