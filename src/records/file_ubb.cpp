// DhtmlXQ reader and writer.

#include "records/file_ubb.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "records/chess_board.h"
#include "records/file_xqf.h"
#include "records/chess_util.h"
#include "records/ecco.h"
#include "records/game_draft.h"
#include "records/legacy_text.h"
#include "records/move_id.h"
#include "records/move_tree.h"
#include "records/result_text.h"

namespace zentho::records {

namespace {

constexpr std::string_view kDefaultBinit =
    "0919293949596979891777062646668600102030405060708012720323436383";
// Piece letters of the 32 start-position slots (red 0-15, black 16-31).
constexpr std::string_view kSlotLetters = "rnbakabnrccppppp";

bool all_ascii_digits(std::string_view s) {
  // Blocks of 64 bytes looked at without an exit per byte (the texts checked are whole move
  // lists), the answer checked after each block (a text that is no move list ends at once).
  std::size_t i = 0;
  for (; i + 64 <= s.size(); i += 64) {
    unsigned char bad = 0;
    for (std::size_t k = 0; k < 64; ++k) bad |= static_cast<unsigned char>(static_cast<unsigned char>(s[i + k] - '0') > 9);
    if (bad) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i] - '0') > 9) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal with an optional leading "+"; nothing for anything else or an overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !all_ascii_digits(s)) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<long long> parse_signed(std::string_view s) {
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first N parts of `s` cut at `sep` into `parts`; how many parts there are, counted up to N
// (N when there are more).
template <std::size_t N>
std::size_t split_first(std::string_view s, char sep, std::string_view (&parts)[N]) {
  std::size_t n = 0, start = 0;
  while (n < N) {
    const std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts[n++] = s.substr(start);
      return n;
    }
    parts[n++] = s.substr(start, p - start);
    start = p + 1;
  }
  return n;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

int find_piece(const PieceList& pieces, int col, int row) {
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].column == col && pieces[i].row == row) return static_cast<int>(i);
  return -1;
}

int digit_value(char c) { return is_digit(c) ? c - '0' : 0; }

// Plays one four-character move on the list, writing its notation and piece into the move.
// Answers the mover's side, 0 when the from-point is empty or the target lies off the board;
// the list is then unchanged.
char play_chunk(PieceList& pieces, int x1, int y1, int x2, int y2, GameDraft& draft, DraftMove& mv) {
  auto text = chinese_move_notation(static_cast<std::uint8_t>(x1), static_cast<std::uint8_t>(y1),
                                    static_cast<std::uint8_t>(x2), static_cast<std::uint8_t>(y2),
                                    pieces);
  mv.notation = draft.add_text(text ? std::string_view(*text) : std::string_view("????"));
  int from = find_piece(pieces, x1, y1);
  if (from < 0 || x2 > 8 || y2 > 9) return 0;
  int target = find_piece(pieces, x2, y2);
  if (target >= 0 && target != from) {
    remove_piece_at(pieces, static_cast<std::size_t>(target));
    if (target < from) --from;
  }
  PieceInfo& mover = pieces[static_cast<std::size_t>(from)];
  set_piece_point(mover, static_cast<std::uint8_t>(x2), static_cast<std::uint8_t>(y2));
  mv.piece[0] = mover.side;
  mv.piece[1] = mover.piece;
  mv.piece_size = 2;
  return mover.side;
}

// The same move on an exact grid alone (the list is not played along).
char play_chunk(PlacementGrid& grid, int x1, int y1, int x2, int y2, GameDraft& draft, DraftMove& mv) {
  const char letter = x1 <= 8 && y1 <= 9 ? grid.at(x1, y1) : 0;
  if (!letter) {
    mv.notation = draft.add_text("????");
    return 0;
  }
  mv.notation = draft.commit(grid.notation_text(draft.room(PlacementGrid::kNotationRoom), x1, y1, x2, y2));
  if (x2 > 8 || y2 > 9) return 0;
  grid.move(x1, y1, x2, y2);
  // An exact grid holds only the fourteen piece letters: red's are the capitals, and a
  // letter's small form sets bit 5 (the side and the piece made without a branch).
  const bool red = static_cast<unsigned char>(letter - 'A') < 26;
  const char side = static_cast<char>('b' + red * ('w' - 'b'));
  mv.piece[0] = side;
  mv.piece[1] = static_cast<char>(letter | 0x20);
  mv.piece_size = 2;
  return side;
}

