/*
 * Runs scripts in the SpiderMonkey engine under a deadline, a memory limit and a stack limit.
 * new_script_runtime builds the engine context, the job queue and the watchdog; a ScriptContext
 * then enters a global object's realm, in which values, calls and host functions work. The engine
 * queues promise jobs, and run_one_job takes them singly. The watchdog thread requests interrupts
 * once the runtime should stop, and interrupt_callback then ends the script on its own thread.
 * caught_exception_text turns a failed engine call into error text and clears the exception.
 * Contexts and values hold roots in the engine context, so they must be destroyed before their
 * runtime.
 */
#include "scripts/js_engine.h"

#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <js/Array.h>
#include <js/BuildId.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/ContextOptions.h>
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
#include <jsfriendapi.h>

namespace zentho::scripts {

// The constructor of async functions is no global name, so it is reached through the prototype of
// one. Constructing from text parses the source as a function body without running it, which makes
// top-level await and return valid. The source starts on a new line after the strict directive.
const std::string_view kScriptFunctionWrapper =
    "(source) => Object.getPrototypeOf(async function(){}).constructor('\"use strict\";\\n'+source)";

namespace {

constexpr const char* kScriptFileName = "eval_script";

// JS_Init once per process; shut down at exit.
bool engine_initialised(std::string& error) {
  // A failed start is remembered in init_error, so later callers get the same text without a
  // second attempt.
  static std::once_flag once;
  static const char* init_error = nullptr;
  std::call_once(once, [] {
    // The encoded self-hosted code is checked against this id; it never leaves the process.
    JS::SetProcessBuildIdOp([](JS::BuildIdCharVector* id) {
      static constexpr char kId[] = "zentho-mozjs-102";
      return id->append(kId, sizeof kId - 1);
    });
    init_error = JS_InitWithFailureDiagnostic();
    // The engine's own static objects must not outlive it at exit.
    if (!init_error) std::atexit([] { JS_ShutDown(); });
  });
  if (init_error) error = init_error;
  return init_error == nullptr;
}

// The engine's own library code (self-hosted JavaScript) compiled once per process: the first
// runtime parses it and keeps the encoded result, later runtimes decode it, which is much
// quicker. The bytes stay alive until the engine shuts down (never freed).
std::mutex self_hosted_mutex;
const std::vector<std::uint8_t>* self_hosted_cache = nullptr;

// Two threads may both find no cache and both parse the code. The first copy stays and is never
// replaced, because init_self_hosted reads it after releasing the lock.
bool keep_self_hosted(JSContext*, JS::SelfHostedCache bytes) {
  std::lock_guard lock(self_hosted_mutex);
  if (!self_hosted_cache) self_hosted_cache = new std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  return true;
}

bool init_self_hosted(JSContext* cx) {
  const std::vector<std::uint8_t>* cache = nullptr;
  {
    std::lock_guard lock(self_hosted_mutex);
    cache = self_hosted_cache;
  }
  if (cache) return JS::InitSelfHostedCode(cx, JS::SelfHostedCache(cache->data(), cache->size()));
  return JS::InitSelfHostedCode(cx, nullptr, keep_self_hosted);
}

// The engine keeps its context in a thread-local slot: one runtime per thread at a time.
thread_local bool thread_has_runtime = false;

// Runs on the script's thread when the engine reaches an interrupt check. A context without a
// private runtime simply goes on.
bool interrupt_callback(JSContext* cx) {
  auto* runtime = static_cast<const ScriptRuntime*>(JS_GetContextPrivate(cx));
  // false stops the running code without an exception the script could catch.
  return runtime == nullptr || !runtime->should_stop();
}

// Bytes handed out by malloc in the whole process. The engine keeps the contents of
// ArrayBuffers, typed arrays, array elements and long strings there, outside the heap that its
// own limit counts.
std::size_t malloc_bytes_in_use() {
  // uordblks counts the arena blocks in use, hblkhd the blocks mapped separately, which is where
  // large buffers usually land.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The file name and line show up in error stacks; strict mode applies even to source without a
// directive.
void set_script_options(JS::CompileOptions& options) {
  options.setFileAndLine(kScriptFileName, 1).setForceStrictMode();
}

std::string utf8_of(JSContext* cx, JS::HandleString s) {
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
  return chars ? std::string(chars.get()) : std::string();
}

// A property rendered as text; false when it is undefined or cannot be read or converted.
bool property_text(JSContext* cx, JS::HandleObject obj, const char* name, std::string& out) {
  // Reading a property can run a script's getter, and converting it can run toString. Whatever
  // they throw is cleared, so that it does not mix with the error being described.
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
// (a tight loop) is stopped too, and watches the runtime's memory: the garbage-collected heap
// (capped by the engine itself) plus what malloc handed out since the runtime was made, so that
// buffers the engine does not count cannot grow past the limit either.
struct ScriptRuntime::Watchdog {
  // Bounds how late a passed deadline or limit is noticed: about one interval, plus the time the
  // script needs to reach an interrupt check.
  static constexpr auto kPollInterval = std::chrono::milliseconds(5);
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;

  Watchdog(JSContext* cx, ScriptRuntime& runtime, std::size_t memory_limit) {
    // Taken before the thread starts, so that growth is measured from the moment of construction.
    const std::size_t baseline = malloc_bytes_in_use();
    thread = std::thread([this, cx, &runtime, memory_limit, baseline] {
      std::unique_lock lock(mutex);
      // A timeout yields false and leads to one more sample; a set stop flag ends the loop. The
      // mutex is released while waiting and held while sampling.
      while (!wake.wait_for(lock, kPollInterval, [this] { return stop; })) {
        if (!runtime.memory_exceeded_.load()) {
          const std::size_t now_in_use = malloc_bytes_in_use();
          // Usage can fall below the baseline when older memory is freed; the clamp keeps the
          // unsigned difference from wrapping to a huge number.
          const std::size_t grown = now_in_use > baseline ? now_in_use - baseline : 0;
          const std::size_t heap = JS_GetGCParameter(cx, JSGC_BYTES);
          // With a baseline of 40 MB, 70 MB now in use and a 20 MB heap, 30 + 20 = 50 MB is
          // compared with the limit. Once set, the flag ends the sampling, and memory freed later
          // does not clear it here.
          if (grown + heap > memory_limit) runtime.memory_exceeded_.store(true);
        }
        // This engine call may come from another thread. It is repeated at each poll while the
        // runtime should stop.
        if (runtime.should_stop()) JS_RequestInterruptCallback(cx);
      }
    });
  }
  // The flag is set under the mutex so that the thread cannot miss it between its test and its
  // sleep. The join must finish before the members go, since the thread uses them and the runtime.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    thread.join();
  }
};

// Promise jobs in the order they were queued; the run takes them one at a time.
struct ScriptRuntime::JobQueue final : JS::JobQueue {
  JSContext* cx;
  // The deque lives outside the memory the collector scans, so each job needs a persistent root to
  // stay alive.
  std::deque<std::unique_ptr<JS::PersistentRootedObject>> jobs;

  explicit JobQueue(JSContext* c) : cx(c) {}

  JSObject* getIncumbentGlobal(JSContext* c) override { return JS::CurrentGlobalOrNull(c); }
  bool enqueuePromiseJob(JSContext* c, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    jobs.push_back(std::make_unique<JS::PersistentRootedObject>(c, job));
    return true;
  }
  // The engine drains the queue only when asked; the run drives it job by job instead.
  void runJobs(JSContext*) override {}
  bool empty() const override { return jobs.empty(); }

 private:
  // Nothing is really saved: the queued jobs stay in place, and the returned object does nothing
  // when destroyed.
  struct Saved final : SavedJobQueue {};
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return js::MakeUnique<Saved>(); }
};

// The job leaves the queue before it runs, so a failing job is not retried and jobs it queues go
// to the back. A job stopped by the interrupt also ends as Failed, with no exception to clear.
ScriptRuntime::JobStep ScriptRuntime::run_one_job() {
  if (jobs_->jobs.empty()) return JobStep::Empty;
  std::unique_ptr<JS::PersistentRootedObject> job = std::move(jobs_->jobs.front());
  jobs_->jobs.pop_front();
  // The stack root takes over before the persistent one is released, so the function stays
  // reachable during the call.
  JS::RootedObject fn(cx_, *job);
  job.reset();
  JS::RootedValue rval(cx_);
  if (JS::Call(cx_, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &rval)) return JobStep::Ran;
  JS_ClearPendingException(cx_);
  return JobStep::Failed;
}

// Also cleans up a half-built runtime, hence the null tests. It must run on the thread that
// created the runtime, as both the context and the mark belong to that thread.
ScriptRuntime::~ScriptRuntime() {
  watchdog_.reset();  // before the context goes: it may still poke it
  if (jobs_) {
    // The persistent roots must be released while the context still exists, and the engine must
    // let go of the queue before it is freed.
    jobs_->jobs.clear();
    JS::SetJobQueue(cx_, nullptr);
  }
  jobs_.reset();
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
  // The engine takes this size as 32 bits, so memory_bytes must stay below 4 GiB.
  rt->cx_ = JS_NewContext(static_cast<std::uint32_t>(limits.memory_bytes));
  if (!rt->cx_) return Err{"创建 JS 运行时失败：out of memory"};
  // Set as soon as the context exists; from here each early return clears it again through the
  // destructor.
  thread_has_runtime = true;
  JSContext* cx = rt->cx_;
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<std::uint32_t>(limits.memory_bytes));
  // The same quota goes to each of the three kinds of code the engine tells apart, so none may
  // recurse deeper than the others.
  JS_SetNativeStackQuota(cx, limits.stack_bytes, limits.stack_bytes, limits.stack_bytes);
  // Scripts get the language's own built-in objects. WebAssembly is not one of them, and its
  // memories live outside both the engine's heap and malloc, where no limit would see them.
  JS::ContextOptionsRef(cx).setWasm(false);
  // Must succeed before a global object can be created in this context.
  if (!init_self_hosted(cx)) {
    JS_ClearPendingException(cx);
    return Err{"创建 JS 运行时失败：self-hosted code"};
  }
  rt->jobs_ = std::make_unique<ScriptRuntime::JobQueue>(cx);
  JS::SetJobQueue(cx, rt->jobs_.get());
  // The time limit starts here, so preparing the engine's library code does not use up the
  // script's time.
  rt->deadline_ = Clock::now() + time_limit;
  // Set before the interrupt callback is added, which finds the runtime through this pointer.
  JS_SetContextPrivate(cx, rt.get());
  if (!JS_AddInterruptCallback(cx, interrupt_callback)) return Err{"创建 JS 运行时失败：interrupt callback"};
  // Started last, because its thread polls the runtime at once and its baseline should already
  // include the memory that setup took from malloc.
  rt->watchdog_ = std::make_unique<ScriptRuntime::Watchdog>(cx, *rt, limits.memory_bytes);
  return rt;
}

// ---- context --------------------------------------------------------------------------------

namespace {
const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};
}

