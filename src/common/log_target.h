#pragma once
// Loggers named by target ("zentho_lib::…"): they write to the default logger's sinks at its
// level, so each subsystem's lines carry their own target in the one log file.
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace zentho {

// The logger of `target`, made and registered on first use; safe when several threads ask
// for the same target first at once.
std::shared_ptr<spdlog::logger> target_logger(const std::string& target);

}  // namespace zentho
