#pragma once
// Each subsystem's rows of the command table.
#include "app/dispatcher.h"

namespace zentho::app {

void register_records_commands(CommandTable& table);

}  // namespace zentho::app
