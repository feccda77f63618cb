// Two link ends over pty pairs joined by the relay. The peers' threads are
// joined however a test ends, so a failed assertion is reported, never an
// abort.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "commcore/link/tests/link_harness.h"
#include "platform/tempfile.h"
#include "platform/tick.h"

namespace qk::link {
namespace {

using qk::testing::PtyRelay;
using testing::FrameDropper;
using testing::kComA;
using testing::kComB;
using testing::LinkEnd;
using testing::MapFor;

std::string Msg(int i, size_t size) {
  std::string s(size, '\0');
  for (size_t k = 0; k < size; ++k) s[k] = char((i * 31 + k * 7) & 0xFF);
  return s;
}

// The longest a set-up that is expected to succeed may take: a good one
// returns at once, a loaded machine runs the relay slowly.
constexpr long kSetUpSeconds = 30;

class LinkPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.ok());
    ASSERT_EQ(a.Open(kComA), 0);
    ASSERT_EQ(b.Open(kComB), 0);
  }
  // Sets the link up: a primary, b secondary.
  void Link() {
    std::jthread srv([&] { sniff = b.sm.Sniff(kSetUpSeconds); });
    ASSERT_EQ(a.sm.Connect(kSetUpSeconds), 0);
    srv.join();
    ASSERT_EQ(sniff, 0);
  }
  long RecvStr(LinkEnd& e, std::string* out, long timeout = 5) {
    std::vector<char> buf(0x8000);
    long n = e.sm.Recv(buf.data(), long(buf.size()), timeout);
    if (n > 0) out->assign(buf.data(), size_t(n));
    return n;
  }
  long SendStr(LinkEnd& e, const std::string& s, long timeout = 5) {
    return e.sm.Send(s.data(), long(s.size()), timeout);
  }

  PtyRelay relay;
  LinkEnd a{MapFor(relay)};
  LinkEnd b{MapFor(relay)};
  long sniff = 99;
};

