/*
 * Computes the per-user folders from the environment at each call, without creating them.
 */
#include "config/app_paths.h"

#include <cstdlib>

#include "config/app_context.h"

namespace zentho::config {

namespace {

std::filesystem::path xdg_dir(const char* var, const char* fallback) {
  // Empty or relative values are ignored: "data" with HOME "/home/u" gives "/home/u/.local/share".
  // Without HOME the base is "/tmp".
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / fallback;
}

}  // namespace

std::filesystem::path roaming_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config") / std::string(kIdentifier);
}

std::filesystem::path local_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / std::string(kIdentifier);
}

std::filesystem::path settings_file_path() { return roaming_data_dir() / "store.json"; }

}  // namespace zentho::config
