#pragma once
// The process-wide states that the program registers and the tools register the same way.
#include "app/dispatcher.h"

namespace zentho::app {

// Registers every state that works without windows (program and zentho-invoke alike).
void setup_headless_states(AppHandle& app);
// Ends what setup started (engine processes and the like).
void teardown_headless_states(AppHandle& app);

}  // namespace zentho::app
