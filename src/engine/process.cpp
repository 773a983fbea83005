/*
 * Starts a program with its standard input and output on pipes and later ends and reaps it.
 * spawn_piped builds the pipes, sets up the child through posix_spawn and returns the parent's two
 * pipe ends with a ChildProcess. From then on reaped_, guarded by mu_, decides whether the pid may
 * still be waited for or signalled. EngineInput puts writes and closing of an input descriptor
 * under one lock.
 */
#include "engine/process.h"

#include <filesystem>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace zentho::engine {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned pointer
  // is what gets used.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

ChildProcess::~ChildProcess() {
  // A process still running when its last holder lets go is left alone; kill() ends it.
  std::lock_guard lock(mu_);
  if (!reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  }
}

bool ChildProcess::has_ended() {
  std::lock_guard lock(mu_);
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  reaped_ = true;  // finished, or the wait failed: counts as ended
  return true;
}

Status ChildProcess::kill() {
  std::lock_guard lock(mu_);
  // Once reaped, the pid may belong to an unrelated process, so it must not be signalled.
  if (reaped_) return ok_status();
  // The negative pid addresses the group that spawn_piped created; the plain pid is the fallback,
  // and ESRCH still goes on to the wait.
  if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH)
    return Err{os_error_text(errno)};
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return ok_status();
}

Status EngineInput::write_all(std::string_view bytes) {
  // Held for the whole loop, so close() waits until a running write finishes or fails.
  std::lock_guard lock(mu_);
  if (!fd_) return Err{os_error_text(EBADF)};
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_error_text(errno)};
    }
    if (n == 0) return Err{"failed to write whole buffer"};
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok_status();
}

void EngineInput::close() {
  std::lock_guard lock(mu_);
  fd_.reset();
}

bool EngineInput::is_open() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(fd_);
}

Result<SpawnedProcess> spawn_piped(const std::string& path) { return spawn_piped(path, SpawnOptions{}); }

Result<SpawnedProcess> spawn_piped(const std::string& given, const SpawnOptions& options) {
  std::string path = given;
  // The child changes directory before the program is started, so "bin/engine" would otherwise be
  // looked up below working_dir. A bare name is left for PATH.
  if (!options.working_dir.empty() && path.find('/') != std::string::npos && path[0] != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (!ec) path = abs.string();
  }
  int in[2], out[2];
  // Without O_CLOEXEC another child could inherit a pipe end and hold back end-of-file.
  if (::pipe2(in, O_CLOEXEC) != 0) return Err{os_error_text(errno)};
  UniqueFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Err{os_error_text(errno)};
  UniqueFd out_r(out[0]), out_w(out[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  if (options.discard_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.working_dir.c_str());
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  // Ignored and blocked signals survive exec, so the parent's ignored SIGPIPE is reset for the
  // child.
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);
  std::vector<char> arg0(path.begin(), path.end());
  arg0.push_back('\0');
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  // A bare program name is looked up in PATH, as users of a command line expect.
  int rc = ::posix_spawnp(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Err{os_error_text(rc)};
  SpawnedProcess sp;
  sp.child = std::make_shared<ChildProcess>(pid);
  sp.stdin_fd = std::move(in_w);
  sp.stdout_fd = std::move(out_r);
  return sp;
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace zentho::engine
