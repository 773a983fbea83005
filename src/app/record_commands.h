// Small helpers shared by the commands of the record folder (commands_convert.cpp and
// commands_library.cpp).
#pragma once

#include <filesystem>

#include "app/commands.h"
#include "files/folder_tree.h"

namespace zentho::app {

inline Reply status_reply(const Status& st) { return st ? Reply::ok(nullptr) : Reply::fail(st.error()); }

// The record root below the resource directory ("Failed to get 棋谱 directory" without one).
inline Result<std::filesystem::path> record_root(CommandContext& c) {
  auto dir = c.app.states.get<files::ResourceDir>();
  if (!dir) return Err{"Failed to get 棋谱 directory"};
  return files::chess_root_dir(dir->base);
}

}  // namespace zentho::app
