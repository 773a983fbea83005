#include "common/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace zentho {
namespace {

// The flags of the mapping holding `at`, from the process's own map ("hg": huge pages asked for).
std::string mapping_flags(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto want = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = from <= want && want < to;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return {};
}

// The whole 2 MiB blocks of a buffer are asked for, its edges and a buffer without a whole
// block are left as they were, and the buffer's bytes stay what they are.
TEST(HugePages, AsksForTheWholeBlocksOfABuffer) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t size = 12 * kMiB;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(mapped);
  std::memset(bytes, 7, kMiB);  // a part already written keeps its bytes
  // From 1 MiB in (not on a block's edge) for 9 MiB: the blocks inside it, whichever they are.
  advise_huge_pages(bytes + kMiB + 5, 9 * kMiB);
  const auto at = reinterpret_cast<std::uintptr_t>(bytes + kMiB + 5);
  const auto first_block = reinterpret_cast<unsigned char*>((at + 2 * kMiB - 1) & ~(2 * kMiB - 1));
  EXPECT_NE(mapping_flags(first_block).find(" hg"), std::string::npos) << mapping_flags(first_block);
  EXPECT_EQ(mapping_flags(bytes).find(" hg"), std::string::npos) << mapping_flags(bytes);
  EXPECT_EQ(mapping_flags(bytes + size - 1).find(" hg"), std::string::npos) << mapping_flags(bytes + size - 1);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(bytes[kMiB - 1], 7);
  EXPECT_EQ(bytes[6 * kMiB], 0);
  // Less than a whole block, or nothing: no change.
  advise_huge_pages(bytes + 11 * kMiB + 1, kMiB);
  advise_huge_pages(nullptr, 0);
  EXPECT_EQ(mapping_flags(bytes + size - 1).find(" hg"), std::string::npos);
  ::munmap(mapped, size);
}

}  // namespace
}  // namespace zentho
