/*
 * Turns the letters read from a picture into a board and finds the first reason why a board cannot
 * arise in play. The picture is turned upside down once, in grid_to_board; all later code counts
 * ranks from red's side. check_recognized_position asks piece_may_stand about each piece while it
 * counts them, and judges the counts and the facing kings only when no piece stands wrongly.
 * Nothing is kept between calls.
 */
#include "recognition/board_check.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace zentho::recognition {

using records::Board;
namespace r = records;

Board grid_to_board(const std::array<char32_t, 90>& cells) {
  Board b{};
  for (int row = 0; row < 10; ++row)
    for (int col = 0; col < 9; ++col) {
      r::PieceCode code = 0;
      switch (cells[static_cast<std::size_t>(row * 9 + col)]) {
        case U'K': code = r::RED | r::KING; break;
        case U'A': code = r::RED | r::ADVISOR; break;
        case U'B': code = r::RED | r::ELEPHANT; break;
        case U'N': code = r::RED | r::HORSE; break;
        case U'R': code = r::RED | r::CHARIOT; break;
        case U'C': code = r::RED | r::CANNON; break;
        case U'P': code = r::RED | r::SOLDIER; break;
        case U'k': code = r::BLACK | r::KING; break;
        case U'a': code = r::BLACK | r::ADVISOR; break;
        case U'b': code = r::BLACK | r::ELEPHANT; break;
        case U'n': code = r::BLACK | r::HORSE; break;
        case U'r': code = r::BLACK | r::CHARIOT; break;
        case U'c': code = r::BLACK | r::CANNON; break;
        case U'p': code = r::BLACK | r::SOLDIER; break;
        default: break;
      }
      // Row 0, column 4 lands at index 85 (rank 9), and row 9, column 4 at index 4 (rank 0).
      b[(9 - row) * 9 + col] = code;
    }
  b[r::SIDE_BYTE] = r::RED;
  return b;
}

std::string piece_name_cn(bool red, int type) {
  static const char* const kRed[] = {"帅", "仕", "相", "马", "车", "炮", "兵"};
  static const char* const kBlack[] = {"将", "士", "象", "马", "车", "炮", "卒"};
  if (type < 1 || type > 7) return "棋子";
  return red ? kRed[type - 1] : kBlack[type - 1];
}

namespace {

using Point = std::pair<int, int>;  // (file, rank)

// The black tables here and below are the red ones mirrored, rank becoming 9 - rank; a change to
// one colour needs the same change to the other.
constexpr Point kAdvisorRed[] = {{3, 0}, {4, 1}, {5, 0}, {3, 2}, {5, 2}};
constexpr Point kAdvisorBlack[] = {{3, 9}, {4, 8}, {5, 9}, {3, 7}, {5, 7}};
constexpr Point kElephantRed[] = {{0, 2}, {2, 0}, {2, 4}, {4, 2}, {6, 0}, {6, 4}, {8, 2}};
constexpr Point kElephantBlack[] = {{0, 7}, {2, 9}, {2, 5}, {4, 7}, {6, 9}, {6, 5}, {8, 7}};
// Indexed by piece type; entry 0 stands for no piece, and the others add up to the 16 pieces of
// one side.
constexpr int kLimits[8] = {0, 1, 2, 2, 2, 2, 2, 5};

template <std::size_t N>
bool on(const Point (&table)[N], int file, int rank) {
  return std::find(std::begin(table), std::end(table), Point{file, rank}) != std::end(table);
}

}  // namespace

bool piece_may_stand(bool red, int type, int file, int rank) {
  switch (type) {
    case r::KING: return file >= 3 && file <= 5 && (red ? rank <= 2 : rank >= 7);
    case r::ADVISOR: return red ? on(kAdvisorRed, file, rank) : on(kAdvisorBlack, file, rank);
    case r::ELEPHANT: return red ? on(kElephantRed, file, rank) : on(kElephantBlack, file, rank);
    case r::SOLDIER: {
      // A soldier starts on an even file and cannot step sideways before it crosses the river. So
      // red on file 3 is refused at rank 4 but accepted at rank 5.
      const bool behind = red ? rank < 3 : rank > 6;
      const bool own_side = red ? rank <= 4 : rank >= 5;
      return !behind && !(own_side && file % 2 != 0);
    }
    default: return true;
  }
}

int max_pieces(int type) { return type >= 1 && type <= 7 ? kLimits[type] : 0; }

std::optional<std::string> check_recognized_position(const Board& board) {
  int counts[2][8] = {};
  for (int i = 0; i < 90; ++i) {
    const r::PieceCode code = board.cells[static_cast<std::size_t>(i)];
    if (code == 0) continue;
    const bool red = r::piece_color(code) == r::RED;
    const int type = r::piece_type(code);
    const int rank = i / 9, file = i % 9;
    ++counts[red ? 0 : 1][type];
    if (piece_may_stand(red, type, file, rank)) continue;
    const std::string name = piece_name_cn(red, type);
    // Types without a placement rule never get here, so the default case is the soldier.
    switch (type) {
      case r::KING: return fmt::format("{}不在九宫内", name);
      case r::ADVISOR: return fmt::format("{}不在九宫的那五个点上", name);
      case r::ELEPHANT: return fmt::format("{}不在自己的田字点上（过河或位置错了）", name);
      default: return fmt::format("{}位置不对（退后了或不在兵位上）", name);
    }
  }
  for (int side = 0; side < 2; ++side) {
    const bool red = side == 0;
    // kLimits holds upper bounds only, so a missing king needs its own test.
    if (counts[side][r::KING] == 0) return fmt::format("缺少{}", red ? "红帅" : "黑将");
    for (int type = 1; type <= 7; ++type)
      if (counts[side][type] > kLimits[type])
        return fmt::format("{}{} 有 {} 个（最多 {} 个）", red ? "红" : "黑", piece_name_cn(red, type), counts[side][type],
                           kLimits[type]);
  }
  // Walks up the file and compares each piece with the nearest one beneath it. With kings on ranks
  // 0 and 9 and a cannon on rank 4, the pairs are king-cannon and cannon-king, so nothing is
  // reported.
  for (int file = 0; file < 9; ++file) {
    r::PieceCode below = 0;
    for (int rank = 0; rank < 10; ++rank) {
      const r::PieceCode code = board.cells[static_cast<std::size_t>(rank * 9 + file)];
      if (code == 0) continue;
      if (below && r::piece_type(below) == r::KING && r::piece_type(code) == r::KING &&
          r::piece_color(below) != r::piece_color(code))
        return std::string("将帅照面（中间无子）");
      below = code;
    }
  }
  return std::nullopt;
}

}  // namespace zentho::recognition
