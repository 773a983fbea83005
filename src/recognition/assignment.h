#pragma once
// The cheapest assignment of rows to distinct columns of a cost matrix (Hungarian method).

#include <cstddef>
#include <vector>

namespace zentho::recognition {

// `cost` holds rows × cols values row by row, rows <= cols. The answer gives each row its
// column; no two rows share one, and the sum of their costs is the least possible. Costs must
// be finite (a forbidden pairing is a large finite cost).
std::vector<std::size_t> min_cost_assignment(const std::vector<double>& cost, std::size_t rows, std::size_t cols);

}  // namespace zentho::recognition
