#pragma once
// The game index in the program's set-up: its start-up task, the states it registers, and
// the record commands' view of it.
#include "app/dispatcher.h"
#include "files/game_index.h"
#include "index/game_index_state.h"

#include <filesystem>
#include <memory>

namespace zentho::app {

inline constexpr const char* kIndexNotReady = "棋谱索引正在初始化，请稍后再试";

// The folder holding "resources": $ZENTHO_RESOURCE_DIR when set (tests), else the program's
// folder.
Result<std::filesystem::path> resource_dir();

// Opens the index and registers index::GameIndexState and, for the record commands,
// files::GameIndex. Answers the start-up error text.
Status open_game_index(AppHandle& app, const std::filesystem::path& resources);

// The program's start-up task: opens the index on the blocking pool; a failure logs, shows
// the fatal box and ends the program with exit code 1.
void setup_game_index(AppHandle& app);

// zentho-invoke: opens the index before an index command (or any command when
// $ZENTHO_RESOURCE_DIR is set), once per process; the start-up error text, or success. The
// batch form calls it before every command, so the index is open (and ready: opening is
// synchronous) when the first index command runs.
Status setup_invoke_index(AppHandle& app, const std::string& command);

// The record commands' view of an opened index (what replaces files::NullGameIndex).
std::shared_ptr<files::GameIndex> game_index_service(const index::GameIndexPtr& state);

}  // namespace zentho::app
