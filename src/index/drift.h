#pragma once
// A cheap look at how far the record folder has moved away from the game index behind the
// program's back (files copied in, changed or replaced by other programs): names, sizes and
// modification times of the game files against what the index stored when it read them, and
// against the files the last synchronisation could not read.
// Nothing is read or indexed; the synchronisation stays what brings the index up to date.

#include <cstddef>

#include <string>
#include <vector>

#include "common/result.h"
#include "index/game_index_state.h"

namespace zentho::index {

struct FolderDrift {
  std::size_t unindexed = 0;  // game files no indexed game comes from (new, or not yet tried)
  std::size_t changed = 0;    // indexed game files (and libraries) changed after they were indexed
  std::size_t changed_libraries = 0;  // of them, libraries (only a rebuild reads their entries again)
  // Files the last synchronisation could not read and that have not changed since: a sync
  // would only fail them again. Each with its path and the reason.
  struct Unreadable {
    std::string path;
    std::string reason;
  };
  std::vector<Unreadable> unreadable;
};

Result<FolderDrift> folder_drift(GameIndexState& state);

}  // namespace zentho::index
