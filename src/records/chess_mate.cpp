#include "records/chess_mate.h"

#include <vector>

#include "records/chess_util.h"
#include "records/rules_tables.h"

namespace zentho::records {

namespace {

// One node of the depth-first search, kept on an explicit stack.
struct Frame {
  Board board;
  std::uint8_t depth = 0;
  bool mover = false;  // mating side to move
  bool quiet = false;  // quiet moves allowed at this (mating-side) node
  int defender_king = -1;  // mating side: the defender's king square
  bool attacked = false;   // and whether it is attacked already
  MoveList moves;
  std::size_t next = 0;     // index of the move being tried
  bool have_line = false;   // defender: the kept line of the first defence
  MoveList line;
};

}  // namespace

std::optional<MoveList> search_forced_mate(const Board& root, std::uint8_t root_depth, bool root_mover,
                                           bool root_quiet_ok, bool checks_only, std::uint32_t& counter) {
  std::vector<Frame> stack;
  stack.reserve(static_cast<std::size_t>(root_depth) + 1);
  std::size_t top = 0;  // frames in use

  // Result handed from a finished frame to its parent.
  bool child_done = false;
  std::optional<MoveList> child_result;
  bool aborted = false;

  auto enter = [&](const Board& b, std::uint8_t depth, bool mover, bool quiet_ok) -> bool {
    ++counter;
    if (counter > MATE_NODE_BUDGET - 1) {
      aborted = true;
      return false;
    }
    if (stack.size() <= top) stack.emplace_back();
    Frame& f = stack[top++];
    f.board = b;
    f.depth = depth;
    f.mover = mover;
    f.quiet = quiet_ok || !checks_only;
    detail::legal_moves_into(b, f.moves);
    f.next = 0;
    if (mover) {
      f.defender_king = detail::king_square(b, b.side() ^ COLOR_MASK);
      f.attacked = f.defender_king >= 0 && detail::attacked_by(b, f.defender_king, b.side());
    }
    f.have_line = false;
    f.line.clear();
    return true;
  };
  auto finish = [&](std::optional<MoveList> result) {
    --top;
    child_done = true;
    child_result = std::move(result);
  };

  if (!enter(root, root_depth, root_mover, root_quiet_ok)) return std::nullopt;

  while (top > 0) {
    Frame& f = stack[top - 1];
    if (f.mover) {
      if (child_done) {
        child_done = false;
        if (aborted) return std::nullopt;
        if (child_result) {
          MoveList line;
          line.reserve(child_result->size() + 1);
          line.push_back(f.moves[f.next]);
          line.insert(line.end(), child_result->begin(), child_result->end());
          finish(std::move(line));
          continue;
        }
        ++f.next;
      }
      bool pushed = false;
      bool found = false;
      while (f.next < f.moves.size()) {
        const BoardMove m = f.moves[f.next];
        const Board after = board_after_move(f.board, m);
        // The defender's king and whether it is attacked serve both the
        // reply test and the check test.
        const int dk = detail::king_square(after, after.side());
        const bool check = dk < 0 || (dk == f.defender_king ? detail::attack_after_move(after, m.first, m.second, dk, f.attacked)
                                                : detail::attacked_by(after, dk, f.board.side()));
        if (dk < 0 || !detail::has_legal_move_with(after, dk, check)) {
          found = true;
          break;
        }
        if (f.depth >= 2 && (f.quiet || check)) {
          const std::uint8_t d = static_cast<std::uint8_t>(f.depth - 1);
          if (!enter(after, d, false, false)) return std::nullopt;
          pushed = true;
          break;
        }
        ++f.next;
      }
      if (pushed) continue;
      if (found) {
        finish(MoveList{f.moves[f.next]});
        continue;
      }
      finish(std::nullopt);
    } else {
      if (child_done) {
        child_done = false;
        if (aborted) return std::nullopt;
        if (!child_result) {
          finish(std::nullopt);
          continue;
        }
        if (!f.have_line) {
          f.have_line = true;
          f.line = std::move(*child_result);
        }
        ++f.next;
      }
      if (f.next >= f.moves.size()) {
        // No defence left (also: no legal move at all, the empty line).
        finish(f.have_line ? std::move(f.line) : MoveList{});
        continue;
      }
      const Board after = board_after_move(f.board, f.moves[f.next]);
      const std::uint8_t d = static_cast<std::uint8_t>(f.depth - 1);
      if (!enter(after, d, true, false)) return std::nullopt;
    }
  }
  return child_result;
}

Result<nlohmann::json> mate_check_report(const std::string& fen, const std::optional<std::string>& side,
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
    for (int depth = 1; depth <= limit; depth += 2) {
      line = search_forced_mate(board, static_cast<std::uint8_t>(depth), true, true, !exact, counter);
      if (line) break;
      if (counter >= MATE_NODE_BUDGET) break;
    }
  }

  nlohmann::json legal = nlohmann::json::array();
  for (const auto& [from, to] : moves) legal.push_back(move_to_iccs(from, to));
  const bool dead = moves.empty();
  nlohmann::json out;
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
