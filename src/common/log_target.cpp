#include "common/log_target.h"

#include <spdlog/spdlog.h>

namespace zentho {

std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  if (auto l = spdlog::get(target)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(target, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it between the look-up and here.
    if (auto again = spdlog::get(target)) return again;
  }
  return l;
}

}  // namespace zentho
