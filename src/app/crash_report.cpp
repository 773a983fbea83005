/*
 * Turns an uncaught exception, a fatal signal or an explicit fatal error into one report for
 * standard error and the crash log, plus a message box for the first report of the process.
 * install_crash_hook sets up the terminate and signal handlers; they and fatal_error all go
 * through write_panic_report and differ in how they end the process. The box is shown by a child
 * process that gets the text in its environment, or by this process when no child can be started.
 * The box program and handler are kept in globals and must be set before a failure to have an
 * effect.
 */
#include "app/crash_report.h"

#include "app/shell_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

extern char** environ;

namespace zentho::app {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> PANIC_BOX_SHOWN{false};
std::function<void(const std::string&)> g_box_handler;
// Fixed arrays, filled ahead of time, so that reading these paths during a crash needs no
// allocation. An empty first character means not set.
char g_box_program[PATH_MAX] = {0};
char g_exe_dir[PATH_MAX] = {0};
std::atomic<int> g_in_signal{0};

constexpr const char* kHint = "(set CRASH_BACKTRACE=1 to capture backtrace)";

// A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// remaining 6. An interrupted write is repeated; any other failure ends the attempt silently, as
// there is nowhere left to report it.
void write_fd(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_fd(int fd, const std::string& s) { write_fd(fd, s.data(), s.size()); }

// Creates the parent folders of `path` (mkdir only, usable from a signal handler).
void make_parents(const char* path) {
  char buf[PATH_MAX];
  std::size_t n = std::strlen(path);
  if (n >= sizeof buf) return;
  std::memcpy(buf, path, n + 1);
  // Cuts the copy at each slash in turn: /a/b/panic.log creates /a and then /a/b, but not the last
  // part, which no slash follows. Starting at 1 skips the root slash. The result of mkdir is
  // ignored, since an existing folder is the usual case.
  for (std::size_t i = 1; i < n; ++i) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    ::mkdir(buf, 0755);
    buf[i] = '/';
  }
}

// The crash-log path as a C string (empty when none can be determined).
std::string crash_log_path() {
  // An explicitly set path wins, then the program folder remembered by install_crash_hook, and
  // only then a fresh lookup.
  fs::path set = panic_log_path();
  if (!set.empty()) return set.string();
  if (g_exe_dir[0]) return std::string(g_exe_dir) + "/resources/panic.log";
  auto dir = program_dir();
  if (!dir) return {};
  return (*dir / "resources" / "panic.log").string();
}

void append_crash_log(const std::string& path, const std::string& report) {
  if (path.empty()) return;
  make_parents(path.c_str());
  // O_APPEND keeps earlier reports. The folders are made first because O_CREAT creates only the
  // file itself.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_fd(fd, report);
  ::close(fd);
}

// Shows the box through a new process of the program; waits until it is closed.
bool box_in_child(const std::string& text) {
  if (!g_box_program[0]) return false;
  // The whole environment is prepared before fork: in the child of a program with several threads,
  // allocating could wait forever on a lock held by a thread that no longer exists there.
  std::string var = std::string(kFatalBoxEnv) + "=" + text;
  std::size_t count = 0;
  while (environ && environ[count]) ++count;
  std::vector<char*> envp;
  // Room for the inherited entries, the new variable and the closing null pointer.
  envp.reserve(count + 2);
  // An inherited box text is left out, so the child finds only the new one.
  for (std::size_t i = 0; i < count; ++i)
    if (std::strncmp(environ[i], kFatalBoxEnv, std::strlen(kFatalBoxEnv)) != 0) envp.push_back(environ[i]);
  // Points into var, which must therefore live unchanged until execve.
  envp.push_back(var.data());
  envp.push_back(nullptr);
  char* argv[] = {g_box_program, nullptr};
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execve(g_box_program, argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  // Waiting is resumed when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

void show_crash_box(const std::string& text) {
  if (box_in_child(text)) return;
  show_fatal_message_box(text);
}

// Rethrowing is how the type of the current exception is found. There may be none at all, because
// std::terminate can also be called without one, and a thrown null char pointer gets the same
// fallback text.
std::string describe_current_exception() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "Unknown panic payload";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "Unknown panic payload";
  } catch (...) {
    return "Unknown panic payload";
  }
}

[[noreturn]] void on_terminate() {
  write_panic_report(describe_current_exception(), "unknown location");
  spdlog::shutdown();
  // The ordinary course of an unhandled failure, without a second report from SIGABRT.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  // A fault inside the report of a fault: give up at once.
  if (g_in_signal.fetch_add(1) > 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  // The default action is restored and the signal raised again afterwards, so the parent process
  // sees the original signal as the cause of death. The signal is blocked while its handler runs,
  // so the raise takes effect on return.
  write_panic_report(std::string("fatal signal ") + signal_name(sig), "unknown location");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

// Only the exact values 1 and full switch the backtrace on; true or 0 leave it off.
bool backtrace_switch_on() {
  const char* v = std::getenv("CRASH_BACKTRACE");
  return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "full") == 0);
}

std::string format_location(const std::source_location& where) {
  // Source paths are shown relative to the source tree, as the build records them.
  std::string_view file = where.file_name();
#ifdef ZENTHO_SOURCE_ROOT
  std::string_view root = ZENTHO_SOURCE_ROOT "/";
  if (file.substr(0, root.size()) == root) file.remove_prefix(root.size());
#endif
  return std::string(file) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

std::string build_panic_report(const std::string& message, const std::string& location, bool with_backtrace) {
  std::string r = "===== PANIC OCCURRED =====\n";
  r += "Message: " + message + "\n";
  r += "Location: " + (location.empty() ? std::string("unknown location") : location) + "\n";
  r += "Backtrace:\n";
  if (with_backtrace) {
    void* frames[128];
    int n = ::backtrace(frames, 128);
    // One allocated block holds all the names, so a single free releases them. It can be null when
    // memory is short; each frame is then shown as a question mark.
    char** names = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
      r += names ? names[i] : "?";
      r += "\n";
    }
    std::free(names);
  } else {
    r += kHint;
    r += "\n";
  }
  return r;
}

void write_panic_report(const std::string& message, const std::string& location) {
  std::string report = build_panic_report(message, location, backtrace_switch_on());
  // Standard error and the log come before the box, because the box waits for the user and the
  // report should be stored by then.
  write_fd(2, report + "\n");
  append_crash_log(crash_log_path(), report);
  // exchange returns the old value, so only the first caller sees false, even when threads fail
  // together. Later reports are still written, but open no further box.
  if (!PANIC_BOX_SHOWN.exchange(true)) {
    std::string text = "程序遇到错误，无法继续运行。\n\n原因：" + message +
                       "\n位置：" + (location.empty() ? "unknown location" : location) +
                       "\n\n日志：程序目录\\resources\\panic.log";
    show_crash_box(text);
  }
}

void install_crash_hook() {
  if (auto dir = program_dir()) {
    std::string d = dir->string();
    // A folder name that does not fit with its closing zero is not stored; crash_log_path then
    // looks the folder up again.
    if (d.size() < sizeof g_exe_dir) std::memcpy(g_exe_dir, d.c_str(), d.size() + 1);
  }
  {
    // Load the unwinder now, not inside a signal handler.
    void* frames[2];
    (void)::backtrace(frames, 2);
  }
  std::set_terminate(on_terminate);
  // After a stack overflow the normal stack has no room for a handler. SA_ONSTACK below makes the
  // handlers run on this 64 KiB block instead; sigaltstack registers it for the calling thread
  // only.
  static char alt_stack[1 << 16];
  stack_t ss {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void fatal_error(const std::string& message, const std::source_location& where) {
  write_panic_report(message, format_location(where));
  spdlog::shutdown();
  // _Exit runs no exit handlers or static destructors, which might touch broken state. That is why
  // the log is shut down explicitly just before.
  std::_Exit(101);
}

void set_fatal_box_handler(std::function<void(const std::string&)> handler) { g_box_handler = std::move(handler); }

void set_fatal_box_program(const std::string& exe_path) {
  // A path that is too long leaves the stored one unchanged. While none is stored, box_in_child
  // returns false and the box is shown in this process.
  if (exe_path.size() < sizeof g_box_program) std::memcpy(g_box_program, exe_path.c_str(), exe_path.size() + 1);
}

void show_fatal_message_box(const std::string& text) {
  if (g_box_handler) {
    g_box_handler(text);
    return;
  }
  write_fd(2, std::string(kFatalBoxCaption) + ": " + text + "\n");
}

void guard_standard_descriptors() {
  // If one of descriptors 0 to 2 is closed, the next file opened would take its number and receive
  // output meant for the terminal. SIGPIPE is ignored at the end, so writing to a closed pipe
  // returns an error, on which write_fd stops.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free number. Going upwards from 0, that is normally fd itself: with
    // only 2 closed it returns 2 and nothing is left to do. The copy covers a different number.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace zentho::app
