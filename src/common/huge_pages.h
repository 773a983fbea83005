#pragma once
// Large buffers about to be written whole (a large game's answer, say) backed by huge pages
// where the system offers them on request: Linux's transparent huge pages in their "madvise"
// mode. A freshly mapped buffer of many megabytes is then faulted in 2 MiB at a time instead of
// 4 KiB (about 2,800 faults for 11 MB, most of the time of filling it on a first use); memory
// already in use keeps its pages. Elsewhere, and for a buffer holding no whole 2 MiB block, it
// does nothing.

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zentho {

inline void advise_huge_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (at + size) & ~(kHugePage - 1);
  // Only advice: a system without them, or refusing, leaves the buffer as it was.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace zentho