// A move's id, points and position after it, written into the draft.
void finish_move(GameDraft& draft, DraftMove& mv, long long ply, MoveIdRng& rng, int x1, int y1, int x2,
                 int y2) {
  mv.id = draft.commit(write_ply_id_text(draft.room(21 + 7), ply, rng, 7));
  mv.has_points = true;
  mv.from[0] = static_cast<char>('0' + x1), mv.from[1] = ',', mv.from[2] = static_cast<char>('0' + y1);
  mv.to[0] = static_cast<char>('0' + x2), mv.to[1] = ',', mv.to[2] = static_cast<char>('0' + y2);
}

// A comment tag's text as a move's note ("||" is its line break).
DraftText add_note(GameDraft& draft, std::string_view value) {
  if (value.find("||") == std::string_view::npos) return draft.add_text(value);
  return draft.add_text(replace_all(value, "||", "\r\n"));
}

void add_fen(GameDraft& draft, DraftMove& mv, const PlacementGrid& grid, const PieceList& pieces, char side) {
  if (grid.exact()) {
    mv.fen = draft.commit(grid.fen_text(draft.room(PlacementGrid::kFenTextRoom), side));
  } else {
    mv.fen = draft.add_text(pieces_to_fen(pieces, side));
  }
}

std::string game_kind(std::string_view value) {
  // Cut at / \ 、 ， , and blank.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  auto cut = [&](std::size_t at, std::size_t len) {
    pieces.push_back(value.substr(start, at - start));
    start = at + len;
  };
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '/' || value[i] == '\\' || value[i] == ',' || value[i] == ' ') {
      cut(i, 1);
      i += 1;
    } else if (value.substr(i, 3) == "、" || value.substr(i, 3) == "，") {
      cut(i, 3);
      i += 3;
    } else {
      ++i;
    }
  }
  pieces.push_back(value.substr(start));
  for (std::string_view piece : pieces) {
    piece = trim_unicode(piece);
    if (piece.empty()) continue;
    auto has = [&](std::string_view w) { return piece.find(w) != std::string_view::npos; };
    if (has("排局")) return "排局";
    if (has("残局")) return "残局";
    if (has("中局")) return "中局";
    if (has("布局") || has("开局")) return "布局";
    if (has("全局")) return "全局";
  }
  return {};
}

}  // namespace

// ---- Tag map --------------------------------------------------------------------------------

namespace {

// FNV-1a: tag names are short, so a plain byte loop hashes them faster than a library hash.
std::size_t tag_hash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

void DhtmlxqTags::grow() {
  std::vector<std::uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t at = tag_hash(entries_[i].first) & mask;
    while (slots[at]) at = (at + 1) & mask;
    slots[at] = static_cast<std::uint32_t>(i + 1);
  }
  slots_ = std::move(slots);
}

void DhtmlxqTags::set(std::string_view name, std::string_view value) {
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = tag_hash(name) & mask;
  while (const std::uint32_t used = slots_[at]) {
    if (entries_[used - 1].first == name) {
      entries_[used - 1].second = value;
      return;
    }
    at = (at + 1) & mask;
  }
  slots_[at] = static_cast<std::uint32_t>(entries_.size() + 1);
  entries_.emplace_back(name, value);
}

const std::string_view* DhtmlxqTags::find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = tag_hash(name) & mask;
  while (const std::uint32_t used = slots_[at]) {
    if (entries_[used - 1].first == name) return &entries_[used - 1].second;
    at = (at + 1) & mask;
  }
  return nullptr;
}

std::string_view DhtmlxqTags::get(std::string_view name) const {
  const std::string_view* v = find(name);
  return v ? *v : std::string_view();
}

