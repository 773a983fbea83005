// Commands of the position database, the game review and the batch analysis.
#include "app/commands.h"
#include "config/app_paths.h"
#include "engine/batch_analysis.h"
#include "engine/engine_start.h"
#include "engine/position_db.h"
#include "engine/review.h"

namespace zentho::app {

namespace {

// The fallback is one function-local static, so the reference stays valid until the program exits.
// Callers may therefore store its address in an environment struct without a null check.
EventSink& sink_of(AppHandle& app) {
  static NullEventSink none;
  return app.events ? *app.events : none;
}

// Passes the error on as a failed reply, or the value as ordered JSON, which keeps its keys in
// insertion order. Commands whose results are not ordered JSON go through plain() or convert them
// first.
Reply ordered(Result<nlohmann::ordered_json> r) {
  if (!r) return Reply::fail(r.error());
  return Reply::ok_ordered(*r);
}

template <class T>
Reply plain(Result<T> r) {
  if (!r) return Reply::fail(r.error());
  return Reply::ok(*r);
}

// BatchEnv receives raw pointers, and the commands below copy it into their tasks. The engines,
// the sink and the database must therefore outlive any task that holds a copy.
engine::BatchEnv batch_env(AppHandle& app) {
  return engine::BatchEnv{&engine::process_engines(), &sink_of(app), &engine::position_db()};
}

}  // namespace

// Fills the environment from the app's states. The cancel pointer is not set here:
// review_positions adds it after this returns, so another caller has to decide on its own cancel
// flag.
engine::ReviewEnv review_env_of(AppHandle& app) {
  engine::ReviewEnv env;
  env.db_file = config::local_data_dir() / engine::kPosDbFileName;
  auto cfg = app.states.get<engine::EngineStartConfig>();
  if (cfg) {
    if (auto store = cfg->current_store()) env.store = store->get();  // kept by cfg
    // The closure owns a copy of the engine name, so it does not need cfg to stay alive, and a
    // later change of the setting does not reach a review already prepared.
    std::string def = cfg->default_engine;
    env.default_engine = [def]() -> Result<std::string> { return def; };
  } else {
    // Missing engine settings do not stop the environment from being built. The error appears only
    // when the review asks for the default engine.
    env.default_engine = []() -> Result<std::string> { return Err{"默认引擎路径不可用"}; };
  }
  env.sink = &sink_of(app);
  return env;
}

// The Task handlers decode their arguments first and then hand run_blocking a lambda that owns
// copies of them. Keep c out of those captures, since the context belongs to the handler's call.
void register_posdb_commands(CommandTable& table) {
  using engine::position_db;
  table.add({"position_db_stats", Mode::Main,
             [](CommandContext&) { return ordered(engine::position_db_stats(position_db())); }});
  table.add({"position_db_checkpoint", Mode::Task, [](CommandContext& c) {
               return run_blocking(c, [] { return ordered(engine::position_db_checkpoint(position_db())); });
             }});
  table.add({"position_db_clear", Mode::Task, [](CommandContext& c) {
               return run_blocking(c, [] { return plain(engine::position_db_clear(position_db())); });
             }});
  table.add({"position_lookup", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(fens, c.args.required<std::vector<std::string>>("fens"));
               return run_blocking(c, [fens] {
                 auto found = engine::position_lookup(position_db(), fens);
                 auto arr = nlohmann::ordered_json::array();
                 // An empty entry becomes null and is not skipped, so the array is as long as
                 // found. Three results with the second one empty give [entry, null, entry].
                 for (const auto& e : found)
                   arr.push_back(e ? engine::position_entry_to_json(*e) : nlohmann::ordered_json(nullptr));
                 return Reply::ok_ordered(arr);
               });
             }});
  table.add({"position_db_trim", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(max_rows, c.args.optional<std::int64_t>("maxRows"));
               // The default applies only when maxRows is left out. An explicit 0 or a negative
               // number goes to the trim unchanged.
               std::int64_t limit = max_rows.value_or(engine::kDefaultMaxRows);
               return run_blocking(c, [limit] { return plain(engine::position_db_trim(position_db(), limit)); });
             }});
  table.add({"position_db_export", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(target, c.args.required<std::string>("targetPath"));
               return run_blocking(c, [target] { return plain(engine::position_db_export(position_db(), target)); });
             }});
  table.add({"position_db_import_db", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(source, c.args.required<std::string>("sourcePath"));
               return run_blocking(c, [source] { return ordered(engine::position_db_import_db(position_db(), source)); });
             }});
  table.add({"position_db_import_cancel", Mode::Main, [](CommandContext&) {
               // Only raises the flag and replies at once, without waiting for a running import to
               // notice it.
               engine::position_db_import_cancel_flag() = true;
               return Reply::ok(nullptr);
             }});
  table.add({"position_db_import_text", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(source, c.args.required<std::string>("sourcePath"));
               ZENTHO_ARG(depth, c.args.optional<std::uint8_t>("defaultDepth"));
               ZENTHO_ARG(tag, c.args.optional<std::uint8_t>("srcTag"));
               // value_or replaces a missing argument only: leaving out defaultDepth gives 30,
               // while an explicit 0 stays 0. The same holds for srcTag and its default of 2.
               std::uint8_t d = depth.value_or(30), s = tag.value_or(2);
               return run_blocking(c, [source, d, s] {
                 auto r = engine::position_db_import_text(position_db(), source, d, s);
                 if (!r) return Reply::fail(r.error());
                 return Reply::ok_ordered(engine::text_import_to_json(*r));
               });
             }});

  table.add({"review_positions", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(fens, c.args.required<std::vector<std::string>>("fens"));
               ZENTHO_ARG(request_id, c.args.required<std::string>("requestId"));
               // The list is checked before begin_review, so a rejected list leaves the shared
               // review state untouched and nothing has to be ended.
               if (auto st = engine::check_review_fens(fens); !st) return Reply::fail(st.error());
               auto& state = engine::review_state();
               // A refused start returns before the Release guard exists. This request therefore
               // does not call end_review on a review that it did not begin.
               if (auto st = engine::begin_review(state, request_id); !st) return Reply::fail(st.error());
               auto env = review_env_of(c.app);
               // The review watches the flag inside the shared state, not a copy, so a change made
               // there while it runs can be seen.
               env.cancel = &state.cancel;
               // The captured reference binds to the object review_state() returned, not to the
               // handler's local name, so it does not dangle when the handler returns.
               return run_blocking(c, [env, request_id, fens, &state] {
                 // Ends the review on both returns and also when run_review throws. The guard
                 // lives inside the task, so the review stays marked as begun until the work is
                 // over, and the reply is built before end_review runs.
                 struct Release {
                   engine::ReviewState& s;
                   ~Release() { engine::end_review(s); }
                 } release{state};
                 auto r = engine::run_review(env, request_id, fens);
                 if (!r) return Reply::fail(r.error());
                 return Reply::ok_ordered(engine::review_result_to_json(*r));
               });
             }});
  table.add({"review_stop", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(request_id, c.args.required<std::string>("requestId"));
               // The id goes along so that the engine can tell which review is meant. The reply is
               // null in either case and does not say whether one was stopped.
               engine::review_stop(engine::review_state(), request_id);
               return Reply::ok(nullptr);
             }});

  table.add({"position_build_cancel", Mode::Main, [](CommandContext&) {
               engine::position_build_cancel_flag() = true;
               return Reply::ok(nullptr);
             }});
  table.add({"position_analyze", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(fens, c.args.required<std::vector<std::string>>("fens"));
               ZENTHO_ARG(depth, c.args.optional<std::uint8_t>("depth"));
               ZENTHO_ARG(budget, c.args.optional<std::uint64_t>("budgetMs"));
               ZENTHO_ARG(per_pos, c.args.optional<std::uint64_t>("perPosMs"));
               // Built in the handler because it needs c.app; the task then works from its own
               // copy of the pointers.
               auto env = batch_env(c.app);
               return run_blocking(c, [env, fens, depth, budget, per_pos] {
                 // The optional limits are passed on unresolved, so the engine can tell a missing
                 // value from a given one. The text import above settles its defaults here
                 // instead.
                 return ordered(engine::position_analyze(env, fens, depth, budget, per_pos));
               });
             }});
  table.add({"position_build_paths", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(paths, c.args.required<std::vector<std::string>>("paths"));
               ZENTHO_ARG(depth, c.args.optional<std::uint8_t>("depth"));
               ZENTHO_ARG(per_pos, c.args.optional<std::uint64_t>("perPosMs"));
               auto env = batch_env(c.app);
               return run_blocking(c, [env, paths, depth, per_pos] {
                 return ordered(engine::position_build_paths(env, paths, depth, per_pos));
               });
             }});
  table.add({"position_import_kill_fens", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(paths, c.args.required<std::vector<std::string>>("paths"));
               ZENTHO_ARG(mate_moves, c.args.optional<std::uint8_t>("mateMoves"));
               auto env = batch_env(c.app);
               return run_blocking(c, [env, paths, mate_moves] {
                 return ordered(engine::position_import_kill_fens(env, paths, mate_moves));
               });
             }});
}

}  // namespace zentho::app
