// A terminal whose first request after the link starts a transfer: Listen
// runs that transfer itself, so its first data packet is not taken for the
// next request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/terminal/tests/pipe_transport.h"
#include "commcore/terminal/tests/transfer_test_util.h"

namespace {

TEST(ListenTransfer, FirstRequestsTransferRunsInsideListen) {
  qk::ScopedTempDir root("qklisten");
  const std::string send = root.path() + "/send/";
  const std::string recv = root.path() + "/recv/";
  ASSERT_EQ(mkdir(send.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(recv.c_str(), 0700), 0);

  qktest::PipePair pipe;
  CommContext server_ctx;
  CommServer server(&pipe.server(), nullptr);
  server.NotifyDefaultPath(send, recv);
  std::atomic<QKCOMM_RESULT> listen{1}, accept{1};
  std::thread t([&] {
    CommContext::Scope s(server_ctx);
    // Listen gets the put request as the first message after the link, runs the transfer itself
    // and returns only after it.
    listen = server.Listen(10);
    if (listen == QKCOMM_OK) accept = server.Accept(10);
  });

  CommContext client_ctx;
  CommContext::Scope client_scope(client_ctx);
  CommClient client(&pipe.client(), nullptr);
  ASSERT_EQ(client.Connect(5), QKCOMM_OK);  // a link, no connect exchange
  // 20000 bytes, above the 16384 default maximum, so the file needs more than one data packet
  // after the request.
  const std::string data = qktest::MixedData(20000);
  const std::string local = root.path() + "/first.bin";
  qktest::WriteFile(local, data);
  ReqPutFile put;
  put.local_name = local;
  put.name.Set("FIRST.BIN");
  put.size = static_cast<int32_t>(data.size());
  QKCOMM_RESULT r = put.Execute(&client, 10);
  // WOULDBLOCK means the request left a transfer machine behind; GetResult runs it to the end on
  // this thread.
  if (r == QKCOMM_WOULDBLOCK) r = client.GetResult();
  EXPECT_EQ(r, QKCOMM_OK);

  ReqDisconnect bye;
  bye.Execute(&client, 5);
  t.join();
  EXPECT_EQ(listen, QKCOMM_OK);
  EXPECT_EQ(accept, QKCOMM_OK);
  // The copy lands in the server's receive folder under the peer's name; equal CRCs show no data
  // packet was taken for a request.
  EXPECT_EQ(qktest::Crc(qktest::ReadFile(recv + "FIRST.BIN")), qktest::Crc(data));
}

}  // namespace
