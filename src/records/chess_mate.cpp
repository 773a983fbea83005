#include "records/chess_mate.h"

#include <bit>
#include <cstdlib>
#include <memory>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "records/chess_util.h"
#include "records/rules_tables.h"

namespace zentho::records {

namespace {

// --- Transposition table ------------------------------------------------------
//
// The answer of a node depends only on its position, its depth, whose turn it is and
// whether quiet moves are searched there; so does the number of nodes its search visits.
// The table keeps both for nodes searched to the end; meeting such a node again adds its
// node count to the counter instead of searching it, so answers, node counts and the point
// where the budget runs out are those of the plain search.

// Two independent 64-bit Zobrist keys of a position: a match of both is taken as the same
// position (a false match of 128 bits is not a practical concern).
struct PositionKey {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
};

struct KeyTables {
  std::uint64_t piece[2][32][BOARD_CELLS]{};  // code 0 (empty) keeps zero keys
  std::uint64_t side[2]{};
};

KeyTables make_key_tables() {
  KeyTables t;
  std::uint64_t x = 0x6a09e667f3bcc909ULL;
  auto next = [&x] {  // splitmix64
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  for (auto& half : t.piece)
    for (int code = 1; code < 32; ++code)
      for (auto& k : half[code]) k = next();
  t.side[0] = next();
  t.side[1] = next();
  return t;
}

const KeyTables KEY_TABLES = make_key_tables();

PositionKey key_of(const Board& b) {
  PositionKey k;
  for (int i = 0; i < BOARD_CELLS; ++i) {
    k.a ^= KEY_TABLES.piece[0][b[i] & 31][i];
    k.b ^= KEY_TABLES.piece[1][b[i] & 31][i];
  }
  if (b.side() == BLACK) {
    k.a ^= KEY_TABLES.side[0];
    k.b ^= KEY_TABLES.side[1];
  }
  return k;
}

// The key of `b` after `m` (and the side flipped), from the key of `b`.
inline PositionKey key_after(PositionKey k, const Board& b, BoardMove m) {
  const int piece = b[m.first] & 31, taken = b[m.second] & 31;
  k.a ^= KEY_TABLES.piece[0][piece][m.first] ^ KEY_TABLES.piece[0][piece][m.second] ^
         KEY_TABLES.piece[0][taken][m.second] ^ KEY_TABLES.side[0];
  k.b ^= KEY_TABLES.piece[1][piece][m.first] ^ KEY_TABLES.piece[1][piece][m.second] ^
         KEY_TABLES.piece[1][taken][m.second] ^ KEY_TABLES.side[1];
  return k;
}

// Node kinds in the table: whose turn, and whether quiet moves are searched.
constexpr std::uint8_t KIND_MOVER = 1;
constexpr std::uint8_t KIND_QUIET = 2;

class MateTable {
 public:
  static constexpr int LINE_CAP = 4;  // longer lines are not kept

  struct Entry {
    std::uint64_t a;
    std::uint64_t b;
    std::uint32_t nodes;  // nodes the search of this node visited, itself included
    std::uint8_t depth;
    std::uint8_t kind;    // KIND_* bits, plus USED
    std::uint8_t proved;  // 1: `line` holds the answer; 0: no mate
    std::uint8_t length;
    BoardMove line[LINE_CAP];

    MoveList moves() const { return MoveList(line, line + length); }
  };
  static_assert(sizeof(Entry) == 32);

  // Asks for the bucket of a later `find` to be brought into the cache.
  void prefetch(const PositionKey& k, std::uint8_t depth, std::uint8_t kind) const {
    if (slots_) __builtin_prefetch(&slots_[index(k, depth, kind)]);
  }

  const Entry* find(const PositionKey& k, std::uint8_t depth, std::uint8_t kind) const {
    if (!slots_) return nullptr;
    const Entry* bucket = &slots_[index(k, depth, kind)];
    for (int i = 0; i < 2; ++i)
      if (bucket[i].a == k.a && bucket[i].b == k.b && bucket[i].depth == depth && bucket[i].kind == (kind | USED))
        return &bucket[i];
    return nullptr;
  }

  void store(const PositionKey& k, std::uint8_t depth, std::uint8_t kind, std::uint32_t nodes,
             const MoveList* line) {
    if (line && line->size() > LINE_CAP) return;
    // The table starts small (a short search touches little memory) and doubles, up to
    // 32 MiB, each time it has taken half as many entries as it holds.
    if (!slots_ || (stores_ >= buckets_ && buckets_ < MAX_BUCKETS)) {
      if (!grow()) return;
    }
    ++stores_;
    Entry e{};
    e.a = k.a;
    e.b = k.b;
    e.nodes = nodes;
    e.depth = depth;
    e.kind = kind | USED;
    e.proved = line != nullptr;
    e.length = line ? static_cast<std::uint8_t>(line->size()) : 0;
    if (line)
      for (std::size_t i = 0; i < line->size(); ++i) e.line[i] = (*line)[i];
    place(e);
  }

 private:
  // Zeroed slots. Large tables are mapped directly, on huge pages where the system allows:
  // a few faults map a whole table instead of one fault (or two, a read then a write) for
  // every 4 KiB touched, and buckets never straddle a cache line.
  static constexpr std::size_t MAP_FROM = std::size_t{2} << 20;
  static Entry* allocate(std::size_t bytes) {
#if defined(__linux__)
    if (bytes >= MAP_FROM) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      ::madvise(p, bytes, MADV_HUGEPAGE);
      return static_cast<Entry*>(p);
    }
#endif
    return static_cast<Entry*>(std::calloc(bytes / sizeof(Entry), sizeof(Entry)));
  }
  struct Free {
    std::size_t bytes;  // value-initialised (0) in an empty table
    void operator()(Entry* p) const {
#if defined(__linux__)
      if (bytes >= MAP_FROM) {
        ::munmap(p, bytes);
        return;
      }
#endif
      std::free(p);
    }
  };

  static constexpr std::uint8_t USED = 128;
  static constexpr std::size_t MIN_BUCKETS = std::size_t{1} << 9;  // of two entries
  static constexpr std::size_t MAX_BUCKETS = std::size_t{1} << 19;

  std::size_t index(const PositionKey& k, std::uint8_t depth, std::uint8_t kind) const {
    const std::uint64_t h = (k.a ^ (std::uint64_t{depth} << 2 | kind) * 0x9e3779b97f4a7c15ULL) * 0xff51afd7ed558ccdULL;
    return static_cast<std::size_t>(h >> shift_) * 2;
  }

  void place(const Entry& e) {
    Entry* bucket = &slots_[index(PositionKey{e.a, e.b}, e.depth, e.kind & ~USED)];
    // The first slot keeps the larger subtree, the second takes whatever comes.
    const bool first = bucket[0].nodes <= e.nodes || (bucket[0].a == e.a && bucket[0].b == e.b);
    bucket[first ? 0 : 1] = e;
  }

  bool grow() {
    const std::size_t old_buckets = buckets_;
    const std::size_t buckets = slots_ ? buckets_ * 2 : MIN_BUCKETS;
    const std::size_t bytes = 2 * buckets * sizeof(Entry);
    std::unique_ptr<Entry[], Free> slots(allocate(bytes), Free{bytes});
    if (!slots) return slots_ != nullptr;  // keep the table it has
    std::swap(slots, slots_);
    buckets_ = buckets;
    shift_ = 64 - std::countr_zero(buckets);
    stores_ = 0;
    if (slots)
      for (std::size_t i = 0; i < 2 * old_buckets; ++i)
        if (slots[i].kind & USED) place(slots[i]);
    return true;
  }

  std::unique_ptr<Entry[], Free> slots_;
  std::size_t buckets_ = 0;
  std::size_t stores_ = 0;
  int shift_ = 64;
};

// The mating side's last move as the leaves that find a mate out of order answer it: the
// mate is known to exist, the move itself (the first in legal_moves order that mates) is
// looked up only for the line mate_check answers (`resolve_line`).
constexpr BoardMove UNRESOLVED{detail::NONE, detail::NONE};

// The answers of the mating side's last moves (depth 1). Such a node counts as one whatever
// it answers, so only its answer is kept: in a small direct-mapped table that stays in the
// cache, apart from the table of larger subtrees.
class LeafTable {
 public:
  struct Entry {
    std::uint64_t a;
    std::uint32_t b;      // the low half of the second key
    std::uint8_t kind;    // KIND_* bits, plus USED
    std::uint8_t proved;  // 1: `move` mates
    BoardMove move;
  };
  static_assert(sizeof(Entry) == 16);

