// Commands of the update road: check_update and install_update.
#include "app/commands.h"
#include "update/update.h"

namespace zentho::app {

void register_update_commands(CommandTable& table) {
  table.add({"check_update", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(automatic, c.args.optional<bool>("automatic"));
               // The task captures the application handle and not the context, which belongs to
               // this call. The handle must therefore outlive the task.
               AppHandle* app = &c.app;
               bool is_automatic = automatic.value_or(false);
               return run_blocking(c, [app, is_automatic] {
                 // The environment is built inside the task from the handle's events, dialogs and
                 // exit function, as install_update does too.
                 auto env = update::default_update_env(app->events, app->dialogs, app->exit_app);
                 auto r = update::check_update(env, is_automatic);
                 return r ? Reply::ok(Json(*r)) : Reply::fail(r.error());
               });
             }});
  table.add({"install_update", Mode::Task, [](CommandContext& c) {
               AppHandle* app = &c.app;
               return run_blocking(c, [app] {
                 auto env = update::default_update_env(app->events, app->dialogs, app->exit_app);
                 auto r = update::install_update(env);
                 // Success carries no data, so the reply is an explicit null.
                 return r ? Reply::ok(Json(nullptr)) : Reply::fail(r.error());
               });
             }});
}

}  // namespace zentho::app