// The realm stays entered for the context's whole life, so the functions below need not enter it.
// Members are destroyed in reverse order: the realm is left first, then the global's root goes.
// Realms nest, so contexts on one runtime must be destroyed in reverse order of creation.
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
  // Enters the realm, which the next call needs: it fills in the current global.
  context->impl_ = std::make_unique<Impl>(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) {
    JS_ClearPendingException(cx);
    return Err{"创建 JS 上下文失败"};
  }
  return context;
}

// ---- values ---------------------------------------------------------------------------------

struct ScriptValue::Impl {
  // The persistent root keeps the value alive while C++ code holds it; a new one starts as
  // undefined.
  JSContext* cx;
  JS::PersistentRootedValue value;
  explicit Impl(JSContext* c) : cx(c), value(c) {}
};

ScriptValue::ScriptValue(ScriptContext& context) : impl_(std::make_unique<Impl>(context.raw())) {}
ScriptValue::~ScriptValue() = default;
// A moved-from value has no Impl left and may then only be assigned to or destroyed.
ScriptValue::ScriptValue(ScriptValue&&) noexcept = default;
ScriptValue& ScriptValue::operator=(ScriptValue&&) noexcept = default;

bool ScriptValue::is_undefined() const { return impl_->value.isUndefined(); }
bool ScriptValue::is_null() const { return impl_->value.isNull(); }
bool ScriptValue::is_string() const { return impl_->value.isString(); }
bool ScriptValue::is_function() const {
  return impl_->value.isObject() && JS::IsCallable(&impl_->value.toObject());
}
// True for real promise objects; an ordinary object with a then method does not count.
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

