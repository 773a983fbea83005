#include "common/temp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

namespace zentho {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// True when `name` of `dir` still names the regular file open as `fd` (not removed or replaced).
bool names_open_file(int fd, int dir, const char* name) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
         ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == opened.st_ino &&
         named.st_dev == opened.st_dev;
}

// The six characters mkostemp would put in place of "XXXXXX".
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  std::string out(6, 'X');
  for (char& c : out) c = kChars[gen() % (sizeof kChars - 1)];
  return out;
}

int open_folder(const fs::path& file) {
  return ::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::string temp_file_prefix(const fs::path& file) { return "." + file.filename().string() + ".tmp-"; }

bool is_temp_file_of(const fs::path& file, std::string_view name) {
  const std::string prefix = temp_file_prefix(file);
  return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix;
}

int create_temp_at(int dir, const std::string& name, TempFile& out) {
  const std::string prefix = temp_file_prefix(name);
  // Between the file's creation and its lock, a clean-up in another thread or process sees an
  // unlocked file of the pattern and may remove it; a file whose name no longer leads to it
  // once locked is dropped and another made.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = prefix + random_suffix();
    int fd = ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // Held until the file has its final name, so that the clean-up of another start leaves it.
    (void)::flock(fd, LOCK_EX);
    if (names_open_file(fd, dir, temp.c_str())) {
      out.fd = fd;
      out.path = temp;
      return 0;
    }
    ::close(fd);
  }
  return EAGAIN;
}

int create_temp_beside(const fs::path& file, TempFile& out) {
  int dir = open_folder(file);
  if (dir < 0) return errno;
  int e = create_temp_at(dir, file.filename().string(), out);
  ::close(dir);
  if (e == 0) out.path = (folder_of(file) / out.path).string();
  return e;
}

void remove_abandoned_temp_files_at(int dir, const std::string& name) {
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d))
    if (is_temp_file_of(name, e->d_name)) found.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& f : found) {
    int fd = ::openat(dir, f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A write in progress holds the lock; a killed one has lost it with its process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_open_file(fd, dir, f.c_str())) ::unlinkat(dir, f.c_str(), 0);
    ::close(fd);
  }
}

void remove_abandoned_temp_files(const fs::path& file) {
  int dir = open_folder(file);
  if (dir < 0) return;
  remove_abandoned_temp_files_at(dir, file.filename().string());
  ::close(dir);
}

}  // namespace zentho
