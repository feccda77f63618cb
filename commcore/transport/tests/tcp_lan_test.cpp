/*
 * Tests the LAN transport against a listening socket transport and against raw loopback peers. The
 * LanLink fixture brings a link up in SetUp: the unit side sniffs on a reserved port while the PC
 * side runs discovery and then Connect. Its tests then exchange patterned messages both ways,
 * disconnect right after a message, and cancel a waiting receive. The standalone tests cover a
 * unit that never answers, a PC waiting for a terminal that still calls out, PreSniff answering
 * discovery, a listener timing out, and the factory building ML_Lan.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commcore/transport/ml_factory.h"
#include "commcore/transport/ml_sock.h"
#include "commcore/transport/tests/tcp_test_util.h"

using namespace tcptest;

namespace {

// Byte i is (i * 131 + salt) & 0xFF, so salt 1 gives 1, 132, 7 for i = 0, 1, 2 (263 & 0xFF = 7);
// different salts make the up and down streams differ, so a byte that lands in the wrong direction
// or place fails the compare.
std::string Pattern(size_t n, int salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + salt) & 0xFF);
  return s;
}

// A LAN transport (kind 3) calling a link-protocol listener over loopback.
class LanLink : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = reserved_.port();
    ASSERT_NE(port_, 0);
    unit_ = unit_side_.Make<ML_Sock>("127.0.0.1", port_);
    pc_ = pc_side_.Make<ML_Lan>("127.0.0.1", port_);
    // Sniff blocks waiting for the PC, so it runs on its own thread; the 100-ms sleep gives it
    // time to listen, because a connection to the reserved port while nothing listens is refused.
    auto sniffed = std::async(std::launch::async, [&] { return unit_->Sniff(10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint16_t id = 0xFFFF;
    // Nobody answers the discovery on this stream: -5, and the socket stays
    // open for the link set-up.
    EXPECT_EQ(pc_->PreConnect(&id, 0, 3), -5);
    // Connect finishes the link set-up; Sniff returning 0 then confirms that the unit side saw the
    // same link.
    ASSERT_EQ(pc_->Connect(10), 0);
    ASSERT_EQ(sniffed.get(), 0);
  }

  // Holds the port for the fixture's life; the transports' listeners still bind it with
  // SO_REUSEADDR.
  ReservedPort reserved_;
  uint16_t port_ = 0;
  Side unit_side_, pc_side_;
  std::unique_ptr<ML_Sock> unit_;
  std::unique_ptr<ML_Lan> pc_;
};

TEST_F(LanLink, MessagesTravelBothWaysAtFullSize) {
  EXPECT_NE(pc_->IsConnect(), 0);
  EXPECT_NE(unit_->IsConnect(), 0);
  EXPECT_EQ(pc_->GetExpectedBaudRate(), 5);
  // The loop sends 1, 300 and exactly this maximum; the 0x8000-byte buffer is larger, so a receive
  // is never cut short by the buffer.
  EXPECT_EQ(pc_->GetMaxSendSize(), 0x7FF0);

  std::vector<char> buf(0x8000);
  for (size_t n : {size_t(1), size_t(300), size_t(0x7FF0)}) {
    std::string up = Pattern(n, 1);
    // The receive starts on its own thread before the send so that both ends run at once; buf is
    // reused for both directions because each get() finishes before the next use.
    auto got = std::async(std::launch::async, [&] { return unit_->Recv(buf.data(), long(buf.size()), 10); });
    ASSERT_EQ(pc_->Send(up.data(), long(n), 10), long(n));
    ASSERT_EQ(got.get(), long(n));
    EXPECT_EQ(std::string(buf.data(), n), up);

    std::string down = Pattern(n, 2);
    auto back = std::async(std::launch::async, [&] { return pc_->Recv(buf.data(), long(buf.size()), 10); });
    ASSERT_EQ(unit_->Send(down.data(), long(n), 10), long(n));
    ASSERT_EQ(back.get(), long(n));
    EXPECT_EQ(std::string(buf.data(), n), down);
  }
}

// Disconnect straight after Send must not lose the message: the unit gets all 5000 bytes first,
// and only its second Recv sees the link's end as -6.
TEST_F(LanLink, DisconnectRightAfterTheLastMessageEndsBothSides) {
  std::vector<char> buf(0x8000);
  std::string last = Pattern(5000, 3);
  // The unit keeps receiving: the last message, then the link's end.
  auto unit_side = std::async(std::launch::async, [&] {
    long first = unit_->Recv(buf.data(), long(buf.size()), 10);
    std::string got = first > 0 ? std::string(buf.data(), size_t(first)) : std::string();
    long second = unit_->Recv(buf.data(), long(buf.size()), 10);
    return std::make_tuple(first, got, second);
  });
  ASSERT_EQ(pc_->Send(last.data(), long(last.size()), 10), long(last.size()));
  EXPECT_EQ(pc_->Disconnect(5), 0);
  EXPECT_EQ(pc_->IsConnect(), 0);
  // Disconnect also drops the driver's socket, not only the link state.
  EXPECT_FALSE(pc_->socket_driver().HasSocket());
  auto [first, got, second] = unit_side.get();
  EXPECT_EQ(first, long(last.size()));
  EXPECT_EQ(got, last);
  EXPECT_EQ(second, -6);
  EXPECT_EQ(unit_->IsConnect(), 0);
}

TEST_F(LanLink, CancelEndsAWaitingRecv) {
  std::vector<char> buf(64);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pc_->Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  // The 30-s timeout is far longer than the 300-ms cancel, so a -4 within the 10-s bound can only
  // come from Cancel.
  EXPECT_EQ(pc_->Recv(buf.data(), 64, 30), -4);
  canceller.join();
  EXPECT_LT(MsSince(t0), 10000);  // ended by the cancel, long before 30 s
}

TEST(LanTransport, UnitThatNeverAnswersIsNotFound) {
  Side side;
  ReservedPort nobody;
  auto pc = side.Make<ML_Lan>("127.0.0.1", nobody.port());
  uint16_t id = 0xFFFF;
  // No listener answers on the reserved port, so the call is refused and gives -8; in SetUp a
  // listener accepts but sends no discovery answer, which gives -5.
  EXPECT_EQ(pc->PreConnect(&id, 0, 1), -8);
  EXPECT_EQ(pc->IsConnect(), 0);
}

TEST(LanTransport, WaitingForTheTerminalStillCallsTheUnit) {
  Side side;
  RawListener unit;
  auto pc = side.Make<ML_Lan>("127.0.0.1", unit.port());
  // Sniff on the PC side calls out to the unit; the raw listener sends nothing, so after 1 s Sniff
  // gives -5 and the PC closes its socket.
  auto sniffed = std::async(std::launch::async, [&] { return pc->Sniff(1); });
  int peer = unit.Accept();
  EXPECT_GE(peer, 0);  // the PC connected out
  EXPECT_EQ(sniffed.get(), -5);  // and no SNRM came
  EXPECT_EQ(pc->IsConnect(), 0);
  if (peer >= 0) {
    EXPECT_TRUE(SeesClose(peer, 3000));
    ::close(peer);
  }
}

// The PC waiting for a terminal still calls the unit, and answers the
// discovery request that comes over the stream; a unit that asks nothing
// is "nobody asked". Either way the socket is closed afterwards.
TEST(LanTransport, PreSniffCallsTheUnitAndAnswersItsDiscovery) {
  // Each case holds the bytes the unit writes, PreSniff's expected result and the 8-byte reply
  // expected back; an empty request means the unit sends nothing and no reply is read.
  struct Case {
    std::string request;
    long result;
    std::string reply;
  } cases[] = {
      {std::string("\x10\x10\x05" "C\xff\xff\x00\x00", 8), 0, std::string("\x10\x10\x06" "C\x00\x00\xff\xff", 8)},
      {std::string("\x10\x10\x05" "D\x00\x00\xff\xff", 8), -3, std::string("\x10\x10\x06" "D\x00\x00\xff\xff", 8)},
      {std::string("\x10\x10\x05" "C\x07\x00\xf8\xff", 8), -3, std::string("\x10\x10\x15" "C\x00\x00\xff\xff", 8)},
      {"", -5, ""},
  };
  for (const Case& c : cases) {
    Side side;
    RawListener unit;
    auto pc = side.Make<ML_Lan>("127.0.0.1", unit.port());
    auto sniffed = std::async(std::launch::async, [&] { return pc->PreSniff(); });
    int peer = unit.Accept(3000);
    ASSERT_GE(peer, 0) << "the PC did not call the unit";
    WriteAll(peer, c.request);
    EXPECT_EQ(sniffed.get(), c.result);
    if (!c.reply.empty()) {
      EXPECT_EQ(ReadN(peer, 8), c.reply);
    }
    EXPECT_TRUE(SeesClose(peer, 3000));
    EXPECT_EQ(pc->IsConnect(), 0);
    ::close(peer);
  }
}

TEST(LanTransport, ListenerTimesOut) {
  Side side;
  ReservedPort held;
  auto unit = side.Make<ML_Sock>("127.0.0.1", held.port());
  // Nothing calls the held port, so Sniff(1) times out with -5 and gives up its listening socket.
  EXPECT_EQ(unit->Sniff(1), -5);
  EXPECT_FALSE(unit->socket_driver().HasSocket());
}

TEST(LanTransport, FactoryBuildsTheLanTransportForKind3) {
  CommContext ctx;
  CommContext::Scope scope(ctx);
  QKCOMM_HTInfo info{};
  info.id = kAnyTerminalId;
  info.kind = QKPORT_LAN;
  info.port = 4001;
  SetText(info.ipaddr, "192.168.1.50");
  MiddleLayer* ml = ML_Factory::Create(&info);
  ASSERT_NE(ml, nullptr);
  auto* lan = dynamic_cast<ML_Lan*>(ml);
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(lan->address(), "192.168.1.50");
  EXPECT_EQ(lan->port(), 4001);
  // The Scope makes ctx current for Create; the check confirms the object was not put in the
  // factory's static slot, and Release hands it back.
  EXPECT_FALSE(ML_Factory::StaticSlotInUse());
  ML_Factory::Release(ml);
}

}  // namespace