TEST_F(LinkPair, SetUpAndMessagesEachWayPastTheSequenceWrap) {
  Link();
  EXPECT_TRUE(a.sm.IsConnect());
  EXPECT_TRUE(b.sm.IsConnect());
  EXPECT_EQ(a.sm.state(), ML_SioState::kMyTurn);
  EXPECT_EQ(b.sm.state(), ML_SioState::kPeerTurn);
  const size_t sizes[] = {1, 2, 100, 0x7FF0, 3000};
  std::atomic<int> srv_ok{0};
  std::jthread srv([&] {
    for (int i = 0; i < 20; ++i) {
      std::string got;
      if (RecvStr(b, &got) != long(got.size()) || got != Msg(i, sizes[i % 5])) return;
      if (SendStr(b, Msg(100 + i, sizes[(i + 2) % 5])) != long(sizes[(i + 2) % 5])) return;
      ++srv_ok;
    }
    // Three in a row from the secondary.
    for (int k = 0; k < 3; ++k)
      if (SendStr(b, Msg(200 + k, 50)) != 50) return;
    ++srv_ok;
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(SendStr(a, Msg(i, sizes[i % 5])), long(sizes[i % 5])) << i;
    std::string got;
    ASSERT_GT(RecvStr(a, &got), 0) << i;
    ASSERT_EQ(got, Msg(100 + i, sizes[(i + 2) % 5])) << i;
  }
  for (int k = 0; k < 3; ++k) {
    std::string got;
    ASSERT_EQ(RecvStr(a, &got), 50);
    EXPECT_EQ(got, Msg(200 + k, 50));
  }
  srv.join();
  EXPECT_EQ(srv_ok, 21);
  EXPECT_EQ(a.sm.GetMaxSendSize(), 0x7FF0);
  EXPECT_EQ(relay.Count(PtyRelay::kAtoB).dropped, 0u);
}

TEST_F(LinkPair, BaudChangeAfterSetUpHonoursTheConfiguredPause) {
  ScopedTempDir dir("link");
  std::string ini = dir.path() + "/CommLib.ini";
  std::ofstream(ini) << "[wait_time]\r\nbaudrate_change_msec=600\r\n";
  a.sm.SetIniFile(ini);
  a.ll.expected_baud = kBaud921600;
  // The secondary goes on to receive, as a server does after set-up. The
  // exchange may wait as long as a set-up: the pause and the baud change
  // come first, and a loaded machine runs the relay slowly.
  std::jthread srv([&] {
    sniff = b.sm.Sniff(kSetUpSeconds);
    std::string got;
    if (sniff == 0 && RecvStr(b, &got, kSetUpSeconds) > 0) SendStr(b, "echo:" + got, kSetUpSeconds);
  });
  const uint64_t t0 = MonotonicMs();
  ASSERT_EQ(a.sm.Connect(kSetUpSeconds), 0);
  EXPECT_GE(MonotonicMs() - t0, 600u);
  EXPECT_TRUE(a.ll.chbr_requested);
  EXPECT_FALSE(a.ll.chbr_in_progress);
  EXPECT_EQ(a.driver.BaudCode(), kBaud921600);
  EXPECT_EQ(a.sm.GetExpectedBaudRate(), 7);
  ASSERT_EQ(SendStr(a, "fast", kSetUpSeconds), 4);
  std::string got;
  ASSERT_GT(RecvStr(a, &got, kSetUpSeconds), 0);
  EXPECT_EQ(got, "echo:fast");
  srv.join();
  EXPECT_EQ(sniff, 0);
  EXPECT_EQ(b.driver.BaudCode(), kBaud921600);
  EXPECT_EQ(relay.Count(PtyRelay::kAtoB).garbled, 0u);
}

TEST_F(LinkPair, StrayBaudChangeFramesAreIgnored) {
  Link();
  // The primary did not ask: a ResCHBR changes nothing. A second request
  // after one was answered changes nothing either.
  a.sm.OnRecvResCHBR(kBaud921600);
  EXPECT_EQ(a.driver.BaudCode(), kBaud115200);
  b.sm.OnRecvReqCHBR(kBaud921600);
  EXPECT_EQ(b.driver.BaudCode(), kBaud921600);
  b.sm.OnRecvReqCHBR(kBaud576000);
  EXPECT_EQ(b.driver.BaudCode(), kBaud921600);
}

bool IsI0(uint8_t c) { return c < 0x10; }
bool IsRR(uint8_t c) { return (c & 0xF0) == 0xB0; }

TEST_F(LinkPair, ADroppedI0IsSentAgainAndDeliveredOnce) {
  Link();
  FrameDropper drop(relay, PtyRelay::kAtoB, IsI0, 2);
  std::vector<std::string> got;
  std::jthread srv([&] {
    for (int i = 0; i < 3; ++i) {
      std::string s;
      if (RecvStr(b, &s, 8) <= 0) return;
      got.push_back(s);
    }
  });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendStr(a, Msg(i, 40), 8), 40) << i;
  srv.join();
  EXPECT_EQ(drop.dropped_frames(), 1);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[size_t(i)], Msg(i, 40));
}

TEST_F(LinkPair, ADroppedRRIsAnsweredAgainWithoutDuplicateDelivery) {
  Link();
  FrameDropper drop(relay, PtyRelay::kBtoA, IsRR, 1);
  std::vector<std::string> got;
  std::jthread srv([&] {
    for (int i = 0; i < 2; ++i) {
      std::string s;
      if (RecvStr(b, &s, 8) <= 0) return;
      got.push_back(s);
    }
    // Nothing more may arrive: a repeated I0 must not be delivered again.
    std::string extra;
    if (RecvStr(b, &extra, 2) > 0) got.push_back(extra);
  });
  ASSERT_EQ(SendStr(a, "first", 8), 5);
  ASSERT_EQ(SendStr(a, "second", 8), 6);
  srv.join();
  EXPECT_EQ(drop.dropped_frames(), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(LinkPair, SilentPeer) {
  // Nobody answers SNRM: time-out, port closed.
  EXPECT_EQ(a.sm.Connect(1), -5);
  EXPECT_FALSE(a.driver.IsOpen());
  EXPECT_EQ(a.sm.state(), ML_SioState::kIdle);
}

TEST_F(LinkPair, SendWithoutTheTurnEndsInDisconnect) {
  Link();
  // The secondary wants to send but the primary never hands the turn over.
  EXPECT_EQ(SendStr(b, "x", 1), -6);
  EXPECT_FALSE(b.sm.IsConnect());
  EXPECT_FALSE(b.driver.IsOpen());
}

TEST_F(LinkPair, ReceiveFromASilentPeerTimesOutAsLinkDown) {
  Link();
  std::string s;
  EXPECT_EQ(RecvStr(b, &s, 1), -6);  // the sequence number never moved
  EXPECT_FALSE(b.driver.IsOpen());
}

TEST_F(LinkPair, CancelFromAnotherThreadEndsTheLink) {
  Link();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    b.sm.Cancel();
  });
  std::string s;
  const uint64_t t0 = MonotonicMs();
  EXPECT_EQ(RecvStr(b, &s, 30), -4);
  EXPECT_LT(MonotonicMs() - t0, 5000u);
  canceller.join();
  EXPECT_FALSE(b.sm.IsConnect());
  EXPECT_EQ(RecvStr(b, &s, 1), -7);
}

