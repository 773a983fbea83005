#pragma once
// Engine start from the settings: the engine_config entries, the default engine, the
// start-up task with the settings defaults, overload_config and the start-up error dialog.

#include "common/host.h"
#include "common/result.h"
#include "common/runtime.h"
#include "engine/request.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zentho::engine {

// The store.json key-value store as this library needs it; the application passes the real
// store (shared with the front end) in.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual bool has(const std::string& key) = 0;
  virtual std::optional<nlohmann::json> get(const std::string& key) = 0;
  virtual Status set(const std::string& key, nlohmann::json value) = 0;
  // Writes the file now.
  virtual Status save() = 0;
};

// What overload_config needs; the application registers it as a process-wide state.
struct EngineStartConfig {
  std::string default_engine;  // default_engine_path(resource directory)
  // Opens store.json (the shared instance). Called again by each use while the store is not
  // open, so that a file that could not be read at start-up is opened once it is repaired.
  std::function<Result<std::shared_ptr<KeyValueStore>>()> open_store;

  // The open store, or the store's error text. Any thread.
  Result<std::shared_ptr<KeyValueStore>> current_store();

 private:
  std::mutex mu_;
  std::shared_ptr<KeyValueStore> store_;
};

// Reads an engine_config entry; the error is the first failing check's text.
Result<EngineSettings> engine_config_settings(const nlohmann::json& entry, std::string* path);

// True exactly for the JSON text "all".
bool is_slide_all(const nlohmann::json& value);

// The default engine below the resource directory (the folder holding `resources`).
inline constexpr const char* kDefaultEngineRelative = "resources/引擎/pikafish-bmi2";
std::string default_engine_path(const std::filesystem::path& resource_base);

// The engine started when engine_config names none: Pikafish below the resource directory
// when that file exists; otherwise, when Debian's fairy-stockfish is installed, the first of
// `adapters` that is an executable file (our UCI adapter, uci_adapter.h); otherwise the
// Pikafish path again, whose start then fails naming it.
std::string choose_default_engine(const std::filesystem::path& resource_base,
                                  const std::vector<std::filesystem::path>& adapters, bool fairy_installed);

// The calibration table of the built-in board images and the font sizes.
nlohmann::json default_board_configs();
nlohmann::json default_font_size_config();

struct StartupEnv {
  // Opens store.json; an error ends the task.
  std::function<Result<KeyValueStore*>()> open_store;
  // The default engine's path; an error ends the task.
  std::function<Result<std::string>()> default_engine;
  TaskRuntime* runtime = nullptr;   // timer of the error dialog (null: no dialog)
  DialogHost* dialogs = nullptr;    // null: no dialog
  std::chrono::milliseconds dialog_delay{2000};
};

// The start-up task: writes the two defaults when absent, then starts the engines from
// engine_config (or the default engine). A failure is logged and returned.
Status init_store_and_engine(EngineService& service, const StartupEnv& env);

// Shows "引擎初始化失败：…" in a dialog titled "初始化错误" after the delay, without blocking.
void show_engine_init_error(TaskRuntime& runtime, DialogHost* dialogs, std::string error,
                            std::string path, std::chrono::milliseconds delay = std::chrono::seconds(2));

// Body of overload_config: "ok" or the first error.
Result<std::string> overload_config(EngineService& service, KeyValueStore& store,
                                    const std::string& default_engine);

}  // namespace zentho::engine
