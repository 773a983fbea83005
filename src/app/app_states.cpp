#include "app/app_states.h"

namespace zentho::app {

void setup_headless_states(AppHandle& app) { (void)app; }

void teardown_headless_states(AppHandle& app) { (void)app; }

}  // namespace zentho::app
