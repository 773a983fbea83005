#pragma once
// The script host's shared state: the run slot, the bridged command calls waiting for the
// page's answer, and the plug-in catalogue built once per process. Also the catalogue's data
// types and the main-window check every plug-in command starts with.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "scripts/script_header.h"

namespace zentho::scripts {

// ---- the catalogue ----------------------------------------------------------------------

struct ScriptPlugin {
  std::string id;      // the file name with its extension
  std::string source;  // the whole file, valid UTF-8, as read (a leading BOM kept)
  PluginManifest manifest;
};

struct PluginLoadError {
  std::string file;  // the file's id, or "script" for the folder itself
  std::string message;
};

struct PluginCatalog {
  std::string directory;
  std::vector<ScriptPlugin> plugins;
  std::vector<PluginLoadError> errors;
};

// A cell filled once. Building is serialised by one permit: concurrent callers wait for the
// build in progress and then share its catalogue. A build that throws releases the permit and
// leaves the cell empty, so the next caller builds.
class CatalogCell {
 public:
  // The catalogue, or nothing before it is built.
  std::shared_ptr<const PluginCatalog> get() const;
  std::shared_ptr<const PluginCatalog> get_or_init(const std::function<PluginCatalog()>& build);
  // Builds the catalogue again and keeps the new one; callers that come meanwhile wait for it.
  // A run already under way keeps the copy of the script it took.
  std::shared_ptr<const PluginCatalog> rebuild(const std::function<PluginCatalog()>& build);

 private:
  std::mutex permit_;
  mutable std::mutex value_mutex_;
  std::shared_ptr<const PluginCatalog> value_;
};

// ---- bridged command calls ---------------------------------------------------------------

// The answer to one bridged command call: the command's value, or a failure text.
using BridgeReply = Result<nlohmann::json>;

// Carries one reply from the thread that answers to the one waiting call.
class ReplySlot {
 public:
  // Hands the reply over; false (and the reply dropped) when one was handed over already or
  // the receiver has gone.
  bool send(BridgeReply reply);
  // Waits until a reply arrives or the deadline passes (nothing then). A blocking wait, not a
  // poll.
  std::optional<BridgeReply> receive_until(std::chrono::steady_clock::time_point deadline);
  // The receiver gives up: later sends are dropped.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<BridgeReply> reply_;
  bool delivered_ = false;
  bool closed_ = false;
};

// Request id -> the slot of the call waiting for it. Locked only for single insertions and
// removals, never across a send or a wait.
struct PendingRequests {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ReplySlot>> slots;
};

// ---- the state ----------------------------------------------------------------------------

struct PluginState {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  CatalogCell catalog;
};

// Owns the run slot of one run: releasing it stores false into `running`. Movable, released
// exactly once (by the last owner).
class RunSlotGuard {
 public:
  explicit RunSlotGuard(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}
  RunSlotGuard(RunSlotGuard&& other) noexcept = default;
  RunSlotGuard& operator=(RunSlotGuard&& other) noexcept;
  RunSlotGuard(const RunSlotGuard&) = delete;
  RunSlotGuard& operator=(const RunSlotGuard&) = delete;
  ~RunSlotGuard() { release(); }
  void release();

 private:
  std::shared_ptr<std::atomic<bool>> running_;
};

// Takes the run slot with one atomic swap; nothing when a run is in progress already.
std::optional<RunSlotGuard> take_run_slot(PluginState& state);

inline constexpr const char* kMainWindowOnlyText = "脚本只能在主窗口使用";

// Success only for the window labelled exactly "main".
Status require_main_window(std::string_view window_label);

}  // namespace zentho::scripts
