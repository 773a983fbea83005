// Destructive operations relative to folder descriptors opened from the record root.

#include "files/rooted_item.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/regular_file.h"
#include "files/chess_file.h"

namespace zentho::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

Err refusal(const fs::path& target) { return Err{"只能操作棋谱目录内的文件: " + path_text(target)}; }

// Absolute, "." and ".." resolved as text, without a trailing "/".
Result<fs::path> normalised(const fs::path& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  if (ec) return Err{os_error_text(ec.value())};
  abs = abs.lexically_normal();
  if (abs.filename().empty() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

// Opens `components` one below the other from `fd`, never following a link; `create`: a
// missing folder is made first.
Result<UniqueFd> walk_down(UniqueFd fd, const std::vector<std::string>& components, const fs::path& target,
                           bool create = false) {
  for (const auto& c : components) {
    int next = ::openat(fd.get(), c.c_str(), kFolderFlags | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), c.c_str(), 0777) != 0 && errno != EEXIST) return Err{os_error_text(errno)};
      next = ::openat(fd.get(), c.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    if (next < 0) {
      int e = errno;
      // A link (or a file) where a folder was: the path no longer leads below the root.
      if (e == ELOOP || e == ENOTDIR) return refusal(target);
      return Err{os_error_text(e)};
    }
    fd = UniqueFd(next);
  }
  return fd;
}

// The components of `inner` after `outer`, or nothing when `inner` does not lie at or below it.
std::optional<std::vector<std::string>> components_below(const fs::path& outer, const fs::path& inner) {
  auto oi = outer.begin(), ii = inner.begin();
  for (; oi != outer.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // a trailing "/" of the root
    if (ii == inner.end() || *oi != *ii) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; ii != inner.end(); ++ii)
    if (!ii->empty()) out.push_back(ii->native());
  return out;
}

// The folder `folder` (already normalised) opened from the root.
Result<UniqueFd> open_folder_below(const fs::path& root, const fs::path& folder, const fs::path& target,
                                   bool create = false) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return refusal(target);
  fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return refusal(target);
  auto below = components_below(r, f);
  if (!below) return refusal(target);
  int fd = ::open(r.c_str(), kFolderFlags);
  if (fd < 0) return Err{os_error_text(errno)};
  return walk_down(UniqueFd(fd), *below, target, create);
}

}  // namespace

Result<RootedItem> open_rooted_item(const fs::path& root, const fs::path& target) {
  auto abs = normalised(target);
  if (!abs) return Err{abs.error()};
  std::string name = abs->filename().native();
  if (name.empty() || name == "." || name == "..") return refusal(target);
  RootedItem item;
  item.name = std::move(name);
  item.path = *abs;
  if (root.empty()) {
    int fd = ::open(abs->parent_path().c_str(), kFolderFlags);
    if (fd < 0) return Err{os_error_text(errno)};
    item.parent = UniqueFd(fd);
    return item;
  }
  auto parent = open_folder_below(root, abs->parent_path(), target);
  if (!parent) return Err{parent.error()};
  item.parent = std::move(*parent);
  return item;
}

Result<UniqueFd> open_rooted_folder(const fs::path& root, const fs::path& target) {
  auto abs = normalised(target);
  if (!abs) return Err{abs.error()};
  if (root.empty()) {
    int fd = ::open(abs->c_str(), kFolderFlags);
    if (fd < 0) return Err{os_error_text(errno)};
    return UniqueFd(fd);
  }
  return open_folder_below(root, *abs, target);
}

