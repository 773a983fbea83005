#pragma once
// Format conversion of record files, folder trees and CBL libraries into zt, xqf, pgn or dxq
// files. Sources are never changed and no existing file is ever overwritten. A source that
// does not convert is reported with its reason and the others are still converted; only a
// failed write ends a run.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "files/game_index.h"

namespace zentho::files {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxTransformFiles = 5000;

// Progress of a long conversion: files done of the work list's size.
using ConvertProgress = std::function<void(std::size_t done, std::size_t total)>;

inline constexpr const char* kPgnNoVariations = "PGN 格式不支持分支变招，请选择 ZT 或 XQF 等格式";

// A source that was not converted, and the run went on: a file that cannot be read or is
// damaged, a CBL entry that does not parse, or a game with variations, which has no PGN form
// and is left out instead of being cut to its main line. `game` numbers the game within a CBL
// library (from 1), 0 for a whole file.
struct TransformRefusal {
  std::string path;
  std::size_t game = 0;
  std::string reason;
};

// What a finished run did: the written paths in the order written and the refused games.
struct TransformReport {
  std::vector<std::string> outputs;
  std::vector<TransformRefusal> refused;
};

// The conversion; `report.outputs` receives the written paths in the order written, also when
// it fails midway.
Status transform_worker(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                        const std::string& target_type, TransformReport& report,
                        const ConvertProgress& progress = {});

// Body of transform: the worker, then the index update with what was written.
Result<TransformReport> transform(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                                  const std::string& target_type, GameIndex& game_index,
                                  const ConvertProgress& progress = {});

// The command's answer: {written, folders (the distinct folders written into, in order),
// refused: [{path, game, reason}]}.
nlohmann::ordered_json transform_report_json(const TransformReport& report);

// Breadth-first walk below `folders` (links never followed, kMaxFolderDepth levels): the
// files whose lower-case extension is one of `exts`, appended to `out`.
void collect_files_breadth_first(const std::vector<std::string>& folders, const std::vector<std::string>& exts,
                                 std::vector<std::string>& out);

}  // namespace zentho::files
