// zt records built to exhaust the reader: nodes that list the same child very many times.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "records/file_zt.h"

namespace zentho::records {
namespace {

// Node 0 lists node 1 `repeats` times (and node 1 lists node 2 as often), node 2 lists node 0
// and itself: the tree is 0 → 1 → 2.
ZtV1 repeated_children(std::size_t repeats) {
  ZtV1 z;
  z.version = 1;
  z.nodes.resize(3);
  z.nodes[0].parent = kZtNoParent;
  z.nodes[1] = ZtNodeV1{70, 67, 0, {}, std::nullopt};  // cannon h2-e2; square code 9y + x
  z.nodes[2] = ZtNodeV1{1, 20, 1, {}, std::nullopt};   // horse b9-c7
  z.nodes[0].children.assign(repeats, 1);
  z.nodes[1].children.assign(repeats, 2);
  z.nodes[1].children.push_back(1);
  z.nodes[2].children = {0, 2, 2, 7};
  return z;
}

std::size_t address_space_now() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * 4096;
}

TEST(ZtHostile, RepeatedChildrenGiveOneMoveEach) {
  ZtV1 z = repeated_children(1000);
  for (bool fresh : {false, true}) {
    ChessInfo info = fresh ? zt_to_chess_info_fresh_ids(z) : zt_to_chess_info(z);
    ASSERT_EQ(info.moves.size(), 3u);
    EXPECT_EQ(info.moves[0].id, "root");
    ASSERT_TRUE(info.moves[0].next);
    // One continuation, listed once, however often the record names it.
    auto ids = [](const Move& m) {
      auto s = next_ids(m);
      return std::vector<std::string>(s.begin(), s.end());
    };
    EXPECT_EQ(ids(info.moves[0]), std::vector<std::string>{info.moves[1].id});
    EXPECT_EQ(ids(info.moves[1]), std::vector<std::string>{info.moves[2].id});
    EXPECT_FALSE(info.moves[2].next);
    EXPECT_EQ(info.moves[1].notation, "炮二平五");
    EXPECT_EQ(info.moves[2].notation, "马２进３");
    if (!fresh) {
      EXPECT_EQ(info.moves[2].id, "2.2");
    }
  }
}

// The walks must not keep an entry per listed child: with 8 million repeats the record itself
// takes 64 MB, and reading it must fit in 200 MB more (a pending board per listing took over
// 800 MB and ended in std::bad_alloc).
TEST(ZtHostile, RepeatedChildrenStayWithinMemory) {
  ZtV1 z = repeated_children(8'000'000);
  EXPECT_EXIT(
      {
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = address_space_now() + (200u << 20);
        if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
        try {
          ChessInfo a = zt_to_chess_info(z);
          ChessInfo b = zt_to_chess_info_fresh_ids(z);
          std::_Exit(a.moves.size() == 3 && b.moves.size() == 3 ? 0 : 2);
        } catch (...) {
          std::_Exit(1);
        }
      },
      ::testing::ExitedWithCode(0), "");
}

// A record of a few kilobytes that inflates to far more than its size is refused at the cap
// instead of being inflated whole (a 20 KB file once inflated to 240 MB).
TEST(ZtHostile, RecordThatInflatesFarBeyondItsSizeIsRefused) {
  auto bytes = encode_zt_bytes(repeated_children(2'000'000));  // 16 MB of children lists
  ASSERT_LT(bytes.size(), 16u << 10);
  ASSERT_EQ(zt_inflate_limit(bytes.size()), kZtInflateFloor);
  auto z = decode_zt_bytes(bytes);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error(), "Zt 解压失败: decompressed data exceeds the limit of 4194304 bytes");
  // Below the floor every ratio is accepted.
  auto small = encode_zt_bytes(repeated_children(100'000));
  auto read = decode_zt_bytes(small);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->nodes[0].children.size(), 100'000u);
  EXPECT_EQ(zt_inflate_limit(1u << 20), 1024u << 20 > kZtMaxDecompressed ? kZtMaxDecompressed : 1024u << 20);
}

}  // namespace
}  // namespace zentho::records