unsigned rooted_item_mode(const RootedItem& item) {
  struct stat st {};
  if (::fstatat(item.parent.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode;
}

namespace {

// One open folder of the removal walk and the name it has in the folder above.
struct Level {
  DIR* dir = nullptr;
  std::string name;
};

bool is_folder_entry(int dir_fd, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int remove_rooted_item(const RootedItem& item) {
  const int top = item.parent.get();
  struct stat st {};
  if (::fstatat(top, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(top, item.name.c_str(), 0) == 0 ? 0 : errno;
  // Folders are walked with a stack of open levels, so deep trees need no deep recursion.
  std::vector<Level> levels;
  auto open_level = [&](int at, const std::string& name) {
    int fd = ::openat(at, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return e;
    }
    levels.push_back({d, name});
    return 0;
  };
  auto close_all = [&] {
    for (auto& l : levels) ::closedir(l.dir);
    levels.clear();
  };
  if (int e = open_level(top, item.name)) return e;
  while (!levels.empty()) {
    DIR* d = levels.back().dir;
    const int fd = ::dirfd(d);
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        int err = errno;
        close_all();
        return err;
      }
      std::string name = levels.back().name;
      ::closedir(d);
      levels.pop_back();
      const int above = levels.empty() ? top : ::dirfd(levels.back().dir);
      if (::unlinkat(above, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        int err = errno;
        close_all();
        return err;
      }
      continue;
    }
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    if (is_folder_entry(fd, e)) {
      if (int err = open_level(fd, std::string(n)); err != 0 && err != ENOENT) {
        close_all();
        return err;
      }
      continue;
    }
    if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
      int err = errno;
      close_all();
      return err;
    }
  }
  return 0;
}

int rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // File systems without the no-replace flag: refuse an existing target, then rename.
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// ---- writes ----

namespace {

std::mutex g_root_mu;
fs::path g_write_root;

// True when the normalised `folder` lies at or below the root, as named or once any of its
// leading parts is resolved (a link outside the root that leads into it).
bool leads_into_root(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) r = fs::absolute(root, ec).lexically_normal();
  if (components_below(r, folder) || components_below(root, folder)) return true;
  fs::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    fs::path c = fs::weakly_canonical(prefix, ec);
    if (!ec && components_below(r, c)) return true;
  }
  return false;
}

Result<UniqueFd> open_named_folder(const fs::path& folder, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err{os_error_text(ec.value())};
  }
  int fd = ::open(folder.c_str(), kFolderFlags);
  if (fd < 0) return Err{os_error_text(errno)};
  return UniqueFd(fd);
}

// The folder `abs` (normalised) opened for a write; refusals name `shown`.
Result<UniqueFd> open_folder_for_write(const fs::path& root, const fs::path& abs, const fs::path& shown, Reach reach,
                                       bool create) {
  if (root.empty()) return open_named_folder(abs, create);
  if (leads_into_root(root, abs)) {
    if (create) {
      // The root itself is the program's own folder, made as the record commands make it.
      std::error_code ec;
      fs::create_directories(root, ec);
    }
    return open_folder_below(root, abs, shown, create);
  }
  if (reach == Reach::below_root) return refusal(shown);
  return open_named_folder(abs, create);
}

}  // namespace

void set_record_write_root(const fs::path& root) {
  std::lock_guard lock(g_root_mu);
  g_write_root = root;
}

fs::path record_write_root() {
  std::lock_guard lock(g_root_mu);
  return g_write_root;
}

Result<UniqueFd> open_write_folder(const fs::path& root, const fs::path& folder, Reach reach, bool create) {
  if (path_has_nul(folder)) return Err{path_nul_refusal(folder.native())};
  auto abs = normalised(folder);
  if (!abs) return Err{abs.error()};
  return open_folder_for_write(root, *abs, folder, reach, create);
}

Result<RootedItem> open_write_target(const fs::path& root, const fs::path& target, Reach reach, bool create_folders) {
  if (path_has_nul(target)) return Err{path_nul_refusal(target.native())};
  const std::string& text = target.native();
  if (text.empty() || text.back() == '/') return Err{os_error_text(EISDIR)};
  auto abs = normalised(target);
  if (!abs) return Err{abs.error()};
  std::string name = abs->filename().native();
  if (name.empty() || name == "." || name == ".." || target.filename() == "." || target.filename() == "..")
    return Err{os_error_text(EISDIR)};
  auto dir = open_folder_for_write(root, abs->parent_path(), target, reach, create_folders);
  if (!dir) return Err{dir.error()};
  RootedItem item;
  item.parent = std::move(*dir);
  item.name = std::move(name);
  item.path = *abs;
  return item;
}

void remove_written_file(const fs::path& target) {
  auto item = open_write_target(record_write_root(), target, Reach::anywhere);
  if (item) (void)::unlinkat(item->parent.get(), item->name.c_str(), 0);
}

}  // namespace zentho::files
