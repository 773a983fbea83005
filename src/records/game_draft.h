#pragma once
// A game as the DhtmlXQ reader builds it: each move a small record, its texts (id, notation,
// note, position) side by side in one buffer and its continuations as links. Reading a large
// record into this form costs a fraction of building its Move list (eight values per move, the
// position text allocated for each); the Move list is made from it when a caller needs the
// record, and the MessagePack answer is written from it directly, byte for byte what the Move
// list gives.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/chess_info.h"
#include "records/game_msgpack.h"

namespace zentho::records {

// A text of the draft's buffer.
struct DraftText {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};

inline constexpr std::uint32_t kNoDraftMove = 0xFFFFFFFFu;

struct DraftMove {
  DraftText id;
  DraftText notation;
  DraftText note;
  DraftText fen;
  char from[3] = {};  // "x,y" when `has_points`, else no text (the root)
  char to[3] = {};
  bool has_points = false;
  std::uint8_t piece_size = 0;  // 0 or 2
  char piece[2] = {};
  // Continuations in order (the first is the main line).
  std::uint32_t first_child = kNoDraftMove;
  std::uint32_t last_child = kNoDraftMove;
  std::uint32_t next_sibling = kNoDraftMove;
};

class GameDraft {
 public:
  // Every field of the game but its moves.
  ChessInfo header;
  std::vector<DraftMove> moves;

  DraftText add_text(std::string_view text) {
    const DraftText t{static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(text.size())};
    texts_.append(text);
    return t;
  }
  std::string_view text(DraftText t) const { return std::string_view(texts_).substr(t.at, t.size); }
  void reserve_texts(std::size_t bytes) { texts_.reserve(bytes); }
  // Forgets the texts added after the buffer held `size` bytes.
  std::size_t texts_size() const { return texts_.size(); }
  void drop_texts_from(std::size_t size) { texts_.resize(size); }
  // Appends `child` to the continuations of `parent`.
  void link(std::uint32_t parent, std::uint32_t child) {
    DraftMove& p = moves[parent];
    if (p.first_child == kNoDraftMove)
      p.first_child = child;
    else
      moves[p.last_child].next_sibling = child;
    p.last_child = child;
  }

  // The Move list of the draft (what the readers answer).
  std::vector<Move> to_moves() const;
  // The whole game: the header with the Move list.
  ChessInfo to_chess_info() const;

 private:
  std::string texts_;
};

// Appends the game in the positional MessagePack form: the same bytes as chess_info_to_msgpack
// of draft.to_chess_info().
void draft_to_msgpack(const GameDraft& draft, MsgpackWriter& writer);

}  // namespace zentho::records
