/*
 * Tests the millisecond clocks. MonotonicMs never decreases and tracks real sleeps, GetTickCount32
 * is its low 32 bits, and Clock::System() is one shared instance reading the monotonic clock.
 * ManualClock moves only when set or advanced, and its 32-bit tick wraps past 0xFFFFFFFF.
 */
#include "platform/tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qk {
namespace {

TEST(TickTest, MonotonicNeverGoesBack) {
  uint64_t prev = MonotonicMs();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = MonotonicMs();
    EXPECT_GE(now, prev);
    prev = now;
  }
}

TEST(TickTest, AdvancesWithTime) {
  uint64_t a = MonotonicMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint64_t b = MonotonicMs();
  // The lower bound allows for a coarse clock, and the upper bound catches a clock running far too
  // fast.
  EXPECT_GE(b - a, 25u);
  EXPECT_LT(b - a, 5000u);
}

TEST(TickTest, Tick32IsTheLow32Bits) {
  uint64_t before = MonotonicMs();
  uint32_t t = GetTickCount32();
  uint64_t after = MonotonicMs();
  // Compared in 32-bit arithmetic so a wrap between the calls is fine.
  EXPECT_LE(static_cast<uint32_t>(t - static_cast<uint32_t>(before)),
            static_cast<uint32_t>(after - before));
}

TEST(TickTest, SystemClockReadsMonotonic) {
  const Clock& c = Clock::System();
  EXPECT_EQ(&c, &Clock::System());
  uint64_t a = MonotonicMs();
  uint64_t n = c.NowMs();
  uint64_t b = MonotonicMs();
  EXPECT_GE(n, a);
  EXPECT_LE(n, b);
}

TEST(TickTest, ManualClockMovesOnlyByHand) {
  ManualClock c;
  EXPECT_EQ(c.NowMs(), 0u);
  c.Advance(1500);
  EXPECT_EQ(c.NowMs(), 1500u);
  c.Set(0xFFFFFFFFull);
  EXPECT_EQ(c.Tick32(), 0xFFFFFFFFu);
  c.Advance(2);
  // 0xFFFFFFFF + 2 is 0x100000001, whose low 32 bits are 1.
  EXPECT_EQ(c.NowMs(), 0x100000001ull);
  EXPECT_EQ(c.Tick32(), 1u);  // the 32-bit tick wraps
  const Clock& base = c;      // used through the interface
  EXPECT_EQ(base.NowMs(), 0x100000001ull);
}

}  // namespace
}  // namespace qk
