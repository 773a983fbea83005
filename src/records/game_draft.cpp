#include "records/game_draft.h"

#include "common/huge_pages.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace zentho::records {

namespace {

// The storage of the last large draft freed (its text buffer and its move list, each kept if
// larger than the one kept before), taken by the next draft that needs as much. A large record
// is read into a draft, answered and freed: reading the next one into the same pages spares
// the system mapping, zero-filling and unmapping many megabytes on every open.
struct SpareStorage {
  std::mutex lock;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::vector<DraftMove> moves;
};

// Kept from the first size on (smaller drafts cost the allocator little) up to the second (a
// rarer, larger draft gives its storage back).
constexpr std::size_t kKeepFrom = std::size_t{1} << 20;
constexpr std::size_t kKeepUpTo = std::size_t{64} << 20;

SpareStorage& spare_storage() {
  static SpareStorage* const spare = new SpareStorage;  // never freed: drafts outlive statics
  return *spare;
}

bool worth_keeping(std::size_t bytes) { return bytes >= kKeepFrom && bytes <= kKeepUpTo; }

}  // namespace

GameDraft::GameDraft(GameDraft&& other) noexcept
    : header(std::move(other.header)),
      moves(std::move(other.moves)),
      buffer_(std::move(other.buffer_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      answer_room_(std::exchange(other.answer_room_, 0)) {}

GameDraft& GameDraft::operator=(GameDraft&& other) noexcept {
  if (this != &other) {
    header = std::move(other.header);
    moves = std::move(other.moves);
    buffer_ = std::move(other.buffer_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    answer_room_ = std::exchange(other.answer_room_, 0);
  }
  return *this;
}

GameDraft::~GameDraft() {
  const bool keep_buffer = buffer_ && worth_keeping(capacity_);
  const bool keep_moves = worth_keeping(moves.capacity() * sizeof(DraftMove));
  if (!keep_buffer && !keep_moves) return;
  moves.clear();
  SpareStorage& spare = spare_storage();
  std::lock_guard<std::mutex> guard(spare.lock);
  // What is not kept is freed when this draft's members go, after the lock.
  if (keep_buffer && capacity_ > spare.capacity) {
    std::swap(buffer_, spare.buffer);
    std::swap(capacity_, spare.capacity);
  }
  if (keep_moves && moves.capacity() > spare.moves.capacity()) moves.swap(spare.moves);
}

void GameDraft::reserve(std::size_t move_count, std::size_t text_bytes) {
  const bool need_moves = move_count > moves.capacity() && worth_keeping(move_count * sizeof(DraftMove));
  const bool need_buffer = text_bytes > capacity_ && worth_keeping(text_bytes);
  if (need_moves || need_buffer) {
    SpareStorage& spare = spare_storage();
    std::unique_lock<std::mutex> guard(spare.lock);
    if (need_moves && spare.moves.capacity() >= move_count) {
      std::vector<DraftMove> taken = std::move(spare.moves);
      spare.moves = {};
      guard.unlock();
      taken.assign(moves.begin(), moves.end());
      moves.swap(taken);
      guard.lock();
    }
    if (need_buffer && spare.capacity >= text_bytes) {
      std::unique_ptr<char[]> taken = std::move(spare.buffer);
      const std::size_t capacity = std::exchange(spare.capacity, 0);
      guard.unlock();
      if (size_) std::memcpy(taken.get(), buffer_.get(), size_);
      buffer_ = std::move(taken);
      capacity_ = capacity;
    }
  }
  const DraftMove* const had = moves.data();
  moves.reserve(move_count);
  // A large draft's storage is freshly mapped on its first read, then kept (above).
  if (moves.data() != had && worth_keeping(moves.capacity() * sizeof(DraftMove)))
    advise_huge_pages(moves.data(), moves.capacity() * sizeof(DraftMove));
  reserve_texts(text_bytes);
}

void GameDraft::grow(std::size_t need) {
  // Left unwritten (a large record's texts are megabytes): only what commit keeps is read.
  const std::size_t capacity = std::max({need, 2 * capacity_, std::size_t{256}});
  std::unique_ptr<char[]> bigger(new char[capacity + kTextSlack]);
  if (worth_keeping(capacity)) advise_huge_pages(bigger.get(), capacity + kTextSlack);
  if (size_) std::memcpy(bigger.get(), buffer_.get(), size_);
  buffer_ = std::move(bigger);
  capacity_ = capacity;
}

std::vector<Move> GameDraft::to_moves() const {
  std::vector<Move> out;
  out.reserve(moves.size());
  for (const DraftMove& d : moves) {
    Move& m = out.emplace_back();
    m.id.assign(text(d.id));
    if (d.has_points) {
      m.from.assign(d.from, 3);
      m.to.assign(d.to, 3);
    }
    m.piece.assign(d.piece, d.piece_size);
    m.notation.assign(text(d.notation));
    m.note.assign(text(d.note));
    m.fen.assign(text(d.fen));
    if (d.first_child == kNoDraftMove) continue;
    const DraftMove& first = moves[d.first_child];
    if (first.next_sibling == kNoDraftMove) {
      m.next = std::string(text(first.id));
      continue;
    }
    std::vector<std::string> ids;
    for (std::uint32_t c = d.first_child; c != kNoDraftMove; c = moves[c].next_sibling) ids.emplace_back(text(moves[c].id));
    m.next = std::move(ids);
  }
  return out;
}

ChessInfo GameDraft::to_chess_info() const {
  ChessInfo info = header;
  info.moves = to_moves();
  return info;
}

namespace {

// MessagePack written at a pointer into room reserved beforehand.
struct RawWriter {
  std::uint8_t* p;

  void be16(std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    p += 2;
  }
  void be32(std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
    p += 4;
  }
  void array_header(std::size_t n) {
    if (n <= 15) {
      *p++ = static_cast<std::uint8_t>(0x90 | n);
    } else if (n <= 0xffff) {
      *p++ = 0xdc;
      be16(static_cast<std::uint32_t>(n));
    } else {
      *p++ = 0xdd;
      be32(static_cast<std::uint32_t>(n));
    }
  }
  // A text of the draft's buffer: copied in 16-byte blocks up to 128 bytes (no library call
  // for the few bytes of an id or a notation), which reads up to 15 bytes past its end (the
  // buffer's slack) and writes as far (the answer's slack, overwritten by what follows).
  void text(const char* s, std::size_t n) {
    header(n);
    if (n <= 128) {
      for (std::size_t i = 0; i < n; i += 16) std::memcpy(p + i, s + i, 16);
    } else {
      std::memcpy(p, s, n);
    }
    p += n;
  }
  void text(std::string_view s) { text(s.data(), s.size()); }
  void header(std::size_t n) {
    if (n <= 31) {
      *p++ = static_cast<std::uint8_t>(0xa0 | n);
    } else if (n <= 0xff) {
      *p++ = 0xd9;
      *p++ = static_cast<std::uint8_t>(n);
    } else if (n <= 0xffff) {
      *p++ = 0xda;
      be16(static_cast<std::uint32_t>(n));
    } else {
      *p++ = 0xdb;
      be32(static_cast<std::uint32_t>(n));
    }
  }
  // A point "x,y" (or no text) and a piece (two letters or no text), from the move itself.
  void point(const char* s, bool has) {
    if (has) {
      p[0] = 0xa3;
      std::memcpy(p + 1, s, 3);
      p += 4;
    } else {
      *p++ = 0xa0;
    }
  }
  void piece(const char* s, std::size_t n) {
    *p = static_cast<std::uint8_t>(0xa0 | n);
    std::memcpy(p + 1, s, 2);
    p += 1 + n;
  }
};

// The answer's room past the moves for the 16-byte blocks of the last text.
constexpr std::size_t kAnswerSlack = 16;

// The most a move's answer takes besides its texts: the array header, five headers of texts at
// their largest (id, notation, note, FEN, its continuation or the array of them; nil is one
// byte), the points and the piece, and the slack of the last block copy.
constexpr std::size_t kMoveMost = 1 + 5 * 5 + 8 + 3 + kAnswerSlack;
// An answer this large is worth huge pages.
constexpr std::size_t kHugeAnswer = std::size_t{4} << 20;

}  // namespace

void draft_to_msgpack(const GameDraft& d, MsgpackWriter& w) {
  const ChessInfo& g = d.header;
  {
    // The size first (as the reader counted it), so that the answer is made once: room made
    // larger than the moves take would be written (zeroed) for nothing, and a large record's
    // answer is many megabytes. A draft never counted is written all the same: the answer grows
    // as the moves need it (below).
    const std::size_t room = d.answer_room();
    // The header's texts after the moves are written into the same reservation: a buffer
    // that had to grow after them would copy the whole answer.
    std::size_t header = 64;
    for (const std::string* t : {&g.title, &g.ecco, &g.chess_nature, &g.author, &g.result, &g.red_player,
                                 &g.black_player, &g.red_team, &g.black_team, &g.red_time, &g.black_time, &g.event,
                                 &g.site, &g.category, &g.date, &g.round, &g.table, &g.referee, &g.time_control,
                                 &g.recorder})
      header += GameDraft::text_bytes(t->size());
    Bytes& out = w.buffer();
    // Grown at least twice over, so that an answer of many games is not copied for each.
    if (const std::size_t need = out.size() + room + kAnswerSlack + header; need > out.capacity()) {
      out.reserve(std::max(need, 2 * out.capacity()));
      // A large answer is freshly mapped on a first open (or after its memory went back to the
      // system), and filled whole just below.
      if (out.capacity() >= kHugeAnswer) advise_huge_pages(out.data(), out.capacity());
    }
    w.array_header(kChessInfoFieldCount);
    w.str(g.title);
    w.array_header(d.moves.size());
    const std::size_t start = out.size();
    out.resize(start + room + kAnswerSlack);
    RawWriter r{out.data() + start};
    // Each move is written only where the answer has room for the most it can take (its texts
    // and every header at its largest, its continuations' ids, the slack of the block copies):
    // a reservation too small grows the answer, never is written past.
    const auto room_left = [&] { return static_cast<std::size_t>(out.data() + out.size() - r.p); };
    for (const DraftMove& m : d.moves) {
      std::size_t most = kMoveMost + m.id.size + m.notation.size + m.note.size + m.fen.size;
      std::size_t count = m.children;
      if (m.children == 1) {
        most += d.moves[m.first_child].id.size;
      } else if (m.children > 1) {
        // Counted along the links only past what the move keeps (the continuations of a
        // branching move lie far apart in the list).
        if (count == 255) {
          count = 0;
          for (std::uint32_t c = m.first_child; c != kNoDraftMove; c = d.moves[c].next_sibling) ++count;
        }
        for (std::uint32_t c = m.first_child; c != kNoDraftMove; c = d.moves[c].next_sibling)
          most += 5 + d.moves[c].id.size;
      }
      if (room_left() < most) {
        const std::size_t used = static_cast<std::size_t>(r.p - out.data());
        out.resize(std::max(used + most, 2 * out.size()));
        r.p = out.data() + used;
      }
      r.array_header(kMoveFieldCount);
      r.text(d.text(m.id));
      r.point(m.from, m.has_points);
      r.point(m.to, m.has_points);
      r.piece(m.piece, m.piece_size);
      r.text(d.text(m.notation));
      r.text(d.text(m.note));
      r.text(d.text(m.fen));
      if (m.children == 0) {
        *r.p++ = 0xc0;
      } else if (m.children == 1) {
        r.text(d.text(d.moves[m.first_child].id));
      } else {
        r.array_header(count);
        for (std::uint32_t c = m.first_child; c != kNoDraftMove; c = d.moves[c].next_sibling) r.text(d.text(d.moves[c].id));
      }
    }
    out.resize(static_cast<std::size_t>(r.p - out.data()));
  }
  chess_info_tail_to_msgpack(g, w);
}

}  // namespace zentho::records
