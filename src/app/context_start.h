#pragma once
// The compiled-in configuration as the start of the program takes it.

#include "config/app_context.h"

#include <memory>

namespace zentho::app {

// Builds the configuration on its thread with the 8 MiB stack (with `builder`, or
// build_app_context). A failure of that thread is reported by the crash hook on the thread;
// then, like a thread that cannot be started, it is a fatal error of the calling thread:
// reported by the crash hook, and the process ends with exit code 101.
std::unique_ptr<config::AppContext> generated_app_context_or_exit(const config::AssetTable& assets,
                                                                  config::ContextBuilder builder = {});

}  // namespace zentho::app
