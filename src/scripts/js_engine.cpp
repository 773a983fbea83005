#include "scripts/js_engine.h"

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <thread>

#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <jsapi.h>

namespace zentho::scripts {

const std::string_view kScriptFunctionWrapper =
    "(source) => Object.getPrototypeOf(async function(){}).constructor('\"use strict\";\\n'+source)";

namespace {

constexpr const char* kScriptFileName = "eval_script";

// JS_Init once per process; shut down at exit.
bool engine_initialised(std::string& error) {
  static std::once_flag once;
  static const char* init_error = nullptr;
  std::call_once(once, [] {
    init_error = JS_InitWithFailureDiagnostic();
    // The engine's own static objects must not outlive it at exit.
    if (!init_error) std::atexit([] { JS_ShutDown(); });
  });
  if (init_error) error = init_error;
  return init_error == nullptr;
}

// The engine keeps its context in a thread-local slot: one runtime per thread at a time.
thread_local bool thread_has_runtime = false;

bool interrupt_callback(JSContext* cx) {
  auto* deadline = static_cast<const Clock::time_point*>(JS_GetContextPrivate(cx));
  // false stops the running code without an exception the script could catch.
  return deadline == nullptr || Clock::now() < *deadline;
}

void set_script_options(JS::CompileOptions& options) {
  options.setFileAndLine(kScriptFileName, 1).setForceStrictMode();
}

std::string utf8_of(JSContext* cx, JS::HandleString s) {
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  return chars ? std::string(chars.get()) : std::string();
}

// A property rendered as text; false when it is undefined or cannot be read or converted.
bool property_text(JSContext* cx, JS::HandleObject obj, const char* name, std::string& out) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, name, &v)) {
    JS_ClearPendingException(cx);
    return false;
  }
  if (v.isUndefined()) return false;
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) {
    JS_ClearPendingException(cx);
    return false;
  }
  out = utf8_of(cx, s);
  return true;
}

}  // namespace

// Asks the engine for an interrupt when the deadline comes, so that code which never calls out
// (a tight loop) is stopped too.
struct ScriptRuntime::Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;

  Watchdog(JSContext* cx, Clock::time_point deadline) {
    thread = std::thread([this, cx, deadline] {
      std::unique_lock lock(mutex);
      if (!wake.wait_until(lock, deadline, [this] { return stop; })) JS_RequestInterruptCallback(cx);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    thread.join();
  }
};

ScriptRuntime::~ScriptRuntime() {
  watchdog_.reset();  // before the context goes: it may still poke it
  if (cx_) {
    JS_DestroyContext(cx_);
    thread_has_runtime = false;
  }
}

Result<std::unique_ptr<ScriptRuntime>> new_script_runtime(Clock::duration time_limit, const RuntimeLimits& limits) {
  std::string init_error;
  if (!engine_initialised(init_error)) return Err{"创建 JS 运行时失败：" + init_error};
  if (thread_has_runtime) return Err{"创建 JS 运行时失败：this thread already runs one"};
  std::unique_ptr<ScriptRuntime> rt(new ScriptRuntime());
  rt->cx_ = JS_NewContext(static_cast<std::uint32_t>(limits.memory_bytes));
  if (!rt->cx_) return Err{"创建 JS 运行时失败：out of memory"};
  thread_has_runtime = true;
  JSContext* cx = rt->cx_;
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<std::uint32_t>(limits.memory_bytes));
  JS_SetNativeStackQuota(cx, limits.stack_bytes, limits.stack_bytes, limits.stack_bytes);
  if (!JS::InitSelfHostedCode(cx)) {
    JS_ClearPendingException(cx);
    return Err{"创建 JS 运行时失败：self-hosted code"};
  }
  rt->deadline_ = Clock::now() + time_limit;
  JS_SetContextPrivate(cx, &rt->deadline_);
  if (!JS_AddInterruptCallback(cx, interrupt_callback)) return Err{"创建 JS 运行时失败：interrupt callback"};
  rt->watchdog_ = std::make_unique<ScriptRuntime::Watchdog>(cx, rt->deadline_);
  return rt;
}

// ---- context --------------------------------------------------------------------------------

namespace {
const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};
}

struct ScriptContext::Impl {
  JS::PersistentRootedObject global;
  std::optional<JSAutoRealm> realm;
  Impl(JSContext* cx, JSObject* g) : global(cx, g) { realm.emplace(cx, g); }
};

ScriptContext::ScriptContext(ScriptRuntime& runtime) : runtime_(runtime) {}

ScriptContext::~ScriptContext() = default;

