// zentho-fairy-uci: Debian's fairy-stockfish as a UCI xiangqi engine. The program starts this
// adapter as its default engine when resources/引擎/pikafish-bmi2 is absent. It starts
// fairy-stockfish with posix_spawn (never a shell) in the adapter's own process group, so the
// program's SIGKILL to the group ends both, and translates each line both ways.

#include "engine/uci_adapter.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Calls `each` with every line of `in` (without its "\n") until the end of the input.
template <class F>
void for_each_line(FILE* in, F each) {
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, in)) >= 0) {
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!each(line)) break;
  }
  std::free(buf);
}

}  // namespace

int main() {
  using namespace zentho::engine;
  std::signal(SIGPIPE, SIG_IGN);  // a dead engine gives a write error
  auto fairy = find_fairy_stockfish();
  if (!fairy) {
    std::fprintf(stderr, "%s: fairy-stockfish is not installed (apt install fairy-stockfish)\n", kFairyAdapterName);
    return 127;
  }
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    std::perror(kFairyAdapterName);
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::string program = fairy->string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kFairyAdapterName, program.c_str(), std::strerror(rc));
    return 1;
  }

  // The program's lines to the engine; the end of our input closes the engine's.
  const int engine_in = to_child[1];
  // fairy-stockfish makes and clears its default 16 MiB hash table as it starts. The program
  // sets the user's size in its option block before the first search, so until then the
  // table is kept at its smallest instead of idling in memory from start-up.
  if (!write_all(engine_in, kIdleHashLine)) return 1;
  std::thread([engine_in] {
    for_each_line(stdin, [engine_in](std::string_view line) {
      std::string out;
      for (const auto& l : uci_to_ucci(line)) out += l + '\n';
      return write_all(engine_in, out);
    });
    ::close(engine_in);
  }).detach();

  FILE* engine_out = ::fdopen(from_child[0], "r");
  if (!engine_out) return 1;
  for_each_line(engine_out, [](std::string_view line) {
    return write_all(STDOUT_FILENO, ucci_to_uci(line) + '\n');
  });
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
