// Commands of the board skins: the calibration stored inside board images, and importing the
// user's own board images and piece-set archives.
#include <fmt/format.h>

#include "app/commands.h"
#include "files/folder_tree.h"
#include "skins/board_config.h"
#include "skins/selection_marks.h"
#include "skins/skin_import.h"

// The skin market, custom sounds and system fonts.
#include <mutex>
#include <thread>

#include "config/app_paths.h"
#include "skins/skin_market.h"
#include "skins/sounds.h"
#include "skins/system_fonts.h"

namespace zentho::app {

namespace {

// Gives an empty path when no ResourceDir is registered; the callers hand that on to the skins
// functions instead of failing here.
std::filesystem::path resource_base(CommandContext& c) {
  auto dir = c.app.states.get<files::ResourceDir>();
  return dir ? dir->base : std::filesystem::path{};
}

// The blocking body of skin_import; an unexpected failure of the task is the call's error.
Reply import_skins_reply(skins::SkinKind kind, const std::vector<std::filesystem::path>& paths,
                         const std::filesystem::path& root) {
  // The outcome of each import is part of a successful reply, so the page has to read the list to
  // learn what was refused. Only an exception fails the call as a whole.
  try {
    return Reply::ok_ordered(skins::outcomes_to_json(skins::import_skin_files(kind, paths, root)));
  } catch (const std::exception& e) {
    return Reply::fail(fmt::format("导入任务失败：{}", e.what()));
  } catch (...) {
    return Reply::fail("导入任务失败：未知错误");
  }
}

// The process-wide skin market state, made on first use unless the application (or a test)
// has put one in place.
std::shared_ptr<skins::SkinMarketState> skin_market_state(CommandContext& c) {
  // The lock covers both the lookup and the creation. Otherwise two commands arriving together on
  // first use could each build a state, and they would then work on different ones.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto s = c.app.states.get<skins::SkinMarketState>()) return s;
  skins::SkinMarketEnv env;
  env.link = skins::configured_skin_market_link();
  env.resource_base = resource_base(c);
  env.local_data = config::local_data_dir();
  env.events = c.app.events;
  auto s = std::make_shared<skins::SkinMarketState>(std::move(env));
  // Registered only after it is fully built, so the lookup above finds a complete state on the
  // next call.
  c.app.states.manage(s);
  return s;
}

// The blocking bodies of the mark commands; an unexpected failure of the task is the call's
// error, with the command's own lead text.
Reply guarded_mark_task(const char* lead, const std::function<Reply()>& body) {
  // The body is called before this function returns, so the commands can capture by reference. The
  // lead and the detail are joined by a full-width colon, and the lead alone names the command
  // that failed.
  try {
    return body();
  } catch (const std::exception& e) {
    return Reply::fail(fmt::format("{}：{}", lead, e.what()));
  } catch (...) {
    return Reply::fail(fmt::format("{}：未知错误", lead));
  }
}

void register_selection_mark_commands(CommandTable& table) {
  table.add({"list_selection_marks", Mode::Task, [](CommandContext& c) {
               // The folder is resolved before the task starts, so a missing folder is answered
               // without using the blocking pool. The task then gets its own copy of the path.
               auto folder = skins::resolve_mark_folder(resource_base(c));
               if (!folder) return Reply::fail(folder.error());
               return run_blocking(c, [folder = *folder] {
                 return guarded_mark_task("读取标记素材失败", [&] {
                   auto r = skins::list_selection_marks(folder);
                   return r ? Reply::ok(Json(*r)) : Reply::fail(r.error());
                 });
               });
             }});
  table.add({"import_selection_marks", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(path_texts, c.args.required<std::vector<std::string>>("paths"));
               // Zero paths and more than kMaxMarkImportPaths are both refused before the folder
               // is resolved; exactly the maximum passes.
               if (path_texts.empty() || path_texts.size() > skins::kMaxMarkImportPaths)
                 return Reply::fail(skins::kMarkImportCountText);
               auto folder = skins::resolve_mark_folder(resource_base(c));
               if (!folder) return Reply::fail(folder.error());
               // The range constructor turns each string into a path, keeping the order the page
               // sent.
               std::vector<std::filesystem::path> paths(path_texts.begin(), path_texts.end());
               return run_blocking(c, [folder = *folder, paths] {
                 return guarded_mark_task("导入标记素材失败", [&] {
                   return Reply::ok_ordered(skins::outcomes_to_json(skins::import_selection_marks(folder, paths)));
                 });
               });
             }});
}

void register_skin_market_commands(CommandTable& table) {
  table.add({"skin_market_url", Mode::Main, [](CommandContext& c) {
               return Reply::ok(Json(skins::configured_skin_market_link()));
             }});
  table.add({"skin_warm", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(text, c.args.optional<std::string>("manifestJson"));
               auto state = skin_market_state(c);
               // The manifest is loaded first, and a false result ends the work without a warm-up.
               // The closure and the thread it starts each hold the shared pointer, which keeps
               // the state alive although the thread is detached and nobody joins it.
               auto load = [state, text] {
                 if (!state->load_skin_manifest(text)) return;
                 // The warm-up waits and downloads for minutes: a thread of its own, so that
                 // no pool thread is held and leaving the program never waits for it.
                 std::thread([state] { skins::warm_skin_covers(*state); }).detach();
               };
               // With a runtime the load goes to the blocking pool and the reply does not wait for
               // it. Without one it runs right here, so the manifest has been handled before the
               // reply, but the covers are still warmed on their own thread.
               if (c.app.runtime) c.app.runtime->spawn_blocking(load);
               else load();
               // The same 0 is returned whether or not the manifest could be loaded: it confirms
               // the request, not the result.
               return Reply::ok(Json(0));
             }});
  table.add({"skin_market_list", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(kind, c.args.required<std::string>("kind"));
               // The list is delivered through the callback, which holds its own copy of the reply
               // function and so does not depend on the command context still existing.
               skins::skin_market_list(skin_market_state(c), kind,
                                       [reply = c.reply](Result<nlohmann::ordered_json> r) {
                                         reply(r ? Reply::ok_ordered(*r) : Reply::fail(r.error()));
                                       });
               // Tells the command table that no answer comes from this return; the callback above
               // gives it.
               return Reply::deferred();
             }});
  table.add({"skin_install", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(kind, c.args.required<std::string>("kind"));
               ZENTHO_ARG(name, c.args.required<std::string>("name"));
               ZENTHO_ARG(url, c.args.required<std::string>("url"));
               auto state = skin_market_state(c);
               // Capturing the state, not just its environment, keeps what env() returns valid for
               // the whole installation.
               return run_blocking(c, [state, kind, name, url] {
                 auto r = skins::install_catalogue_skin(state->env(), kind, name, url);
                 return r ? Reply::ok(Json(*r)) : Reply::fail(r.error());
               });
             }});
  table.add({"get_custom_audio_files", Mode::Main, [](CommandContext& c) {
               // Both audio commands resolve the folder from the same two bases, so a file listed
               // here is looked up in the same place by get_audio_base64.
               auto folder = skins::sound_folder(resource_base(c), config::roaming_data_dir());
               if (!folder) return Reply::fail(folder.error());
               auto r = skins::get_custom_audio_files(*folder);
               return r ? Reply::ok_ordered(*r) : Reply::fail(r.error());
             }});
  table.add({"get_audio_base64", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(path, c.args.required<std::string>("path"));
               auto folder = skins::sound_folder(resource_base(c), config::roaming_data_dir());
               if (!folder) return Reply::fail(folder.error());
               auto r = skins::get_audio_base64(*folder, path);
               return r ? Reply::ok_ordered(*r) : Reply::fail(r.error());
             }});
  table.add({"get_system_fonts", Mode::Task, [](CommandContext& c) {
               return run_blocking(c, [] {
                 auto r = skins::get_system_fonts();
                 return r ? Reply::ok(Json(*r)) : Reply::fail(r.error());
               });
             }});
}

}  // namespace