Result<std::unique_ptr<ScriptContext>> ScriptContext::create(ScriptRuntime& runtime) {
  JSContext* cx = runtime.raw();
  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    JS_ClearPendingException(cx);
    return Err{"创建 JS 上下文失败"};
  }
  std::unique_ptr<ScriptContext> context(new ScriptContext(runtime));
  context->impl_ = std::make_unique<Impl>(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) {
    JS_ClearPendingException(cx);
    return Err{"创建 JS 上下文失败"};
  }
  return context;
}

// ---- values ---------------------------------------------------------------------------------

struct ScriptValue::Impl {
  JSContext* cx;
  JS::PersistentRootedValue value;
  explicit Impl(JSContext* c) : cx(c), value(c) {}
};

ScriptValue::ScriptValue(ScriptContext& context) : impl_(std::make_unique<Impl>(context.raw())) {}
ScriptValue::~ScriptValue() = default;
ScriptValue::ScriptValue(ScriptValue&&) noexcept = default;
ScriptValue& ScriptValue::operator=(ScriptValue&&) noexcept = default;

bool ScriptValue::is_undefined() const { return impl_->value.isUndefined(); }
bool ScriptValue::is_null() const { return impl_->value.isNull(); }
bool ScriptValue::is_string() const { return impl_->value.isString(); }
bool ScriptValue::is_function() const {
  return impl_->value.isObject() && JS::IsCallable(&impl_->value.toObject());
}
bool ScriptValue::is_promise() const {
  if (!impl_->value.isObject()) return false;
  JS::RootedObject obj(impl_->cx, &impl_->value.toObject());
  return JS::IsPromiseObject(obj);
}

Result<std::string> ScriptValue::string_utf8() const {
  if (!impl_->value.isString()) return Err{"需要字符串"};
  JS::RootedString s(impl_->cx, impl_->value.toString());
  JS::UniqueChars chars = JS_EncodeStringToUTF8(impl_->cx, s);
  if (!chars) {
    JS_ClearPendingException(impl_->cx);
    return Err{"字符串转换失败：out of memory"};
  }
  return std::string(chars.get());
}

// ---- evaluation -----------------------------------------------------------------------------

std::string caught_exception_text(ScriptContext& context) {
  JSContext* cx = context.raw();
  if (JS_IsThrowingOutOfMemory(cx)) {
    // Reading the value back could need memory again: the text is known.
    JS_ClearPendingException(cx);
    return "Exception generated by quickjs: out of memory\n";
  }
  if (!JS_IsExceptionPending(cx)) return kEngineTerminatedText;
  JS::RootedValue exn(cx);
  if (!JS_GetPendingException(cx, &exn)) {
    JS_ClearPendingException(cx);
    return kEngineTerminatedText;
  }
  JS_ClearPendingException(cx);
  if (exn.isObject()) {
    JS::RootedObject obj(cx, &exn.toObject());
    js::ESClass cls = js::ESClass::Other;
    if (JS::GetBuiltinClass(cx, obj, &cls) && cls == js::ESClass::Error) {
      std::string text = "Error:";
      std::string part;
      if (property_text(cx, obj, "message", part)) text += " " + part;
      if (property_text(cx, obj, "stack", part)) text += "\n" + part;
      return text;
    }
    JS_ClearPendingException(cx);
  }
  std::string rendered = "<value>";
  JS::RootedString s(cx, JS::ToString(cx, exn));
  if (s) rendered = utf8_of(cx, s);
  else JS_ClearPendingException(cx);
  return "Exception generated by quickjs: " + rendered + "\n";
}

Result<ScriptValue> evaluate_global_script(ScriptContext& context, std::string_view source) {
  JSContext* cx = context.raw();
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
    return Err{caught_exception_text(context)};
  ScriptValue result(context);
  JS::CompileOptions options(cx);
  set_script_options(options);
  if (!JS::Evaluate(cx, options, text, &result.impl().value)) return Err{caught_exception_text(context)};
  return result;
}

Status check_script_syntax(ScriptContext& context, std::string_view source) {
  JSContext* cx = context.raw();
  auto wrapper = evaluate_global_script(context, kScriptFunctionWrapper);
  if (!wrapper) return std::move(wrapper).take_error();
  if (!wrapper->is_function()) return Err{"需要函数"};
  while (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  JS::RootedString src(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(source.data(), source.size())));
  if (!src) return Err{caught_exception_text(context)};
  JS::RootedValueArray<1> args(cx);
  args[0].setString(src);
  JS::RootedValue fn(cx, wrapper->impl().value);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue compiled(cx);
  if (!JS_CallFunctionValue(cx, global, fn, args, &compiled)) return Err{caught_exception_text(context)};
  if (!compiled.isObject() || !JS::IsCallable(&compiled.toObject())) return Err{"需要函数"};
  return ok_status();
}

}  // namespace zentho::scripts
