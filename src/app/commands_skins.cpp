// Commands of the board skins: the calibration stored inside board images, and importing the
// user's own board images and piece-set archives.
#include <fmt/format.h>

#include "app/commands.h"
#include "files/folder_tree.h"
#include "skins/board_config.h"
#include "skins/skin_import.h"

namespace zentho::app {

namespace {

std::filesystem::path resource_base(CommandContext& c) {
  auto dir = c.app.states.get<files::ResourceDir>();
  return dir ? dir->base : std::filesystem::path{};
}

// The blocking body of skin_import; an unexpected failure of the task is the call's error.
Reply import_skins_reply(skins::SkinKind kind, const std::vector<std::filesystem::path>& paths,
                         const std::filesystem::path& root) {
  try {
    return Reply::ok_ordered(skins::outcomes_to_json(skins::import_skin_files(kind, paths, root)));
  } catch (const std::exception& e) {
    return Reply::fail(fmt::format("导入任务失败：{}", e.what()));
  } catch (...) {
    return Reply::fail("导入任务失败：未知错误");
  }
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
  table.add({"skin_import", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(kind_text, c.args.required<std::string>("kind"));
               ZENTHO_ARG(path_texts, c.args.required<std::vector<std::string>>("paths"));
               auto kind = skins::parse_skin_kind(kind_text);
               if (!kind) return Reply::fail(kind.error());
               auto root = skins::skin_root_dir(resource_base(c), *kind);
               if (!root) return Reply::fail(root.error());
               if (path_texts.empty() || path_texts.size() > skins::kMaxImportPaths)
                 return Reply::fail(skins::kImportCountText);
               std::vector<std::filesystem::path> paths(path_texts.begin(), path_texts.end());
               return run_blocking(c, [kind = *kind, paths, root = *root] {
                 return import_skins_reply(kind, paths, root);
               });
             }});
}

}  // namespace zentho::app
