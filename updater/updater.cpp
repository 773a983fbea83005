// updater: waits for the main program to end, replaces its executable with the downloaded
// one and starts it again.
//
//   updater <pid> <old_exe> <new_exe>
//
// new_exe must be a regular file of this user named "zentho-<its MD5>", with its Ed25519
// signature (64 bytes) beside it as "<new_exe>.sig", made by the release key compiled in.
// Exit code 0 on success, 1 on any error (with one "Error: ..." line on standard error).
// The log goes to $XDG_RUNTIME_DIR/zentho-updater_<own pid>.log (else beside new_exe).
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/release_signature.h"

extern char** environ;

namespace {

constexpr int REPLACE_ATTEMPTS = 10;

#ifdef ZENTHO_UPDATER_TEST_SEAMS
// Test build only: pauses shortened and failures injected through the environment.
int env_int(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}
int pause_divisor() {
  int d = env_int("ZENTHO_UPDATER_PAUSE_DIVISOR");
  return d > 0 ? d : 1;
}
int injected_failures(const char* name) {
  static int deletes = env_int("ZENTHO_UPDATER_FAIL_RENAME");
  static int copies = env_int("ZENTHO_UPDATER_FAIL_COPY");
  int& left = std::strcmp(name, "rename") == 0 ? deletes : copies;
  if (left > 0) {
    --left;
    return EBUSY;
  }
  return 0;
}
#else
constexpr int pause_divisor() { return 1; }
constexpr int injected_failures(const char*) { return 0; }
#endif

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / pause_divisor())); }

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// A failure of the run, in the form written after "Error: ".
struct Failure {
  std::string diagnostic;
};

Failure own_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return {out};
}
Failure system_failure(int code) { return {os_error(code)}; }

// Debug form of one argument: quoted, backslash and quote escaped, controls escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

class Log {
 public:
  explicit Log(int fd) : fd_(fd) {}
  void info(const std::string& m) { write("INFO ", m); }
  void warn(const std::string& m) { write("WARN ", m); }
  void error(const std::string& m) { write("ERROR", m); }

 private:
  void write(const char* level, const std::string& msg) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = std::string("[") + stamp + " " + level + " updater] ";
    for (char c : msg) {
      line += c;
      if (c == '\n') line += "    ";
    }
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // best effort
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  int fd_;
};

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string base_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Decimal unsigned 32-bit number: digits only, one leading "+" allowed.
std::optional<std::string> parse_pid(const std::string& text, uint32_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  size_t i = text[0] == '+' ? 1 : 0;
  if (i == text.size()) return "invalid digit found in string";
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return "invalid digit found in string";
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > 0xFFFFFFFFull) return "number too large to fit in target type";
  }
  out = static_cast<uint32_t>(v);
  return std::nullopt;
}

// Everything readable from fd (from offset 0), or the error code.
int read_all(int fd, std::string& out) {
  out.clear();
  std::vector<char> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf.data(), static_cast<size_t>(n));
    off += n;
  }
}


// The release key: the one compiled in; the test build may take another from the environment.
std::string release_key() {
#ifdef ZENTHO_UPDATER_TEST_SEAMS
  if (const char* hex = std::getenv("ZENTHO_UPDATER_PUBLIC_KEY")) return zentho::update::release_key_from_hex(hex);
#endif
  return zentho::update::compiled_release_public_key();
}

// The 64 bytes of "<new_exe>.sig": a regular file of this user, never a link; empty otherwise.
std::string read_signature(const std::string& new_exe) {
  std::string path = new_exe + ".sig";
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st{};
  std::string sig;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || st.st_size != 64 ||
      read_all(fd, sig) != 0 || sig.size() != 64)
    sig.clear();
  close(fd);
  return sig;
}

// The digest the download's name carries: "zentho-" + 32 hex digits (optionally ".exe").
std::optional<std::string> digest_in_name(const std::string& path) {
  std::string name = base_of(path);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  if (name.size() != 7 + 32 || name.compare(0, 7, "zentho-") != 0) return std::nullopt;
  std::string hex = name.substr(7);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return hex;
}

