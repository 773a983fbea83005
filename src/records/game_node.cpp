/*
 * Stores a game's variations as index-linked nodes and turns them into a flat list of moves. The
 * conversion walks the tree with its own stack, and each move is played on the position of its
 * parent's record, which is already in the list. An accepted move is linked into its parent and
 * only then are its children queued, so leaving a move out also leaves out all that follows it.
 * The lenient flag decides whether a bad move is left out or ends the conversion.
 */
#include "records/game_node.h"

#include <unicode/uchar.h>

#include "records/chess_util.h"
#include "records/legacy_text.h"
#include "records/move_id.h"

namespace zentho::records {

GameTree::GameTree(std::string root_fen) {
  nodes_.emplace_back();
  nodes_[0].fen = std::move(root_fen);
}

// The parent must be an existing index. Keeping last_child makes appending constant time, however
// many siblings there are.
NodeIndex GameTree::add_child(NodeIndex parent, std::optional<std::string> comment,
                              std::optional<std::string> move_text) {
  auto idx = static_cast<NodeIndex>(nodes_.size());
  GameNode n;
  n.comment = std::move(comment);
  n.move_text = std::move(move_text);
  nodes_.push_back(std::move(n));
  // This reference is taken after push_back, since growing the vector would invalidate an earlier
  // one.
  GameNode& p = nodes_[parent];
  if (p.last_child == kNoNode)
    p.first_child = idx;
  else
    nodes_[p.last_child].next_sibling = idx;
  p.last_child = idx;
  return idx;
}

std::vector<NodeIndex> GameTree::children(NodeIndex parent) const {
  std::vector<NodeIndex> out;
  for (NodeIndex c = nodes_[parent].first_child; c != kNoNode; c = nodes_[c].next_sibling)
    out.push_back(c);
  return out;
}

namespace {

// First character of the text beyond "i" and alphabetic: such nodes carry no move.
bool starts_beyond_i(const std::string& text) {
  // Empty text is not filtered out here; it goes on to the shape check and counts as a bad move
  // there.
  if (text.empty()) return false;
  auto b = static_cast<unsigned char>(text[0]);
  // Among ASCII characters only j to z match. Capitals and digits go on to the shape check.
  if (b < 0x80) return b > 'i' && b <= 'z';
  std::size_t i = 0;
  std::string first;
  // decode the first code point
  char32_t cp = 0;
  // The lead byte tells how many bytes follow: 0xE5 needs 2, and the mask 0x3F >> 2 = 0x0F keeps
  // its low four bits.
  int need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  cp = b & (0x3F >> need);
  for (i = 1; i <= static_cast<std::size_t>(need) && i < text.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  // Chinese characters count as letters for ICU, so a text that begins with one is left out rather
  // than reported as an error.
  return u_isalpha(static_cast<UChar32>(cp));
}

// The next field grows from nothing to a single id to a list. Ids are added in the order of
// linking, so the first one linked stays the first.
void link_next(Move& parent, const std::string& id) {
  if (!parent.next) {
    parent.next = id;
  } else if (auto* one = std::get_if<std::string>(&*parent.next)) {
    // The old id is copied before the assignment, which destroys the string that one points to.
    std::vector<std::string> two{*one, id};
    parent.next = std::move(two);
  } else {
    std::get<std::vector<std::string>>(*parent.next).push_back(id);
  }
}

std::string side_after(const std::string& parent_fen) {
  // second whitespace-separated field
  std::size_t i = 0, n = parent_fen.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < n && ws(parent_fen[i])) ++i;
  while (i < n && !ws(parent_fen[i])) ++i;
  while (i < n && ws(parent_fen[i])) ++i;
  std::size_t s = i;
  while (i < n && !ws(parent_fen[i])) ++i;
  // A FEN without a side field is taken as white to move, so black follows.
  if (s == i) return "b";
  return parent_fen.compare(s, i - s, "w") == 0 ? "b" : "w";
}

}  // namespace

Result<std::vector<Move>> tree_to_moves(const GameTree& tree, bool lenient) {
  std::vector<Move> moves;
  const GameNode& root = tree[GameTree::root()];
  Move r;
  r.id = std::string(kRootMoveId);
  r.note = root.comment.value_or(std::string());
  r.fen = root.fen;
  moves.push_back(std::move(r));

  struct Step {
    NodeIndex node;
    // An index is kept rather than a pointer, because moves reallocates as it grows.
    std::size_t parent;  // position of the parent's move in `moves`
    std::size_t depth;
  };
  std::vector<Step> stack;
  auto push_children = [&](NodeIndex n, std::size_t parent_pos, std::size_t depth) {
    auto kids = tree.children(n);
    // Children are pushed last to first, so the first one is popped first and its whole subtree is
    // done before its next sibling.
    for (std::size_t k = kids.size(); k-- > 0;) stack.push_back(Step{kids[k], parent_pos, depth});
  };
  push_children(GameTree::root(), 0, 0);

  while (!stack.empty()) {
    Step st = stack.back();
    stack.pop_back();
    const GameNode& node = tree[st.node];
    if (!node.move_text) continue;
    const std::string& text = *node.move_text;
    if (starts_beyond_i(text)) continue;

    auto fail_or_skip = [&]() -> bool { return !lenient; };
    std::optional<IccsMove> mv;
    // Other lengths leave mv empty and fail the shape check below.
    if (text.size() == 4) mv = parse_iccs_move(text);
    bool shape_ok = mv && mv->from_file >= U'a' && mv->from_file <= U'i' && mv->to_file >= U'a' &&
                    mv->to_file <= U'i' && mv->from_rank <= 9 && mv->to_rank <= 9;
    if (!shape_ok) {
      if (fail_or_skip()) return Err{"数据错误！"};
      continue;
    }
    // For h2e2 this gives column 7, row 9 - 2 = 7 and column 4, row 7.
    auto fc = static_cast<std::uint8_t>(mv->from_file - U'a');
    auto tc = static_cast<std::uint8_t>(mv->to_file - U'a');
    auto fr = static_cast<std::uint8_t>(9 - mv->from_rank);
    auto tr = static_cast<std::uint8_t>(9 - mv->to_rank);

    const std::string parent_fen = moves[st.parent].fen;
    // The pieces are rebuilt from the parent's FEN for every move, so sibling variations do not
    // affect each other.
    PieceList pieces = fen_to_pieces(parent_fen);
    auto notation = chinese_move_notation(fc, fr, tc, tr, pieces);
    if (!notation) {
      if (fail_or_skip()) return Err{"数据错误！"};
      continue;
    }

    Move m;
    // The number is the ply, counted from 1. Sibling variations share it, and the random part
    // tells them apart.
    m.id = std::to_string(st.depth + 1) + "." + random_move_id();
    m.from = std::to_string(fc) + "," + std::to_string(fr);
    m.to = std::to_string(tc) + "," + std::to_string(tr);
    m.note = node.comment.value_or(std::string());
    m.notation = std::move(*notation);

    std::size_t mover = pieces.size(), capture = pieces.size();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (mover == pieces.size() && pieces[i].column == fc && pieces[i].row == fr) mover = i;
      if (capture == pieces.size() && pieces[i].column == tc && pieces[i].row == tr) capture = i;
    }
    if (mover == pieces.size()) {  // notation found a piece, so this cannot happen
      if (fail_or_skip()) return Err{"数据错误！"};
      continue;
    }
    // If both points are the same, capture and mover name one piece, which must stay in the list.
    // Otherwise the captured piece goes first, and the mover's index drops by one if it came
    // later.
    if (capture != pieces.size() && capture != mover) {
      remove_piece_at(pieces, capture);
      if (capture < mover) --mover;
    }
    set_piece_point(pieces[mover], tc, tr);
    m.piece = std::string(1, pieces[mover].side) + std::string(1, pieces[mover].piece);
    std::string side = side_after(parent_fen);
    m.fen = pieces_to_fen(pieces, side[0]);

    // The new move's index is taken before it is appended, and its id is linked before the move
    // below empties m.
    std::size_t pos = moves.size();
    link_next(moves[st.parent], m.id);
    moves.push_back(std::move(m));
    push_children(st.node, pos, st.depth + 1);
  }
  return moves;
}

}  // namespace zentho::records
