#include "platform/address_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

TEST(AddressTokenTest, ValuesResolveIntoTheirOwnView) {
  char a[8856], b[100];
  uint32_t ta = qk::RegisterAddressToken(a, sizeof a);
  uint32_t tb = qk::RegisterAddressToken(b, sizeof b);
  ASSERT_NE(ta, 0u);
  ASSERT_NE(tb, 0u);
  EXPECT_EQ(qk::ResolveAddressToken(ta + 4 + 168, 28), a + 4 + 168);
  EXPECT_EQ(qk::ResolveAddressToken(tb, 100), b);
  EXPECT_EQ(qk::ResolveAddressToken(ta + 8856 - 4, 4), a + 8852);
  EXPECT_EQ(qk::ResolveAddressToken(ta + 8856 - 4, 5), nullptr);  // runs past the view
  EXPECT_EQ(qk::ResolveAddressToken(ta - 1, 1), nullptr);
  EXPECT_EQ(qk::ResolveAddressToken(0, 1), nullptr);
  // A copy takes the same bounds and leaves the target alone when refused.
  a[8852] = 'x';
  char got[4] = {'-', '-', '-', '-'};
  EXPECT_FALSE(qk::CopyFromAddressToken(ta + 8856 - 4, got, 5));
  EXPECT_EQ(got[0], '-');
  EXPECT_TRUE(qk::CopyFromAddressToken(ta + 8856 - 4, got, 4));
  EXPECT_EQ(got[0], 'x');
  qk::UnregisterAddressToken(ta);
  EXPECT_EQ(qk::ResolveAddressToken(ta + 4, 4), nullptr);
  EXPECT_FALSE(qk::CopyFromAddressToken(ta + 8856 - 4, got, 4));
  EXPECT_EQ(qk::ResolveAddressToken(tb + 1, 4), b + 1);
  qk::UnregisterAddressToken(tb);
  EXPECT_EQ(qk::RegisterAddressToken(nullptr, 4), 0u);
}

TEST(AddressTokenTest, RefusedRegistrationsAndValuesOutsideEveryView) {
  static char big[qk::kAddressTokenMaxSize + 1];
  EXPECT_EQ(qk::RegisterAddressToken(big, 0), 0u);
  EXPECT_EQ(qk::RegisterAddressToken(big, sizeof big), 0u);  // larger than a slot may hold

  // The largest view: its last byte resolves, the gap behind it does not.
  const uint32_t t = qk::RegisterAddressToken(big, qk::kAddressTokenMaxSize);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(t % qk::kAddressTokenStride, qk::kFirstAddressToken % qk::kAddressTokenStride);
  EXPECT_EQ(qk::ResolveAddressToken(t + qk::kAddressTokenMaxSize - 1, 1),
            big + qk::kAddressTokenMaxSize - 1);
  for (uint32_t off : {uint32_t(qk::kAddressTokenMaxSize), qk::kAddressTokenStride - 1})
    EXPECT_EQ(qk::ResolveAddressToken(t + off, 1), nullptr) << off;

  // Counts, results read as unsigned and values beyond the last slot.
  for (uint32_t v : {0u, 1u, 7u, qk::kFirstAddressToken - 1, 0xF0000000u, 0xFFFFFECEu, 0xFFFFFFFFu})
    EXPECT_EQ(qk::ResolveAddressToken(v, 1), nullptr) << std::hex << v;

  // Values that are no live token change nothing.
  for (uint32_t v : {0u, t + 1, t + qk::kAddressTokenStride, 0xFFFFFFFFu})
    qk::UnregisterAddressToken(v);
  EXPECT_EQ(qk::ResolveAddressToken(t, 1), big);
  qk::UnregisterAddressToken(t);
  EXPECT_EQ(qk::ResolveAddressToken(t, 1), nullptr);
}

// Every slot is handed out before a freed one comes back; freed slots come
// back in the order they were freed; live tokens keep a whole slot apart.
TEST(AddressTokenTest, FreedTokensComeBackOnlyAfterEveryOtherFreeOne) {
  static char view[8856];
  std::vector<uint32_t> tokens;
  tokens.reserve(qk::kAddressTokenCount);
  for (;;) {
    const uint32_t t = qk::RegisterAddressToken(view, sizeof view);
    if (t == 0) break;
    tokens.push_back(t);
    ASSERT_LE(tokens.size(), qk::kAddressTokenCount);
  }
  // The other tests leave nothing registered: every slot was free.
  ASSERT_EQ(tokens.size(), qk::kAddressTokenCount);
  std::vector<uint32_t> sorted = tokens;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_GE(sorted.front(), qk::kFirstAddressToken);
  EXPECT_LE(uint64_t(sorted.back()) + qk::kAddressTokenStride, 0xF0000000u);
  for (std::size_t i = 1; i < sorted.size(); ++i)
    ASSERT_GE(sorted[i] - sorted[i - 1], qk::kAddressTokenStride) << i;
  EXPECT_EQ(qk::ResolveAddressToken(sorted.back() + sizeof view - 1, 1), view + sizeof view - 1);

  // Freed in the order b, a, c; a second unregistering of a frees nothing more.
  const uint32_t a = tokens[10], b = tokens[tokens.size() / 2], c = tokens.back();
  for (uint32_t t : {b, a, a, c}) qk::UnregisterAddressToken(t);
  EXPECT_EQ(qk::ResolveAddressToken(a, 1), nullptr);
  EXPECT_EQ(qk::RegisterAddressToken(view, sizeof view), b);
  EXPECT_EQ(qk::RegisterAddressToken(view, sizeof view), a);
  EXPECT_EQ(qk::RegisterAddressToken(view, sizeof view), c);
  EXPECT_EQ(qk::RegisterAddressToken(view, sizeof view), 0u) << "all in use again";

  for (uint32_t t : tokens) qk::UnregisterAddressToken(t);
  EXPECT_EQ(qk::ResolveAddressToken(tokens.front(), 1), nullptr);
}

}  // namespace