  const Entry* find(const PositionKey& k, std::uint8_t kind) const {
    if (!slots_) return nullptr;
    const Entry& e = slots_[index(k)];
    return e.a == k.a && e.b == static_cast<std::uint32_t>(k.b) && e.kind == (kind | USED) ? &e : nullptr;
  }

  void store(const PositionKey& k, std::uint8_t kind, const MoveList* line) {
    if (!slots_) {
      slots_.reset(static_cast<Entry*>(std::calloc(SIZE, sizeof(Entry))));
      if (!slots_) return;
    }
    Entry& e = slots_[index(k)];
    e.a = k.a;
    e.b = static_cast<std::uint32_t>(k.b);
    e.kind = kind | USED;
    e.proved = line != nullptr;
    e.move = line ? line->front() : BoardMove{};
  }

 private:
  static constexpr std::uint8_t USED = 128;
  static constexpr std::size_t SIZE = std::size_t{1} << 15;  // 512 KiB
  static std::size_t index(const PositionKey& k) { return static_cast<std::size_t>(k.a >> 49); }
  struct Free {
    void operator()(Entry* p) const { std::free(p); }
  };
  std::unique_ptr<Entry[], Free> slots_;
};

// One node of the depth-first search, kept on an explicit stack.
struct Frame {
  Board board;
  std::uint8_t depth = 0;
  bool mover = false;      // mating side to move
  bool quiet = false;      // quiet moves allowed at this (mating-side) node
  PositionKey key;         // of `board`
  std::uint32_t start = 0;  // the counter before this node was counted
  int their_king = -1;     // defender: the mating side's king square
  bool their_check = false;  // and whether it is attacked
  int defender_king = -1;  // mating side: the defender's king square,
  bool attacked = false;   // whether it is attacked already,
  detail::ReplyWitnesses witnesses;  // and replies that survive quiet moves
  detail::QuietSkip skip;
  bool guarded = false;  // mating side: `guards` hold the defender's replies
  detail::ReplyGuards guards;
  int guard_square = -1;  // the piece `guard_allow` is for
  detail::SquareSet guard_allow;
  detail::LegalCursor cursor;
  BoardMove current{};      // the move whose subtree is being searched
  bool ahead_ok = false;    // mating side: the cursor's next move, found ahead, is in `ahead`
  BoardMove ahead{};
  bool peeked = false;      // defender: its next legal move (the first, or one found ahead) is in `current`
  bool have_line = false;   // defender: the kept line of the first defence
  MoveList line;
  // Mating side: the defender's replies found last at this depth, tried
  // first the next time a reply is looked for (kept from node to node).
  detail::ReplyMemory reply;
  detail::ReplyMemory check_reply[BOARD_CELLS];  // and the answers to checks, by the checking move's point
  // Mating side's last move: the mate found last at this depth, tried first at the next
  // node (kept from node to node). A leaf counts as one node whichever move mates, so
  // the order does not matter there.
  detail::ReplyMemory mate;
  bool mated = false;  // this leaf's remembered mate works: the node answers UNRESOLVED
};

// The mating side's next move in order: the one found ahead, else the cursor's.
inline bool next_mover_move(Frame& f, BoardMove& m) {
  if (!f.ahead_ok) return f.cursor.next(m);
  f.ahead_ok = false;
  m = f.ahead;
  return true;
}

// Whether the mate remembered in `f` (the mating side to move at its last move) leaves the
// defender without a legal reply in `f`'s position.
inline bool remembered_mate_works(Frame& f) {
  if (f.cursor.king < 0 || !f.mate.any_legal(f.board, f.cursor.king, f.cursor.in_check)) return false;
  const BoardMove m = f.mate.m[f.cursor.in_check ? 1 : 0][0];
  const Board after = board_after_move(f.board, m);
  int dk = f.defender_king;
  if (dk < 0) return true;
  bool check;
  if (m.second != dk) {
    check = detail::attack_after_move(after, m.first, m.second, dk, f.attacked);
  } else {
    dk = detail::king_square(after, after.side());
    check = dk >= 0 && detail::attacked_by(after, dk, f.board.side());
  }
  return dk < 0 || !detail::has_legal_move_with(after, dk, check);
}

// Whether the defender (to move on `after`, king on `king`) has a legal
// reply; the replies remembered in `f` are tried before the full look-up.
// A check given by a move to `to` is tried first with the answer found last to a check
// given on that point.
inline bool defender_can_reply(const Board& after, int king, bool check, int to, Frame& f) {
  detail::ReplyMemory& here = f.check_reply[to];
  if (check && here.any_legal(after, king, true)) return true;
  if (f.reply.any_legal(after, king, check)) return true;
  BoardMove found;
  if (!detail::find_legal_move_with(after, king, check, found)) return false;
  f.reply.remember(check, found);
  if (check) here.remember(true, found);
  return true;
}

}  // namespace

namespace {

std::optional<MoveList> search_with_table(const Board& root, std::uint8_t root_depth, bool root_mover,
                                          bool root_quiet_ok, bool checks_only, std::uint32_t& counter,
                                          MateTable& table, LeafTable& leaves) {
  std::vector<Frame> stack(static_cast<std::size_t>(root_depth) + 1);
  std::size_t top = 0;  // frames in use

  // Result handed from a finished frame to its parent.
  bool child_done = false;
  std::optional<MoveList> child_result;

  // The kings' squares and check states are known to the caller: own_king
  // (or -1) in check or not, the other side's king (or -1) attacked or not.
  // A node met again: its node count taken from the budget; false when the budget would
  // run out inside it (the plain search would then unwind there with nothing).
  auto take = [&](std::uint32_t nodes) -> bool {
    if (nodes > MATE_NODE_BUDGET - 1 - counter) {
      counter = MATE_NODE_BUDGET;
      return false;
    }
    counter += nodes;
    return true;
  };
  const std::uint8_t defender_kind = checks_only ? 0 : KIND_QUIET;

  auto enter = [&](const Board& b, const PositionKey& key, std::uint8_t depth, bool mover, bool quiet_ok,
                   int own_king, bool own_check, int their_king, bool their_attacked) -> bool {
    const std::uint32_t start = counter;
    ++counter;
    if (counter > MATE_NODE_BUDGET - 1) return false;  // budget spent: everything unwinds
    Frame& f = stack[top++];
    f.board = b;
    f.key = key;
    f.start = start;
    f.depth = depth;
    f.mover = mover;
    f.quiet = quiet_ok || !checks_only;
    f.cursor.reset(f.board, own_king, own_check);
    f.peeked = false;
    f.ahead_ok = false;
    f.have_line = false;
    f.line.clear();
    f.mated = false;
    if (!mover) {
      f.their_king = their_king;
      f.their_check = their_attacked;
    } else {
      const std::uint8_t defender = b.side() ^ COLOR_MASK;
      f.defender_king = their_king;
      f.attacked = their_attacked;
      if (depth < 2 && remembered_mate_works(f)) {
        f.mated = true;
        return true;
      }
      if (depth >= 2 && f.quiet) {
        // Every move is searched, or takes the king: no reply needs proving
        // without making the move.
        f.witnesses = {};
        f.guarded = false;
        return true;
      }
      f.witnesses = detail::find_reply_witnesses(b, defender, f.defender_king);
      // Two replies of pieces away from the king make most moves easy to
      // pass over (the skip below); without them, the reply guards do.
      const bool witnessed = !f.attacked && f.witnesses.count == 2;
      f.guarded = !witnessed && their_king >= 0 && !their_attacked;
      if (f.guarded) {
        f.guards.prepare(b, their_king);
        f.guard_square = -1;
      }
      if (depth < 2 && f.guarded) return true;  // a leaf: see below
      if (f.guarded && !f.quiet) {
        // Only checks are searched here: a move that cannot give check and
        // leaves a reply is passed over without being tried.
        f.cursor.guards = &f.guards;
        f.cursor.guard_king = their_king;
      }
      // Where a move that neither checks nor disturbs both witnesses can
      // neither mate nor be searched further, only the others are produced.
      if ((depth < 2 || !f.quiet) && witnessed) {
        f.skip.prepare(f.board, f.defender_king, &f.witnesses);
        f.cursor.skip = &f.skip;
      }
      // The last move, the mating side not in check: a move is tested for legality only
      // once it leaves no reply (most moves leave one, and the test is then not needed).
      if (depth < 2 && !own_check) f.cursor.unchecked = true;
    }
    return true;
  };
  auto finish = [&](std::optional<MoveList> result) {
    const Frame& f = stack[top - 1];
    const std::uint8_t kind = (f.mover ? KIND_MOVER : 0) | (f.quiet ? KIND_QUIET : 0);
    if (f.mover && f.depth < 2)
      leaves.store(f.key, kind, result ? &*result : nullptr);
    else
      table.store(f.key, f.depth, kind, counter - f.start, result ? &*result : nullptr);
    --top;
    child_done = true;
    child_result = std::move(result);
  };

  {
    const int own = detail::king_square(root, root.side());
    const int their = detail::king_square(root, root.side() ^ COLOR_MASK);
    if (!enter(root, key_of(root), root_depth, root_mover, root_quiet_ok, own,
               own >= 0 && detail::attacked_by(root, own, root.side() ^ COLOR_MASK), their,
               their >= 0 && detail::attacked_by(root, their, root.side())))
      return std::nullopt;
  }

  while (top > 0) {
    Frame& f = stack[top - 1];
    if (f.mated) {
      finish(MoveList{UNRESOLVED});
      continue;
    }
    if (f.mover && f.depth < 2 && f.guarded) {
      // The last move of the mating side: only a move that leaves no reply
      // counts, and most moves can be seen to leave one without being made.
      BoardMove m;
      const bool found = detail::first_move_leaving_no_reply(f.board, f.cursor.king, f.cursor.in_check,
                                                             f.defender_king, f.guards, m, &f.reply);
      if (found) f.mate.remember(f.cursor.in_check, m);
      finish(found ? std::optional<MoveList>(MoveList{m}) : std::nullopt);
      continue;
    }
    if (f.mover) {
      if (child_done) {
        child_done = false;
        if (child_result) {
          MoveList line;
          line.reserve(child_result->size() + 1);
          line.push_back(f.current);
          line.insert(line.end(), child_result->begin(), child_result->end());
          finish(std::move(line));
          continue;
        }
      }
      bool pushed = false;
      bool found = false;
      BoardMove m;
      while (next_mover_move(f, m)) {
        const bool searched_here = f.depth >= 2;
        const PositionKey child_key = searched_here ? key_after(f.key, f.board, m) : PositionKey{};
        const auto child_depth = static_cast<std::uint8_t>(f.depth - 1);
        if (searched_here) {
          table.prefetch(child_key, child_depth, defender_kind);
          // As with the defences: the next move's entry is asked for while this one is tried.
          if (f.cursor.next(f.ahead)) {
            f.ahead_ok = true;
            table.prefetch(key_after(f.key, f.board, f.ahead), child_depth, defender_kind);
          }
        }
        const Board after = board_after_move(f.board, m);
        // Whether the defender is in check serves both the reply test and the
        // choice of moves to search.
        int dk = f.defender_king;
        bool check;
        if (m.second != dk) {
          check = detail::attack_after_move(after, m.first, m.second, dk, f.attacked);
        } else {
          dk = detail::king_square(after, after.side());
          check = dk < 0 || detail::attacked_by(after, dk, f.board.side());
        }
        if (dk >= 0 && searched_here && (f.quiet || check)) {
          if (const MateTable::Entry* e = table.find(child_key, child_depth, defender_kind)) {
            // Searched before: it was entered, so the defender has a reply.
            if (!take(e->nodes)) return std::nullopt;
            if (!e->proved) continue;  // a defence holds
            f.current = m;
            child_done = true;
            child_result = e->moves();
            pushed = true;
            break;
          }
          // The defender's node: its first legal move also tells whether it
          // has a reply at all. Only a node with a reply is entered (counted).
          Frame& child = stack[top];
          child.board = after;
          child.cursor.reset(child.board, dk, check);
          // The move is legal for the mating side's first king; only a king
          // moved or taken can make another king the first.
          if (piece_type(f.board[m.first]) == KING || piece_type(f.board[m.second]) == KING) {
            child.their_king = detail::king_square(after, f.board.side());
            child.their_check =
                child.their_king >= 0 && detail::attacked_by(after, child.their_king, after.side());
          } else {
            child.their_king = f.cursor.king;
            child.their_check = false;
          }
          BoardMove first;
          if (!child.cursor.next(first)) {
            f.current = m;
            found = true;
            break;
          }
          f.current = m;
          child.start = counter;
          ++counter;
          if (counter > MATE_NODE_BUDGET - 1) return std::nullopt;
          ++top;
          child.key = child_key;
          child.depth = child_depth;
          child.mover = false;
          child.quiet = !checks_only;
          child.have_line = false;
          child.line.clear();
          child.current = first;
          child.peeked = true;
          if (child_depth > 2)
            table.prefetch(key_after(child_key, child.board, first), static_cast<std::uint8_t>(child_depth - 1),
                           KIND_MOVER | defender_kind);
          pushed = true;
          break;
        }
        if (f.guarded) {
          if (f.guard_square != m.first) {
            f.guard_square = m.first;
            f.guard_allow = f.guards.allow_from(m.first);
          }
          if (!f.guard_allow.has(m.second)) continue;  // a reply is left
        }
        const bool has_reply = dk >= 0 && ((!check && m.second != f.defender_king &&
                                            f.witnesses.survives(m.second)) ||
                                           defender_can_reply(after, dk, check, m.second, f));
        if (!has_reply && (!f.cursor.unchecked || f.cursor.legal(m))) {
          f.current = m;
          found = true;
          break;
        }
      }
      if (pushed) continue;
      if (found && f.depth < 2) f.mate.remember(f.cursor.in_check, f.current);
      finish(found ? std::optional<MoveList>(MoveList{f.current}) : std::nullopt);
    } else {
      if (child_done) {
        child_done = false;
        if (!child_result) {
          finish(std::nullopt);
          continue;
        }
        if (!f.have_line) {
          f.have_line = true;
          f.line = std::move(*child_result);
        }
      }
      BoardMove m;
      if (f.peeked) {
        f.peeked = false;
        m = f.current;
      } else if (!f.cursor.next(m)) {
        // Every defence fails (or there is none: the empty line).
        finish(f.have_line ? std::move(f.line) : MoveList{});
        continue;
      }
      const PositionKey child_key = key_after(f.key, f.board, m);
      const auto child_depth = static_cast<std::uint8_t>(f.depth - 1);
      // The next defence is found now and its entry asked for: it comes into the cache while
      // this one is searched (its own entry was asked for the same way). The leaves' table
      // stays in the cache: there the next defence is looked for only when it is needed.
      if (child_depth >= 2 && f.cursor.next(f.current)) {
        f.peeked = true;
        table.prefetch(key_after(f.key, f.board, f.current), child_depth, KIND_MOVER | defender_kind);
      }
      const Board after = board_after_move(f.board, m);
      // The defence is legal for the defender's first king, which stays the
      // first unless a king moved or was taken.
      int own, their;
      bool own_check, their_attacked;
      if (piece_type(f.board[m.first]) == KING || piece_type(f.board[m.second]) == KING) {
        own = detail::king_square(after, after.side());
        own_check = own >= 0 && detail::attacked_by(after, own, f.board.side());
        their = detail::king_square(after, f.board.side());
        their_attacked = their >= 0 && detail::attacked_by(after, their, after.side());
      } else {
        own = f.their_king;
        own_check = own >= 0 && detail::attack_after_move(after, m.first, m.second, own, f.their_check);
        their = f.cursor.king;
        their_attacked = false;
      }
      if (child_depth < 2) {
        if (const LeafTable::Entry* e = leaves.find(child_key, KIND_MOVER | defender_kind)) {
          if (!take(1)) return std::nullopt;
          child_done = true;
          child_result = e->proved ? std::optional<MoveList>(MoveList{e->move}) : std::nullopt;
          continue;
        }
      } else if (const MateTable::Entry* e = table.find(child_key, child_depth, KIND_MOVER | defender_kind)) {
        if (!take(e->nodes)) return std::nullopt;
        child_done = true;
        child_result = e->proved ? std::optional<MoveList>(e->moves()) : std::nullopt;
        continue;
      }
      if (!enter(after, child_key, child_depth, true, false, own, own_check, their, their_attacked))
        return std::nullopt;
    }
  }
  return child_result;
}

// The line with its UNRESOLVED last move (if any) replaced by the first move in legal_moves
// order that leaves the defender without a legal reply, on the position the line leads to
// from `root` (each move of the mating side answered by the first defence in order).
void resolve_line(const Board& root, bool mover_first, MoveList& line) {
  if (line.empty() || line.back() != UNRESOLVED) return;
  Board b = root;
  if (!mover_first) b = board_after_move(b, legal_moves(b).front());
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    b = board_after_move(b, line[i]);
    b = board_after_move(b, legal_moves(b).front());
  }
  for (const BoardMove& m : legal_moves(b)) {
    if (!has_legal_move(board_after_move(b, m))) {
      line.back() = m;
      return;
    }
  }
}

}  // namespace

