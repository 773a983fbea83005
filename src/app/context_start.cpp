/*
 * Gives the start of the program a configuration that is always present: a built context is moved
 * out to the caller, and an error goes to fatal_error, which ends the process before the
 * dereference.
 */
#include "app/context_start.h"

#include "app/crash_report.h"

namespace zentho::app {

std::unique_ptr<config::AppContext> generated_app_context_or_exit(const config::AssetTable& assets,
                                                                  config::ContextBuilder builder) {
  auto context = config::generate_app_context(
      assets, [](const std::string& message) { write_panic_report(message, "unknown location"); },
      std::move(builder));
  if (!context) fatal_error(context.error());
  return std::move(*context);
}

}  // namespace zentho::app