Result<ScriptValue> ScriptValue::from_utf8(ScriptContext& context, std::string_view text) {
  JSContext* cx = context.raw();
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (!s) return Err{caught_exception_text(context)};
  // s is a bare pointer until setString roots it, so no engine allocation may come in between.
  ScriptValue v(context);
  v.impl().value.setString(s);
  return v;
}

// Call this and promise_result only when is_promise holds: both treat the value as an object
// without testing it.
ScriptValue::PromiseState ScriptValue::promise_state() const {
  JS::RootedObject obj(impl_->cx, &impl_->value.toObject());
  switch (JS::GetPromiseState(obj)) {
    case JS::PromiseState::Fulfilled: return PromiseState::Fulfilled;
    case JS::PromiseState::Rejected: return PromiseState::Rejected;
    default: return PromiseState::Pending;
  }
}

// The promise must be settled: the result is the value when it was fulfilled and the reason when
// it was rejected.
ScriptValue ScriptValue::promise_result() const {
  JS::RootedObject obj(impl_->cx, &impl_->value.toObject());
  ScriptValue out(*this, 0);
  out.impl_->value = JS::GetPromiseResult(obj);
  return out;
}

// Takes over the engine context but not the value, which starts as undefined. The int merely sets
// this apart from a copy constructor.
ScriptValue::ScriptValue(const ScriptValue& same_context, int) : impl_(std::make_unique<Impl>(same_context.impl_->cx)) {}

