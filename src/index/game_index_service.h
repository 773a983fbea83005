#pragma once
// The real index behind the interface the record commands call (files::GameIndex).

#include <memory>

#include "files/game_index.h"
#include "index/game_index_state.h"

namespace zentho::index {

// The record commands' view of the index state; the state is shared, not copied.
std::shared_ptr<files::GameIndex> make_game_index_service(GameIndexPtr state);

}  // namespace zentho::index
