// A client and a server endpoint over a loopback TCP link (framed
// transports), each in a connection context of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/transport/ml_irda.h"
#include "commcore/transport/ml_tcp_driver.h"
#include "platform/testing/loopback.h"

namespace {

using qk::testing::ReservedLoopbackPort;

// The PC's listening transport (kind 9) on loopback, in `ctx`.
std::unique_ptr<ML_IrDA> ListeningTransport(CommContext& ctx, uint16_t port) {
  qk::tcp::SocketDriver::Of(ctx).SetAnyAddress("127.0.0.1");
  CommContext::Scope s(ctx);
  return std::make_unique<ML_IrDA>("127.0.0.1", port);
}

TEST(TcpEndpoints, ConnectNegotiatesTheLinkSizeServesAndDisconnects) {
  const ReservedLoopbackPort reserved;
  const ReservedLoopbackPort discovery(SOCK_DGRAM);
  const uint16_t port = reserved.port();
  ASSERT_NE(port, 0);
  CommContext server_ctx;
  CommContext client_ctx;
  std::unique_ptr<ML_IrDA> server_ml = ListeningTransport(server_ctx, port);
  CommContext::Scope client_scope(client_ctx);
  ML_FastLan client_ml("127.0.0.1", port);  // the PC calls (kind 5)
  client_ml.driver().SetDiscoveryPort(discovery.port());

  CommServer server(server_ml.get(), nullptr);
  std::atomic<QKCOMM_RESULT> listen{1}, accept{1};
  std::thread t([&] {
    CommContext::Scope s(server_ctx);
    listen = server.Listen(10);
    if (listen == QKCOMM_OK) accept = server.Accept(10);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  CommClient client(&client_ml, nullptr);
  ReqConnect connect;
  QKCOMM_RESULT r = connect.Execute(&client, 5);
  EXPECT_EQ(r, QKCOMM_OK);
  if (r == QKCOMM_OK) {
    // Protocol 512 at the framed link's 2048 bytes, at both ends.
    EXPECT_EQ(client.GetProtocolVersion(), 512);
    EXPECT_EQ(client.GetMaxSendSize(), 2048);
    ReqSendMessage msg;
    EXPECT_EQ(msg.Execute(&client, 5), QKCOMM_OK);
    ReqDisconnect bye;
    EXPECT_EQ(bye.Execute(&client, 5), QKCOMM_OK);
  } else {
    server.StopForce();
  }
  t.join();
  EXPECT_EQ(listen, QKCOMM_OK);
  EXPECT_EQ(accept, QKCOMM_OK);
  EXPECT_EQ(server.GetProtocolVersion(), 512);
  EXPECT_EQ(server.GetMaxSendSize(), 2048);
}

// A peer that trickles bytes is dropped once its first request has not come
// whole within the listen time-out, and the next terminal is served.
TEST(TcpEndpoints, TricklingPeerIsDroppedAndTheNextTerminalServed) {
  const ReservedLoopbackPort reserved;  // listened on twice
  const ReservedLoopbackPort discovery(SOCK_DGRAM);
  const uint16_t port = reserved.port();
  ASSERT_NE(port, 0);
  CommContext server_ctx;
  CommContext client_ctx;
  std::unique_ptr<ML_IrDA> server_ml = ListeningTransport(server_ctx, port);
  CommServer server(server_ml.get(), nullptr);
  std::atomic<QKCOMM_RESULT> first{1}, second{1}, accept{1};
  std::atomic<int64_t> first_ms{0};
  std::thread t([&] {
    CommContext::Scope s(server_ctx);
    const auto t0 = std::chrono::steady_clock::now();
    first = server.Listen(3);
    first_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    second = server.Listen(20);
    if (second == QKCOMM_OK) accept = server.Accept(10);
  });

  // One byte every 0.5 s, for up to a minute, until the server closes.
  int trickler = -1;
  for (int i = 0; i < 100 && trickler < 0; ++i) {
    trickler = qk::testing::ConnectLoopback(port);
    if (trickler < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(trickler, 0);
  for (int i = 0; i < 120; ++i) {
    if (::send(trickler, "M", 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (first.load() != 1) break;
  }
  ::close(trickler);

  CommContext::Scope client_scope(client_ctx);
  ML_FastLan client_ml("127.0.0.1", port);
  client_ml.driver().SetDiscoveryPort(discovery.port());
  CommClient client(&client_ml, nullptr);
  ReqConnect connect;
  EXPECT_EQ(connect.Execute(&client, 10), QKCOMM_OK);
  ReqDisconnect bye;
  EXPECT_EQ(bye.Execute(&client, 5), QKCOMM_OK);
  t.join();
  EXPECT_EQ(first, QKCOMM_TIMEOUT);
  EXPECT_LT(first_ms, 20000);  // well before the minute of trickling
  EXPECT_EQ(second, QKCOMM_OK);
  EXPECT_EQ(accept, QKCOMM_OK);
}

// A terminal serves one session after the other on one port, and between
// two sessions nothing listens there: a program handed the port then (by a
// bind to port 0, or as a second pick of a "free" port) would leave the
// terminal unable to listen and the PC's next session would reach that
// stranger. Reserved, the port stays the terminal's: a plain bind is refused
// between the sessions, and the terminal listens and serves again.
TEST(TcpEndpoints, TerminalKeepsAReservedPortBetweenSessions) {
  const ReservedLoopbackPort reserved;
  const uint16_t port = reserved.port();
  ASSERT_NE(port, 0);
  const ReservedLoopbackPort discovery(SOCK_DGRAM);
  CommContext server_ctx;
  CommContext client_ctx;
  std::unique_ptr<ML_FastLan> server_ml;
  {
    CommContext::Scope s(server_ctx);
    server_ml = std::make_unique<ML_FastLan>("127.0.0.1", port);  // listens as a terminal does
  }
  CommServer server(server_ml.get(), nullptr);
  CommContext::Scope client_scope(client_ctx);
  ML_FastLan client_ml("127.0.0.1", port);
  client_ml.driver().SetDiscoveryPort(discovery.port());

  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE(session);
    std::atomic<QKCOMM_RESULT> listen{1}, accept{1};
    std::thread t([&] {
      CommContext::Scope s(server_ctx);
      listen = server.Listen(10);
      if (listen == QKCOMM_OK) accept = server.Accept(10);
    });
    // A refused attempt (the terminal not listening yet) is repeated a
    // second later.
    CommClient client(&client_ml, nullptr);
    ReqConnect connect;
    const QKCOMM_RESULT r = connect.Execute(&client, 5);
    EXPECT_EQ(r, QKCOMM_OK);
    if (r == QKCOMM_OK) {
      ReqDisconnect bye;
      EXPECT_EQ(bye.Execute(&client, 5), QKCOMM_OK);
    } else {
      server.StopForce();
    }
    t.join();
    EXPECT_EQ(listen, QKCOMM_OK);
    EXPECT_EQ(accept, QKCOMM_OK);

    // Between two sessions: another program's socket tries the port.
    const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stranger, 0);
    const sockaddr_in at = qk::testing::LoopbackAddress(port);
    const bool refused = ::bind(stranger, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 &&
                         errno == EADDRINUSE;
    EXPECT_TRUE(refused);
    ::close(stranger);
  }
}

}  // namespace
