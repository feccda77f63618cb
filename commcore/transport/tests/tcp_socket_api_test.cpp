#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "commcore/transport/lan_socket_api.h"
#include "commcore/transport/tests/tcp_test_util.h"

using namespace tcptest;

namespace {

// The socket functions work on the calling thread's connection; each test
// binds its own, listening on loopback only.
class SocketApi : public ::testing::Test {
 protected:
  Side side_;
  CommContext::Scope scope_{side_.ctx};
};

TEST_F(SocketApi, AcceptWaitsAHundredMillisecondsThenGivesTheSocketAndPeer) {
  ReservedPort reserved;
  const uint16_t port = reserved.port();
  int ls = CreateListenSocket("ignored", port);
  ASSERT_GT(ls, 2);

  auto t0 = std::chrono::steady_clock::now();
  uint32_t addr = 1;
  uint16_t peer_port = 1;
  EXPECT_EQ(AcceptSocket(ls, port, &addr, &peer_port), 0);
  EXPECT_GE(MsSince(t0), 90);
  EXPECT_LT(MsSince(t0), 10000);  // returns, not waits for a peer (a loaded machine adds seconds)

  int client = ConnectTo(port);
  ASSERT_GE(client, 0);
  int s = AcceptSocket(ls, 0, &addr, &peer_port);
  ASSERT_GT(s, 2);
  EXPECT_NE(s, 1223);
  EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(peer_port, htons(LocalPort(client)));
  EXPECT_TRUE(::fcntl(s, F_GETFD) & FD_CLOEXEC);

  WriteAll(s, "ping");
  EXPECT_EQ(ReadN(client, 4), "ping");
  EXPECT_EQ(CloseAcceptSocket(s), 0);
  EXPECT_TRUE(SeesClose(client, 2000));
  EXPECT_EQ(CloseListenSocket(ls), 0);
  EXPECT_EQ(CloseListenSocket(ls), -1);
  ::close(client);
}

TEST_F(SocketApi, CancelMakesAnIdleAcceptReturn1223) {
  ReservedPort reserved;
  const uint16_t port = reserved.port();
  int ls = CreateListenSocket(nullptr, port);
  ASSERT_GT(ls, 2);
  int result = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::thread loop([&] {
    CommContext::Scope s(side_.ctx);
    while ((result = AcceptSocket(ls, port, nullptr, nullptr)) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SetLanCancel();
  loop.join();
  EXPECT_EQ(result, 1223);
  EXPECT_LT(MsSince(t0), 10000);  // ended by the cancel
  CloseListenSocket(ls);
}

TEST_F(SocketApi, ResultsNeverLookLikeSockets) {
  // A port already listened on: bind fails.
  RawListener taken;
  EXPECT_EQ(CreateListenSocket("0.0.0.0", taken.port()), -1);
  EXPECT_EQ(CreateListenSocket("0.0.0.0", 70000), -1);
  // A bad listening socket: the wait fails.
  EXPECT_EQ(AcceptSocket(-1, 0, nullptr, nullptr), -1);

  // With descriptors 0-2 free, a new socket still never gets their numbers
  // (the port is held from before, so the hold takes none of them).
  ReservedPort reserved;
  const uint16_t port = reserved.port();
  int saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 3; ++i) ::close(i);
  int ls = CreateListenSocket("", port);
  int client = ConnectTo(port);
  int s = AcceptSocket(ls, port, nullptr, nullptr);
  for (int i = 0; i < 3; ++i) ::dup2(saved[i], i), ::close(saved[i]);
  EXPECT_GT(ls, 2);
  EXPECT_GT(s, 2);
  EXPECT_NE(s, 1223);
  ::close(client);
  CloseAcceptSocket(s);
  CloseListenSocket(ls);
}

}  // namespace
