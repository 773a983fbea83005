/*
 * Builds the table of the program's commands: the pending-files command goes in first, then each
 * subsystem's register function adds its own rows to the same table, which is returned by value
 * once complete.
 */
#include "app/commands.h"
#include "app/pending_files.h"

namespace zentho::app {

CommandTable build_command_table() {
  CommandTable table;
  table.add(get_pending_files_command());
  register_records_commands(table);
  register_engine_commands(table);
  register_config_commands(table);
  register_library_commands(table);
  register_index_commands(table);
  register_posdb_commands(table);
  register_update_commands(table);
  register_convert_commands(table);
  register_search_commands(table);
  register_skins_commands(table);
  register_scripts_commands(table);
  register_webimport_commands(table);
  register_recognition_commands(table);
  return table;
}

}  // namespace zentho::app
