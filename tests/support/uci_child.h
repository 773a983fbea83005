#pragma once
// A UCI engine as a child process with piped standard input and output (the rules tests and
// the mate bench talk to fairy-stockfish through it).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace zentho::testing {

class UciChild {
 public:
  UciChild() = default;
  UciChild(const UciChild&) = delete;
  UciChild& operator=(const UciChild&) = delete;

  bool start(const char* program) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return false;
    if (pipe(from_child) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    char* argv[] = {const_cast<char*>(program), nullptr};
    const int rc = posix_spawn(&pid_, program, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
      close(to_child[1]);
      close(from_child[0]);
      pid_ = -1;
      return false;
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    return in_ && out_;
  }

  ~UciChild() {
    if (in_) {
      std::fputs("quit\n", in_);
      std::fclose(in_);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_) std::fclose(out_);
  }

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }

  // One output line without its newline; false at the end of the output.
  bool read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(out_)) != EOF) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
      if (line.size() > 4096) return false;
    }
    return !line.empty();
  }

  // Reads up to and including the first line starting with `token`.
  bool wait_for(const std::string& token) {
    std::string line;
    while (read_line(line))
      if (line.rfind(token, 0) == 0) return true;
    return false;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace zentho::testing
