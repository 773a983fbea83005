/*
 * Checks how moves linked by id are walked as a tree, and how the ids themselves are generated.
 * The tree cases build small move lists by hand, index them with MoveIndex, and compare the order
 * in which walk_move_tree and main_line reach them. Both return positions in the indexed vector,
 * so each test looks ids up in the same, unchanged list. The id cases check length, alphabet and
 * uniqueness, and compare MoveIdRng draw by draw with the standard library's generator.
 */
#include "records/move_id.h"
#include "records/move_tree.h"

#include <gtest/gtest.h>

#include <set>

namespace zentho::records {
namespace {

using Ids = std::vector<std::string>;

// Fills only the links. nullopt marks a leaf, while Next holds either one id or a list of ids.
Move mv(std::string id, std::optional<Next> next) {
  Move m;
  m.id = std::move(id);
  m.next = std::move(next);
  return m;
}

// The visitor always returns true, so no subtree is skipped. Entry i of depths belongs to entry i
// of the result.
std::vector<std::string> preorder(const std::vector<Move>& moves, std::vector<std::size_t>* depths = nullptr) {
  MoveIndex index(moves);
  std::vector<std::string> out;
  walk_move_tree(moves, index, [&](const MoveVisit& v) {
    out.push_back(moves[v.index].id);
    if (depths) depths->push_back(v.depth);
    return true;
  });
  return out;
}

TEST(MoveTree, PreorderWithVariationsMissingIdsAndCycles) {
  struct Case {
    const char* name;
    std::vector<Move> moves;
    std::vector<std::string> walk;
    std::vector<std::string> main;
  };
  // The walk passes over an unknown id and goes on to its siblings, but the main line follows only
  // the first listed id: with "nope" before "1.b" it ends at the root. A move reached twice keeps
  // its first place, so c appears under a and not again under b.
  const Case cases[] = {
      {"tree",
       {mv("2.c", std::nullopt), mv("root", Next{Ids{"1.a", "1.b"}}), mv("1.a", Next{"2.c"}),
        mv("1.b", Next{Ids{"2.d"}}), mv("2.d", std::nullopt)},
       {"root", "1.a", "2.c", "1.b", "2.d"},
       {"root", "1.a", "2.c"}},
      {"missing ids skipped",
       {mv("root", Next{Ids{"nope", "1.b"}}), mv("1.b", Next{"gone"})},
       {"root", "1.b"},
       {"root"}},
      {"cycle back to root", {mv("root", Next{"1.a"}), mv("1.a", Next{"root"})}, {"root", "1.a"}, {"root", "1.a"}},
      {"self loop", {mv("root", Next{"root"})}, {"root"}, {"root"}},
      {"two parents reach one move",
       {mv("root", Next{Ids{"a", "b"}}), mv("a", Next{"c"}), mv("b", Next{"c"}), mv("c", std::nullopt)},
       {"root", "a", "c", "b"},
       {"root", "a", "c"}},
      {"duplicate id: first wins",
       {mv("root", Next{"x"}), mv("x", std::nullopt), mv("x", Next{"root"})},
       {"root", "x"},
       {"root", "x"}},
      {"no root", {mv("1.a", Next{"1.a"})}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preorder(c.moves), c.walk) << c.name;
    MoveIndex index(c.moves);
    std::vector<std::string> main;
    for (std::size_t i : main_line(c.moves, index)) main.push_back(c.moves[i].id);
    EXPECT_EQ(main, c.main) << c.name;
  }
}

TEST(MoveTree, DeepChainIsIterative) {
  // A long line that finally loops back: no recursion, no endless walk.
  const std::size_t n = 300000;
  std::vector<Move> moves;
  moves.reserve(n);
  moves.push_back(mv("root", Next{"1"}));
  // The last id, 299999, points back to "1" rather than to a missing 300000, so the chain closes
  // into a cycle.
  for (std::size_t i = 1; i < n; ++i) moves.push_back(mv(std::to_string(i), Next{std::to_string(i + 1 < n ? i + 1 : 1)}));
  std::vector<std::size_t> depths;
  auto walk = preorder(moves, &depths);
  ASSERT_EQ(walk.size(), n);
  // The root has depth 0, so the last of the 300000 moves lies at depth 299999.
  EXPECT_EQ(depths.back(), n - 1);
  EXPECT_EQ(main_line(moves, MoveIndex(moves)).size(), n);
}

TEST(MoveTree, VisitorCanSkipSubtrees) {
  std::vector<Move> moves = {mv("root", Next{Ids{"a", "b"}}), mv("a", Next{"c"}), mv("b", std::nullopt),
                             mv("c", std::nullopt)};
  MoveIndex index(moves);
  std::vector<std::string> seen;
  std::vector<std::size_t> ranks;
  walk_move_tree(moves, index, [&](const MoveVisit& v) {
    seen.push_back(moves[v.index].id);
    ranks.push_back(v.rank);
    // Returning false at a keeps out its child c, yet its sibling b is still visited.
    return moves[v.index].id != "a";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"root", "a", "b"}));
  // Rank is the place among the parent's children: a is 0 and b is 1.
  EXPECT_EQ(ranks, (std::vector<std::size_t>{0, 0, 1}));
}

TEST(MoveId, RandomIdsUseTheAlphabet) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = random_move_id();
    ASSERT_EQ(id.size(), 7u);
    for (char c : id) EXPECT_NE(kMoveIdAlphabet.find(c), std::string_view::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);  // seeds differ even within one clock tick
  auto rng = new_move_id_rng();
  EXPECT_EQ(random_id_chars(rng, 6).size(), 6u);
  // The bounds are inclusive: a count of 200 still gives 4 characters, 201 gives 6.
  EXPECT_EQ(fresh_id_length(1), 4u);
  EXPECT_EQ(fresh_id_length(200), 4u);
  EXPECT_EQ(fresh_id_length(201), 6u);
  EXPECT_EQ(fresh_id_length(1000), 6u);
  EXPECT_EQ(fresh_id_length(1001), 7u);
  EXPECT_EQ(fresh_id_length(50000), 7u);
  EXPECT_EQ(fresh_id_length(50001), 8u);
}

// The readers' generator gives the standard 64-bit Mersenne Twister's numbers for any seed, over
// many renewals of its state and after a new seed; the ids written from either are the same.
TEST(MoveId, ReadersGeneratorIsTheStandardTwister) {
  for (const std::uint64_t seed : {std::uint64_t{5489}, std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{20261228},
                                   ~std::uint64_t{0}, std::uint64_t{0x8000000000000001}}) {
    MoveIdRng ours(seed);
    std::mt19937_64 standard(seed);
    // The standard generator holds 312 words of state, so 100000 draws renew it about 320 times.
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(ours(), standard()) << seed << " draw " << i;
    // Both generators must also use up the same number of draws per id, or the next comparison
    // would differ.
    for (long long ply : {1LL, 42LL, 1000000LL})
      for (std::size_t count : {4u, 7u, 8u, 25u}) ASSERT_EQ(ply_move_id(ply, ours, count), ply_move_id(ply, standard, count));
    // Seeding must drop whatever is left of the old state. For the all-ones seed, seed + 1 wraps
    // to 0.
    ours.seed(seed + 1);
    standard.seed(seed + 1);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ours(), standard()) << seed << " reseeded, draw " << i;
  }
  EXPECT_EQ(MoveIdRng()(), std::mt19937_64()());
}

}  // namespace
}  // namespace zentho::records
