#pragma once
// A cheap look at how far the record folder has moved away from the game index behind the
// program's back (files copied in, changed or replaced by other programs): names and
// modification times of the game files against the index's paths and its last change.
// Nothing is read or indexed; the synchronisation stays what brings the index up to date.

#include <cstddef>

#include "common/result.h"
#include "index/game_index_state.h"

namespace zentho::index {

struct FolderDrift {
  std::size_t unindexed = 0;  // game files no indexed game comes from
  std::size_t changed = 0;    // indexed game files (and libraries) changed after the index
};

Result<FolderDrift> folder_drift(GameIndexState& state);

}  // namespace zentho::index
