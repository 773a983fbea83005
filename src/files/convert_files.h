#pragma once
// Format conversion of record files, folder trees and CBL libraries into zt, xqf, pgn or dxq
// files. Sources are never changed and no existing file is ever overwritten.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "files/game_index.h"

namespace zentho::files {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxTransformFiles = 5000;

// Progress of a long conversion: files done of the work list's size.
using ConvertProgress = std::function<void(std::size_t done, std::size_t total)>;

// The conversion; `outputs` receives the written paths in the order written, also when it
// fails midway.
Status transform_worker(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                        const std::string& target_type, std::vector<std::string>& outputs,
                        const ConvertProgress& progress = {});

// Body of transform: the worker, then the index update with what was written.
Status transform(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                 const std::string& target_type, GameIndex& game_index, const ConvertProgress& progress = {});

// Breadth-first walk below `folders` (links never followed, kMaxFolderDepth levels): the
// files whose lower-case extension is one of `exts`, appended to `out`.
void collect_files_breadth_first(const std::vector<std::string>& folders, const std::vector<std::string>& exts,
                                 std::vector<std::string>& out);

}  // namespace zentho::files
