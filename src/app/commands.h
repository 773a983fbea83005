#pragma once
// Each subsystem's rows of the command table.
#include "app/dispatcher.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zentho::app {

void register_records_commands(CommandTable& table);
void register_engine_commands(CommandTable& table);
void register_config_commands(CommandTable& table);
void register_library_commands(CommandTable& table);
void register_index_commands(CommandTable& table);
void register_posdb_commands(CommandTable& table);
void register_update_commands(CommandTable& table);
void register_convert_commands(CommandTable& table);
void register_search_commands(CommandTable& table);
void register_skins_commands(CommandTable& table);
void register_scripts_commands(CommandTable& table);
void register_webimport_commands(CommandTable& table);
void register_recognition_commands(CommandTable& table);

// zentho-invoke: a run's bridged command calls are answered by the tool itself, through
// `dispatcher`, as the main window's page would; clipboard writes are reported as events.
void attach_invoke_script_page(AppHandle& app, Dispatcher& dispatcher);

// manage_config on a given settings file (the command uses store.json of the user).
Reply manage_config_at(const std::filesystem::path& file, const std::string& action,
                       const std::optional<std::string>& content);

}  // namespace zentho::app