// Writes the verified bytes of the download to a new file beside old_exe with old_exe's mode,
// syncs it and renames it over old_exe. Answers 0 or the error code, and in which step it
// failed.
int replace_once(const std::string& data, const std::string& old_exe, bool& in_rename) {
  in_rename = false;
  mode_t mode = 0755;
  struct stat st{};
  if (stat(old_exe.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string dir = parent_of(old_exe);
  std::string tmp = (dir.empty() ? std::string() : (dir == "/" ? "/" : dir + "/")) + "." +
                    base_of(old_exe) + ".update-" + std::to_string(getpid());
  unlink(tmp.c_str());  // a leftover of an earlier interrupted attempt of this process
  if (int e = injected_failures("copy")) return e;
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return errno;
  auto fail = [&](int e) {
    close(out);
    unlink(tmp.c_str());
    return e;
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = write(out, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errno);
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (fchmod(out, mode) != 0) return fail(errno);
  if (fsync(out) != 0) return fail(errno);
  if (close(out) != 0) {
    unlink(tmp.c_str());
    return errno;
  }
  in_rename = true;
  int e = injected_failures("rename");
  if (e == 0 && rename(tmp.c_str(), old_exe.c_str()) != 0) e = errno;
  if (e != 0) {
    unlink(tmp.c_str());
    return e;
  }
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

int open_log(const std::vector<std::string>& args) {
  std::string dir;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    dir = rt;
  } else if (args.size() >= 4) {
    dir = parent_of(args[3]);
  }
  if (dir.empty()) dir = ".";
  std::string path = dir + "/zentho-updater_" + std::to_string(getpid()) + ".log";
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::optional<Failure> updater_main(const std::vector<std::string>& args) {
  int log_fd = open_log(args);
  if (log_fd < 0) return system_failure(errno);
  Log log(log_fd);

  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) list += (i ? ", " : "") + quoted(args[i]);
  log.info("Updater started. Args: " + list + "]");

  if (args.size() != 4) {
    log.error("Invalid arguments, expected 3, got " + std::to_string(args.size() - 1));
    return own_text("Usage: updater <pid> <old_exe> <new_exe>");
  }
  uint32_t pid = 0;
  if (auto err = parse_pid(args[1], pid)) return Failure{"invalid pid: " + *err};
  const std::string& old_exe = args[2];
  const std::string& new_exe = args[3];

  log.info("Waiting for process " + std::to_string(pid) + " to exit...");
  // pidfd_open works for any process, not only our children, and never sees a zombie as
  // running: the descriptor turns readable once the process has ended.
  // A process that has already ended is the state waited for.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pfd < 0 && errno != ESRCH) return system_failure(errno);
  while (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    close(pfd);
    break;
  }
  log.info("Main process exited.");
  pause_ms(2000);

  int src = open(new_exe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0 && errno == ENOENT) {
    log.error("New exe not found: " + new_exe);
    return own_text("New exe not found");
  }
  struct stat st{};
  if (src < 0 || fstat(src, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    log.error("New exe is not a regular file of this user: " + new_exe);
    if (src >= 0) close(src);
    return own_text("New exe not trusted");
  }
  // Digest and signature are checked on the bytes read once from the open descriptor, and
  // exactly those bytes are installed.
  std::string data;
  if (int e = read_all(src, data); e != 0) {
    close(src);
    return system_failure(e);
  }
  close(src);
  auto want = digest_in_name(new_exe);
  auto have = zentho::update::md5_hex(data);
  if (!want || !have || *want != *have) {
    log.error("New exe does not match the digest in its name: " + new_exe);
    return own_text("New exe digest mismatch");
  }
  std::string key = release_key();
  if (key.empty()) {
    log.error("No release key is built in: the new exe cannot be verified: " + new_exe);
    return own_text("New exe signature not verifiable");
  }
  std::string signature = read_signature(new_exe);
  if (signature.empty()) {
    log.error("New exe has no signature file beside it: " + new_exe + ".sig");
    return own_text("New exe signature missing");
  }
  if (!zentho::update::verify_release_signature(data, signature, key)) {
    log.error("New exe signature does not verify: " + new_exe);
    return own_text("New exe signature mismatch");
  }

  for (int attempt = 1; attempt <= REPLACE_ATTEMPTS; ++attempt) {
    bool in_rename = false;
    int e = replace_once(data, old_exe, in_rename);
    if (e == 0) break;
    std::string counter = std::to_string(attempt) + "/" + std::to_string(REPLACE_ATTEMPTS);
    if (in_rename) {
      log.warn("Delete failed (attempt " + counter + "): " + os_error(e));
      if (attempt == REPLACE_ATTEMPTS) {
        return own_text("Failed to delete old file: " + os_error(e));
      }
    } else {
      log.warn("Copy failed (attempt " + counter + "): " + os_error(e));
      if (attempt == REPLACE_ATTEMPTS) {
        return own_text("Failed to copy new file: " + os_error(e));
      }
    }
    pause_ms(1000);
  }
  unlink(new_exe.c_str());
  unlink((new_exe + ".sig").c_str());
  log.info("File replaced successfully.");

  std::string dir = parent_of(old_exe);
  if (old_exe.empty() || base_of(old_exe).empty()) {
    log.error("Cannot determine parent directory of old exe");
    return own_text("Invalid old exe path");
  }
  if (dir.empty()) dir = ".";
  // The start happens in the new folder, so a relative path is made absolute first.
  std::string exe = old_exe;
  if (exe[0] != '/') {
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size())) exe = std::string(cwd.data()) + "/" + exe;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
  pid_t child = 0;
  int rc = posix_spawn(&child, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return system_failure(rc);

  log.info("New version launched.");
  log.info("Updater finished successfully.");
  return std::nullopt;
}

// Descriptors 0-2 closed at start would be taken by the next file opened.
void guard_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  guard_standard_descriptors();
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (auto failure = updater_main(args)) {
    std::string line = "Error: " + failure->diagnostic + "\n";
    ssize_t n = write(2, line.data(), line.size());
    (void)n;
    return 1;
  }
  return 0;
}
