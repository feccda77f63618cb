// Two link ends over pty pairs joined by the relay.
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

class LinkPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.ok());
    ASSERT_EQ(a.Open(kComA), 0);
    ASSERT_EQ(b.Open(kComB), 0);
  }
  // Sets the link up: a primary, b secondary.
  void Link() {
    std::thread srv([&] { sniff = b.sm.Sniff(5); });
    ASSERT_EQ(a.sm.Connect(5), 0);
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
  std::thread srv([&] {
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
  // The secondary goes on to receive, as a server does after set-up.
  std::thread srv([&] {
    sniff = b.sm.Sniff(5);
    std::string got;
    if (sniff == 0 && RecvStr(b, &got) > 0) SendStr(b, "echo:" + got);
  });
  const uint64_t t0 = MonotonicMs();
  ASSERT_EQ(a.sm.Connect(5), 0);
  EXPECT_GE(MonotonicMs() - t0, 600u);
  EXPECT_TRUE(a.ll.chbr_requested);
  EXPECT_FALSE(a.ll.chbr_in_progress);
  EXPECT_EQ(a.driver.BaudCode(), kBaud921600);
  EXPECT_EQ(a.sm.GetExpectedBaudRate(), 7);
  ASSERT_EQ(SendStr(a, "fast"), 4);
  std::string got;
  ASSERT_GT(RecvStr(a, &got), 0);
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
  FrameDropper drop(IsI0, 2);
  relay.SetFilter([&](PtyRelay::Dir d, uint64_t, uint8_t byte) {
    return d == PtyRelay::kAtoB ? drop.See(byte) : PtyRelay::Verdict::kPass;
  });
  std::vector<std::string> got;
  std::thread srv([&] {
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
  FrameDropper drop(IsRR, 1);
  relay.SetFilter([&](PtyRelay::Dir d, uint64_t, uint8_t byte) {
    return d == PtyRelay::kBtoA ? drop.See(byte) : PtyRelay::Verdict::kPass;
  });
  std::vector<std::string> got;
  std::thread srv([&] {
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
  std::thread canceller([&] {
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
  std::thread srv([&] {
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
  std::thread cli([&] {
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
  EXPECT_LT(MonotonicMs() - t0, 2000u);
  EXPECT_FALSE(b.driver.IsOpen());
}

TEST_F(LinkPair, SecondSnrmIsAnsweredAndTheLinkStays) {
  Link();
  a.ll.SendSNRM();
  b.sm.Rotate();  // the secondary answers UA again
  EXPECT_EQ(b.sm.state(), ML_SioState::kPeerTurn);
  std::thread srv([&] {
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