TEST_F(LinkPair, DisconnectFromThePrimary) {
  Link();
  long r = 0;
  std::jthread srv([&] {
    std::string s;
    r = RecvStr(b, &s, 10);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a.sm.Disconnect(5), 0);
  srv.join();
  EXPECT_EQ(r, -6);
  EXPECT_FALSE(a.sm.IsConnect());
  EXPECT_FALSE(b.sm.IsConnect());
  EXPECT_EQ(a.sm.Disconnect(1), -7);
  EXPECT_EQ(SendStr(a, "x"), -7);
}

TEST_F(LinkPair, DisconnectFromTheSecondary) {
  Link();
  long r = 0;
  std::jthread cli([&] {
    std::string s;
    r = RecvStr(a, &s, 10);  // the primary hands the turn over and waits
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.sm.Disconnect(5), 0);
  cli.join();
  EXPECT_EQ(r, -6);
  EXPECT_FALSE(a.sm.IsConnect());
  EXPECT_FALSE(b.sm.IsConnect());
}

TEST_F(LinkPair, UnpluggedPortEndsTheWaitAsLinkDown) {
  Link();
  relay.Unplug(PtyRelay::kBtoA);  // b's cable
  std::string s;
  const uint64_t t0 = MonotonicMs();
  EXPECT_EQ(RecvStr(b, &s, 10), -6);
  EXPECT_LT(MonotonicMs() - t0, 8000u);  // ended by the unplug, not the 10 s wait
  EXPECT_FALSE(b.driver.IsOpen());
}

TEST_F(LinkPair, SecondSnrmIsAnsweredAndTheLinkStays) {
  Link();
  a.ll.SendSNRM();
  b.sm.Rotate();  // the secondary answers UA again
  EXPECT_EQ(b.sm.state(), ML_SioState::kPeerTurn);
  std::jthread srv([&] {
    std::string s;
    if (RecvStr(b, &s) > 0) SendStr(b, s + "!");
  });
  ASSERT_EQ(SendStr(a, "still"), 5);  // the stray UA is ignored in state 6
  std::string got;
  ASSERT_GT(RecvStr(a, &got), 0);
  EXPECT_EQ(got, "still!");
  srv.join();
}

}  // namespace
}  // namespace qk::link

