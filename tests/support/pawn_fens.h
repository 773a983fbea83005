#pragma once
// Distinct positions for position-database tests and benchmarks: the black king on d10, the red
// king on e1 and `pawns` red pawns on the 72 cells of the eight ranks between them, in every
// combination in order, each with red and then (both_sides) black to move.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace zentho::testing {

inline std::vector<std::string> pawn_fens(int pawns, std::size_t n, bool both_sides = true) {
  std::vector<std::string> out;
  out.reserve(n);
  std::vector<int> at(static_cast<std::size_t>(pawns));
  for (int i = 0; i < pawns; ++i) at[static_cast<std::size_t>(i)] = i;
  while (out.size() < n) {
    std::string fen = "3k5/";
    for (int r = 0; r < 8; ++r) {
      int empty = 0;
      for (int x = 0; x < 9; ++x) {
        if (std::find(at.begin(), at.end(), r * 9 + x) != at.end()) {
          if (empty) fen += std::to_string(empty);
          empty = 0;
          fen += 'P';
        } else {
          ++empty;
        }
      }
      if (empty) fen += std::to_string(empty);
      fen += '/';
    }
    out.push_back(fen + "4K4 w");
    if (both_sides && out.size() < n) out.push_back(fen + "4K4 b");
    // The next combination.
    int i = pawns - 1;
    while (i >= 0 && at[static_cast<std::size_t>(i)] == 72 - pawns + i) --i;
    if (i < 0) break;
    ++at[static_cast<std::size_t>(i)];
    for (int j = i + 1; j < pawns; ++j) at[static_cast<std::size_t>(j)] = at[static_cast<std::size_t>(j - 1)] + 1;
  }
  return out;
}

}  // namespace zentho::testing
