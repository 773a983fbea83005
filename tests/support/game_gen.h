/*
 * Grows a game as a flat list of moves in which each move names its continuations by id. One
 * lambda adds the moves after the root, first along the main line and then from random branching
 * points. tree_shape turns a game into lines that can be compared, and main_line_only reduces it
 * to a single line for comparison with results that hold no variations.
 */
#pragma once
// Random legal games with variations and notes, and a shape of a game tree that ignores
// move ids, for round-trip tests and benchmarks.

#include <random>
#include <string>
#include <vector>

#include "records/chess_board.h"
#include "records/chess_info.h"
#include "records/chess_rules.h"
#include "records/file_zt.h"
#include "records/move_tree.h"

namespace zentho::testing {

using records::Board;
using records::ChessInfo;
using records::Move;

// Squares run row by row, nine to a row, and the row is flipped: 0 gives "0,9", 64 gives "1,2" and
// 89 gives "8,0".
inline std::string square_point(int s) { return std::to_string(s % 9) + "," + std::to_string(9 - s / 9); }

struct GenOptions {
  // An upper limit, since the main line ends early when no move can be added.
  int plies = 40;
  int variations = 3;
  // Counts the moves after the branching one, so a variation has up to 7 moves by default.
  int variation_plies = 6;
  // Turning notes off also skips their random draws, so the same seed then leads to different
  // moves.
  bool notes = true;
};

// A game from the start position: a main line of legal moves, then variations branching at
// random moves of what is already there.
inline ChessInfo random_game(std::mt19937& rng, const GenOptions& opt, std::size_t serial = 0) {
  ChessInfo info = records::new_chess_info({});
  info.title = "对局 " + std::to_string(serial);
  info.red_player = "红方" + std::to_string(serial % 97);
  info.black_player = "黑方";
  info.event = "测试赛";
  info.date = "2024-01-0" + std::to_string(1 + serial % 9);
  info.result = (serial % 3 == 0) ? "1-0" : (serial % 3 == 1 ? "0-1" : "1/2-1/2");
  // boards and depth run parallel to info.moves: entry i of each belongs to move i, so all three
  // must grow together.
  std::vector<Board> boards;
  std::vector<std::size_t> depth;
  Move root;
  root.id = "root";
  Board start = *records::parse_fen_board(records::START_FEN);
  root.fen = records::board_to_fen(start);
  if (opt.notes) root.note = "开局说明\r\n第二行";
  info.moves.push_back(root);
  boards.push_back(start);
  depth.push_back(0);
  std::size_t counter = 0;
  // Adds one random legal move below parent and returns its index, or kNoMove when there is no
  // legal move or eight draws all hit existing continuations.
  auto add_child = [&](std::size_t parent, bool allow_existing) -> std::size_t {
    const Board& b = boards[parent];
    auto legal = records::legal_moves(b);
    if (legal.empty()) return records::kNoMove;
    auto existing = records::next_ids(info.moves[parent]);
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto mv = legal[std::uniform_int_distribution<std::size_t>(0, legal.size() - 1)(rng)];
      std::string from = square_point(mv.first), to = square_point(mv.second);
      bool dup = false;
      for (const auto& id : existing)
        for (const Move& m : info.moves)
          if (m.id == id && m.from == from && m.to == to) dup = true;
      if (dup && !allow_existing) continue;
      Move m;
      // The counter makes the id unique across the game; the depth is only a prefix. After 40 main
      // line moves, a variation from the root starts with "1.41".
      m.id = std::to_string(depth[parent] + 1) + "." + std::to_string(++counter);
      m.from = from;
      m.to = to;
      m.piece = records::piece_code_text(b[mv.first]);
      m.notation = records::board_move_notation(b, mv.first, mv.second);
      Board after = records::board_after_move(b, mv);
      m.fen = records::board_to_fen(after);
      if (opt.notes && std::uniform_int_distribution<int>(0, 4)(rng) == 0)
        m.note = "注释 " + std::to_string(counter) + (counter % 2 ? "\r\n换行" : "");
      // The new id goes last, so the first continuation, and with it the main line, stays as it
      // was.
      std::vector<std::string> ids(existing.begin(), existing.end());
      ids.push_back(m.id);
      info.moves[parent].next = records::make_next(ids);
      info.moves.push_back(std::move(m));
      // b refers into boards and may dangle after this push, so everything read from it comes
      // earlier.
      boards.push_back(after);
      depth.push_back(depth[parent] + 1);
      return info.moves.size() - 1;
    }
    return records::kNoMove;
  };
  std::size_t cur = 0;
  for (int i = 0; i < opt.plies; ++i) {
    std::size_t n = add_child(cur, false);
    if (n == records::kNoMove) break;
    cur = n;
  }
  for (int v = 0; v < opt.variations && info.moves.size() > 1; ++v) {
    // The newest move is left out: 41 entries give 0 to 39. The loop's size check keeps the
    // subtraction from wrapping. A later pick can land on an older leaf and lengthen that line
    // instead of branching.
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, info.moves.size() - 2)(rng);
    std::size_t n = add_child(at, false);
    for (int i = 0; n != records::kNoMove && i < opt.variation_plies; ++i) {
      std::size_t next = add_child(n, false);
      if (next == records::kNoMove) break;
      n = next;
    }
  }
  return info;
}

// Pre-order walk of the tree from the root, children in order, as one line per move:
// depth, from, to, piece, notation, fen, note and the number of continuations.
inline std::vector<std::string> tree_shape(const ChessInfo& info, bool with_notes = true,
                                           bool with_notation = true) {
  std::vector<std::string> out;
  records::MoveIndex index(info.moves);
  records::walk_move_tree(info.moves, index, [&](const records::MoveVisit& v) {
    const Move& m = info.moves[v.index];
    // Ids are left out because a round trip may renumber them; depth and continuation count carry
    // the structure instead. A switched-off field is left blank, so the line layout stays the
    // same.
    out.push_back(std::to_string(v.depth) + " " + m.from + " " + m.to + " " + m.piece + " " + (with_notation ? m.notation : std::string()) + " " +
                  m.fen + " [" + (with_notes ? m.note : std::string()) + "] " +
                  std::to_string(records::next_ids(m).size()));
    return true;
  });
  return out;
}

// Only the main line.
inline ChessInfo main_line_only(const ChessInfo& info) {
  ChessInfo out = info;
  out.moves.clear();
  records::MoveIndex index(info.moves);
  for (std::size_t i : records::main_line(info.moves, index)) {
    Move m = info.moves[i];
    auto ids = records::next_ids(m);
    // Drops the ids of the variations, which would otherwise name moves that are not in the copy.
    if (!ids.empty()) m.next = ids[0];
    out.moves.push_back(std::move(m));
  }
  if (!out.moves.empty()) out.moves.back().next.reset();
  return out;
}

}  // namespace zentho::testing
