#include "common/temp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zentho {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// True when `path` still names the regular file open as `fd` (not removed or replaced).
bool names_open_file(int fd, const char* path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::lstat(path, &named) == 0 &&
         named.st_ino == opened.st_ino && named.st_dev == opened.st_dev;
}

}  // namespace

std::string temp_file_prefix(const fs::path& file) { return "." + file.filename().string() + ".tmp-"; }

bool is_temp_file_of(const fs::path& file, std::string_view name) {
  const std::string prefix = temp_file_prefix(file);
  return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix;
}

int create_temp_beside(const fs::path& file, TempFile& out) {
  const std::string tmpl = (folder_of(file) / temp_file_prefix(file)).string() + "XXXXXX";
  // Between the file's creation and its lock, a clean-up in another thread or process sees an
  // unlocked file of the pattern and may remove it; a file whose name no longer leads to it
  // once locked is dropped and another made.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    // Held until the file has its final name, so that the clean-up of another start leaves it.
    (void)::flock(fd, LOCK_EX);
    if (names_open_file(fd, name.data())) {
      out.fd = fd;
      out.path = name.data();
      return 0;
    }
    ::close(fd);
  }
  return EAGAIN;
}

void remove_abandoned_temp_files(const fs::path& file) {
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(file), ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temp_file_of(file, it->path().filename().native())) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A write in progress holds the lock; a killed one has lost it with its process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_open_file(fd, it->path().c_str())) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

}  // namespace zentho
