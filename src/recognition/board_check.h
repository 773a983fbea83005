#pragma once
// What a recogniser answers, and the check that stands between it and the user: recognised
// cell letters to a board, and the first thing about a board that no game can reach.

#include "records/chess_board.h"

#include <array>
#include <optional>
#include <string>

namespace zentho::recognition {

// 10 rows × 9 columns, row 0 at the top of the picture, column 0 at its left.
struct RecognizedGrid {
  std::array<char32_t, 90> cells{};
  std::array<float, 90> scores{};
  records::Board board;
  // The keypoint model's weakest corner peak (a probability); 1 where no corners were sought.
  float corner_score = 1;
};

// Picture row r goes to rank 9 - r; K A B N R C P / k a b n r c p are pieces, every other
// letter an empty point; red to move.
records::Board grid_to_board(const std::array<char32_t, 90>& cells);

// Nothing for a plausible board, else the text of the first problem (position rules point by
// point, then missing kings and counts per colour, then facing kings). The side is not read.
std::optional<std::string> check_recognized_position(const records::Board& board);

// Whether a piece of this colour and type (1..7) can stand on (file, rank) in a game: kings in
// the palace, advisors and elephants on their own points, soldiers never behind their first
// points; the others anywhere.
bool piece_may_stand(bool red, int type, int file, int rank);

// How many pieces of a type (1..7) one side has at most.
int max_pieces(int type);

// 帅 仕 相 马 车 炮 兵 / 将 士 象 马 车 炮 卒 by type 1..7; "棋子" for any other type.
std::string piece_name_cn(bool red, int type);

}  // namespace zentho::recognition
