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

}  // namespace zentho::files