void register_skins_commands(CommandTable& table) {
  register_skin_market_commands(table);
  register_selection_mark_commands(table);
  table.add({"board_image_config", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(name, c.args.required<std::string>("name"));
               auto r = skins::board_image_config(resource_base(c), name);
               return r ? Reply::ok(*r) : Reply::fail(r.error());
             }});
  table.add({"board_image_write_config", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(name, c.args.required<std::string>("name"));
               // The calibration is taken as raw JSON and passed on as it is; no check of its
               // content happens in this command.
               ZENTHO_ARG(config, c.args.required<Json>("config"));
               auto r = skins::board_image_write_config(resource_base(c), name, config);
               return r ? Reply::ok(Json(*r)) : Reply::fail(r.error());
             }});
  table.add({"skin_import", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(kind_text, c.args.required<std::string>("kind"));
               ZENTHO_ARG(path_texts, c.args.required<std::vector<std::string>>("paths"));
               // The kind comes first because the root folder depends on it. The order also
               // decides which error is seen: an unknown kind together with an empty path list is
               // reported as an unknown kind.
               auto kind = skins::parse_skin_kind(kind_text);
               if (!kind) return Reply::fail(kind.error());
               auto root = skins::skin_root_dir(resource_base(c), *kind);
               if (!root) return Reply::fail(root.error());
               // An empty list is an error here, not an import with no outcomes. The upper limit
               // itself is still allowed.
               if (path_texts.empty() || path_texts.size() > skins::kMaxImportPaths)
                 return Reply::fail(skins::kImportCountText);
               std::vector<std::filesystem::path> paths(path_texts.begin(), path_texts.end());
               return run_blocking(c, [kind = *kind, paths, root = *root] {
                 return import_skins_reply(kind, paths, root);
               });
             }});
}

}  // namespace zentho::app
