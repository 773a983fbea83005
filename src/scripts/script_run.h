#pragma once
// One run of a script plug-in: a fresh engine runtime and context, the frozen global `zentho`
// over the host function, the script as the body of an asynchronous function, its promise
// driven one job at a time until it settles or the time is up, the result checked, the staged
// clipboard text written, and the run slot released.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "scripts/js_engine.h"
#include "scripts/plugin_state.h"
#include "scripts/script_host.h"

namespace zentho::scripts {

inline constexpr std::chrono::seconds kScriptRunTimeLimit{30};
inline constexpr std::size_t kMaxRunnerJsonBytes = 50'331'712;  // 48 MiB + 64
inline constexpr std::size_t kMaxScriptResultBytes = 8'388'608;  // 8 MiB

// The program text that builds the global `zentho` and yields the runner (a global script whose
// value is a function of the host function and the version text).
extern const std::string_view kScriptHostPrelude;

struct PluginResult {
  std::optional<std::string> text;
  bool copied = false;
};

// {"text":...,"copied":...}, compact, in this order (text null when absent).
std::string serialize_plugin_result(const PluginResult& result);

// The runner's JSON text read strictly as a PluginResult (only `text` and `copied`, each at
// most once, nothing but white space after the object).
Result<PluginResult> read_plugin_result(std::string_view json);

struct ScriptRunInputs {
  std::string source;   // as the catalogue keeps it
  std::string version;  // the program's version text
  ScriptHostInputs host;
  std::optional<RunSlotGuard> slot;  // released when run_script returns, however it ends
  // The run's time limit and engine limits; the defaults are the program's. Tests shorten them.
  std::chrono::steady_clock::duration time_limit = kScriptRunTimeLimit;
  RuntimeLimits limits{};
  std::optional<std::chrono::steady_clock::duration> download_wait;  // kBrowserDownloadWait unless set
};

// Blocks its thread for the whole run; call it on a thread that runs no other script runtime
// (a thread of the blocking pool). The error is the text the page shows.
Result<PluginResult> run_script(ScriptRunInputs inputs);

}  // namespace zentho::scripts
