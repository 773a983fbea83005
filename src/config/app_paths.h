#pragma once
// The program's per-user folders, named by the application identifier.

#include <filesystem>

namespace zentho::config {

// $XDG_CONFIG_HOME/com.zentho.app (else ~/.config/com.zentho.app): store.json,
// plugins.json, update-state.json, .window-state.json.
std::filesystem::path roaming_data_dir();
// $XDG_DATA_HOME/com.zentho.app (else ~/.local/share/com.zentho.app): eval.db.
std::filesystem::path local_data_dir();
// store.json in the roaming folder.
std::filesystem::path settings_file_path();

}  // namespace zentho::config
