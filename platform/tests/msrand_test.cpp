/*
 * Checks MsvcRand against fixed tables of its first five draws for several seeds, including the
 * default seed and reseeding. It also checks that every draw lies in 0..0x7FFF and that two
 * instances built with one seed keep separate state.
 */
#include "platform/msrand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qk {
namespace {

std::vector<int> Draw(MsvcRand& r, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(r.Next());
  return v;
}

TEST(MsvcRand, MatchesTheMsvcRuntime) {
  struct Case {
    uint32_t seed;
    std::vector<int> first;
  };
  const Case cases[] = {
      {1, {41, 18467, 6334, 26500, 19169}},
      {0, {38, 7719, 21238, 2437, 8855}},
      {42, {175, 400, 17869, 30056, 16083}},
      {12345, {7584, 19164, 25795, 22125, 5828}},
      {0xFFFFFFFFu, {35, 29739, 3374, 11141, 31308}},  // state wraps at 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    MsvcRand r(c.seed);
    EXPECT_EQ(Draw(r, 5), c.first);
  }
}

TEST(MsvcRand, DefaultsToSeedOneAndReseeds) {
  MsvcRand r;
  EXPECT_EQ(Draw(r, 2), (std::vector<int>{41, 18467}));
  r.Seed(42);
  EXPECT_EQ(r.Next(), 175);
  r.Seed(1);
  EXPECT_EQ(r.Next(), 41);
}

// Draws 100000 values from seed 7, and each one must fit in 15 bits.
TEST(MsvcRand, StaysInRange) {
  MsvcRand r(7);
  for (int i = 0; i < 100000; ++i) {
    int v = r.Next();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 0x7FFF);
  }
}

// Both start from seed 5. After this, a's next draw is the third value of that sequence and b's is
// the second, and the test expects the two to differ.
TEST(MsvcRand, InstancesAreIndependent) {
  MsvcRand a(5), b(5);
  a.Next();
  a.Next();
  b.Next();
  EXPECT_NE(a.Next(), b.Next());
}

}  // namespace
}  // namespace qk
