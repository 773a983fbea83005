#pragma once
// Destructive operations below the record root, done relative to opened folder descriptors.
// The path is normalised once (absolute, "." and ".." taken away as text, a trailing "/"
// dropped); its folder is resolved and must lie below the root; then the folders from the
// root down to the item's folder are opened one at a time with O_NOFOLLOW | O_DIRECTORY. A
// folder swapped for a link while a command runs is refused instead of followed, and the
// item itself (the last component) is never followed: a link there is removed or renamed as
// a link. The check and the act work on one and the same path.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace zentho::files {

namespace fs = std::filesystem;

// An open descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// One item: the folder that holds it (opened from the root) and its name there.
struct RootedItem {
  UniqueFd parent;
  std::string name;
  fs::path path;  // the normalised path that was checked
};

// The item `target` strictly below `root` (refusal: "只能操作棋谱目录内的文件: <target>";
// a missing folder on the way: the system's text). `root` empty: no confinement, the item's
// folder is opened as named (tests of the bare rules).
Result<RootedItem> open_rooted_item(const fs::path& root, const fs::path& target);

// The folder `target` itself, opened the same way; the root itself is allowed.
Result<UniqueFd> open_rooted_folder(const fs::path& root, const fs::path& target);

// Removes the item: a file or link by unlinkat, a folder with everything in it (links
// inside are removed, never followed). 0 or the errno of the first failure.
int remove_rooted_item(const RootedItem& item);

// The kind of the item itself (links not followed): 0 when it is missing, else st_mode.
unsigned rooted_item_mode(const RootedItem& item);

// renameat2 with RENAME_NOREPLACE (an existing target is never replaced; file systems
// without the flag: a check, then renameat). 0 or the errno.
int rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// ---- writes ----
// Every command that writes a file or makes a folder reaches it through the two calls below.
// A target that lies at or below the record root (as named, or because the path leads into
// the root through a link outside it) is reached from the root one folder at a time without
// following a link, so a link planted below the root, or a folder swapped for one while the
// command runs, is refused ("只能操作棋谱目录内的文件: <target>") instead of followed. A target
// elsewhere is one the user chose (a save dialog, an export): `Reach::anywhere` writes it where
// named, `Reach::below_root` refuses it.

// The record root of the program (set once at start; empty: no confinement, for tests of
// the bare rules).
void set_record_write_root(const fs::path& root);
fs::path record_write_root();

enum class Reach { below_root, anywhere };

// The folder `folder` opened for writing into; `create`: missing folders on the way are made
// (mode 0777 before the umask).
Result<UniqueFd> open_write_folder(const fs::path& root, const fs::path& folder, Reach reach, bool create = false);

// The folder that is to hold the file `target` (opened as above) and the file's name there.
// A path that names no file (empty name, ".", "..", a trailing "/") answers the system's
// text for EISDIR, a path with a NUL the NUL refusal.
Result<RootedItem> open_write_target(const fs::path& root, const fs::path& target, Reach reach,
                                     bool create_folders = false);

// Removes the file `target` a failed command created (a link there is removed, not followed).
void remove_written_file(const fs::path& target);

}  // namespace zentho::files
