#pragma once
// The command channel's back end: the download-window guard, the dispatcher, argument
// reading and the registry of process-wide states. Each subsystem adds its rows to the
// CommandTable through a register_*_commands function in src/app/commands_*.cpp.

#include "common/host.h"
#include "common/json_text.h"
#include "common/result.h"
#include "common/runtime.h"

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace zentho::app {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// What the page sent: a JSON value or a raw byte payload.
using Payload = std::variant<Json, Bytes>;

// One answer to one call.
struct Reply {
  // Deferred: the body has handed the reply handle on and answers later itself.
  enum class Kind { Json, Bytes, Error, Deferred };
  Kind kind = Kind::Json;
  Json json;          // Kind::Json
  std::string json_text;  // Kind::Json with a specified key order: the text sent as is
  Bytes bytes;        // Kind::Bytes
  std::string error;  // Kind::Error: the text the page shows unchanged

  static Reply ok(Json value = nullptr);
  static Reply binary(Bytes data);
  static Reply fail(std::string text);
  static Reply deferred();
  // A result whose key order is specified.
  static Reply ok_ordered(const nlohmann::ordered_json& value);
  // The JSON text sent to the page.
  std::string json_dump() const;
};

// Answers a call; called exactly once, from any thread.
using ReplyHandle = std::function<void(Reply)>;

struct CommandCall {
  std::string name;
  Payload payload;
  std::string label;  // label of the sending webview, never taken from the payload
  ReplyHandle reply;
  // Keys the payload's text held more than once (read_json's report); the JSON value keeps
  // the last of each. An argument that holds one is refused when it is read.
  std::vector<JsonDuplicateKey> duplicate_keys{};
};

// Process-wide states handed to commands by type (GameIndexState, PluginState, ...).
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::any> states_;
};

// Everything a command body may reach besides its arguments: the application handle.
struct AppHandle {
  StateRegistry states;
  TaskRuntime* runtime = nullptr;     // the asynchronous runtime; never null once built
  EventSink* events = nullptr;        // never null once built (NullEventSink headless)
  DialogHost* dialogs = nullptr;      // may be null headless
  Clipboard* clipboard = nullptr;     // may be null headless
  DownloadWindows* download_windows = nullptr;  // hidden download windows; null headless
  std::function<void(int)> exit_app;  // ends the program with an exit code
};

// Strict decoding of one argument value. Specialise for records (ChessInfo, SendEngine, ...)
// next to the commands that read them. On a mismatch return the JSON reader's description
// (the part after "invalid args `key` for command `name`: ").
template <class T, class Enable = void>
struct ArgDecoder;

// Path arguments: keys "path", "paths", "files", "folders", "scopes" and keys ending in
// "Path", "Paths" or "Dir" (at any depth of an argument's value).
bool is_path_key(std::string_view key);
// The refusal of the first path text inside `value` (argument or field `key`) that holds a
// NUL: the system would act on the text before it. Every string below a path key counts.
std::optional<std::string> nul_in_path_value(std::string_view key, const Json& value);

// Reads the arguments of one call by key, in the order the body asks for them. A path
// argument holding a NUL is refused before it is decoded.
class ArgReader {
 public:
  ArgReader(std::string command, const Payload& payload, const StateRegistry& states,
            const std::vector<JsonDuplicateKey>* duplicate_keys = nullptr);

  template <class T>
  Result<T> required(std::string_view key) const;
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const;
  // A process-wide state; `param` is the name the missing-state text quotes.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view param) const;

  const std::string& command() const { return command_; }
  const Payload& payload() const { return payload_; }

  // The error texts, public for decoders and tests.
  std::string missing_key(std::string_view key) const;
  std::string bad_value(std::string_view key, const std::string& why) const;
  std::string bytes_payload(std::string_view key) const;
  std::string missing_state(std::string_view param) const;

 private:
  // nullptr when absent; sets *bytes when the payload is raw bytes.
  const Json* lookup(std::string_view key, bool* bytes) const;
  // The reader's text for a key repeated in the argument `key` (also `key` itself given
  // twice); inside values of any JSON (`nested` false) only the argument's own key counts.
  std::optional<std::string> repeated_key(std::string_view key, bool nested) const;

  std::string command_;
  const Payload& payload_;
  const StateRegistry& states_;
  const std::vector<JsonDuplicateKey>* duplicate_keys_;
};

struct CommandContext {
  const ArgReader& args;
  AppHandle& app;
  const std::string& label;  // calling window
  ReplyHandle reply;         // for bodies that answer later (see run_blocking)
};

// Moves a long body to the blocking pool and answers from there, so that a worker thread is
// not held while it runs. The body must own what it uses (capture by value). Returns the
// Deferred reply that the command body returns in turn.
Reply run_blocking(CommandContext& ctx, std::function<Reply()> body);

enum class Mode { Main, Task };

// A body reads its arguments (stopping at the first failure) and returns the reply.
using CommandBody = std::function<Reply(CommandContext&)>;

struct CommandSpec {
  std::string name;
  Mode mode = Mode::Main;
  CommandBody body;
};

class CommandTable {
 public:
  void add(CommandSpec spec);  // a name added twice replaces the earlier row
  const CommandSpec* find(std::string_view name) const;  // exact, case-sensitive
  std::vector<std::string> names() const;

 private:
  // Grouped by byte length, then compared byte for byte.
  std::map<std::size_t, std::vector<CommandSpec>> by_length_;
};

class Dispatcher {
 public:
  Dispatcher(AppHandle& app, CommandTable table);
  AppHandle& app() { return app_; }
  const CommandTable& table() const { return table_; }

  // Runs a known command (main commands in place, task commands on the runtime) and
  // returns true; returns false without answering for an unknown name.
  bool dispatch_command(CommandCall call);
  // Refuses calls of download windows, else dispatches. Returns true when answered.
  bool guard_download_window_invoke(CommandCall call);
  // The channel's full entry: guard, dispatcher, and the not-found answer.
  void handle(CommandCall call);

 private:
  AppHandle& app_;
  CommandTable table_;
};

inline constexpr std::string_view kDownloadWindowPrefix = "browser-download-";
inline constexpr std::string_view kDownloadWindowRefusal = "下载网页不能调用Zentho命令";
void reject_download_window_invoke(const ReplyHandle& reply);
std::string command_not_found(std::string_view name);

// The full table of every command built so far (each subsystem's rows).
CommandTable build_command_table();

}  // namespace zentho::app

#include "app/dispatcher_args.inl"
