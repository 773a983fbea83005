// Commands of the game index: sync_chess_files and index_folder_drift.
#include "app/commands.h"
#include "app/index_setup.h"
#include "index/drift.h"
#include "index/sync.h"

namespace zentho::app {

void register_index_commands(CommandTable& table) {
  table.add({"sync_chess_files", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(rebuild, c.args.required<bool>("rebuild"));
               auto state = c.app.states.get<index::GameIndexState>();
               if (!state) return Reply::fail(kIndexNotReady);
               return run_blocking(c, [state, rebuild] {
                 auto r = index::sync_chess_files(*state, rebuild);
                 if (!r) return Reply::fail(r.error());
                 return Reply::ok(*r);
               });
             }});
  // {unindexed, changed, changed_libraries, unreadable: [{path, reason}]}: game files of the
  // record folder that the index does not know, that changed after it read them, and those
  // the last sync could not read (unchanged since).
  table.add({"index_folder_drift", Mode::Task, [](CommandContext& c) {
               auto state = c.app.states.get<index::GameIndexState>();
               if (!state) return Reply::fail(kIndexNotReady);
               return run_blocking(c, [state] {
                 auto r = index::folder_drift(*state);
                 if (!r) return Reply::fail(r.error());
                 Json unreadable = Json::array();
                 for (const auto& u : r->unreadable) unreadable.push_back({{"path", u.path}, {"reason", u.reason}});
                 return Reply::ok(Json{{"unindexed", r->unindexed},
                                       {"changed", r->changed},
                                       {"changed_libraries", r->changed_libraries},
                                       {"unreadable", std::move(unreadable)}});
               });
             }});
}

}  // namespace zentho::app
