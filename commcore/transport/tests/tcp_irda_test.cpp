/*
 * Tests the socket transports, ML_IrDA and the ML_FastLan classes derived from it, over loopback
 * TCP. The RawPeer fixture links a client transport to a raw accepted socket, so each test writes
 * or reads exact MLSC frames and controls closes: frame scanning and splitting, send
 * back-pressure, held bursts, oversize frames, time-outs, cancel and graceful close. Later tests
 * link two transports in separate Side contexts and check listening, the UDP discovery datagram
 * sent before connecting, the hand-over of a socket accepted elsewhere, and the factory's class
 * per port kind. Across them -5 is a time-out that keeps the link, -6 a broken link, -7 no link,
 * -9 a link that already exists and -4 a cancel.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commcore/transport/ml_factory.h"
#include "commcore/transport/ml_irda.h"
#include "commcore/transport/tests/tcp_test_util.h"

using namespace tcptest;

namespace {

// A client transport (kind 10: Sniff connects out without datagram) linked
// to a raw loopback peer that the test drives byte by byte.
class RawPeer : public ::testing::Test {
 protected:
  // Sniff blocks until the listener accepts, so it runs on another thread while Accept completes
  // the TCP connection here.
  void SetUp() override {
    ml_ = side_.Make<ML_FastLanCl>("127.0.0.1", listener_.port());
    auto linked = std::async(std::launch::async, [&] { return ml_->Sniff(5); });
    peer_ = listener_.Accept();
    ASSERT_GE(peer_, 0);
    ASSERT_EQ(linked.get(), 0);
    ASSERT_EQ(ml_->IsConnect(), 1);
  }
  void TearDown() override {
    ml_.reset();
    if (peer_ >= 0) ::close(peer_);
  }
  // Setting peer_ to -1 keeps TearDown from closing a socket the test already closed.
  void ClosePeer() {
    ::close(peer_);
    peer_ = -1;
  }

  RawListener listener_;
  Side side_;
  std::unique_ptr<ML_FastLanCl> ml_;
  int peer_ = -1;
};

// An empty message still puts an 8-byte header with length zero on the wire, and Send returns 0.
TEST_F(RawPeer, SendPutsOneFrameOnTheWire) {
  std::string payload = "\x01\x02hello";
  EXPECT_EQ(ml_->Send(payload.data(), long(payload.size()), 5), long(payload.size()));
  EXPECT_EQ(ReadN(peer_, 8 + payload.size()), Mlsc(payload));
  EXPECT_EQ(ml_->Send("", 0, 5), 0);
  EXPECT_EQ(ReadN(peer_, 8), Mlsc(""));
}

// The broken "MMLSC" match makes the bytes after it garbage rather than a frame length. The split
// string literal keeps "abc" from being read as more hex digits of the \x00 escape.
TEST_F(RawPeer, GarbageAndBrokenMatchesBeforeAFrameAreSkipped) {
  // "MMLSC" and its length bytes are no frame; the real frame follows.
  WriteAll(peer_, std::string("junk\x00MMLSC\x03\x00\x00\x00" "abc", 15) + Mlsc("payload"));
  char buf[64];
  ASSERT_EQ(ml_->Recv(buf, sizeof buf, 5), 7);
  EXPECT_EQ(std::string(buf, 7), "payload");
  // The whole write was consumed: nothing is left buffered after the frame.
  EXPECT_EQ(ml_->HasRecvData(), 0);
}

// Recv returns one frame per call; the second frame stays buffered, which HasRecvData reports as
// 1.
TEST_F(RawPeer, TwoFramesInOneWriteArriveOneByOne) {
  WriteAll(peer_, Mlsc("first") + Mlsc("second"));
  char buf[64];
  ASSERT_EQ(ml_->Recv(buf, sizeof buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(ml_->HasRecvData(), 1);
  ASSERT_EQ(ml_->Recv(buf, sizeof buf, 5), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
}

TEST_F(RawPeer, HeaderTrickledInPiecesIsReadWithoutTakingTheNextFrame) {
  // Breaks between the pieces fall inside "MMLSC", inside the magic and
  // inside the length; the frame after it comes in the same piece as the
  // payload's end.
  const std::string pieces[] = {"ju", "nkMM", "LSCxx", "ML", std::string("SC\x03\x00", 4),
                                std::string("\x00", 1), std::string("\x00" "ab", 3), "c" + Mlsc("next")};
  // Each piece is written 20 ms after the last, so Recv sees them in separate reads.
  auto writer = std::async(std::launch::async, [&] {
    for (const std::string& p : pieces) {
      WriteAll(peer_, p);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  char buf[64];
  // The real header "MLSC" with length 3 is spread over three pieces. The last piece carries both
  // "c" and the next frame, which must be kept for the following Recv.
  ASSERT_EQ(ml_->Recv(buf, sizeof buf, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ASSERT_EQ(ml_->Recv(buf, sizeof buf, 5), 4);
  EXPECT_EQ(std::string(buf, 4), "next");
  writer.get();
}

TEST_F(RawPeer, SendToAPeerThatReadsLateWaitsForRoomAndDeliversAll) {
  // Far more than the socket buffers hold: the send waits for room while
  // the peer does not read, and goes on once it does.
  std::string payload(8 << 20, '\0');
  // The pattern depends on both i and i >> 13, so a lost or repeated chunk would change the bytes
  // compared.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 131 + (i >> 13));
  // The reader starts only after 300 ms, so Send must block while the buffers are full and go on
  // once they drain.
  auto reader = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ReadN(peer_, 8 + payload.size());
  });
  EXPECT_EQ(ml_->Send(payload.data(), long(payload.size()), 5), long(payload.size()));
  EXPECT_TRUE(reader.get() == Mlsc(payload));
}

// Sizes of 2048 - i move the frame boundaries, and frame 50 is empty, so a zero-length frame is
// held too.
TEST_F(RawPeer, FramesOfABurstGoOutInOrderWhenItEndsBeforeAReceiveAndAtAClose) {
  std::vector<std::string> frames;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string f(size_t(i == 50 ? 0 : 2048 - i), char('a' + i % 26));
    expected += Mlsc(f);
    frames.push_back(f);
  }
  {
    qk::tcp::SendBurst burst;
    for (const std::string& f : frames) ASSERT_EQ(ml_->Send(f.data(), long(f.size()), 5), long(f.size()));
  }
  // Leaving the SendBurst scope released the held frames, which must reach the peer in order.
  EXPECT_TRUE(ReadN(peer_, expected.size()) == expected);

  // Held frames reach the peer before the sender waits for its answer.
  char buf[64];
  {
    qk::tcp::SendBurst burst;
    ASSERT_EQ(ml_->Send("one", 3, 5), 3);
    ASSERT_EQ(ml_->Send("two", 3, 5), 3);
    pollfd p{peer_, POLLIN, 0};
    // Nothing reaches the peer within 100 ms while the burst is open.
    EXPECT_EQ(::poll(&p, 1, 100), 0);  // still held
    auto peer = std::async(std::launch::async, [&] {
      // 22 bytes are the two 11-byte frames (8 header + 3 payload each). The peer answers only
      // after reading them, so Recv would wait until its time-out if it did not send the held
      // frames first.
      std::string got = ReadN(peer_, 22);
      WriteAll(peer_, Mlsc("reply"));
      return got;
    });
    ASSERT_EQ(ml_->Recv(buf, sizeof buf, 5), 5);
    EXPECT_EQ(peer.get(), Mlsc("one") + Mlsc("two"));
    // ... and before the link is closed.
    ASSERT_EQ(ml_->Send("last", 4, 5), 4);
    // Disconnect inside the burst must send "last" (8 + 4 = 12 bytes) before closing.
    EXPECT_EQ(ml_->Disconnect(5), 0);
  }
  EXPECT_EQ(ReadN(peer_, 12), Mlsc("last"));
  EXPECT_TRUE(SeesClose(peer_, 2000));
}

TEST_F(RawPeer, HeldFramesThatCannotGoOutBreakTheLink) {
  ClosePeer();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string f(2048, 'x');
  {
    // Return values are ignored because the first writes may still be accepted into the socket
    // buffer before the reset shows.
    qk::tcp::SendBurst burst;
    // A reset peer fails the writes at the latest when the burst ends.
    for (int i = 0; i < 100; ++i) ml_->Send(f.data(), long(f.size()), 2);
  }
  char buf[16];
  // The failed flush left the link down, so the next Recv fails.
  EXPECT_LT(ml_->Recv(buf, sizeof buf, 1), 0);
  EXPECT_EQ(ml_->IsConnect(), 0);
}

// 65 bytes exceed the 64-byte buffer. Unlike the serial transport, which returns -2 and keeps the
// payload, this ends the link and closes the socket.
TEST_F(RawPeer, FrameLargerThanTheBufferBreaksTheLink) {
  std::string payload(65, 'x');
  WriteAll(peer_, Mlsc(payload));
  std::vector<char> buf(64);
  EXPECT_EQ(ml_->Recv(buf.data(), 64, 5), -6);
  EXPECT_EQ(ml_->IsConnect(), 0);
  EXPECT_TRUE(SeesClose(peer_, 2000));
}

// A close after a partial header gives -6 and drops the link; calls after that return -7.
TEST_F(RawPeer, PeerClosingInTheHeaderOrPayloadBreaksTheLink) {
  WriteAll(peer_, "xxMLS");
  ClosePeer();
  char buf[64];
  EXPECT_EQ(ml_->Recv(buf, sizeof buf, 5), -6);
  EXPECT_EQ(ml_->IsConnect(), 0);
  EXPECT_EQ(ml_->Recv(buf, sizeof buf, 5), -7);
}

// Ten bytes are declared and three sent before the close: the three are not returned as a message.
TEST_F(RawPeer, PayloadCutShortIsNeverAShortMessage) {
  WriteAll(peer_, std::string("MLSC\x0a\x00\x00\x00" "abc", 11));
  ClosePeer();
  char buf[64];
  EXPECT_EQ(ml_->Recv(buf, sizeof buf, 5), -6);
  EXPECT_EQ(ml_->IsConnect(), 0);
}

// A payload stalled past the time-out gives -6 and closes the socket, where plain silence (next
// test) gives -5 and keeps the link.
TEST_F(RawPeer, PayloadThatStopsUntilTheTimeOutBreaksTheLink) {
  WriteAll(peer_, std::string("MLSC\x0a\x00\x00\x00" "abc", 11));
  char buf[64];
  EXPECT_EQ(ml_->Recv(buf, sizeof buf, 1), -6);
  EXPECT_EQ(ml_->IsConnect(), 0);
  EXPECT_TRUE(SeesClose(peer_, 2000));
}

TEST_F(RawPeer, SilenceTimesOutAndKeepsTheLink) {
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ml_->Recv(buf, sizeof buf, 1), -5);
  // At least 900 ms for a 1 s time-out allows for timer granularity.
  EXPECT_GE(MsSince(t0), 900);
  EXPECT_EQ(ml_->IsConnect(), 1);
  // The link still works.
  WriteAll(peer_, Mlsc("ok"));
  EXPECT_EQ(ml_->Recv(buf, sizeof buf, 5), 2);
}

// A peer that sends one byte at a time, each well within an idle second,
// cannot hold a receive past its time-out: neither with bytes that never make
// a header nor with a payload that never completes.
class TricklingPeer : public RawPeer, public ::testing::WithParamInterface<std::string> {};

TEST_P(TricklingPeer, FrameMustArriveWithinTheTimeOut) {
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // Each byte is followed by 300 ms, well inside an idle second; with 200 'x' bytes appended the
    // trickle would last about a minute.
    const std::string bytes = GetParam() + std::string(200, 'x');
    for (std::size_t i = 0; i < bytes.size() && !stop.load(); ++i) {
      if (::send(peer_, &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 60 s in all
    }
  });
  char buf[512];
  auto t0 = std::chrono::steady_clock::now();
  // With a 2 s time-out, Recv must end between 1.9 s and 20 s, whether it is still matching a
  // header or reading the 256-byte payload ("\x00\x01\x00\x00" little endian) that fits the
  // 512-byte buffer.
  const long r = ml_->Recv(buf, sizeof buf, 2);
  const int64_t ms = MsSince(t0);
  stop = true;
  trickle.join();
  EXPECT_TRUE(r == -5 || r == -6) << r;
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 20000);  // well before the trickle would end
}

// The name generator labels the two instances instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Bytes, TricklingPeer,
                         ::testing::Values(std::string("garbage"),
                                           std::string("MLSC\x00\x01\x00\x00", 8)),
                         [](const auto& info) { return info.index == 0 ? "Header" : "Payload"; });

// Cancel runs on another thread while Recv waits; the receive returns -4 and the link stays up.
TEST_F(RawPeer, CancelFromAnotherThreadEndsAWaitingRecv) {
  auto t0 = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ml_->Cancel();
  });
  char buf[16];
  EXPECT_EQ(ml_->Recv(buf, sizeof buf, 30), -4);
  canceller.join();
  EXPECT_LT(MsSince(t0), 10000);  // ended by the cancel, long before 30 s
  EXPECT_EQ(ml_->IsConnect(), 1);
}

TEST_F(RawPeer, SendingAfterThePeerClosedGivesLinkDown) {
  ClosePeer();
  std::string payload(1000, 'p');
  long r = 0;
  // Sends repeat every 20 ms while they succeed, because the first writes after the close may
  // still be accepted locally; 20 tries leave time for the failure to show.
  for (int i = 0; i < 20 && r >= 0; ++i) {
    r = ml_->Send(payload.data(), long(payload.size()), 2);
    if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r, -6);  // and no SIGPIPE ended the process
  EXPECT_EQ(ml_->IsConnect(), 0);
  // Once the link is down further calls return -7 instead of -6.
  EXPECT_EQ(ml_->Send("x", 1, 2), -7);
}

TEST_F(RawPeer, DisconnectClosesGracefullyAndLastMessageArrives) {
  std::string payload(2048, 'z');
  ASSERT_EQ(ml_->Send(payload.data(), 2048, 5), 2048);
  EXPECT_EQ(ml_->Disconnect(5), 0);
  EXPECT_EQ(ml_->IsConnect(), 0);
  EXPECT_EQ(ReadN(peer_, 8 + 2048), Mlsc(payload));
  EXPECT_TRUE(SeesClose(peer_, 2000));
  // A second Disconnect finds no link and returns -7.
  EXPECT_EQ(ml_->Disconnect(5), -7);
}

// other is made from the same Side, so it shares ml_'s connection: it sees the existing link and
// cannot start another.
TEST_F(RawPeer, ASecondLinkInTheSameConnectionIsRefused) {
  auto other = side_.Make<ML_IrDA>("127.0.0.1", listener_.port());
  EXPECT_EQ(other->Connect(1), -9);
  EXPECT_EQ(other->Sniff(1), -9);
  EXPECT_EQ(other->IsConnect(), 1);  // both see the connection's one link
  EXPECT_EQ(ml_->Connect(1), -9);
}

// Two transports in two contexts: a listener (kind 9 Sniff) and a client.
TEST(TcpTransport, RoundTripOfEmptyAndFullMessages) {
  Side server_side, client_side;
  ReservedPort reserved;
  const uint16_t port = reserved.port();
  auto server = server_side.Make<ML_IrDA>("127.0.0.1", port);
  auto client = client_side.Make<ML_FastLanCl>("127.0.0.1", port);
  // The server's Sniff listens on another thread; the 100 ms pause gives it time to start
  // listening before the client connects.
  auto sniffed = std::async(std::launch::async, [&] { return server->Sniff(5); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(client->Sniff(5), 0);
  ASSERT_EQ(sniffed.get(), 0);

  EXPECT_EQ(client->GetMaxSendSize(), 2048);
  EXPECT_EQ(client->GetExpectedBaudRate(), 15);
  std::vector<char> buf(2048);
  // Sizes 0, 1 and 2048 cover the empty message and the full capacity in both directions.
  for (size_t n : {size_t(0), size_t(1), size_t(2048)}) {
    std::string msg(n, '\0');
    for (size_t i = 0; i < n; ++i) msg[i] = char(i * 31 + 7);
    ASSERT_EQ(client->Send(msg.data(), long(n), 5), long(n));
    ASSERT_EQ(server->Recv(buf.data(), 2048, 5), long(n));
    EXPECT_EQ(std::string(buf.data(), n), msg);
    ASSERT_EQ(server->Send(msg.data(), long(n), 5), long(n));
    ASSERT_EQ(client->Recv(buf.data(), 2048, 5), long(n));
    EXPECT_EQ(std::string(buf.data(), n), msg);
  }
  // Capacity + 1 is refused and ends the link.
  std::string big(2049, 'b');
  // Send returns 2049; the oversize frame is caught by the receiver, whose 2048-byte buffer cannot
  // hold it.
  ASSERT_EQ(client->Send(big.data(), 2049, 5), 2049);
  EXPECT_EQ(server->Recv(buf.data(), 2048, 5), -6);
  EXPECT_EQ(server->IsConnect(), 0);
  EXPECT_EQ(client->Recv(buf.data(), 2048, 5), -6);  // sees the close
}

TEST(TcpTransport, LastMessageArrivesBeforeTheClose) {
  Side server_side, client_side;
  ReservedPort reserved;
  const uint16_t port = reserved.port();
  auto server = server_side.Make<ML_IrDA>("127.0.0.1", port);
  auto client = client_side.Make<ML_FastLanCl>("127.0.0.1", port);
  auto sniffed = std::async(std::launch::async, [&] { return server->Sniff(5); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(client->Sniff(5), 0);
  ASSERT_EQ(sniffed.get(), 0);

  std::string last(1500, 'L');
  ASSERT_EQ(server->Send(last.data(), long(last.size()), 5), long(last.size()));
  // Disconnect right after Send must not drop the queued 1500 bytes; the client reads them first
  // and then sees the close as -6.
  ASSERT_EQ(server->Disconnect(5), 0);
  std::vector<char> buf(2048);
  ASSERT_EQ(client->Recv(buf.data(), 2048, 5), long(last.size()));
  EXPECT_EQ(std::string(buf.data(), last.size()), last);
  EXPECT_EQ(client->Recv(buf.data(), 2048, 5), -6);
}

TEST(TcpTransport, ListenTimesOut) {
  Side side;
  ReservedPort held;
  // Nothing connects to this port, so the listen runs out its 1 s.
  auto server = side.Make<ML_IrDA>("127.0.0.1", held.port());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Sniff(1), -5);
  EXPECT_GE(MsSince(t0), 900);
  EXPECT_EQ(server->IsConnect(), 0);
}

TEST(TcpTransport, ListenOnAPortInUseOrABadAddressFails) {
  Side side;
  // The RawListener holds the port, so listening there fails with -2; an address that cannot be
  // parsed fails with -8 for both Sniff and Connect.
  RawListener taken;
  auto busy = side.Make<ML_IrDA>("127.0.0.1", taken.port());
  EXPECT_EQ(busy->Sniff(1), -2);
  auto bad = side.Make<ML_IrDA>("not an address", 5000);
  EXPECT_EQ(bad->Sniff(1), -8);
  EXPECT_EQ(bad->Connect(1), -8);
}

TEST(TcpTransport, SocketServerKindListensWhenConnecting) {
  Side server_side, client_side;
  ReservedPort reserved;
  const uint16_t port = reserved.port();
  auto server = server_side.Make<ML_FastLanSv>("10.9.9.9", port);  // address not used
  auto client = client_side.Make<ML_FastLanCl>("127.0.0.1", port);
  auto connected = std::async(std::launch::async, [&] { return server->Connect(5); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(client->Sniff(5), 0);
  ASSERT_EQ(connected.get(), 0);
  ASSERT_EQ(client->Send("hi", 2, 5), 2);
  char buf[8];
  EXPECT_EQ(server->Recv(buf, sizeof buf, 5), 2);
}

TEST(TcpTransport, ListenCanBeCancelled) {
  Side side;
  ReservedPort held;
  auto server = side.Make<ML_IrDA>("127.0.0.1", held.port());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server->Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Sniff(30), -4);
  canceller.join();
  EXPECT_LT(MsSince(t0), 10000);  // ended by the cancel, long before 30 s
}

// Counts discovery datagrams at a UDP socket on loopback.
class DatagramCounter {
 public:
  // Port 0 lets the system pick a free port, which LocalPort reads back. bound() reports whether
  // the bind worked, which matters for the fixed discovery port.
  explicit DatagramCounter(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    port_ = LocalPort(fd_);
  }
  ~DatagramCounter() { ::close(fd_); }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  // Reads without blocking until the queue is empty, so it returns only datagrams already arrived.
  // Discovery datagrams are 8 bytes, well within the 64-byte buffer.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buf[64];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r < 0) break;
      got.emplace_back(buf, size_t(r));
    }
    return got;
  }

 private:
  int fd_;
  uint16_t port_;
  bool bound_;
};

TEST(TcpTransport, ConnectToAClosedPortSendsOneDatagramPerAttempt) {
  Side side;
  DatagramCounter udp;
  // Sends the discovery datagrams to this counter's port instead of the fixed one, so tests
  // running in parallel do not mix.
  side.driver().SetDiscoveryPort(udp.port());
  ReservedPort closed;
  auto ml = side.Make<ML_FastLan>("127.0.0.1", closed.port());
  uint16_t id = 0x0102;
  _HTVersionInfo info{};
  // With no listener the discovery step returns -5.
  EXPECT_EQ(ml->PreConnect(&id, info, DISCOVERY_CONNECT, 3), -5);
  auto t0 = std::chrono::steady_clock::now();
  // Connect to a port with no listener keeps trying for its 3 s and fails with -8, sending one
  // datagram per attempt, three in all.
  EXPECT_EQ(ml->Connect(3), -8);
  EXPECT_GE(MsSince(t0), 2800);
  std::vector<std::string> got = udp.Drain();
  ASSERT_EQ(got.size(), 3u);
  // id 0x0102 goes out as 02 01 and its complement 0xFEFD as fd fe.
  for (const std::string& d : got) EXPECT_EQ(d, std::string("\x10\x10\x05\x43\x02\x01\xfd\xfe", 8));

  // The flag form prepares kind 'D' or 'C'.
  id = 0xFFFF;
  // The flag form only records the 'D' frame in the driver and leaves id as it was.
  EXPECT_EQ(ml->PreConnect(&id, 1, 3), -5);
  EXPECT_EQ(side.driver().discovery_frame(),
            (qk::tcp::DiscoveryFrame{0x10, 0x10, 0x05, 'D', 0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(id, 0xFFFF);
  EXPECT_EQ(ml->PreSniff(), -5);
}

TEST(TcpTransport, DiscoveryDatagramGoesToTheTerminalsPort) {
  // Binds the fixed discovery port as mapped by MapPort; the test is skipped if something else
  // holds it.
  DatagramCounter udp(qk::MapPort(qk::tcp::kDiscoveryUdpPort));
  if (!udp.bound()) GTEST_SKIP() << "the discovery UDP port is taken";
  Side side;
  ReservedPort closed;
  auto ml = side.Make<ML_IrDA>("127.0.0.1", closed.port());
  uint16_t id = 0x5A3C;  // an id no other test uses
  EXPECT_EQ(ml->PreConnect(&id, 0, 1), -5);
  EXPECT_EQ(ml->Connect(1), -8);
  // Tests running beside this one send their own datagrams to the same
  // fixed port: only this connection's are counted.
  std::vector<std::string> got = udp.Drain();
  // id 0x5A3C goes out as 3c 5a and its complement 0xA5C3 as c3 a5.
  EXPECT_EQ(std::count(got.begin(), got.end(), std::string("\x10\x10\x05\x43\x3c\x5a\xc3\xa5", 8)), 1);
}

TEST(TcpTransport, ConnectWithDatagramLinksToAListener) {
  Side side;
  DatagramCounter udp;
  side.driver().SetDiscoveryPort(udp.port());
  RawListener listener;
  auto ml = side.Make<ML_IrDA>("127.0.0.1", listener.port());
  ASSERT_EQ(ml->Connect(3), 0);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // A successful connect sends exactly one datagram.
  EXPECT_EQ(udp.Drain().size(), 1u);
  ::close(peer);
}

// Kind 11: the socket is accepted elsewhere and handed over.
TEST(TcpTransport, HandedOverSocketBecomesTheLinkWhileSniffWaits) {
  Side side;
  auto ml = side.Make<ML_FastLanSv2>("127.0.0.1", 0);
  RawListener listener;
  int remote = ConnectTo(listener.port());
  int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);

  // For this kind Sniff waits for a socket from StartLanSv instead of listening itself;
  // waiting_for_socket reports that wait.
  auto sniffed = std::async(std::launch::async, [&] { return ml->Sniff(10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ml->waiting_for_socket());
  ml->StartLanSv(static_cast<unsigned long>(accepted));
  EXPECT_EQ(sniffed.get(), 0);
  EXPECT_FALSE(ml->waiting_for_socket());
  ASSERT_EQ(ml->IsConnect(), 1);

  WriteAll(remote, Mlsc("from terminal"));
  char buf[64];
  EXPECT_EQ(ml->Recv(buf, sizeof buf, 5), 13);

  // A second socket offered while the link exists is closed, not kept.
  int remote2 = ConnectTo(listener.port());
  int accepted2 = listener.Accept();
  // The link exists, so Sniff refuses with -9. A socket adopted now is closed by the driver, and
  // the first link keeps working.
  EXPECT_EQ(ml->Sniff(1), -9);
  side.driver().Adopt(accepted2);
  EXPECT_TRUE(SeesClose(remote2, 2000));
  EXPECT_EQ(ml->Send("x", 1, 5), 1);  // the first link is untouched
  // 9 bytes: the 8-byte header and "x".
  EXPECT_EQ(ReadN(remote, 9), Mlsc("x"));
  ::close(remote2);
  ::close(remote);
}

TEST(TcpTransport, HandedOverSocketWithoutAWaiterIsClosed) {
  Side side;
  auto ml = side.Make<ML_FastLanSv2>("127.0.0.1", 0);
  RawListener listener;
  int remote = ConnectTo(listener.port());
  int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  auto t0 = std::chrono::steady_clock::now();
  // With no Sniff waiting, StartLanSv waits at least 2.9 s for one, then closes the socket without
  // linking.
  ml->StartLanSv(static_cast<unsigned long>(accepted));
  EXPECT_GE(MsSince(t0), 2900);
  EXPECT_EQ(ml->IsConnect(), 0);
  EXPECT_TRUE(SeesClose(remote, 2000));
  ::close(remote);
}

TEST(TcpTransport, WaitForAHandedOverSocketTimesOutOrIsCancelled) {
  Side side;
  auto ml = side.Make<ML_FastLanSv2>("127.0.0.1", 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ml->Sniff(1), -5);
  EXPECT_GE(MsSince(t0), 900);
  // A timed-out wait clears waiting_for_socket.
  EXPECT_FALSE(ml->waiting_for_socket());

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ml->Cancel();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ml->Sniff(30), -4);
  canceller.join();
  EXPECT_LT(MsSince(t0), 10000);  // ended by the cancel, long before 30 s
}

TEST(TcpTransport, FactoryBuildsEachSocketKind) {
  CommContext ctx;
  CommContext::Scope scope(ctx);
  struct {
    uint16_t kind;
    bool (*is)(MiddleLayer*);
  } table[] = {
      {QKPORT_IRDA, [](MiddleLayer* m) { return typeid(*m) == typeid(ML_IrDA); }},
      {QKPORT_SOCK, [](MiddleLayer* m) { return typeid(*m) == typeid(ML_FastLan); }},
      {QKPORT_RF, [](MiddleLayer* m) { return typeid(*m) == typeid(ML_FastLanCl); }},
      {QKPORT_SOCKSV, [](MiddleLayer* m) { return typeid(*m) == typeid(ML_FastLanSv); }},
      {QKPORT_RFSV, [](MiddleLayer* m) { return typeid(*m) == typeid(ML_FastLanSv2); }},
  };
  // typeid compares the exact class, so a derived class would not pass for its base; dynamic_cast
  // then checks that all five derive from ML_IrDA and took address and port from info.
  for (auto& row : table) {
    QKCOMM_HTInfo info{};
    info.id = kAnyTerminalId;
    info.kind = row.kind;
    info.port = 5001;
    SetText(info.ipaddr, "192.168.10.20");
    MiddleLayer* ml = ML_Factory::Create(&info);
    ASSERT_NE(ml, nullptr) << row.kind;
    EXPECT_TRUE(row.is(ml)) << row.kind;
    auto* irda = dynamic_cast<ML_IrDA*>(ml);
    ASSERT_NE(irda, nullptr);
    EXPECT_EQ(irda->address(), "192.168.10.20");
    EXPECT_EQ(irda->port(), 5001);
    // Disconnect before any link returns -7.
    EXPECT_EQ(irda->Disconnect(1), -7);
    ML_Factory::Release(ml);
  }
}

}  // namespace