std::optional<MoveList> search_forced_mate(const Board& board, std::uint8_t depth, bool mating_side_to_move,
                                           bool quiet_ok_here, bool checks_only, std::uint32_t& counter) {
  MateTable table;
  LeafTable leaves;
  auto line =
      search_with_table(board, depth, mating_side_to_move, quiet_ok_here, checks_only, counter, table, leaves);
  if (line) resolve_line(board, mating_side_to_move, *line);
  return line;
}

Result<nlohmann::ordered_json> mate_check_report(const std::string& fen, const std::optional<std::string>& side,
                                         std::optional<std::uint8_t> max_moves, bool exact) {
  auto parsed = board_with_both_kings(fen);
  if (!parsed) return Err{"FEN 解析失败（或缺少将/帅）"};
  Board board = *parsed;
  if (side && !side->empty()) {
    char c = (*side)[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == 'b')
      board.set_side(BLACK);
    else if (c == 'w' || c == 'r')
      board.set_side(RED);
    else
      return Err{"无法识别的行棋方: " + *side};
  }
  const MoveList moves = legal_moves(board);
  const bool in_check = side_in_check(board);

  std::optional<MoveList> line;
  if (max_moves && *max_moves >= 1) {
    std::uint32_t counter = 0;
    const int limit = *max_moves >= 128 ? 254 : 2 * *max_moves - 1;
    MateTable table;  // shared by the iterations: a node's answer does not depend on them
    LeafTable leaves;
    for (int depth = 1; depth <= limit; depth += 2) {
      line = search_with_table(board, static_cast<std::uint8_t>(depth), true, true, !exact, counter, table, leaves);
      if (line) {
        resolve_line(board, true, *line);
        break;
      }
      if (counter >= MATE_NODE_BUDGET) break;
    }
  }

  nlohmann::json legal = nlohmann::json::array();
  for (const auto& [from, to] : moves) legal.push_back(move_to_iccs(from, to));
  const bool dead = moves.empty();
  nlohmann::ordered_json out;
  out["fen"] = board_to_fen(board);
  out["side"] = board.side() == RED ? "w" : "b";
  out["in_check"] = in_check;
  out["checkmate"] = in_check && dead;
  out["stalemate"] = !in_check && dead;
  out["dead"] = dead;
  out["legal_moves"] = std::move(legal);
  out["legal_move_count"] = moves.size();
  if (line) {
    nlohmann::json sol = nlohmann::json::array();
    for (const auto& [from, to] : *line) sol.push_back(move_to_iccs(from, to));
    out["mate_in"] = line->size();
    out["solution"] = std::move(sol);
  } else {
    out["mate_in"] = nullptr;
    out["solution"] = nullptr;
  }
  return out;
}

}  // namespace zentho::records
