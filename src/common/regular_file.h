#pragma once
// Opening files that come from outside (record files, libraries, texts) for reading: only
// regular files are opened, so that a FIFO, a device or a socket named like a record file can
// never block or feed the reader, and a path holding a NUL character is refused instead of
// silently naming the file before the NUL.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zentho {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Refusal texts.
inline constexpr const char* kNotRegularFileText = "不是普通文件，无法读取";
inline constexpr const char* kPathHasNulText = "路径中含有空字符 (NUL)，无法打开";

// True when the path's text holds a NUL character.
bool path_has_nul(const std::filesystem::path& path);
// The text with each NUL shown as "\0".
std::string nul_shown(std::string_view text);
// The refusal of a path text holding a NUL: kPathHasNulText, ": " and the text (NULs shown).
std::string path_nul_refusal(std::string_view text);

// The file opened read-only ("rb") when it is a regular file. The open itself never blocks
// (O_NONBLOCK, cleared again once the file is known to be regular) and follows no controlling
// terminal. Errors: the system's text "<description> (os error <code>)" (also for a folder:
// EISDIR), kNotRegularFileText for a FIFO, socket or device, kPathHasNulText for a path with a NUL.
Result<UniqueFile> open_regular_file(const std::filesystem::path& path);

// Same check by descriptor: the open descriptor (O_RDONLY | O_CLOEXEC), or -1 with the error.
Result<int> open_regular_fd(const std::filesystem::path& path);

}  // namespace zentho
