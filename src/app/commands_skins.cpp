// Commands of the board skins: the calibration stored inside board images.
#include "app/commands.h"
#include "files/folder_tree.h"
#include "skins/board_config.h"

namespace zentho::app {

namespace {

std::filesystem::path resource_base(CommandContext& c) {
  auto dir = c.app.states.get<files::ResourceDir>();
  return dir ? dir->base : std::filesystem::path{};
}

}  // namespace

void register_skins_commands(CommandTable& table) {
  table.add({"board_image_config", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(name, c.args.required<std::string>("name"));
               auto r = skins::board_image_config(resource_base(c), name);
               return r ? Reply::ok(*r) : Reply::fail(r.error());
             }});
  table.add({"board_image_write_config", Mode::Main, [](CommandContext& c) {
               ZENTHO_ARG(name, c.args.required<std::string>("name"));
               ZENTHO_ARG(config, c.args.required<Json>("config"));
               auto r = skins::board_image_write_config(resource_base(c), name, config);
               return r ? Reply::ok(Json(*r)) : Reply::fail(r.error());
             }});
}

}  // namespace zentho::app