namespace qk::link {
namespace {

std::vector<uint8_t> I0(uint8_t addr, uint8_t n, size_t announced, size_t actual) {
  std::vector<uint8_t> f = {addr, n, uint8_t(announced >> 8), uint8_t(announced)};
  f.resize(4 + actual, 0x5A);
  return f;
}

TEST_F(LinkPair, DispatcherDropsFramesThatDoNotFit) {
  Link();
  ASSERT_EQ(b.sm.sequence(), 1);
  auto feed = [&](LinkEnd& e, const std::vector<uint8_t>& f) { e.ll.OnFrame(1, 0, int(f.size()), f.data()); };
  feed(b, I0(1, 2, 0x8001, 0x8001));  // over the limit
  feed(b, I0(1, 2, 10, 12));          // length does not match
  feed(b, I0(2, 2, 10, 10));          // carries the receiver's own address
  feed(b, I0(3, 2, 10, 10));          // no such address
  feed(b, {0x01, 0x02});              // an I0 too short for its length bytes
  feed(b, {0x01, 0x73, 0x01});        // a baud-change request without its code
  EXPECT_FALSE(b.ll.HasPayload());
  EXPECT_EQ(b.sm.sequence(), 1);
  feed(b, I0(1, 2, 0x8000, 0x8000));  // the largest I0
  EXPECT_EQ(b.ll.PayloadLength(), 0x8000);
  EXPECT_EQ(b.sm.sequence(), 2);
  feed(b, I0(1, 3, 5, 5));  // the slot is still full: dropped, sequence unchanged
  EXPECT_EQ(b.ll.PayloadLength(), 0x8000);
  EXPECT_EQ(b.sm.sequence(), 2);
  std::vector<char> buf(0x8000);
  EXPECT_EQ(b.ll.TakePayload(buf.data(), 100), -2);  // too small: kept
  EXPECT_EQ(b.ll.TakePayload(buf.data(), long(buf.size())), 0x8000);
  // RST is for the secondary only.
  feed(a, {0x02, 0x75});
  EXPECT_EQ(a.sm.state(), ML_SioState::kMyTurn);
  feed(b, {0x01, 0x75});
  EXPECT_EQ(b.sm.state(), ML_SioState::kDisconnecting);
  // Bad status frames are dropped.
  b.ll.OnFrame(1, ByteFraming::kFcsError, 2, std::vector<uint8_t>{0x01, 0x35}.data());
  EXPECT_EQ(b.sm.state(), ML_SioState::kDisconnecting);
}

TEST_F(LinkPair, AfterASwitchToCode8ThePeersTwoBytesBeforeTheFcsAreDropped) {
  Link();
  b.sm.OnRecvReqCHBR(kBaud4156250);  // answered: b's line now runs at code 8
  ASSERT_EQ(b.driver.BaudCode(), kBaud4156250);
  std::vector<uint8_t> f = I0(1, 2, 5, 5);
  f.push_back(0xEE);  // the peer's two bytes in front of the FCS
  f.push_back(0xEF);
  std::vector<uint8_t> line = ByteFraming::Encode(f.data(), f.size(), 5);
  auto& fr = b.ll.framing();
  ASSERT_EQ(fr.Parse(line.data(), line.size()), line.size());
  fr.DispatchQueued();
  ASSERT_EQ(b.ll.PayloadLength(), 5);
  EXPECT_EQ(b.sm.sequence(), 2);
}

TEST_F(LinkPair, AnI0OverTheLimitIsRefusedNotCut) {
  Link();
  std::string big(0x8001, 'x');
  EXPECT_EQ(SendStr(a, big), -2);
  EXPECT_EQ(a.sm.state(), ML_SioState::kMyTurn);  // nothing was sent
  EXPECT_EQ(a.ll.SendI0(2, big.data(), long(big.size())), -2);
}

// A driver whose busy lock a test can hold.
class HeldComDriver : public ComDriver {
 public:
  using ComDriver::ComDriver;
  ~HeldComDriver() override {
    if (holder_.joinable()) holder_.join();
  }
  void HoldBusyFor(int ms) {
    holder_ = std::thread([this, ms] {
      Busy hold(*this);
      held_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
    while (!held_) std::this_thread::yield();
  }

 private:
  std::atomic<bool> held_{false};
  std::thread holder_;
};

TEST(LinkDriver, BusyLockTimesOutWithoutEntering) {
  PtyRelay relay;
  HeldComDriver d(MapFor(relay));
  d.SetSettleMs(1);
  ASSERT_EQ(d.Open(kComA, 115200), 0);
  d.SetBusyTimeoutMs(50);
  d.HoldBusyFor(400);
  const uint8_t x = 0x55;
  EXPECT_FALSE(d.PutBytes(&x, 1));
  EXPECT_FALSE(d.Flush());
  EXPECT_EQ(d.ReadyToRead(), -1);
  d.SetBusyTimeoutMs(10000);
  EXPECT_TRUE(d.PutBytes(&x, 1));  // waits for the holder, then enters
  EXPECT_TRUE(d.Flush());
}

}  // namespace
}  // namespace qk::link
