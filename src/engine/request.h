#pragma once
// The engine service: the two engine slots and their dispatchers, the busy flag, the UCI
// prologue of every request, and the engine, analysis, stop and get_threads operations.

#include "common/host.h"
#include "common/result.h"
#include "engine/dispatcher.h"
#include "engine/engine_info.h"
#include "engine/process.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::engine {

// The request record of the engine and analysis commands.
struct SendEngine {
  std::optional<std::string> board_id;
  std::optional<std::string> request_id;
  std::string fen;
  std::int8_t layer = 0;
  std::optional<std::string> root_fen;
  std::vector<std::string> moves;
  std::vector<std::string> excluded_moves;

  EventTags tags() const { return EventTags{board_id, request_id, fen}; }
};

// Strict reading of the `info` argument: both spellings of each key, a key given twice (in
// either spelling) or a value of the wrong type is an error. The error is the reason text.
Result<SendEngine> send_engine_from_json(const nlohmann::json& value);

struct EngineSettings {
  std::string think_model = "depth";  // "depth" or "time"
  std::uint64_t depth = 20;
  std::uint64_t time = 0;
  std::int64_t level = 20;
  std::int64_t thread = 2;
  std::int64_t hash = 200;
  std::uint8_t multi_pv = 1;
};

// One slot's engine. The process itself is replaced in place by a restart; path and
// settings stay.
class EngineProcess {
 public:
  struct Live {
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<EngineInput> input;
    std::shared_ptr<Dispatcher> dispatcher;
  };

  EngineProcess(std::string path, EngineSettings settings, Live live)
      : path_(std::move(path)), settings_(std::move(settings)), live_(std::move(live)) {}

  const std::string& path() const { return path_; }
  const EngineSettings& settings() const { return settings_; }
  Live live() const {
    std::lock_guard lock(mu_);
    return live_;
  }
  void replace_live(Live live);
  Status write(std::string_view bytes) const;

  std::atomic<bool> uci_ready{false};
  std::atomic<bool> options_sent{false};
  // Set once a start has put another record into the slot: this one is never restarted.
  std::atomic<bool> retired{false};
  std::mutex restart_mu;
  std::mutex options_mu;

 private:
  std::string path_;
  EngineSettings settings_;
  mutable std::mutex mu_;
  Live live_;
};

struct Timing {
  std::chrono::milliseconds uci_timeout{10000};    // "uciok" after "uci"
  std::chrono::milliseconds ready_timeout{10000};  // each line while waiting for "readyok"
  // An `engine` search that sees no line at all for this long is given up and its process
  // ended (time-bounded searches wait at least their time plus 30 s).
  std::chrono::milliseconds engine_idle_timeout{120000};
};

// Removes a request key from its dispatcher when it goes out of scope.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<Dispatcher> d, std::string key, const void* id)
      : d_(std::move(d)), key_(std::move(key)), id_(id) {}
  Registration(Registration&& o) noexcept = default;
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      release();
      d_ = std::move(o.d_);
      key_ = std::move(o.key_);
      id_ = o.id_;
    }
    return *this;
  }
  ~Registration() { release(); }
  void release() {
    if (d_) d_->unregister_if(key_, id_);
    d_.reset();
  }

 private:
  std::shared_ptr<Dispatcher> d_;
  std::string key_;
  const void* id_ = nullptr;
};

struct PreparedEngine {
  std::shared_ptr<EngineProcess> process;
  std::shared_ptr<Dispatcher> dispatcher;
  // The input of the process whose output `dispatcher` carries: a request talks to the
  // process it listens to, also when another request restarts the engine meanwhile.
  std::shared_ptr<EngineInput> input;
  std::shared_ptr<ChildProcess> child;
  std::string key;
  LineReceiver receiver;
  std::string position_command;
  Registration registration;
};

bool engine_process_ended(EngineProcess& process);
// Starts the process again from its path; the new dispatcher is also the process's own.
Result<std::shared_ptr<Dispatcher>> restart_engine(EngineProcess& process);
// Without `input` the text goes to the record's current process; with it, to that process
// (the one whose output the request reads). A flag is set only while that process is still
// the record's.
Status ensure_uci_ready(EngineProcess& process, LineReceiver& receiver, const Timing& timing,
                        std::shared_ptr<EngineInput> input = nullptr);
