// Commands of the engine service: engine, analysis, stop, get_threads and overload_config.
#include "app/commands.h"
#include "engine/engine_start.h"
#include "engine/request.h"

#include <exception>
#include <future>

namespace zentho::app {

// Lets the engine and analysis handlers ask for a SendEngine directly; the field checks and their
// texts come from the engine layer.
template <>
struct ArgDecoder<engine::SendEngine> {
  static Result<engine::SendEngine> decode(const Json& v) { return engine::send_engine_from_json(v); }
};

namespace {

Reply from_result(Result<Json> r) {
  if (!r) return Reply::fail(r.error());
  return Reply::ok(std::move(r).value());
}

// The engine result keeps its keys in the order score, red, black, bestmove.
Reply engine_reply(Result<Json> r) {
  // An error is returned before the keys are read. Each of the four must then be present, since
  // at() throws on a missing one; other keys in the result are not copied.
  if (!r) return Reply::fail(r.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* key : {"score", "red", "black", "bestmove"})
    out[key] = nlohmann::ordered_json::parse(r->at(key).dump());
  return Reply::ok_ordered(out);
}

// Gives callers a usable sink even when the app has none. The fallback is static, so a pointer to
// it stays valid after the handler has returned.
EventSink& sink_of(AppHandle& app) {
  static NullEventSink none;
  return app.events ? *app.events : none;
}

}  // namespace

void register_engine_commands(CommandTable& table) {
  table.add({"engine", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(info, c.args.required<engine::SendEngine>("info"));
               // The closure takes the sink's address, not the command context.
               EventSink* sink = &sink_of(c.app);
               return run_blocking(c, [info, sink] {
                 return engine_reply(engine::process_engines().run_engine(info, *sink));
               });
             }});
  table.add({"analysis", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(info, c.args.required<engine::SendEngine>("info"));
               auto& service = engine::process_engines();
               auto go = service.analysis_go_line(info);
               // Checked before the busy test, so a request that yields no go line gets its own
               // error even during a batch run.
               if (!go) return Reply::fail(go.error());
               if (service.batch_run_active) return Reply::fail(engine::kEngineBusyText);
               EventSink* sink = &sink_of(c.app);
               // Capturing service by reference binds the object process_engines() returned, not a
               // handler local.
               return run_blocking(c, [&service, info, go = *go, sink] {
                 return from_result(service.run_analysis(info, go, *sink));
               });
             }});
  table.add({"stop", Mode::Task, [](CommandContext&) {
               auto r = engine::process_engines().stop();
               if (!r) return Reply::fail(r.error());
               return Reply::ok(*r);
             }});
  table.add({"get_threads", Mode::Task, [](CommandContext&) { return Reply::ok(engine::get_threads()); }});
  table.add({"overload_config", Mode::Main, [](CommandContext& c) {
               auto cfg = c.app.states.get<engine::EngineStartConfig>();
               // The configuration is registered by prepare_engine_start; a call that comes
               // earlier ends here.
               if (!cfg) return Reply::fail("store.json 尚未打开，请稍后再试");
               // Opened again while it could not be: a repaired file is enough.
               auto store = cfg->current_store();
               if (!store) return Reply::fail(store.error());
               auto r = engine::overload_config(engine::process_engines(), **store, cfg->default_engine);
               if (!r) return Reply::fail(r.error());
               return Reply::ok(*r);
             }});
}

}  // namespace zentho::app
