/*
 * Checks parse_version as a strict filter on version texts, then compare_versions as an ordering
 * of the texts that parse, build part included.
 */
#include "scripts/semver.h"

#include <gtest/gtest.h>

#include <algorithm>

using zentho::scripts::compare_versions;
using zentho::scripts::parse_version;

TEST(Semver, AcceptsOnlyCompleteVersions) {
  // The largest number accepted is 2^64 - 1; the list below holds the next one, which must be
  // refused and not wrap around. Leading zeros are fine in the build part (+001) but not in a
  // numeric pre-release part (-01).
  for (const char* ok : {"0.0.0", "1.2.3", "18446744073709551615.0.0", "1.0.0-alpha", "1.0.0-0.3.7", "1.0.0-x-y.1",
                         "1.0.0+001", "1.0.0-rc.1+build.5", "1.0.0+a-b.c"})
    EXPECT_TRUE(parse_version(ok)) << ok;
  for (const char* bad : {"1.0", "v1.0.0", "1.0.0 ", " 1.0.0", "01.0.0", "1.00.0", "18446744073709551616.0.0",
                          "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0+a..b", "1.0.0-a_b", "1.0.0.0",
                          "1..0", "", "1.0.0-é", "+1.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

// Each list is in ascending order; every pair of distinct entries must compare accordingly.
TEST(Semver, OrdersByPrecedenceThenBuild) {
  // The last chain uses numbers beyond 64 bits, so numeric parts must compare correctly at that
  // size too.
  const std::vector<std::vector<const char*>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      {"1.9.0", "1.10.0", "1.11.0", "2.0.0", "2.0.1", "2.1.0"},
      {"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-A", "1.0.0-a"},
      // Build: none first; digits below others; by value, then fewer leading zeros; prefix first.
      {"1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+10.a", "1.0.0+A", "1.0.0+a", "1.0.0+a.1"},
      {"1.0.0-rc.1+zzz", "1.0.0"},
      {"1.0.0+99999999999999999999", "1.0.0+100000000000000000000"},
  };
  for (const auto& chain : chains)
    for (std::size_t i = 0; i < chain.size(); ++i)
      for (std::size_t j = 0; j < chain.size(); ++j) {
        auto a = parse_version(chain[i]);
        auto b = parse_version(chain[j]);
        ASSERT_TRUE(a && b) << chain[i] << " " << chain[j];
        // Comparing the indices gives the expected result for both directions and for an entry
        // against itself, which must be equal.
        EXPECT_EQ(compare_versions(*a, *b), i <=> j) << chain[i] << " vs " << chain[j];
      }
}
