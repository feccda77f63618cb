#include "platform/testing/loopback.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace qk::testing
