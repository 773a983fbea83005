// Commands whose bodies are the game-records model: opening files, legal targets, mate check,
// opening codes.
#include "app/commands.h"

namespace zentho::app {

void register_records_commands(CommandTable& table) {
  (void)table;
}

}  // namespace zentho::app
