#include "app/commands.h"

namespace zentho::app {

CommandTable build_command_table() {
  CommandTable table;
  register_records_commands(table);
  register_engine_commands(table);
  register_config_commands(table);
  return table;
}

}  // namespace zentho::app
