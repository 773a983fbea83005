/*
 * Opens a path for reading once its descriptor proves to be a regular file, and builds the refusal
 * texts. open_regular_file gets its descriptor from open_regular_fd, so both apply the same
 * checks. The type is read from the open descriptor, not the path, so a file swapped in meanwhile
 * cannot pass on another's check.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentho {

namespace {

std::string os_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

bool path_has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

std::string nul_shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') out += "\\0";
    else out.push_back(c);
  }
  return out;
}

std::string path_nul_refusal(std::string_view text) { return std::string(kPathHasNulText) + ": " + nul_shown(text); }

Result<int> open_regular_fd(const std::filesystem::path& path) {
  if (path_has_nul(path)) return Err{kPathHasNulText};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Err{os_text(errno)};
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Copied first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Err{os_text(e)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder keeps the system's own text, as reading it would give.
    if (S_ISDIR(st.st_mode)) return Err{os_text(EISDIR)};
    return Err{kNotRegularFileText};
  }
  // Clears only the non-blocking bit; the other status flags stay as they were read.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return Err{os_text(e)};
  }
  return fd;
}

Result<UniqueFile> open_regular_file(const std::filesystem::path& path) {
  auto fd = open_regular_fd(path);
  if (!fd) return Err{fd.error()};
  std::FILE* f = ::fdopen(*fd, "rb");
  if (!f) {
    // fdopen takes ownership only on success, so the descriptor must still be closed here.
    int e = errno;
    ::close(*fd);
    return Err{os_text(e)};
  }
  return UniqueFile(f);
}

}  // namespace zentho
