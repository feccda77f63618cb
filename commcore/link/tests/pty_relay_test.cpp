// The pty relay used by the link and transport tests.
#include "platform/testing/pty_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/serial_port.h"
#include "platform/tick.h"

namespace qk::testing {
namespace {

// Reads until `want` bytes have arrived or the deadline passes, and returns what it has, which may
// be fewer bytes. When Read returns nothing or an error, it sleeps 1 ms before trying again.
std::string ReadFor(SerialPort& p, size_t want, int timeout_ms) {
  std::string out;
  const uint64_t end = MonotonicMs() + uint64_t(timeout_ms);
  char buf[4096];
  while (out.size() < want && MonotonicMs() < end) {
    ssize_t n = p.Read(buf, sizeof buf);
    if (n > 0) out.append(buf, size_t(n));
    else ::usleep(1000);
  }
  return out;
}

TEST(PtyRelay, ForwardsBothWaysAndCountsDropsAndCorruption) {
  PtyRelay relay;
  ASSERT_TRUE(relay.ok());
  SerialPort a, b;
  ASSERT_EQ(a.Open(relay.PathA()), 0);
  ASSERT_EQ(b.Open(relay.PathB()), 0);
  ASSERT_TRUE(a.SetBaud(115200) && b.SetBaud(115200));
  // The index counts bytes from 0 in each direction. For "abcde", 'b' (index 1) is dropped and 'd'
  // (index 3) is corrupted.
  relay.SetFilter([](PtyRelay::Dir d, uint64_t i, uint8_t) {
    if (d == PtyRelay::kAtoB && i == 1) return PtyRelay::Verdict::kDrop;
    if (d == PtyRelay::kAtoB && i == 3) return PtyRelay::Verdict::kCorrupt;
    return PtyRelay::Verdict::kPass;
  });
  ASSERT_TRUE(a.WriteAll("abcde", 5, 1000));
  // A corrupted byte arrives XORed with 0x5A. 'b' never arrives, so b sees four bytes.
  EXPECT_EQ(ReadFor(b, 4, 2000), std::string("ac") + char('d' ^ 0x5A) + "e");
  ASSERT_TRUE(b.WriteAll("xyz", 3, 1000));
  EXPECT_EQ(ReadFor(a, 3, 2000), "xyz");
  // The corrupted byte still counts as forwarded: 5 read, minus 1 dropped, leaves 4.
  auto c = relay.Count(PtyRelay::kAtoB);
  EXPECT_EQ(c.read, 5u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.corrupted, 1u);
  EXPECT_EQ(c.forwarded, 4u);
  EXPECT_EQ(relay.Count(PtyRelay::kBtoA).forwarded, 3u);
}

TEST(PtyRelay, GarblesWhileTheSpeedsDiffer) {
  PtyRelay relay;
  SerialPort a, b;
  ASSERT_EQ(a.Open(relay.PathA()), 0);
  ASSERT_EQ(b.Open(relay.PathB()), 0);
  // While the two speeds differ, each of the five bytes is counted as garbled. Once they match,
  // the same text comes through intact.
  ASSERT_TRUE(a.SetBaud(921600) && b.SetBaud(115200));
  ASSERT_TRUE(a.WriteAll("hello", 5, 1000));
  EXPECT_NE(ReadFor(b, 5, 2000), "hello");
  EXPECT_EQ(relay.Count(PtyRelay::kAtoB).garbled, 5u);
  ASSERT_TRUE(b.SetBaud(921600));
  ASSERT_TRUE(a.WriteAll("hello", 5, 1000));
  EXPECT_EQ(ReadFor(b, 5, 2000), "hello");
}

TEST(PtyRelay, PacesAtTheLineRateAndAddsLatency) {
  PtyRelay::Options o;
  o.pace = true;  // at the sender's speed
  o.latency_ms = 150;
  PtyRelay relay(o);
  SerialPort a, b;
  ASSERT_EQ(a.Open(relay.PathA()), 0);
  ASSERT_EQ(b.Open(relay.PathB()), 0);
  ASSERT_TRUE(a.SetBaud(9600) && b.SetBaud(9600));
  // At ten bits a byte, 9600 baud carries 960 bytes a second, so 480 bytes take 0.5 s.
  std::string data(480, 'p');  // 0.5 s at 9600 baud
  const uint64_t t0 = MonotonicMs();
  ASSERT_TRUE(a.WriteAll(data.data(), data.size(), 3000));
  std::string first = ReadFor(b, 1, 2000);
  // No byte may arrive before the 150 ms latency has passed.
  EXPECT_GE(MonotonicMs() - t0, 150u);
  std::string rest = ReadFor(b, data.size() - first.size(), 5000);
  EXPECT_EQ(first + rest, data);
  EXPECT_GE(MonotonicMs() - t0, 450u);  // 480 bytes take 0.5 s on the line
}

TEST(PtyRelay, UnplugHangsTheSideUp) {
  PtyRelay relay;
  SerialPort a;
  ASSERT_EQ(a.Open(relay.PathA()), 0);
  EXPECT_FALSE(a.HungUp());
  // Unplugging kAtoB hangs up side a's port.
  relay.Unplug(PtyRelay::kAtoB);
  EXPECT_TRUE(a.HungUp());
  EXPECT_EQ(relay.ComMap(91, 92), "COM91=" + relay.PathA() + ";COM92=" + relay.PathB());
}

}  // namespace
}  // namespace qk::testing
