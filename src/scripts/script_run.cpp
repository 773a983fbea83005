/*
 * Runs one plug-in script to its end on the calling thread and turns the outcome into a
 * PluginResult or a single failure text. run_with_inputs pairs a new engine runtime with a
 * ScriptRunContext, and drive_script evaluates the prelude, wraps the source, calls the runner and
 * pumps jobs until the promise settles. The runner answers in JSON text, which runner_text
 * measures and read_plugin_result parses. Clipboard text staged in the context is written only
 * after the run has succeeded and the engine is gone.
 */
#include "scripts/script_run.h"

#include <memory>
#include <set>

#include "common/json_text.h"

namespace zentho::scripts {

using json = nlohmann::json;

// Builds the frozen global `zentho` over the host function and returns the runner. JSON.parse,
// JSON.stringify, Error and Object.hasOwn are taken before any script runs, and the objects the
// protocol reads or writes have no prototype, so a script that replaces globals or changes
// Object.prototype cannot change what the host receives or what the runner returns.
const std::string_view kScriptHostPrelude = R"JS(
((host, version) => {
  const parse = JSON.parse.bind(JSON);
  const stringify = JSON.stringify.bind(JSON);
  const HostError = Error;
  const hasOwn = Object.hasOwn;
  const call = async (method, value = null) => {
    const reply = parse(host(method, stringify(value)));
    if (hasOwn(reply, "error") && reply.error !== undefined) throw new HostError(reply.error);
    return reply.value;
  };
  const clipboard = Object.freeze({
    readText: () => call("clipboard.readText"),
    writeText: (text) => call("clipboard.writeText", text === undefined ? null : text),
  });
  Object.defineProperty(globalThis, "zentho", {
    value: Object.freeze({
      version,
      getCurrentGame: () => call("getCurrentGame"),
      getSelectedGames: () => call("getSelectedGames"),
      getSelectedPaths: () => call("getSelectedPaths"),
      invoke: (command, args = {}, options = {}) =>
        call("invoke", { __proto__: null, command, args, options }),
      clipboard,
    }),
    writable: false,
    configurable: false,
  });
  return async (run) => {
    const result = await run();
    if (result !== undefined && result !== null && typeof result !== "string")
      throw new HostError("脚本可返回字符串或不返回；复制请用 zentho.clipboard.writeText(text)");
    return stringify({ __proto__: null, text: result === undefined || result === null ? null : result });
  };
})
)JS";

