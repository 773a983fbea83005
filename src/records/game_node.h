#pragma once
// The game tree the binary readers (XQF, CBR, CBL record blocks) build while walking their
// move records, and its conversion into the Move list of a ChessInfo.
//
// All nodes of one tree live in one vector and point at each other by index, so a tree of a
// million plies is built, converted and released without recursion.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "records/chess_info.h"

namespace zentho::records {

using NodeIndex = std::uint32_t;
inline constexpr NodeIndex kNoNode = 0xFFFFFFFFu;
// Most moves one game read from outside may hold (about 1 GB of moves at the limit); readers
// stop there as at the end of damaged data.
inline constexpr std::size_t kMaxGameNodes = 2'000'000;

struct GameNode {
  std::string fen;                        // set on the root only
  std::optional<std::string> comment;
  std::optional<std::string> move_text;   // four characters, e.g. "h2e2"; none on the root
  NodeIndex first_child = kNoNode;
  NodeIndex last_child = kNoNode;
  NodeIndex next_sibling = kNoNode;
};

class GameTree {
 public:
  explicit GameTree(std::string root_fen = {});

  static constexpr NodeIndex root() { return 0; }
  GameNode& operator[](NodeIndex i) { return nodes_[i]; }
  const GameNode& operator[](NodeIndex i) const { return nodes_[i]; }
  std::size_t size() const { return nodes_.size(); }

  // Appends a new node as the last child of `parent` and returns its index.
  NodeIndex add_child(NodeIndex parent, std::optional<std::string> comment,
                      std::optional<std::string> move_text);
  // The children of a node in order (first = main line).
  std::vector<NodeIndex> children(NodeIndex parent) const;
  bool has_children(NodeIndex n) const { return nodes_[n].first_child != kNoNode; }

 private:
  std::vector<GameNode> nodes_;
};

// The Move list of a tree: "root" first, then every move in pre-order with a fresh random id.
// Strict (lenient = false): a move that is not a move of two board points, or whose from point
// is empty, fails the whole conversion with "数据错误！". Lenient: such a move is left out with
// its subtree. In both modes a node without move text, or whose text starts with a letter
// beyond "i", is left out with its subtree.
Result<std::vector<Move>> tree_to_moves(const GameTree& tree, bool lenient);

}  // namespace zentho::records
