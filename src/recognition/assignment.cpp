/*
 * Adds rows one at a time: each search grows outward from the new row until it meets a free
 * column, then the path is flipped back, so earlier rows may change column but stay assigned. The
 * potentials u and v carry over between rows and keep cost - u - v from going negative, which the
 * search relies on.
 */
#include "recognition/assignment.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace zentho::recognition {

// Shortest augmenting paths with row and column potentials, one row at a time: O(rows² · cols).
std::vector<std::size_t> min_cost_assignment(const std::vector<double>& cost, std::size_t rows, std::size_t cols) {
  // Each search ends at a free column, so there must be at least as many columns as rows.
  assert(rows <= cols && cost.size() == rows * cols);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Index 0 of the columns is a virtual column; rows and columns count from 1 below.
  std::vector<double> u(rows + 1, 0), v(cols + 1, 0);
  // owner[j] is the row holding column j, 0 when free; way[j] is the column before j on its
  // cheapest path.
  std::vector<std::size_t> owner(cols + 1, 0), way(cols + 1, 0);
  std::vector<double> reach(cols + 1);
  std::vector<char> used(cols + 1);
  for (std::size_t i = 1; i <= rows; ++i) {
    owner[0] = i;
    std::size_t j0 = 0;
    std::fill(reach.begin(), reach.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const std::size_t i0 = owner[j0];
      double delta = kInf;
      std::size_t j1 = 0;
      const double* row = cost.data() + (i0 - 1) * cols;
      for (std::size_t j = 1; j <= cols; ++j) {
        if (used[j]) continue;
        const double cur = row[j - 1] - u[i0] - v[j];
        if (cur < reach[j]) {
          reach[j] = cur;
          way[j] = j0;
        }
        if (reach[j] < delta) {
          delta = reach[j];
          j1 = j;
        }
      }
      // Shifting u and v by the same delta leaves edges inside the tree at reduced cost zero and
      // brings the nearest new column to zero.
      for (std::size_t j = 0; j <= cols; ++j) {
        if (used[j]) {
          u[owner[j]] += delta;
          v[j] -= delta;
        } else {
          reach[j] -= delta;
        }
      }
      j0 = j1;
    } while (owner[j0] != 0);
    // If column 2 was reached through column 1, column 2 takes column 1's row and column 1 takes
    // the new row from owner[0].
    do {
      const std::size_t j1 = way[j0];
      owner[j0] = owner[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<std::size_t> answer(rows, 0);
  for (std::size_t j = 1; j <= cols; ++j)
    if (owner[j] != 0) answer[owner[j] - 1] = j - 1;
  return answer;
}

}  // namespace zentho::recognition
