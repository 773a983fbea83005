/*
 * Replays the coordinate moves of one text line on a single piece list and records the position
 * after each. The first two words give the starting position, and every move changes the list the
 * next one reads, so order matters. One bad word ends the run with an error, and no partial list
 * is returned.
 */
#include "records/game_from_fen.h"

#include <chrono>
#include <random>
#include <string>

#include "records/chess_board.h"
#include "records/chess_util.h"

namespace zentho::records {

namespace {

std::string point_text(int column, int row) { return std::to_string(column) + "," + std::to_string(row); }

}  // namespace

Result<std::vector<Move>> parse_fen_moves_text(std::string_view text) {
  if (text.find("moves") == std::string_view::npos) return Err{"无moves类型Fen码得不到棋步！"};
  const auto words = split_unicode_words(text);
  std::string fen;
  fen.append(words.size() > 0 ? words[0] : std::string_view());
  fen.push_back(' ');
  fen.append(words.size() > 1 ? words[1] : std::string_view());

  PieceList pieces = fen_to_pieces(fen);
  // A missing side word counts as black, as does anything other than w.
  char side = (words.size() > 1 && words[1] == "w") ? 'w' : 'b';

  std::vector<Move> list;
  Move root;
  root.id = std::string(kRootMoveId);
  root.fen = fen;
  list.push_back(std::move(root));

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::mt19937_64 rng(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));

  // Words 0 to 2 are the placement, the side and the word moves, so the first move is word 3 and
  // its id starts with 3 - 2 = 1.
  for (std::size_t w = 3; w < words.size(); ++w) {
    const auto m = parse_iccs_move(words[w]);
    if (!m) return Err{"数据错误！"};
    const long fc = static_cast<long>(m->from_file) - 'a';
    const long tc = static_cast<long>(m->to_file) - 'a';
    if (fc < 0 || fc > 8 || tc < 0 || tc > 8) return Err{"数据错误！"};
    const auto fcol = static_cast<std::uint8_t>(fc);
    const auto tcol = static_cast<std::uint8_t>(tc);
    // Rows run opposite to ranks: h2e2 goes from column 7, row 7 to column 4, row 7.
    const auto frow = static_cast<std::uint8_t>(9 - m->from_rank);
    const auto trow = static_cast<std::uint8_t>(9 - m->to_rank);
    // Without this test the moving piece would also be found as the captured one and be removed.
    if (fcol == tcol && frow == trow) return Err{"数据错误！"};
    const auto notation = chinese_move_notation(fcol, frow, tcol, trow, pieces);
    if (!notation) return Err{"数据错误！"};

    auto find_at = [&pieces](std::uint8_t col, std::uint8_t row) -> std::size_t {
      for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].column == col && pieces[i].row == row) return i;
      return pieces.size();
    };
    std::size_t mover = find_at(fcol, frow);
    const std::size_t captured = find_at(tcol, trow);
    if (captured < pieces.size()) {
      remove_piece_at(pieces, captured);
      // Removal closes the gap in the list: after capturing index 3, a mover at index 7 is at
      // index 6.
      if (captured < mover) --mover;
    }
    PieceInfo& p = pieces[mover];
    set_piece_point(p, tcol, trow);
    side = side == 'w' ? 'b' : 'w';

    Move rec;
    rec.id = std::to_string(w - 2) + "." + random_alnum(rng, 6);
    rec.from = point_text(fcol, frow);
    rec.to = point_text(tcol, trow);
    rec.piece = std::string{p.side, p.piece};
    rec.notation = to_fullwidth_digits(*notation);
    rec.fen = pieces_to_fen(pieces, side);
    // The link is set before push_back, which may reallocate the list and leave prev dangling.
    Move& prev = list.back();
    if (!prev.next) prev.next = Next{rec.id};
    list.push_back(std::move(rec));
  }
  return list;
}

}  // namespace zentho::records