// ---- evaluation -----------------------------------------------------------------------------

std::string caught_exception_text(ScriptContext& context) {
  JSContext* cx = context.raw();
  if (JS_IsThrowingOutOfMemory(cx)) {
    // Reading the value back could need memory again: the text is known.
    JS_ClearPendingException(cx);
    return "Exception generated by quickjs: out of memory\n";
  }
  // A failed call without an exception means the code was stopped, as interrupt_callback does by
  // returning false.
  if (!JS_IsExceptionPending(cx)) return kEngineTerminatedText;
  JS::RootedValue exn(cx);
  if (!JS_GetPendingException(cx, &exn)) {
    JS_ClearPendingException(cx);
    return kEngineTerminatedText;
  }
  // Cleared before the value is rendered, because reading properties and converting to text may
  // run script code, which needs a clean state.
  JS_ClearPendingException(cx);
  if (exn.isObject()) {
    JS::RootedObject obj(cx, &exn.toObject());
    js::ESClass cls = js::ESClass::Other;
    // Tests the object's built-in class, so a plain object that merely has a message goes to the
    // general rendering below.
    if (JS::GetBuiltinClass(cx, obj, &cls) && cls == js::ESClass::Error) {
      std::string text = "Error:";
      std::string part;
      // A TypeError with message "x" gives "Error: x" and then its stack on the next line; the
      // error's own name is not added.
      if (property_text(cx, obj, "message", part)) text += " " + part;
      if (property_text(cx, obj, "stack", part)) text += "\n" + part;
      return text;
    }
    // The class test itself may have failed with an exception.
    JS_ClearPendingException(cx);
  }
  // Remains when the conversion throws, as it does for a Symbol. A thrown 5 gives "Exception
  // generated by quickjs: 5" and a line break.
  std::string rendered = "<value>";
  JS::RootedString s(cx, JS::ToString(cx, exn));
  if (s) rendered = utf8_of(cx, s);
  else JS_ClearPendingException(cx);
  return "Exception generated by quickjs: " + rendered + "\n";
}

