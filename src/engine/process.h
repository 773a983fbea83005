#pragma once
// Child processes of engines on Linux: started with posix_spawn in a process group of their
// own, standard input and output piped, never through a shell; ended with SIGKILL to the
// group and reaped with waitpid.

#include "common/result.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zentho::engine {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int err);

// A started child process. Thread-safe.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True when the process has finished (reaping it) or when asking fails.
  bool has_ended();
  // Kills the whole process group with SIGKILL and reaps the process. Success when the
  // process had already ended.
  Status kill();
  // Reaps the process when it has ended, without waiting.
  void try_reap() { (void)has_ended(); }

 private:
  std::mutex mu_;
  pid_t pid_;
  bool reaped_ = false;
};

// The write end of an engine's standard input. Writes from several threads never interleave.
class EngineInput {
 public:
  explicit EngineInput(UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes every byte in order; "failed to write whole buffer" when a write takes none.
  Status write_all(std::string_view bytes);
  void close();
  bool is_open();

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

struct SpawnedProcess {
  std::shared_ptr<ChildProcess> child;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
};

// Starts `path` (no arguments, inherited working directory and standard error). The error is
// the system's text of the failure.
Result<SpawnedProcess> spawn_piped(const std::string& path);

struct SpawnOptions {
  std::string working_dir;      // empty: inherited
  bool discard_stderr = false;  // standard error to /dev/null
};
// The same with a working directory (a relative program path is made absolute first) and,
// when asked, standard error discarded.
Result<SpawnedProcess> spawn_piped(const std::string& path, const SpawnOptions& options);

// Ignores SIGPIPE for the whole process, so a write to a dead engine is an error. Idempotent.
void ignore_sigpipe();

}  // namespace zentho::engine