namespace {

// The first place of `needle` at or after a position, for positions that never go back: a
// match found stays the answer until a later position passes it.
class NextMatch {
 public:
  NextMatch(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t at_or_after(std::size_t from) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = text_.find(needle_, from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_, needle_;
  std::size_t found_ = std::string_view::npos;
  bool searched_ = false;
};

}  // namespace

DhtmlxqTags read_dhtmlxq_tags(std::string_view text) {
  DhtmlxqTags tags;
  for (std::size_t line_start = 0; line_start <= text.size();) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = trim_unicode(text.substr(line_start, line_end - line_start));
    line_start = line_end + 1;
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
    // Every tag of the line: "[name]" then the value up to the next "[/"; a tag whose text
    // up to "[/" holds another DhtmlXQ tag is a wrapper ("[DhtmlXQ]" on a one-line record)
    // and gives no value. The tags are read left to right, so the next "[/" and the next
    // "[DhtmlXQ" are searched for once and kept until the reading passes them: a line of many
    // wrappers before one "[/" stays linear.
    NextMatch closing{line, "[/"}, wrapper{line, "[DhtmlXQ"};
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t open = line.find('[', pos);
      if (open == std::string_view::npos) break;
      if (open + 1 < line.size() && line[open + 1] == '/') {
        pos = open + 1;
        continue;
      }
      std::size_t close = line.find(']', open);
      if (close == std::string_view::npos) break;
      std::string_view name = line.substr(open + 1, close - open - 1);
      std::size_t end = closing.at_or_after(close + 1);
      if (end == std::string_view::npos) break;
      std::string_view value = line.substr(close + 1, end - close - 1);
      // "[DhtmlXQ" cannot overlap the "[/" at `end`, so a match before `end` lies in the value.
      if (std::size_t inner = wrapper.at_or_after(close + 1); inner < end) {
        pos = inner;
        continue;
      }
      tags.set(name, trim_unicode(value));
      std::size_t after = line.find(']', end);
      pos = after == std::string_view::npos ? line.size() : after + 1;
    }
  }
  return tags;
}

// ---- Move tree ------------------------------------------------------------------------------