namespace {

// Host calls return their reply synchronously, so once the job queue is empty nothing can settle a
// pending promise. A script awaiting new Promise(() => {}) fails with this text at once instead of
// using up the time limit.
constexpr const char* kNeverSettlesText =
    "脚本仍在等待，但没有可执行的异步任务；请 await 宿主接口，不要创建永不完成的 Promise";

// The cast drops fractions: a limit of 1500 ms is reported as 1 second.
std::string timeout_text(std::chrono::steady_clock::duration limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "脚本运行超时，已中止（执行最多 " + std::to_string(seconds) + " 秒）";
}

// Removes every mark at the start, so a source that begins with two of them loses six bytes; marks
// further in stay.
std::string_view without_leading_boms(std::string_view source) {
  while (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  return source;
}

// Everything that happens inside the engine: the prelude, the wrapper, the runner and the
// promise loop. Gives the runner's JSON text. The context and every value are gone when it
// returns.
Result<std::string> drive_script(ScriptRuntime& runtime, HostFunctionBody& host_body, std::string_view source,
                                 const std::string& version) {
  // Declared before the values below so that it is destroyed after them.
  auto context = ScriptContext::create(runtime);
  if (!context) return Err{context.error()};
  ScriptContext& cx = **context;

  // The body goes in by address and its lambda points at the run context; the caller keeps both
  // until the runtime has been reset.
  auto host = new_host_function(cx, "host", &host_body);
  if (!host) return Err{host.error()};
  auto prelude = evaluate_global_script(cx, kScriptHostPrelude);
  if (!prelude) return Err{prelude.error()};
  auto version_value = ScriptValue::from_utf8(cx, version);
  if (!version_value) return Err{version_value.error()};
  // Evaluating the prelude only yields its outer function. This call defines `zentho` and gives
  // back the runner, so it has to come before the script is run.
  auto runner = call_function(cx, *prelude, {&*host, &*version_value});
  if (!runner) return Err{runner.error()};
  if (!runner->is_function()) return Err{"需要函数"};

  auto wrapper = evaluate_global_script(cx, kScriptFunctionWrapper);
  if (!wrapper) return Err{wrapper.error()};
  // The source is passed as a string argument to the already evaluated wrapper, so quotes or
  // braces in it cannot alter the wrapper's own text.
  auto source_value = ScriptValue::from_utf8(cx, without_leading_boms(source));
  if (!source_value) return Err{source_value.error()};
  auto script = call_function(cx, *wrapper, {&*source_value});
  if (!script) return Err{script.error()};
  if (!script->is_function()) return Err{"需要函数"};

  // Runs the script up to its first await. The runner is asynchronous, so a throw in the script
  // shows up as a rejected promise in the loop below, not as a failed call.
  auto promise = call_function(cx, *runner, {&*script});
  if (!promise) return Err{promise.error()};
  if (!promise->is_promise()) return Err{"需要 Promise"};

  for (;;) {
    // Checked before the promise, so a run that must stop counts as terminated even if its promise
    // has just settled.
    if (runtime.should_stop()) return Err{kEngineTerminatedText};
    switch (promise->promise_state()) {
      case ScriptValue::PromiseState::Fulfilled: {
        ScriptValue value = promise->promise_result();
        if (!value.is_string()) return Err{"需要字符串"};
        return value.string_utf8();
      }
      case ScriptValue::PromiseState::Rejected:
        // Holds both what the script threw and the runner's own refusal of a return value that is
        // not a string.
        return Err{thrown_value_text(cx, promise->promise_result())};
      case ScriptValue::PromiseState::Pending:
        break;
    }
    // One job per turn, so the stop check and the promise state are looked at between any two
    // jobs.
    if (runtime.run_one_job() == ScriptRuntime::JobStep::Empty) return Err{kNeverSettlesText};
  }
}

// The run's text from the runner's JSON text, with both size checks.
Result<std::optional<std::string>> runner_text(const std::string& runner_json) {
  // Escapes can make the JSON longer than its text: a control character may take six bytes, so 8
  // MiB of them becomes 48 MiB, and the extra 64 bytes leave room for the frame around it.
  if (runner_json.size() > kMaxRunnerJsonBytes) return Err{over_length_text("脚本结果传输")};
  auto read = read_plugin_result(runner_json);
  if (!read) return Err{read.error()};
  if (read->text && read->text->size() > kMaxScriptResultBytes) return Err{over_length_text("脚本结果")};
  return std::move(read->text);
}

Result<PluginResult> run_with_inputs(ScriptRunInputs& inputs) {
  // Taken before the runtime is made, so that work counts against it. The runtime has a deadline
  // of its own, copied into the context below.
  const auto run_deadline = std::chrono::steady_clock::now() + inputs.time_limit;
  auto runtime = new_script_runtime(inputs.time_limit, inputs.limits);
  if (!runtime) return Err{runtime.error()};

  auto host = std::make_unique<ScriptRunContext>();
  host->inputs = std::move(inputs.host);
  host->run_deadline = run_deadline;
  host->engine_deadline = (*runtime)->deadline();
  host->shift_engine_deadline = [rt = runtime->get()](std::chrono::steady_clock::duration by) { rt->shift_deadline(by); };
  if (inputs.download_wait) host->download_wait = *inputs.download_wait;
  HostFunctionBody body = [ctx = host.get()](std::string_view method, std::string_view argument) {
    return script_host_call(*ctx, method, argument);
  };

  Result<std::string> outcome = drive_script(**runtime, body, inputs.source, inputs.version);

  // The engine has been left; now the end of the run in its order.
  Result<PluginResult> result = PluginResult{};
  std::optional<std::string> staged;
  // The flags come before the outcome because a stopped engine fails with a general text and only
  // they tell the cause. A script that finished too late also fails here, and its staged clipboard
  // text is dropped.
  if ((*runtime)->past_deadline()) {
    result = Err{timeout_text(inputs.time_limit)};
  } else if ((*runtime)->memory_exceeded()) {
    result = Err{kOutOfMemoryText};
  } else if (!outcome) {
    result = Err{outcome.error()};
  } else if (auto text = runner_text(*outcome); !text) {
    result = Err{text.error()};
  } else {
    result->text = std::move(*text);
    staged = std::move(host->staged_clipboard_text);
  }
  // The runtime goes before the context, since its host function points there. The clipboard
  // pointer is copied out because the context carrying it is freed too.
  runtime->reset();  // frees the host function with the runtime
  Clipboard* clipboard = host->inputs.clipboard;
  host.reset();

  // A staged empty string is still written; only an absent one skips this. A failed write makes
  // the whole run an error, and the script's text is not returned.
  if (result && staged) {
    if (!clipboard) return Err{"写入剪贴板失败：剪贴板不可用"};
    if (!clipboard->write_text(*staged)) return Err{"写入剪贴板失败：系统剪贴板拒绝写入"};
    result->copied = true;
  }
  return result;
}

}  // namespace

std::string serialize_plugin_result(const PluginResult& result) {
  std::string out = "{\"text\":";
  if (result.text) out += dump_json_within(json(*result.text), -1, SIZE_MAX).value_or("\"\"");
  else out += "null";
  out += result.copied ? ",\"copied\":true}" : ",\"copied\":false}";
  return out;
}

// An empty object is valid and means no text and not copied; a null `text` is the same as leaving
// it out.
Result<PluginResult> read_plugin_result(std::string_view text) {
  JsonReadOptions options;
  // The loop below sees one member per key, so a repeated key has to be caught while reading.
  options.refuse_duplicates = true;
  auto value = read_json(text, options);
  if (!value) return Err{value.error()};
  if (!value->is_object()) return Err{"invalid type: expected struct PluginResult"};
  PluginResult result;
  for (const auto& [key, member] : value->items()) {
    if (key == "text") {
      if (member.is_string()) result.text = member.get<std::string>();
      else if (!member.is_null()) return Err{"invalid type for `text`: expected a string or null"};
    } else if (key == "copied") {
      if (!member.is_boolean()) return Err{"invalid type for `copied`: expected a boolean"};
      result.copied = member.get<bool>();
    } else {
      return Err{"unknown field `" + key + "`, expected `text` or `copied`"};
    }
  }
  return result;
}

Result<PluginResult> run_script(ScriptRunInputs inputs) {
  Result<PluginResult> result = run_with_inputs(inputs);
  inputs.slot.reset();  // the run slot is free again before the command answers
  return result;
}

}  // namespace zentho::scripts
