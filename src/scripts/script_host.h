#pragma once
// The host interface of a script run: the one native function behind the frozen global
// `zentho` (clipboard, the current game, the selected paths and games, and bridged command
// calls), its limits, and the reading of selected games from game files and ztl libraries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/host.h"
#include "common/result.h"

namespace zentho::scripts {

inline constexpr std::uint64_t kMaxHostCalls = 4096;
inline constexpr std::size_t kMaxHostArgumentBytes = 50'331'712;   // 48 MiB + 64
inline constexpr std::size_t kMaxHostResultBytes = 33'554'432;     // 32 MiB
inline constexpr std::size_t kMaxClipboardTextBytes = 8'388'608;   // 8 MiB
inline constexpr std::size_t kMaxSelectedPaths = 10'000;
inline constexpr std::size_t kMaxSelectedPathBytes = 8192;
inline constexpr std::size_t kMaxInitialFenBytes = 4096;
inline constexpr std::size_t kMaxSelectedGamesBytes = 33'554'432;

// A `zentho.invoke` of browser_download waits for a page to start a download and for the
// download to end, which may take far longer than a run may: that wait counts apart from the
// run's time limit, for at most this long (the command's own limits: 30 s until the download
// starts, 600 s for the download, 5 s for its window to close, and a margin for the answer).
inline constexpr std::string_view kBrowserDownloadCommand = "browser_download";
inline constexpr std::chrono::seconds kBrowserDownloadWait{650};

// "{label} 内容超过长度限制", the refusal of every size limit of the script host.
std::string over_length_text(std::string_view label);

// The command bridge as the host function sees it: relays one `zentho.invoke` call to the page
// that started the run and waits for the answer, at most until `run_deadline`. `argument` is
// the value the script sent (an object with `command`, `args`, `options`, unchecked). The
// result is the command's answer, or the failure text the script then sees.
class CommandBridge {
 public:
  virtual ~CommandBridge() = default;
  virtual Result<nlohmann::json> invoke(const nlohmann::json& argument,
                                        std::chrono::steady_clock::time_point run_deadline) = 0;
};

// What the command hands to a run for its host interface.
struct ScriptHostInputs {
  Clipboard* clipboard = nullptr;                        // the system clipboard; null: unusable
  std::optional<nlohmann::json> game;                    // a board run's game
  std::optional<std::vector<std::string>> selection;     // a library run's selected paths
  std::shared_ptr<CommandBridge> bridge;                 // null: every invoke fails to send
};

// The per-run data of the host function.
struct ScriptRunContext {
  ScriptHostInputs inputs;
  std::chrono::steady_clock::time_point run_deadline{};
  std::chrono::steady_clock::time_point engine_deadline{};
  // Moves the engine runtime's deadline with the run's own (set by the run).
  std::function<void(std::chrono::steady_clock::duration)> shift_engine_deadline;
  std::chrono::steady_clock::duration download_wait = kBrowserDownloadWait;  // tests shorten it
  std::optional<nlohmann::json> selected_games_cache;
  std::optional<std::string> staged_clipboard_text;
  std::uint64_t host_calls = 0;
};

// One host call: the reply text {"value":...} or {"error":"..."} (compact, keys sorted).
std::string script_host_call(ScriptRunContext& context, std::string_view method, std::string_view argument);

// The titles and initial positions of the selected games, as a JSON array of
// {"initialFen","title"} objects in the order of `paths`, or the one failure text.
Result<nlohmann::json> read_selected_games(const std::vector<std::string>& paths,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace zentho::scripts
