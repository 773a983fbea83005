/*
 * Opens the game index and registers it among the program's states, by one of two routes: a
 * background task at start-up, or a synchronous call before a command. Both find the resource
 * folder first and then share one opening function, which also registers the view used by the
 * record commands.
 */
#include "app/index_setup.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "app/crash_report.h"
#include "app/shell_log.h"
#include "index/game_index_service.h"

namespace zentho::app {

namespace fs = std::filesystem;

Result<fs::path> resource_dir() {
  // A relative or empty value is ignored and the program's folder is used.
  if (const char* d = std::getenv("ZENTHO_RESOURCE_DIR"); d && *d == '/') return fs::path(d);
  return program_dir();
}

std::shared_ptr<files::GameIndex> game_index_service(const index::GameIndexPtr& state) {
  return index::make_game_index_service(state);
}

Status open_game_index(AppHandle& app, const fs::path& resources) {
  index::IndexStartOptions o;
  o.resource_dir = resources;
  // The sink lives as long as the program.
  if (app.events) o.app = std::shared_ptr<EventSink>(app.events, [](EventSink*) {});
  auto state = index::init_game_index(std::move(o));
  if (!state) return Err{state.error()};
  // The two states are registered together, so testing for one covers both; an index registered
  // earlier stays in place.
  if (!app.states.get<index::GameIndexState>()) {
    app.states.manage(*state);
    app.states.manage<files::GameIndex>(game_index_service(*state));
  }
  return ok_status();
}

Status setup_invoke_index(AppHandle& app, const std::string& command) {
  // rfind from position 0 can match only at the start, so this is a prefix test.
  bool index_command = command == "sync_chess_files" || command.rfind("search_", 0) == 0;
  if (!index_command && !std::getenv("ZENTHO_RESOURCE_DIR")) return ok_status();
  if (app.states.get<index::GameIndexState>()) return ok_status();
  auto dir = resource_dir();
  if (!dir) return Err{"无法定位资源目录 resources/棋谱库：" + dir.error()};
  return open_game_index(app, *dir);
}

void setup_game_index(AppHandle& app) {
  AppHandle* handle = &app;
  auto fail = [handle](const std::string& text) {
    SPDLOG_ERROR("初始化索引失败，程序无法继续运行: {}", text);
    show_fatal_message_box("初始化索引失败，程序无法继续运行：\n\n" + text);
    if (handle->exit_app) handle->exit_app(1);
    else std::exit(1);
  };
  app.runtime->spawn_blocking([handle, fail] {
    Status st = Err{""};
    // An exception from opening becomes an error text here, so it reaches `fail` like a returned
    // error.
    try {
      auto dir = resource_dir();
      st = dir ? open_game_index(*handle, *dir) : Status(Err{"无法定位资源目录 resources/棋谱库：" + dir.error()});
    } catch (const std::exception& e) {
      st = Err{e.what()};
    }
    if (!st) fail(st.error());
  });
}

}  // namespace zentho::app
