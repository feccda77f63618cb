#include "platform/testing/loopback.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

namespace qk::testing {
namespace {

TEST(Loopback, ListenerAcceptsAClientAndBytesFlow) {
  LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  EXPECT_EQ(listener.Accept(50), -1);  // nobody calls yet

  int client = ConnectLoopback(listener.port());
  ASSERT_GE(client, 0);
  int server = listener.Accept();
  ASSERT_GE(server, 0);
  EXPECT_EQ(LocalPort(server), listener.port());
  ASSERT_EQ(::write(client, "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(::read(server, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(client);
  ::close(server);
}

TEST(Loopback, FreePortsHaveNobodyListening) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    uint16_t port = FreeLoopbackPort(type);
    EXPECT_NE(port, 0) << type;
  }
  EXPECT_EQ(ConnectLoopback(FreeLoopbackPort()), -1);
  sockaddr_in a = LoopbackAddress(7);
  EXPECT_EQ(ntohs(a.sin_port), 7);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
}

// A plain bind, what another program's pick of a free port amounts to,
// never gets a reserved port; the holder's own listener (SO_REUSEADDR, as
// the suite's listeners set it) binds it, is reached, and binds it again.
TEST(Loopback, ReservedPortIsOnlyTheHolders) {
  auto plain_bind = [](int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in a = LoopbackAddress(port);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    ReservedLoopbackPort held(type);
    ASSERT_NE(held.port(), 0) << type;
    EXPECT_FALSE(plain_bind(type, held.port())) << type;
  }

  ReservedLoopbackPort held;
  for (int round = 0; round < 2; ++round) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = LoopbackAddress(held.port());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << round;
    ASSERT_EQ(::listen(listener, 8), 0);
    const int client = ConnectLoopback(held.port());
    ASSERT_GE(client, 0);
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    ::close(listener);
    EXPECT_FALSE(plain_bind(SOCK_STREAM, held.port())) << round;  // nothing listens now
    ::close(client);
    ::close(server);
  }

  // Moved, the hold goes along; once it ends, the port is anyone's again.
  ReservedLoopbackPort first;
  const uint16_t port = first.port();
  ReservedLoopbackPort second(std::move(first));
  EXPECT_EQ(first.port(), 0);
  EXPECT_EQ(second.port(), port);
  EXPECT_FALSE(plain_bind(SOCK_STREAM, port));
  second = ReservedLoopbackPort(SOCK_DGRAM);
  EXPECT_TRUE(plain_bind(SOCK_STREAM, port));
}

// Reservations made side by side (tests running in parallel, several
// ports of one test) each get a port of their own, for UDP too, where a
// bind to port 0 may share a port among sockets that set SO_REUSEADDR.
TEST(Loopback, ReservationsNeverShareAPort) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    std::vector<ReservedLoopbackPort> held;
    std::set<uint16_t> ports;
    for (int i = 0; i < 1000; ++i) {
      held.emplace_back(type);
      ASSERT_NE(held.back().port(), 0) << type;
      ports.insert(held.back().port());
    }
    EXPECT_EQ(ports.size(), held.size()) << type;
  }
}

TEST(Loopback, HolderOfAUdpPortIsFoundFromItsSocket) {
  ReservedLoopbackPort held(SOCK_DGRAM);
  ASSERT_NE(held.port(), 0);
  EXPECT_EQ(HolderOfUdpPort(::getpid(), held.port()), PortHolder::kProcess);
  EXPECT_EQ(HolderOfUdpPort(::getppid(), held.port()), PortHolder::kOther);
  // Port 1 is privileged: no test binds it.
  EXPECT_EQ(HolderOfUdpPort(::getpid(), 1), PortHolder::kNobody);
}

}  // namespace
}  // namespace qk::testing
