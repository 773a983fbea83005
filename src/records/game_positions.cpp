/*
 * Groups a game's records by the hash of their position and collects the moves that lead on from
 * each. A first pass indexes records by id, a second follows the main line from the root, and a
 * third reads each position and sorts the moves of its children into main-line and other
 * continuations. Records with the same position share one entry, so transpositions are merged.
 */
#include "records/game_positions.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "records/chess_board.h"

namespace zentho::records {

namespace {

// "x,y" as a square x + 9 * y; nothing when unreadable or off the board.
std::optional<int> read_point(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int> {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int v = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      // Growth stops once the value reaches 1000, so a long row of digits cannot overflow, while
      // the remaining characters are still checked.
      if (v < 1000) v = v * 10 + (c - '0');  // anything this large is off the board
    }
    return v;
  };
  const auto x = number(text.substr(0, comma));
  const auto y = number(text.substr(comma + 1));
  if (!x || !y || *x >= 9 || *y >= 10) return std::nullopt;
  // The point 7,7 gives 7 + 9 * 7 = 70. Squares run from 0 to 89.
  return *x + 9 * *y;
}

void sort_unique(std::vector<std::uint64_t>& v) {
  std::sort(v.begin(), v.end());
  // std::unique drops only neighbouring equals, which is why the sort comes first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::vector<std::string> next_ids_list(const Move& move) {
  const auto ids = next_ids(move);
  return {ids.begin(), ids.end()};
}

std::vector<GamePosition> collect_game_positions(const std::vector<Move>& moves) {
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(moves.size());
  // With duplicate ids the first record wins, as emplace does not overwrite. The keys are views
  // into moves, which must stay unchanged while the map is used.
  for (std::size_t i = 0; i < moves.size(); ++i) by_id.emplace(moves[i].id, i);

  // Main line: from the root along the first next id, cycle-safe.
  std::unordered_set<std::string_view> main_line;
  if (auto it = by_id.find(kRootMoveId); it != by_id.end()) {
    std::size_t cur = it->second;
    while (true) {
      // An id that is already in the set means the links form a loop, and the walk ends.
      if (!main_line.insert(moves[cur].id).second) break;
      const auto ids = next_ids(moves[cur]);
      if (ids.empty()) break;
      const auto nx = by_id.find(ids[0]);
      if (nx == by_id.end() || main_line.count(ids[0])) break;
      cur = nx->second;
    }
  }

  std::unordered_map<std::uint64_t, GamePosition> positions;
  for (const Move& rec : moves) {
    const auto board = parse_fen_board(rec.fen);
    // A record with an unreadable FEN gives no position, but the main line still runs through it.
    if (!board) continue;
    const std::uint64_t hash = board_zobrist_hash(*board);
    GamePosition& pos = positions[hash];
    pos.fen_hash = hash;
    const bool on_main = main_line.count(rec.id) > 0;
    if (on_main) pos.main_seen = true;
    const auto ids = next_ids(rec);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto nx = by_id.find(ids[i]);
      if (nx == by_id.end()) continue;
      const Move& child = moves[nx->second];
      const auto from = read_point(child.from);
      const auto to = read_point(child.to);
      if (!from || !to || *from == *to) continue;
      // The board array starts at the opposite row: square 70 is x 7, y 7 and is read at (9 - 7) *
      // 9 + 7 = 25.
      auto cell = [&](int sq) { return (*board)[(9 - sq / 9) * 9 + sq % 9]; };
      const PieceCode fp = cell(*from);
      const PieceCode tp = cell(*to);
      // The move must start from a piece of the side to move and must not land on one of the same
      // colour.
      if (fp == 0 || piece_color(fp) != board->side()) continue;
      if (tp != 0 && piece_color(tp) == board->side()) continue;
      // There are 90 squares, so each pair gets its own code: from 70 to 67 is 70 * 90 + 67 =
      // 6367.
      const std::uint64_t code = static_cast<std::uint64_t>(*from) * 90 + static_cast<std::uint64_t>(*to);
      // Only the first next id of a main-line record continues the main line. If the position
      // occurs again elsewhere, the same code can also end up in reference.
      if (on_main && i == 0 && main_line.count(child.id))
        pos.next.push_back(code);
      else
        pos.reference.push_back(code);
    }
  }

  std::vector<GamePosition> out;
  out.reserve(positions.size());
  for (auto& [hash, pos] : positions) {
    sort_unique(pos.next);
    sort_unique(pos.reference);
    out.push_back(std::move(pos));
  }
  // The map's order is unspecified, so sorting by hash makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const GamePosition& a, const GamePosition& b) { return a.fen_hash < b.fen_hash; });
  return out;
}

}  // namespace zentho::records