namespace {

// The move tree into the draft's moves.
void dhtmlxq_tags_to_draft(const DhtmlxqTags& tags, GameDraft& draft) {
  MoveIdRng& rng = thread_move_id_rng();

  // Start position.
  std::string_view binit = tags.get("DhtmlXQ_binit");
  if (binit.empty()) binit = kDefaultBinit;
  PieceList pieces;
  for (std::size_t i = 0; i + 1 < binit.size() && i / 2 < 32; i += 2) {
    char cx = binit[i], cy = binit[i + 1];
    if (!is_digit(cx) || !is_digit(cy) || (cx == '9' && cy == '9')) continue;
    int x = cx - '0', y = cy - '0';
    if (x > 8) continue;
    std::size_t slot = i / 2;
    PieceInfo p;
    p.side = slot < 16 ? 'w' : 'b';
    p.piece = kSlotLetters[slot % 16];
    set_piece_point(p, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
    pieces.push_back(p);
  }

  std::string_view movelist = tags.get("DhtmlXQ_movelist");
  char side = 'w';
  if (movelist.size() >= 2 && is_digit(movelist[0]) && is_digit(movelist[1])) {
    int at = find_piece(pieces, movelist[0] - '0', movelist[1] - '0');
    if (at >= 0 && pieces[static_cast<std::size_t>(at)].side == 'b') side = 'b';
  }

  std::vector<DraftMove>& moves = draft.moves;
  std::vector<long long> ply_of;  // ply of every move, by position
  // Line indexes: ply -> position. The main line's moves are main_pos[1..], each variation's
  // line is kept under its own number.
  std::vector<std::size_t> main_pos{0};
  // A variation's moves have consecutive plies from `first` on and lie one after another in
  // the list from `pos` on.
  struct LineIndex {
    long long first = 0;
    std::size_t pos = 0;
    std::size_t count = 0;
    std::size_t find(long long ply) const {
      if (ply < first || static_cast<unsigned long long>(ply - first) >= count) return kNoMove;
      return pos + static_cast<std::size_t>(ply - first);
    }
  };
  // Keyed by the line's number text, a view into its tag's name: a plain decimal number (no
  // leading zero) below a bound is a place in a list, any other text a key of a map, so that
  // the usual look-up hashes nothing. A line never set reads as a line without moves.
  struct LineIndexes {
    std::size_t bound = 0;
    std::vector<LineIndex> numbered;
    std::unordered_map<std::string_view, LineIndex> named;
    std::optional<std::size_t> number(std::string_view t) const {
      if (t.empty() || t.size() > 9 || (t.size() > 1 && t[0] == '0')) return std::nullopt;
      std::size_t n = 0;
      for (const char c : t) {
        if (!is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (n >= bound) return std::nullopt;
      return n;
    }
    const LineIndex* find(std::string_view t) const {
      if (const auto n = number(t)) return *n < numbered.size() ? &numbered[*n] : nullptr;
      const auto it = named.find(t);
      return it == named.end() ? nullptr : &it->second;
    }
    void set(std::string_view t, const LineIndex& line) {
      if (const auto n = number(t)) {
        if (*n >= numbered.size()) numbered.resize(*n + 1);
        numbered[*n] = line;
      } else {
        named[t] = line;
      }
    }
  };
  LineIndexes branch_index;

  DraftMove root;
  root.id = draft.add_text(kRootMoveId);
  root.fen = draft.add_text(pieces_to_fen(pieces, side));
  moves.push_back(root);
  draft.count_move(moves[0]);
  ply_of.push_back(0);
  // Room for every move the lists can make, so that the move list never moves its moves.
  std::size_t possible = movelist.size() / 4 + 1;
  for (const auto& [name, value] : tags.entries())
    if (name.starts_with("DhtmlXQ_move_")) possible += value.size() / 4;
  ply_of.reserve(possible);
  // An id, a notation and a position per move, and room for the notes.
  draft.reserve(possible, possible * 96 + 4096);

  // Main line. On an exact grid the moves are played on the grid alone and the list keeps the
  // start position (only a grid that is not exact reads it).
  PlacementGrid grid(pieces);
  grid.track_files();  // a move's like pieces on its file are one look-up
  std::size_t prev = 0;
  for (std::size_t m = 1, off = 0; off < movelist.size(); ++m, off += 4) {
    if (off + 4 > movelist.size()) continue;
    const char* chunk = movelist.data() + off;
    int x1 = digit_value(chunk[0]), y1 = digit_value(chunk[1]);
    int x2 = digit_value(chunk[2]), y2 = digit_value(chunk[3]);
    DraftMove& mv = moves.emplace_back();
    if (grid.exact()) {
      play_chunk(grid, x1, y1, x2, y2, draft, mv);
    } else if (play_chunk(pieces, x1, y1, x2, y2, draft, mv)) {
      grid.move(x1, y1, x2, y2);
    }
    side = side == 'w' ? 'b' : 'w';
    finish_move(draft, mv, static_cast<long long>(m), rng, x1, y1, x2, y2);
    add_fen(draft, mv, grid, pieces, side);
    draft.count_move(mv);
    draft.link(static_cast<std::uint32_t>(prev), static_cast<std::uint32_t>(moves.size() - 1));
    prev = moves.size() - 1;
    main_pos.push_back(prev);
    ply_of.push_back(static_cast<long long>(m));
  }
  const std::size_t main_count = main_pos.size() - 1;

  // Variations (their tags, with their values), in ascending order of their own number.
  std::vector<std::pair<std::string_view, std::string_view>> names;
  for (const auto& e : tags.entries())
    if (e.first.starts_with("DhtmlXQ_move_")) names.push_back(e);
  auto own_number = [](std::string_view name) -> std::uint32_t {
    std::size_t us = name.rfind('_');
    return parse_unsigned<std::uint32_t>(name.substr(us + 1)).value_or(0);
  };
  std::vector<std::pair<std::uint32_t, std::size_t>> order;
  order.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) order.emplace_back(own_number(names[i].first), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  branch_index.bound = 4 * names.size() + 64;
  for (const auto& [number, which] : order) {
    const auto [name, value] = names[which];
    std::string_view parts[5];
    if (split_first(name, '_', parts) < 5) continue;
    std::string_view p_text = parts[2];
    auto s = parse_unsigned<std::uint64_t>(parts[3]);
    std::string_view v_text = parts[4];
    if (!s || *s == 0) continue;
    // A variation numbered 0 would take the place of the main line.
    if (v_text == "0") continue;
    std::size_t branch = kNoMove;
    if (p_text == "0") {
      if (*s - 1 > main_count) continue;
      branch = main_pos[static_cast<std::size_t>(*s - 1)];
    } else {
      const LineIndex* line = branch_index.find(p_text);
      if (!line) continue;
      branch = line->find(static_cast<long long>(*s - 1));
      if (branch == kNoMove) continue;
    }

    long long ply = ply_of[branch];
    std::size_t previous = branch;
    LineIndex line_index;
    line_index.first = ply + 1;
    line_index.pos = moves.size();
    // The line's pieces are read once from the position it branches from and then played on;
    // a move that cannot be played ends the line before it changes them.
    PieceList list;
    std::optional<PlacementGrid> line_grid;
    bool have_list = false;
    for (std::size_t off = 0; off + 4 <= value.size(); off += 4) {
      const char* chunk = value.data() + off;
      if (!is_digit(chunk[0]) || !is_digit(chunk[1]) || !is_digit(chunk[2]) || !is_digit(chunk[3])) break;
      if (!have_list) {
        // Our own FEN reads straight into a grid (always exact: the list is not needed then).
        line_grid = PlacementGrid::from_plain_fen(draft.text(moves[branch].fen));
        if (!line_grid) {
          list = fen_to_pieces(draft.text(moves[branch].fen));
          line_grid.emplace(list);
        }
        line_grid->track_files();
        have_list = true;
      }
      int x1 = chunk[0] - '0', y1 = chunk[1] - '0', x2 = chunk[2] - '0', y2 = chunk[3] - '0';
      const std::size_t texts_before = draft.texts_size();
      DraftMove& mv = moves.emplace_back();
      const bool exact = line_grid->exact();
      const char mover_side = exact ? play_chunk(*line_grid, x1, y1, x2, y2, draft, mv)
                                    : play_chunk(list, x1, y1, x2, y2, draft, mv);
      if (!mover_side) {
        moves.pop_back();
        draft.drop_texts_from(texts_before);
        break;
      }
      if (!exact) line_grid->move(x1, y1, x2, y2);
      ++ply;
      finish_move(draft, mv, ply, rng, x1, y1, x2, y2);
      add_fen(draft, mv, *line_grid, list, mover_side == 'w' ? 'b' : 'w');
      draft.count_move(mv);
      ++line_index.count;
      draft.link(static_cast<std::uint32_t>(previous), static_cast<std::uint32_t>(moves.size() - 1));
      previous = moves.size() - 1;
      ply_of.push_back(ply);
    }
    branch_index.set(v_text, line_index);
  }

  // Comments.
  for (const auto& [name, value] : tags.entries()) {
    if (!name.starts_with("DhtmlXQ_comment")) continue;
    if (name == "DhtmlXQ_comment0") {
      draft.set_note(0, add_note(draft, value));
      continue;
    }
    std::string_view parts[3];
    const std::size_t part_count = split_first(name.substr(15), '_', parts);
    std::size_t at = kNoMove;
    if (part_count == 1) {
      auto n = parse_unsigned<std::uint64_t>(parts[0]);
      if (!n || *n == 0 || *n > main_count) continue;
      at = main_pos[static_cast<std::size_t>(*n)];
    } else if (part_count == 2) {
      // The ply exactly as the line index writes it: decimal digits without a leading zero.
      std::string_view n = parts[1];
      if (n.empty() || !all_ascii_digits(n) || (n.size() > 1 && n[0] == '0')) continue;
      auto ply = parse_signed(n);
      if (!ply) continue;
      if (parts[0] == "0") {
        // Line 0 is the main line.
        if (*ply == 0 || static_cast<std::uint64_t>(*ply) > main_count) continue;
        at = main_pos[static_cast<std::size_t>(*ply)];
      } else {
        const LineIndex* line = branch_index.find(parts[0]);
        if (!line) continue;
        at = line->find(*ply);
        if (at == kNoMove) continue;
      }
    } else {
      continue;
    }
    draft.set_note(static_cast<std::uint32_t>(at), add_note(draft, value));
  }
}

}  // namespace

std::vector<Move> dhtmlxq_tags_to_moves(const DhtmlxqTags& tags) {
  GameDraft draft;
  dhtmlxq_tags_to_draft(tags, draft);
  return draft.to_moves();
}

// ---- Reader ---------------------------------------------------------------------------------

std::optional<GameDraft> read_ubb_draft(std::string_view text) {
  if (text.size() > kMaxUbbTextBytes) return std::nullopt;
  if (trim_unicode(text).empty()) return std::nullopt;
  std::optional<GameDraft> out(std::in_place);
  GameDraft& draft = *out;
  draft.header = new_chess_info({});
  if (all_ascii_digits(text)) {
    if (text.size() / 4 > kMaxUbbMoves) return std::nullopt;
    DhtmlxqTags tags;
    tags.set("DhtmlXQ_movelist", text);
    dhtmlxq_tags_to_draft(tags, draft);
    return out;
  }
  DhtmlxqTags tags = read_dhtmlxq_tags(text);
  if (tags.empty()) return std::nullopt;
  if (const std::string_view* ml = tags.find("DhtmlXQ_movelist"))
    if (ml->size() % 4 != 0 || !all_ascii_digits(*ml)) return std::nullopt;
  if (const std::string_view* bi = tags.find("DhtmlXQ_binit"))
    if (bi->size() % 2 != 0 || !all_ascii_digits(*bi)) return std::nullopt;
  {
    // Every four characters of a move list make at most one move.
    std::size_t possible = tags.get("DhtmlXQ_movelist").size() / 4;
    for (const auto& [name, value] : tags.entries())
      if (name.starts_with("DhtmlXQ_move_")) possible += value.size() / 4;
    if (possible > kMaxUbbMoves) return std::nullopt;
  }

  dhtmlxq_tags_to_draft(tags, draft);
  ChessInfo& info = draft.header;
  auto tag = [&](std::string_view key) {
    // "DhtmlXQ_" and the key, looked up without making the name.
    char name[40] = "DhtmlXQ_";
    const std::size_t n = std::min(key.size(), sizeof name - 8);
    std::copy_n(key.data(), n, name + 8);
    return std::string(tags.get(std::string_view(name, 8 + n)));
  };
  info.title = tag("title");
  {
    std::string r = tag("result");
    ParsedResult pr = parse_result_text(r);
    if (pr.recognised) {
      switch (pr.code) {
        case 1: info.result = "1-0"; break;
        case 2: info.result = "0-1"; break;
        case 3: info.result = "1/2-1/2"; break;
        default: info.result = "*"; break;
      }
    } else {
      info.result = r;
    }
  }
  info.red_player = tag("red");
  if (info.red_player.empty()) info.red_player = tag("redname");
  info.black_player = tag("black");
  if (info.black_player.empty()) info.black_player = tag("blackname");
  info.red_team = tag("redteam");
  info.black_team = tag("blackteam");
  info.event = tag("event");
  info.date = tag("date");
  info.site = tag("place");
  info.time_control = tag("timerule");
  info.chess_nature = game_kind(tag("type"));
  info.ecco = extract_ecco_code(tag("open"));
  if (info.ecco.empty()) info.ecco = extract_ecco_code(tag("ecco"));
  info.position = parse_unsigned<std::uint8_t>(tag("position")).value_or(0);
  info.round = tag("round");
  info.table = tag("table");
  return out;
}

std::optional<ChessInfo> parse_ubb_text(std::string_view text) {
  auto draft = read_ubb_draft(text);
  if (!draft) return std::nullopt;
  return draft->to_chess_info();
}

// ---- Writer ---------------------------------------------------------------------------------

namespace {

// Header values must stay on their line, must not close their tag early and must not look
// like the start of another tag.
std::string header_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\r' || c == '\n') {
      out.push_back(' ');
    } else if (c == '[' && (v.substr(i + 1, 1) == "/" || v.substr(i + 1, 7) == "DhtmlXQ")) {
      out.append("［");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_note(std::string_view note) {
  std::string s = replace_all(note, "\r\n", "||");
  s = replace_all(s, "\n", "||");
  s = replace_all(s, "[/", "［/");
  return replace_all(s, "[DhtmlXQ", "［DhtmlXQ");
}

std::string result_word(std::string_view result) {
  std::string_view r = trim_unicode(result);
  if (r.empty() || r == "*" || r == "未知") return "未知";
  if (r == "1-0" || r == "红胜") return "红胜";
  if (r == "0-1" || r == "黑胜") return "黑胜";
  if (r == "1/2-1/2" || r == "0.5" || r == "和" || r == "和棋") return "和棋";
  return std::string(r);
}

std::string kind_word(std::string_view nature) {
  std::string_view n = trim_unicode(nature);
  if (n == "全局" || n == "实战对局" || n == "比赛对局") return "全局";
  if (n == "布局" || n == "开局" || n == "开局库") return "开局";
  if (n == "中局") return "中局";
  if (n == "残局" || n == "残局教案" || n == "残局教学") return "残局";
  if (n == "排局" || n == "排局创作") return "排局";
  return "实战全局/开局";
}

std::string binit_of(std::string_view fen) {
  if (fen == START_FEN) return std::string(kDefaultBinit);
  PieceList pieces = fen_to_pieces(fen);
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const PieceInfo& a, const PieceInfo& b) { return a.column < b.column; });
  std::vector<bool> used(pieces.size(), false);
  std::string out;
  out.reserve(64);
  for (std::size_t slot = 0; slot < 32; ++slot) {
    char want_side = slot < 16 ? 'w' : 'b';
    char want_piece = kSlotLetters[slot % 16];
    bool found = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (used[i] || pieces[i].side != want_side || pieces[i].piece != want_piece) continue;
      used[i] = true;
      out.push_back(static_cast<char>('0' + pieces[i].column));
      out.push_back(static_cast<char>('0' + pieces[i].row));
      found = true;
      break;
    }
    if (!found) out.append("99");
  }
  return out;
}

// The four digits of a move; a point that is not "x,y" with one digit each adds nothing, so a
// damaged move cannot shift every later move of the list.
std::string move_digits(const Move& m) {
  auto point = [](std::string_view p) -> std::string {
    std::string out;
    for (char c : p)
      if (c != ',') out.push_back(c);
    if (out.size() != 2 || !is_digit(out[0]) || !is_digit(out[1])) return {};
    return out;
  };
  std::string from = point(m.from), to = point(m.to);
  if (from.empty() || to.empty()) return {};
  return from + to;
}

void tag_line(std::string& out, std::string_view name, std::string_view content, std::string_view end) {
  out.append("[").append(name).append("]").append(content).append("[/").append(name).append("]").append(end);
}

}  // namespace

