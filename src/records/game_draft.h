#pragma once
// A game as the DhtmlXQ reader builds it: each move a small record, its texts (id, notation,
// note, position) side by side in one buffer and its continuations as links. Reading a large
// record into this form costs a fraction of building its Move list (eight values per move, the
// position text allocated for each); the Move list is made from it when a caller needs the
// record, and the MessagePack answer is written from it directly, byte for byte what the Move
// list gives.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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
  std::uint8_t children = 0;  // the number of continuations, 255 for 255 or more
  // Continuations in order (the first is the main line).
  std::uint32_t first_child = kNoDraftMove;
  std::uint32_t last_child = kNoDraftMove;
  std::uint32_t next_sibling = kNoDraftMove;
};

class GameDraft {
 public:
  GameDraft() = default;
  GameDraft(GameDraft&& other) noexcept;
  GameDraft& operator=(GameDraft&& other) noexcept;
  ~GameDraft();

  // Every field of the game but its moves.
  ChessInfo header;
  std::vector<DraftMove> moves;

  DraftText add_text(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    return commit(text.size());
  }
  // The buffer is allocated this many bytes longer than its capacity, so that a text can be
  // read in whole blocks past its end.
  static constexpr std::size_t kTextSlack = 16;

  // Room for `n` more bytes at the end of the buffer, written by the caller and then kept by
  // commit (the bytes it keeps, at most `n`): a text is written in place, not made and copied.
  char* room(std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    return buffer_.get() + size_;
  }
  DraftText commit(std::size_t n) {
    const DraftText t{static_cast<std::uint32_t>(size_), static_cast<std::uint32_t>(n)};
    size_ += n;
    return t;
  }
  std::string_view text(DraftText t) const { return std::string_view(buffer_.get() + t.at, t.size); }
  void reserve_texts(std::size_t bytes) {
    if (bytes > capacity_) grow(bytes);
  }
  // Room for `move_count` moves and `text_bytes` bytes of texts, taken from the storage of a
  // large draft freed before when it is large enough (see the destructor).
  void reserve(std::size_t move_count, std::size_t text_bytes);
  // Forgets the texts added after the buffer held `size` bytes.
  std::size_t texts_size() const { return size_; }
  void drop_texts_from(std::size_t size) { size_ = std::min(size_, size); }
  // Appends `child` to the continuations of `parent`.
  void link(std::uint32_t parent, std::uint32_t child) {
    DraftMove& p = moves[parent];
    if (p.first_child == kNoDraftMove)
      p.first_child = child;
    else
      moves[p.last_child].next_sibling = child;
    p.last_child = child;
    // The parent's answer names its continuations by id: the child's id once more, in place of
    // the parent's nil, or an array header once it has two.
    answer_room_ += text_bytes(moves[child].id.size);
    if (p.children == 0) answer_room_ -= 1;
    if (p.children == 1) answer_room_ += 5;
    p.children = static_cast<std::uint8_t>(p.children + (p.children < 255));
  }
  // Counts a move whose fields are written (before any continuation is linked to it) into the
  // size of the game's answer, so that the answer is made without a pass over the moves first.
  // The writer takes the count for a reservation only: it writes correctly whatever the count
  // says, and a count too small makes it grow the answer.
  void count_move(const DraftMove& m) {
    answer_room_ += 1 + text_bytes(m.id.size) + (m.has_points ? 8 : 2) + 1 + m.piece_size + text_bytes(m.notation.size) +
                    text_bytes(m.note.size) + text_bytes(m.fen.size) + 1;
  }
  // Gives a counted move its note, the count following.
  void set_note(std::uint32_t move, DraftText note) {
    DraftMove& m = moves[move];
    answer_room_ += text_bytes(note.size) - text_bytes(m.note.size);
    m.note = note;
  }
  // The bytes of the moves' answer as counted (0 when no move was counted).
  std::size_t answer_room() const { return answer_room_; }
  // The bytes of a text of this size in the answer (its shortest MessagePack header with it).
  static std::size_t text_bytes(std::size_t n) { return n + (n <= 31 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5); }

  // The Move list of the draft (what the readers answer).
  std::vector<Move> to_moves() const;
  // The whole game: the header with the Move list.
  ChessInfo to_chess_info() const;

 private:
  void grow(std::size_t need);

  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t answer_room_ = 0;
};

// Appends the game in the positional MessagePack form: the same bytes as chess_info_to_msgpack
// of draft.to_chess_info().
void draft_to_msgpack(const GameDraft& draft, MsgpackWriter& writer);

}  // namespace zentho::records
