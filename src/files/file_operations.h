#pragma once
// The record manager's operations on real files and folders: delete, rename (files, folders,
// ztl libraries) and pasting copied or cut files into a folder. Nothing is ever overwritten,
// and every item touched lies at or below the record root.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "files/game_index.h"

namespace zentho::files {

namespace fs = std::filesystem;

struct DealFileRequest {
  std::string model;  // "del", "rename", "copyPaste", "cutPaste"
  std::string path;
  std::vector<std::string> deal_paths;
  std::string new_name;
};

// Body of deal_file. `record_root` empty: no confinement (tests of the bare rules only).
Status deal_file(const DealFileRequest& request, const fs::path& record_root, GameIndex& game_index);

// `target` is the record root itself or lies below it.
Status require_at_or_below_record_root(const fs::path& root, const fs::path& target);

// Renames or moves one item; an existing target is never replaced (the system's text).
Status rename_path(const fs::path& from, const fs::path& to);
// Copies the bytes into a new file (never over an existing one) and forces it to disk.
Status copy_file_no_overwrite(const fs::path& source, const fs::path& target);
// The same into `name` of the open folder `dir`; `target` is the path the messages show.
Status copy_file_into_folder(const fs::path& source, int dir, const std::string& name, const fs::path& target);
// A library file renamed (reached from `record_root` by descriptors; empty: from its own
// folder); answers the new path.
Result<fs::path> rename_ztl_file(const fs::path& record_root, const fs::path& library, const std::string& new_name,
                                 GameIndex& game_index);
// Canonical (else as given), without "\\?\", lower-cased: the key for "same folder".
std::string path_compare_key(const fs::path& path);

// Tests make a step fail: the hook sees "rename" (answers an errno such as EXDEV), "copy"
// or "remove_source"; 0 lets the step run.
void set_file_operation_fault_hook(std::function<int(std::string_view step)> hook);

}  // namespace zentho::files
