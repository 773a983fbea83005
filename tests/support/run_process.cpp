/*
 * Spawns a child with a pipe on each standard stream, then serves all three from one poll loop:
 * input goes in as the child takes it, while both outputs are drained into the result. The loop
 * ends when both outputs have closed or the time is up. The child is then reaped, and its exit
 * turned into the status.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace zentho::testing {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          double timeout_s) {
  ProcessResult res;
  int in[2], out[2], err[2];
  // The copies made by dup2 on 0, 1 and 2 lose the close-on-exec flag, so the child keeps just
  // those three. An inherited copy of in[1] would keep it from seeing its input end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held a write end of its own, reading the outputs would never report their
  // end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    res.err = std::strerror(rc);
    return res;
  }
  // Writing to a child that has closed its input must fail with an error, not end the test
  // program.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    // Positions in fds for this round, -1 for a stream not polled: once the output has closed, the
    // errors are at 0 and the input at 1.
    int io = -1, ie = -1, ii = -1;
    if (out_open) { io = n; fds[n++] = {out[0], POLLIN, 0}; }
    if (err_open) { ie = n; fds[n++] = {err[0], POLLIN, 0}; }
    if (in[1] >= 0) { ii = n; fds[n++] = {in[1], POLLOUT, 0}; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) { kill(pid, SIGKILL); break; }
    if (poll(fds, n, static_cast<int>(left)) < 0) continue;
    if (io >= 0 && fds[io].revents) {
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r <= 0) out_open = false; else res.out.append(buf, r);
    }
    if (ie >= 0 && fds[ie].revents) {
      ssize_t r = read(err[0], buf, sizeof buf);
      if (r <= 0) err_open = false; else res.err.append(buf, r);
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += w;
      if (w < 0 || written == input.size()) { close(in[1]); in[1] = -1; }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // An exit code of 3 gives 3; a child killed at the deadline gives -1, with the output collected
  // so far.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

}  // namespace zentho::testing
