// The largest block asked of malloc since the last reset, for the tests that a header's
// declared length never sizes an allocation. Every malloc of the test program (the image
// libraries' included) comes here and goes on to glibc's.
#include "largest_malloc.h"

#include <atomic>
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t n);

namespace {
std::atomic<std::size_t> largest{0};
}

extern "C" void* malloc(std::size_t n) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  return __libc_malloc(n);
}

namespace zentho::testing {
void reset_largest_malloc() { largest.store(0); }
std::size_t largest_malloc() { return largest.load(); }
}  // namespace zentho::testing
