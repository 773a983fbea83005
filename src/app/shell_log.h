#pragma once
// The program directory, the process log "zentho.log" with its record format and gzip
// rotation, and the crash-log path the crash hook reads.

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zentho::app {

// The folder that holds the running executable.
Result<std::filesystem::path> program_dir();

inline constexpr std::uintmax_t kLogMaxBytes = 1048576;
inline constexpr int kLogBackups = 10;

enum class LogLevel { Info, Warn, Error };

// One record: "[ERROR]07:05:09 app_setup.cpp 874:message\n" (local time).
std::string format_log_record(LogLevel level, std::chrono::system_clock::time_point time,
                              std::string_view source_file, int line, std::string_view message);

// Where the log went.
struct LogSetup {
  std::filesystem::path file;  // empty: standard output only
  std::string error;           // why the program directory could not take the log
};

// Sets the process-wide logger: level Info, every record to standard output and to
// "zentho.log" in `dir` (created when missing), rotated at 1 MiB into gzip backups (at most
// 10). When `dir` cannot take the file, the Error record "日志初始化失败（程序目录不可写？）: "
// with the reason goes to standard output and the log goes to `fallback_dir` instead (when
// not empty). Sets the crash-log path: `dir`/resources/panic.log, or
// `fallback_dir`/panic.log with the fallback. Call once.
LogSetup configure_log(const std::filesystem::path& dir, const std::filesystem::path& fallback_dir);

// The same logger with standard output only, for the records written before the set-up
// step configures the log (the program calls it first thing).
void configure_stdout_log();

// $XDG_STATE_HOME/zentho (or ~/.local/state/zentho): where the log goes when the program
// directory is not writable.
std::filesystem::path log_fallback_dir();

// The crash-log path; empty until configure_log has set it. Set at most once.
std::filesystem::path panic_log_path();
void set_panic_log_path(const std::filesystem::path& path);

// The rotation step alone (tests): moves `file` to <stem>_<n><ext> with the smallest n
// from 1 whose name and name + ".gz" are both free, gzips it to <name>.gz and keeps at most
// `backups` backups (the oldest go first).
Status rotate_log_file(const std::filesystem::path& file, int backups);

}  // namespace zentho::app
