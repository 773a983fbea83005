#pragma once
// Walking the move tree of a ChessInfo. The tree comes from outside (files, the front end):
// ids in `next` may be missing and `next` may loop back. Every walk here is iterative and
// visits a node at most once, so a loop ends that line instead of running forever.

#include "records/chess_info.h"

#include <cstddef>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zentho::records {

inline constexpr std::size_t kNoMove = std::numeric_limits<std::size_t>::max();

// id -> position in `moves`; the first move with an id wins. The views point into `moves`,
// which must outlive the index and stay unchanged.
class MoveIndex {
 public:
  explicit MoveIndex(const std::vector<Move>& moves);
  // Position of the move with this id, kNoMove when there is none.
  std::size_t find(std::string_view id) const;
  // Position of the move "root", else kNoMove.
  std::size_t root() const { return find(kRootMoveId); }

 private:
  std::unordered_map<std::string_view, std::size_t> map_;
};

// One step of a walk: the move's position, its parent's position (kNoMove for the start
// node), its depth (0 for the start node) and its rank among the parent's continuations
// (0 = main line).
struct MoveVisit {
  std::size_t index = kNoMove;
  std::size_t parent = kNoMove;
  std::size_t depth = 0;
  std::size_t rank = 0;
};

// Pre-order walk from the move with id `start` (default "root"), continuations in order.
// A continuation that names a missing id or a move already visited is skipped. The visitor
// returns true to descend into the move's continuations, false to skip them.
template <class Visitor>
void walk_move_tree(const std::vector<Move>& moves, const MoveIndex& index, Visitor&& visit,
                    std::string_view start = kRootMoveId) {
  std::size_t first = index.find(start);
  if (first == kNoMove) return;
  std::vector<bool> seen(moves.size(), false);
  std::vector<MoveVisit> stack;
  stack.push_back(MoveVisit{first, kNoMove, 0, 0});
  while (!stack.empty()) {
    MoveVisit v = stack.back();
    stack.pop_back();
    if (seen[v.index]) continue;
    seen[v.index] = true;
    if (!visit(static_cast<const MoveVisit&>(v))) continue;
    auto ids = next_ids(moves[v.index]);
    for (std::size_t r = ids.size(); r-- > 0;) {
      std::size_t child = index.find(ids[r]);
      if (child != kNoMove && !seen[child]) stack.push_back(MoveVisit{child, v.index, v.depth + 1, r});
    }
  }
}

// Positions of the main line from "root" (root included), following the first continuation
// until a line ends, names a missing id or comes back to a move already on it.
std::vector<std::size_t> main_line(const std::vector<Move>& moves, const MoveIndex& index);

}  // namespace zentho::records
