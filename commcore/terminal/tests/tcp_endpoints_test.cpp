// A client and a server endpoint over a loopback TCP link (framed
// transports), each in a connection context of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/transport/ml_irda.h"
#include "commcore/transport/ml_tcp_driver.h"
#include "platform/testing/loopback.h"

namespace {

using qk::testing::FreeLoopbackPort;

TEST(TcpEndpoints, ConnectNegotiatesTheLinkSizeServesAndDisconnects) {
  const uint16_t port = FreeLoopbackPort(SOCK_STREAM);
  CommContext server_ctx;
  CommContext client_ctx;
  qk::tcp::SocketDriver::Of(server_ctx).SetAnyAddress("127.0.0.1");
  std::unique_ptr<ML_IrDA> server_ml;
  {
    CommContext::Scope s(server_ctx);
    server_ml = std::make_unique<ML_IrDA>("127.0.0.1", port);  // the PC listens (kind 9)
  }
  CommContext::Scope client_scope(client_ctx);
  ML_FastLan client_ml("127.0.0.1", port);  // the PC calls (kind 5)
  client_ml.driver().SetDiscoveryPort(FreeLoopbackPort(SOCK_DGRAM));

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

}  // namespace