std::optional<std::string> ubb_position_refusal(const ChessInfo& info) {
  // The root the writer takes: the last record with its id.
  for (auto m = info.moves.rbegin(); m != info.moves.rend(); ++m)
    if (m->id == kRootMoveId) return piece_slot_refusal(m->fen, "DhtmlXQ");
  return std::nullopt;
}

std::string write_ubb_text(const ChessInfo& info) {
  std::string head;
  head.append("[DhtmlXQ]\n");
  auto h = [&](std::string_view name, std::string_view value) { tag_line(head, name, header_value(value), "\n"); };
  h("DhtmlXQ_ver", "Zentho");
  h("DhtmlXQ_title", info.title);
  h("DhtmlXQ_event", info.event);
  h("DhtmlXQ_date", info.date);
  h("DhtmlXQ_place", info.site);
  h("DhtmlXQ_round", info.round);
  h("DhtmlXQ_table", info.table);
  h("DhtmlXQ_result", result_word(info.result));
  std::string_view ecco = trim_unicode(info.ecco);
  if (!ecco.empty()) {
    std::string open(ecco);
    if (auto names = lookup_ecco_code(ecco)) {
      for (std::string_view part : {trim_unicode(names->opening), trim_unicode(names->variation)})
        if (!part.empty()) open.append(" ").append(part);
    }
    h("DhtmlXQ_open", open);
  }
  h("DhtmlXQ_red", info.red_player);
  h("DhtmlXQ_redteam", info.red_team);
  h("DhtmlXQ_black", info.black_player);
  h("DhtmlXQ_blackteam", info.black_team);
  h("DhtmlXQ_author", info.author);
  h("DhtmlXQ_position", std::to_string(info.position));

  std::string body, comments;
  // Later moves with the same id win.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < info.moves.size(); ++i) index[info.moves[i].id] = i;
  auto root_it = index.find(kRootMoveId);
  if (root_it != index.end()) {
    const std::vector<Move>& moves = info.moves;
    std::vector<bool> visited(moves.size(), false);
    auto lookup = [&](const std::string& id) -> std::size_t {
      auto it = index.find(id);
      return it == index.end() ? kNoMove : it->second;
    };
    // A variation start waiting to be written: its move, its depth from the root and the
    // number text of the line it branches from.
    struct Pending {
      std::size_t move;
      std::size_t depth;
      std::string parent;
    };
    using Group = std::vector<std::size_t>;
    // Follows the main continuation from `start` (already taken), appending move digits and
    // note lines; collects the groups of alternatives met on the way.
    auto walk = [&](std::size_t start, std::size_t depth, bool include_start, std::string& digits,
                    std::string_view line_no, std::vector<std::pair<Group, std::size_t>>& groups) {
      std::size_t cur = start;
      std::size_t d = depth;
      auto add_move = [&](std::size_t at, std::size_t dd) {
        digits.append(move_digits(moves[at]));
        if (!moves[at].note.empty()) {
          std::string name = "DhtmlXQ_comment";
          if (!line_no.empty()) name.append(line_no).append("_");
          name.append(std::to_string(dd));
          tag_line(comments, name, escape_note(moves[at].note), "\r\n");
        }
      };
      if (include_start) add_move(cur, d);
      while (true) {
        auto ids = next_ids(moves[cur]);
        if (ids.empty()) break;
        if (ids.size() > 1) {
          Group g;
          for (std::size_t k = 1; k < ids.size(); ++k) {
            std::size_t alt = lookup(ids[k]);
            if (alt != kNoMove && !visited[alt]) g.push_back(alt);
          }
          if (!g.empty()) groups.emplace_back(std::move(g), d + 1);
        }
        std::size_t nxt = lookup(ids[0]);
        if (nxt == kNoMove || visited[nxt]) break;
        visited[nxt] = true;
        cur = nxt;
        ++d;
        add_move(cur, d);
      }
    };
    auto pending_of = [](const std::vector<std::pair<Group, std::size_t>>& groups, const std::string& parent) {
      // Processing order: last group first, inside a group in list order.
      std::vector<Pending> order;
      for (auto g = groups.rbegin(); g != groups.rend(); ++g)
        for (std::size_t m : g->first) order.push_back(Pending{m, g->second, parent});
      return order;
    };

    const Move& root = moves[root_it->second];
    visited[root_it->second] = true;
    tag_line(body, "DhtmlXQ_binit", binit_of(root.fen), "\r\n");
    tag_line(comments, "DhtmlXQ_comment0", escape_note(root.note), "\r\n");
    std::string main_digits;
    std::vector<std::pair<Group, std::size_t>> main_groups;
    walk(root_it->second, 0, false, main_digits, "", main_groups);
    tag_line(body, "DhtmlXQ_movelist", main_digits, "\r\n");

    std::vector<Pending> stack;
    {
      auto order = pending_of(main_groups, "0");
      stack.assign(order.rbegin(), order.rend());
    }
    unsigned counter = 0;
    while (!stack.empty()) {
      Pending p = std::move(stack.back());
      stack.pop_back();
      if (visited[p.move]) continue;
      visited[p.move] = true;
      ++counter;
      std::string v = std::to_string(counter);
      std::string digits;
      std::vector<std::pair<Group, std::size_t>> groups;
      walk(p.move, p.depth, true, digits, v, groups);
      tag_line(body, "DhtmlXQ_move_" + p.parent + "_" + std::to_string(p.depth) + "_" + v, digits, "\r\n");
      auto order = pending_of(groups, v);
      for (auto it = order.rbegin(); it != order.rend(); ++it) stack.push_back(*it);
    }
  }

  std::string tail;
  auto t = [&](std::string_view name, std::string_view value) { tag_line(tail, name, header_value(value), "\n"); };
  t("DhtmlXQ_type", kind_word(info.chess_nature));
  t("DhtmlXQ_timerule", info.time_control);
  t("DhtmlXQ_generator", "Zentho");
  tail.append("[/DhtmlXQ]");
  return head + body + comments + tail;
}

