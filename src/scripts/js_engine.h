#pragma once
// The embedded JavaScript engine (SpiderMonkey) behind one small layer: a runtime with its
// memory, stack and time limits, a context (a realm with the standard built-in objects) and
// rooted values. No other code includes the engine's headers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

struct JSContext;

namespace zentho::scripts {

inline constexpr std::size_t kEngineMemoryLimit = 256u * 1024 * 1024;
inline constexpr std::size_t kEngineStackLimit = 1024u * 1024;

using Clock = std::chrono::steady_clock;

struct RuntimeLimits {
  std::size_t memory_bytes = kEngineMemoryLimit;
  std::size_t stack_bytes = kEngineStackLimit;
};

// One engine runtime, used and destroyed on the thread that created it. From the deadline on,
// running code is stopped at its next interrupt check (loop back-edges and calls included) with
// an exception that scripts cannot catch.
class ScriptRuntime {
 public:
  ~ScriptRuntime();
  ScriptRuntime(const ScriptRuntime&) = delete;
  ScriptRuntime& operator=(const ScriptRuntime&) = delete;

  Clock::time_point deadline() const { return deadline_.load(); }
  bool past_deadline() const { return Clock::now() >= deadline_.load(); }
  // Moves the deadline by `by` (later when positive): the time a host call waits for
  // something that does not count towards the run's limit.
  void shift_deadline(Clock::duration by) { deadline_.store(deadline_.load() + by); }
  // True once the runtime's memory (its garbage-collected heap plus everything allocated with
  // malloc while it lives, ArrayBuffer contents included) went past the memory limit. Running
  // code is then stopped like at the deadline, uncatchably.
  bool memory_exceeded() const { return memory_exceeded_.load(); }
  bool should_stop() const { return memory_exceeded() || past_deadline(); }
  JSContext* raw() const { return cx_; }

  // The promise jobs waiting to run, run one at a time by the caller.
  enum class JobStep { Ran, Failed, Empty };
  // Runs the oldest pending job; Failed when it ended with an exception (which is dropped) or
  // was stopped.
  JobStep run_one_job();

  struct JobQueue;

 private:
  friend Result<std::unique_ptr<ScriptRuntime>> new_script_runtime(Clock::duration, const RuntimeLimits&);
  struct Watchdog;
  ScriptRuntime() = default;

  JSContext* cx_ = nullptr;
  std::atomic<Clock::time_point> deadline_{};  // read by the watchdog too
  std::atomic<bool> memory_exceeded_{false};
  std::unique_ptr<JobQueue> jobs_;
  std::unique_ptr<Watchdog> watchdog_;
};

// A runtime whose deadline is `time_limit` from now.
Result<std::unique_ptr<ScriptRuntime>> new_script_runtime(Clock::duration time_limit,
                                                          const RuntimeLimits& limits = {});

// A realm of the runtime with every standard built-in object and nothing else, entered for the
// context's life. Destroy it before its runtime.
class ScriptContext {
 public:
  static Result<std::unique_ptr<ScriptContext>> create(ScriptRuntime& runtime);
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  ScriptRuntime& runtime() const { return runtime_; }
  JSContext* raw() const { return runtime_.raw(); }

 private:
  struct Impl;
  explicit ScriptContext(ScriptRuntime& runtime);
  ScriptRuntime& runtime_;
  std::unique_ptr<Impl> impl_;
};

// A value kept alive (rooted) for as long as this object exists; it belongs to one context and
// must be destroyed before that context and its runtime.
class ScriptValue {
 public:
  ScriptValue(ScriptContext& context);  // undefined
  ~ScriptValue();
  ScriptValue(ScriptValue&&) noexcept;
  ScriptValue& operator=(ScriptValue&&) noexcept;

  bool is_undefined() const;
  bool is_null() const;
  bool is_string() const;
  bool is_function() const;
  bool is_promise() const;
  // The string's text in UTF-8 (nothing for a value that is not a string).
  Result<std::string> string_utf8() const;

  // A string value with this UTF-8 text.
  static Result<ScriptValue> from_utf8(ScriptContext& context, std::string_view text);

  enum class PromiseState { Pending, Fulfilled, Rejected };
  // The state of a promise value (call only when is_promise()).
  PromiseState promise_state() const;
  // The fulfilment value or rejection reason of a settled promise.
  ScriptValue promise_result() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  ScriptValue(const ScriptValue& same_context, int);  // undefined, in the other value's context
  std::unique_ptr<Impl> impl_;
};

// Evaluates a global script (not a module) in strict mode under the file name "eval_script".
// A thrown exception gives its text (caught_exception_text); a stop at the deadline gives
// kEngineTerminatedText.
Result<ScriptValue> evaluate_global_script(ScriptContext& context, std::string_view source);

// Compiles a script as the body of an asynchronous function without running it; gives the text
// of the caught exception when it does not compile.
Status check_script_syntax(ScriptContext& context, std::string_view source);

// The text of the pending exception, which is cleared: "Error: message\nstack" for an Error
// object, "Exception generated by quickjs: value\n" for any other thrown value.
std::string caught_exception_text(ScriptContext& context);

// Calls a function value with `this` undefined. A thrown exception gives its text.
Result<ScriptValue> call_function(ScriptContext& context, const ScriptValue& function,
                                  std::initializer_list<const ScriptValue*> arguments);

// The text of `value` thrown into the context and caught again (a promise's rejection reason).
std::string thrown_value_text(ScriptContext& context, const ScriptValue& value);

// A native function of two string parameters (length 2) that answers a string. A call with
// fewer arguments, or with one that is not a string, throws an engine error before `body`
// runs. `body` must outlive every call of the function.
using HostFunctionBody = std::function<std::string(std::string_view first, std::string_view second)>;
Result<ScriptValue> new_host_function(ScriptContext& context, const char* name, HostFunctionBody* body);

// The text of a run stopped at the memory limit (what the engine itself throws when it runs out).
inline constexpr const char* kOutOfMemoryText = "Exception generated by quickjs: out of memory\n";

// The text of a stop that left no exception (the deadline's uncatchable interrupt).
inline constexpr const char* kEngineTerminatedText = "脚本已被中止";

// The wrapper that turns a script text into a parameterless asynchronous function in strict mode.
extern const std::string_view kScriptFunctionWrapper;

}  // namespace zentho::scripts
