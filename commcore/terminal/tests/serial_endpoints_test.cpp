// A client and a server endpoint over the serial link protocol, joined by a
// pty relay standing in for the cable.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commcore/comm_context.h"
#include "commcore/link/com_driver.h"
#include "commcore/message/connect_messages.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/transport/ml_sio.h"
#include "platform/testing/pty_relay.h"

namespace {

TEST(SerialEndpoints, Protocol512At115200IsNegotiatedDownTo2048) {
  qk::testing::PtyRelay relay;
  ASSERT_TRUE(relay.ok());
  SioEnvironment env;
  // ComMap(91, 92) gives the numbers 91 and 92 that the two ML_Sio below open, so client and
  // server sit at the two ends of the relay.
  env.ports = std::make_shared<qk::ComPortMap>(qk::ComPortMap::Options{"", relay.ComMap(91, 92), "/dev"});
  qk::UsbCradleConfig cfg;
  env.usb = std::make_shared<qk::UsbCradleProbe>(cfg, "/nonexistent");
  env.ini_file = "/nonexistent/CommLib.ini";
  ML_Sio client_ml(91, env), server_ml(92, env);
  static_cast<qk::link::ComDriver&>(client_ml.driver()).SetSettleMs(2);
  static_cast<qk::link::ComDriver&>(server_ml.driver()).SetSettleMs(2);

  CommContext server_ctx;
  CommServer server(&server_ml, nullptr);
  std::atomic<QKCOMM_RESULT> listen{1}, accept{1};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    CommContext::Scope s(server_ctx);
    QKCOMM_RESULT pre = QKCOMM_TIMEOUT;
    // PreListen is retried while it answers QKCOMM_TIMEOUT, at most 100 times, and the loop stops
    // early once stop is set; any other result ends the thread with listen and accept still 1, so
    // the checks after join fail.
    for (int i = 0; i < 100 && pre == QKCOMM_TIMEOUT && !stop; ++i) pre = server.PreListen();
    if (pre != QKCOMM_OK) return;
    listen = server.Listen(10);
    if (listen == QKCOMM_OK) accept = server.Accept(10);
  });

  CommContext client_ctx;
  CommContext::Scope client_scope(client_ctx);
  CommClient client(&client_ml, nullptr);
  ReqConnect connect;
  // The client uses client_ctx on this thread, while the server thread uses server_ctx.
  QKCOMM_RESULT r = connect.Execute(&client, 5);
  EXPECT_EQ(r, QKCOMM_OK);
  if (r == QKCOMM_OK) {
    EXPECT_EQ(client.GetProtocolVersion(), 512);
    EXPECT_EQ(client.GetMaxSendSize(), 2048);
    ReqInitializeHT init;
    EXPECT_EQ(init.Execute(&client, 5), QKCOMM_OK);
    ReqDisconnect bye;
    EXPECT_EQ(bye.Execute(&client, 5), QKCOMM_OK);
  } else {
    // On a failed connect, stop ends the PreListen loop and StopForce ends a waiting Listen or
    // Accept, so the join below returns.
    stop = true;
    server.StopForce();
  }
  t.join();
  EXPECT_EQ(listen, QKCOMM_OK);
  EXPECT_EQ(accept, QKCOMM_OK);
  // The server must agree with the client on the 2048-byte size.
  EXPECT_EQ(server.GetMaxSendSize(), 2048);
}

}  // namespace