std::vector<std::string_view> find_dhtmlxq_blocks(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kWrappers[] = {
      {"[DhtmlXQ]", "[/DhtmlXQ]"}, {"[DhtmlXQiFrame]", "[/DhtmlXQiFrame]"}};
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = std::string_view::npos;
    const std::pair<std::string_view, std::string_view>* wrapper = nullptr;
    for (const auto& w : kWrappers) {
      std::size_t at = text.find(w.first, pos);
      if (at < start) start = at, wrapper = &w;
    }
    if (!wrapper) break;
    std::size_t close = text.find(wrapper->second, start + wrapper->first.size());
    std::size_t end = close == std::string_view::npos ? text.size() : close + wrapper->second.size();
    out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::string dhtmlxq_from_html(std::string_view block) {
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
  std::string out;
  out.reserve(block.size());
  std::size_t i = 0;
  while (i < block.size()) {
    char c = block[i];
    if (c == '<') {
      std::size_t close = block.find('>', i + 1);
      if (close == std::string_view::npos) {
        out.append(block.substr(i));
        break;
      }
      out.push_back('\n');
      i = close + 1;
      continue;
    }
    if (c == '&') {
      std::size_t semi = block.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= 10) {
        std::string_view name = block.substr(i + 1, semi - i - 1);
        std::optional<char32_t> cp;
        if (name.size() >= 2 && name[0] == '#') {
          bool hex = name[1] == 'x' || name[1] == 'X';
          std::string_view digits = name.substr(hex ? 2 : 1);
          char32_t v = 0;
          bool ok = !digits.empty();
          for (char d : digits) {
            int k = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                                     : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
            if (k < 0 || v > 0x10FFFF) {
              ok = false;
              break;
            }
            v = v * (hex ? 16 : 10) + static_cast<char32_t>(k);
          }
          if (ok && v > 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
        } else {
          for (const auto& [n, v] : kNamed)
            if (name == n) cp = v;
        }
        if (cp) {
          append_utf8(out, *cp);
          i = semi + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace zentho::records
