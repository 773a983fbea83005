/*
 * Resets and reads one process-wide peak, shared by all threads.
 */
#pragma once
#include <cstddef>

namespace zentho::testing {
void reset_largest_malloc();
std::size_t largest_malloc();
}  // namespace zentho::testing
