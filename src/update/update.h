#pragma once
// The update check, download and installation, headless: everything outside (release
// addresses, folders, the clock, the pauses, dialogs, events, the end of the program) comes
// in through UpdateEnv, so the whole road runs against a loopback server in tests.
#include "common/host.h"
#include "common/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zentho::update {

// The release location: endpoint (with the owning account) and two mirror prefixes.
struct ReleaseLines {
  std::string endpoint;
  std::string mirror1;
  std::string mirror2;
};
// The values this build was configured with (CMake cache).
ReleaseLines configured_release_lines();
// The Ed25519 public key releases are signed with (32 raw bytes; empty when none was
// configured, and then no update verifies).
std::string configured_release_public_key();

struct UpdateEnv {
  ReleaseLines lines;
  std::string public_key;                 // raw Ed25519 key
  EventSink* events = nullptr;            // required
  DialogHost* dialogs = nullptr;          // null: nothing is shown, questions answer No
  std::filesystem::path exe_path;         // the running executable
  std::filesystem::path download_dir;     // private folder of the downloads (made 0700)
  std::filesystem::path state_file;       // update-state.json
  std::function<void(int)> exit_app;      // ends the program
  long main_pid = 0;                      // the process the updater waits for (0: this one)
  std::function<void(std::chrono::milliseconds)> sleep;  // the fixed pauses
  std::function<std::int64_t()> now;      // seconds since 1970
  std::chrono::seconds header_timeout{20};
  std::chrono::seconds stall_timeout{8};
};

// The environment of the running program.
UpdateEnv default_update_env(EventSink* events, DialogHost* dialogs, std::function<void(int)> exit_app);
// Tests of the whole program only: a last change to every environment default_update_env
// builds (the release lines, the key, the program path, the process the updater waits for).
// Never set in the program itself; an empty function removes it.
void set_update_env_hook_for_tests(std::function<void(UpdateEnv&)> hook);

std::vector<std::string> update_download_urls(const ReleaseLines& lines, const std::string& file);
std::optional<std::string> file_md5_hex(const std::filesystem::path& path);
void emit_update_progress(UpdateEnv& env, const std::string& phase, const std::string& title,
                          std::uint64_t total, std::uint64_t current, const std::string& message);

// update.txt's text to the remote MD5 (nothing when it is no 32-digit hex text).
std::optional<std::string> normalize_update_txt(const std::string& text);

// The commands' bodies.
Result<bool> check_update(UpdateEnv& env, bool automatic);
Status install_update(UpdateEnv& env);

// Pieces of the check, public for tests.
Result<bool> run_update_check(UpdateEnv& env, bool automatic, bool& accepted);
Status download_update(UpdateEnv& env, const std::string& remote_md5);

// The prepared update (memory only).
struct PreparedUpdate {
  std::filesystem::path file;
  std::string md5;
};
std::optional<PreparedUpdate> prepared_update();
void clear_prepared_update_for_tests();
extern std::atomic<bool> UPDATE_BUSY;

// Detached Ed25519 signature check of a whole file.
bool verify_file_signature(const std::filesystem::path& file, const std::string& signature,
                           const std::string& public_key);

}  // namespace zentho::update
