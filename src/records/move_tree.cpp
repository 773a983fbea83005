/*
 * Finds moves by id and follows first continuations from the root, turning each id into a position
 * through the index.
 */
#include "records/move_tree.h"

namespace zentho::records {

MoveIndex::MoveIndex(const std::vector<Move>& moves) {
  map_.reserve(moves.size());
  // try_emplace leaves an existing key alone, which keeps the earlier position for a repeated id.
  for (std::size_t i = 0; i < moves.size(); ++i) map_.try_emplace(moves[i].id, i);
}

std::size_t MoveIndex::find(std::string_view id) const {
  auto it = map_.find(id);
  return it == map_.end() ? kNoMove : it->second;
}

std::vector<std::size_t> main_line(const std::vector<Move>& moves, const MoveIndex& index) {
  std::vector<std::size_t> line;
  std::vector<bool> seen(moves.size(), false);
  std::size_t at = index.root();
  while (at != kNoMove && !seen[at]) {
    seen[at] = true;
    line.push_back(at);
    auto ids = next_ids(moves[at]);
    at = ids.empty() ? kNoMove : index.find(ids.front());
  }
  return line;
}

}  // namespace zentho::records
