#pragma once
// Temporary files beside a file that is rewritten: ".<name>.tmp-XXXXXX", created with O_EXCL
// (mkostemp, never an existing file or link) and held under an exclusive flock until the
// file has its final name. A write that was killed leaves its temporary file unlocked; the
// clean-up at the next open removes only such files of this pattern, never one that another
// process is still writing.

#include <filesystem>
#include <string>
#include <string_view>

namespace zentho {

struct TempFile {
  int fd = -1;       // open for writing, locked
  std::string path;  // beside the target
};

// ".<name>.tmp-" of `file`.
std::string temp_file_prefix(const std::filesystem::path& file);

// True when `name` is a temporary file name of `file` (the prefix and mkostemp's six
// characters).
bool is_temp_file_of(const std::filesystem::path& file, std::string_view name);

// Creates and locks a fresh temporary file beside `file` (in "." when it has no folder).
// 0 or the errno.
int create_temp_beside(const std::filesystem::path& file, TempFile& out);

// Removes the temporary files beside `file` that killed writes left (this pattern only,
// regular files whose lock is free).
void remove_abandoned_temp_files(const std::filesystem::path& file);

// The same two for the file `name` of the open folder `dir`: nothing is reached by a path, so
// a folder renamed or swapped for a link meanwhile changes nothing (out.path is the temporary
// file's name in `dir`).
int create_temp_at(int dir, const std::string& name, TempFile& out);
void remove_abandoned_temp_files_at(int dir, const std::string& name);

}  // namespace zentho