Result<ScriptValue> evaluate_global_script(ScriptContext& context, std::string_view source) {
  JSContext* cx = context.raw();
  JS::SourceText<mozilla::Utf8Unit> text;
  // Borrowed leaves the bytes with the caller, who must keep them unchanged during this call.
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
    return Err{caught_exception_text(context)};
  ScriptValue result(context);
  JS::CompileOptions options(cx);
  set_script_options(options);
  // On success the result is the script's completion value, for example the function that
  // kScriptFunctionWrapper evaluates to.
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
  // A syntax error in the source appears here, thrown by the function constructor. The compiled
  // function is never called.
  if (!JS_CallFunctionValue(cx, global, fn, args, &compiled)) return Err{caught_exception_text(context)};
  if (!compiled.isObject() || !JS::IsCallable(&compiled.toObject())) return Err{"需要函数"};
  return ok_status();
}

Result<ScriptValue> call_function(ScriptContext& context, const ScriptValue& function,
                                  std::initializer_list<const ScriptValue*> arguments) {
  JSContext* cx = context.raw();
  if (!function.is_function()) return Err{"需要函数"};
  // The arguments are copied into a rooted vector, so the collector can see them during the call.
  // The pointers in the list must not be null.
  JS::RootedValueVector args(cx);
  for (const ScriptValue* a : arguments)
    if (!args.append(a->impl().value)) return Err{caught_exception_text(context)};
  JS::RootedValue fn(cx, function.impl().value);
  ScriptValue result(context);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, args, &result.impl().value))
    return Err{caught_exception_text(context)};
  return result;
}

// Makes the value pending again so that it gets the same text as a caught exception, for instance
// the reason of a rejected promise.
std::string thrown_value_text(ScriptContext& context, const ScriptValue& value) {
  JSContext* cx = context.raw();
  JS::RootedValue v(cx, value.impl().value);
  JS_SetPendingException(cx, v);
  return caught_exception_text(context);
}

namespace {

bool host_function_native(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Slot 0 holds the pointer that new_host_function stored there.
  auto* body = static_cast<HostFunctionBody*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  // Other types are refused, not converted; further arguments are ignored. Returning false with an
  // exception pending throws it into the script.
  if (args.length() < 2 || !args[0].isString() || !args[1].isString()) {
    JS_ReportErrorUTF8(cx, "宿主接口需要两个字符串参数");
    return false;
  }
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    JS::RootedString s(cx, args[i].toString());
    JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
    if (!chars) return false;
    texts[i] = chars.get();
  }
  // Runs on the script's thread, which waits for the reply. A C++ exception must not leave the
  // body, as it would unwind through engine frames.
  const std::string reply = (*body)(texts[0], texts[1]);
  JSString* out = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(reply.data(), reply.size()));
  if (!out) return false;
  args.rval().setString(out);
  return true;
}

}  // namespace

// The function keeps the bare body pointer and does not own it, so the body must outlive every
// possible call from the script.
Result<ScriptValue> new_host_function(ScriptContext& context, const char* name, HostFunctionBody* body) {
  JSContext* cx = context.raw();
  // Ordinary native functions have no reserved slots, hence this variant. The 2 is the length the
  // script sees; the actual argument check is in host_function_native.
  JSFunction* fn = js::NewFunctionWithReserved(cx, host_function_native, 2, 0, name);
  if (!fn) return Err{caught_exception_text(context)};
  JSObject* obj = JS_GetFunctionObject(fn);
  js::SetFunctionNativeReserved(obj, 0, JS::PrivateValue(body));
  ScriptValue v(context);
  v.impl().value.setObject(*obj);
  return v;
}

}  // namespace zentho::scripts