Status send_engine_options(EngineProcess& process, std::shared_ptr<EngineInput> input = nullptr);
// The option block, each value kept within what the engines take (Threads 1..1024, Hash
// 1..33554432 MB, Skill Level 0..20, MultiPV at least 1).
std::string option_block(const EngineSettings& s);
// The `engine` command's go line ("go depth N\n" or "go movetime MS\n"): the depth at most
// 2^31 - 1, the time converted to milliseconds without wrapping and at most 2^31 - 1 ms.
Result<std::string> search_go_line(const EngineSettings& s);
inline constexpr std::int64_t kMaxEngineThreads = 1024;
inline constexpr std::int64_t kMaxEngineHashMb = 33554432;
inline constexpr std::int64_t kMaxSkillLevel = 20;
inline constexpr std::uint64_t kMaxSearchDepth = 2147483647;
inline constexpr std::uint64_t kMaxMoveTimeMs = 2147483647;

std::string fen_head(std::string_view fen);
Status validate_fen_for_engine(std::string_view fen);
// The FEN as it is sent to an engine: validate_fen_for_engine, then only its fields joined by
// one ASCII blank (whatever white space separated them): placement, side, and the further
// fields when all of them have their FEN form. Every text that puts a FEN on an engine's
// input goes through this.
Result<std::string> engine_fen(std::string_view fen);
Result<std::string> build_position_command(const SendEngine& request);
bool is_coordinate_move(std::string_view m);
// "req_" and the first ten characters of the fen.
std::string analysis_key(std::string_view fen);

inline constexpr const char* kEngineBusyText = "引擎正忙（可能正在跑库），请稍后再试";
inline constexpr const char* kOutputEndedText = "引擎输出已断开，请重试以重启引擎";

class EngineService {
 public:
  EngineService() = default;
  ~EngineService() = default;
  EngineService(const EngineService&) = delete;
  EngineService& operator=(const EngineService&) = delete;

  // Fills ENGINE with the built-in settings.
  Status start_default_engine(const std::string& path);
  // Checks an engine_config entry and fills ALL_ENGINE.
  Status start_configured_engine(const nlohmann::json& entry);
  // Starts `path` into a slot; the old process is ended only once the new one runs.
  Status start_into(bool all_slot, const std::string& path, const EngineSettings& settings);

  std::shared_ptr<EngineProcess> all_engine() const;
  std::shared_ptr<EngineProcess> engine_slot() const;
  std::shared_ptr<Dispatcher> all_dispatcher() const;
  std::shared_ptr<Dispatcher> dispatcher() const;
  // ALL_ENGINE, else ENGINE; null when both are empty.
  std::shared_ptr<EngineProcess> pick_slot() const;

  Result<PreparedEngine> prepare_engine(const std::string& key, const SendEngine& request,
                                        bool diagnostics);

  // The engine command: one bounded search.
  Result<nlohmann::json> run_engine(const SendEngine& request, EventSink& sink);
  // The analysis command: its go line, then the blocking body.
  Result<std::string> analysis_go_line(const SendEngine& request);
  Result<nlohmann::json> run_analysis(const SendEngine& request, const std::string& go_line,
                                      EventSink& sink);
  Result<nlohmann::json> analysis(const SendEngine& request, EventSink& sink);
  // The stop command: "ok!" or "engine not running".
  Result<std::string> stop();

  // Exit handler: ends ENGINE's process, then ALL_ENGINE's.
  void kill_engines_at_exit();

  // True while some analysis request is registered with the chosen dispatcher.
  bool analysis_registered() const;

  Timing timing;
  std::atomic<bool> engine_busy{false};
  // Set by the position build while its engine run is active.
  std::atomic<bool> batch_run_active{false};

 private:
  mutable std::mutex slots_mu_;
  std::shared_ptr<EngineProcess> all_engine_;
  std::shared_ptr<EngineProcess> engine_;
};

// The process-wide engine service.
EngineService& process_engines();

// Number of logical processors.
unsigned get_threads();

}  // namespace zentho::engine
