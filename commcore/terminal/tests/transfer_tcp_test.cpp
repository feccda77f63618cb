// Transfers between a client and a server endpoint over loopback TCP: the
// server endpoint reaches a wireless terminal's port (kind 10) that the
// client endpoint listens on (kind 4).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/terminal/tests/transfer_test_util.h"
#include "commcore/transport/ml_irda.h"
#include "commcore/transport/ml_tcp_driver.h"
#include "platform/testing/loopback.h"

namespace {

using qktest::Crc;
using qktest::MixedData;
using qktest::ReadFile;
using qktest::WriteFile;

// Fixture for one client and one server endpoint on loopback; the test parameter is the protocol
// version that ReqConnect asks for. Each endpoint has its own CommContext, and each object is
// built inside that context's Scope.
class TcpTransfer : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    // The mkdir results are ignored. The two folders under the temporary root become the server's
    // and the client's default send and receive folders.
    for (const char* d : {"/srv", "/cli"}) ::mkdir((root_.path() + d).c_str(), 0700);
    qk::tcp::SocketDriver::Of(client_ctx_).SetAnyAddress("127.0.0.1");
    const uint16_t port = port_.port();
    // A zero port means no loopback port could be reserved. The ASSERT stops SetUp before either
    // transport is built.
    ASSERT_NE(port, 0);
    {
      // The client context is current while its transport and CommClient are built, so per-context
      // state such as the machine slot belongs to the client side.
      CommContext::Scope scope(client_ctx_);
      client_ml_ = std::make_unique<ML_FastLanSv>("127.0.0.1", port);
      client_ = std::make_unique<CommClient>(client_ml_.get(), nullptr);
    }
    {
      CommContext::Scope scope(server_ctx_);
      server_ml_ = std::make_unique<ML_FastLanCl>("127.0.0.1", port);
      server_ = std::make_unique<CommServer>(server_ml_.get(), nullptr);
    }
    // Each endpoint uses its folder for both sending and receiving. The trailing '/' matters
    // because file names are appended to it directly.
    client_->NotifyDefaultPath(root_.path() + "/cli/", root_.path() + "/cli/");
    server_->NotifyDefaultPath(root_.path() + "/srv/", root_.path() + "/srv/");
  }
  // In the normal path the test body has already joined the server thread, so nothing happens
  // here. Otherwise StopForce ends the server's Listen/Accept so that the join cannot hang.
  void TearDown() override {
    if (server_thread_.joinable()) {
      server_->StopForce();
      server_thread_.join();
    }
  }

  QKCOMM_RESULT Connect(uint16_t protocol) {
    // The client listens first; the server endpoint then connects out.
    auto connected = std::async(std::launch::async, [this, protocol] {
      CommContext::Scope scope(client_ctx_);
      ReqConnect req;
      req.SetProtocolVersion(protocol);
      return req.Execute(client_.get(), 10);
    });
    // The 200 ms pause is the only thing that keeps the order: nothing confirms that the client is
    // listening before the server thread connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server_thread_ = std::thread([this] {
      CommContext::Scope scope(server_ctx_);
      if (server_->Listen(10) == QKCOMM_OK) server_->Accept(10);
    });
    return connected.get();
  }

  // A request that answers QKCOMM_WOULDBLOCK is still running; its final code is then taken from
  // the client's GetResult.
  QKCOMM_RESULT Run(CRequest& req) {
    QKCOMM_RESULT r = req.Execute(client_.get(), 10);
    return r == QKCOMM_WOULDBLOCK ? client_->GetResult() : r;
  }

  qk::ScopedTempDir root_{"qkxfertcp"};
  // The client endpoint listens here; nobody else may take the port.
  qk::testing::ReservedLoopbackPort port_;
  CommContext client_ctx_;
  CommContext server_ctx_;
  std::unique_ptr<ML_FastLanSv> client_ml_;
  std::unique_ptr<ML_FastLanCl> server_ml_;
  std::unique_ptr<CommClient> client_;
  std::unique_ptr<CommServer> server_;
  std::thread server_thread_;
};

// One file goes up and comes back down, and both copies are checked against the source by CRC. The
// protocol also seeds MixedData, so the two instances transfer different bytes.
TEST_P(TcpTransfer, PutAndGetOverLoopback) {
  const uint16_t protocol = GetParam();
  ASSERT_EQ(Connect(protocol), QKCOMM_OK);
  CommContext::Scope scope(client_ctx_);
  const std::string data = MixedData(300000, protocol);
  WriteFile(root_.path() + "/cli/up.bin", data);
  MacPutFile put;
  put.local_name.Set(root_.path() + "/cli/up.bin");
  put.terminal_name.Set("UP.BIN");
  ASSERT_EQ(Run(put), QKCOMM_OK);
  EXPECT_EQ(Crc(ReadFile(root_.path() + "/srv/UP.BIN")), Crc(data));

  MacGetFile get;
  get.terminal_name.Set("UP.BIN");
  get.local_name.Set(root_.path() + "/cli/down.bin");
  ASSERT_EQ(Run(get), QKCOMM_OK);
  EXPECT_EQ(Crc(ReadFile(root_.path() + "/cli/down.bin")), Crc(data));

  ReqDisconnect bye;
  EXPECT_EQ(bye.Execute(client_.get(), 5), QKCOMM_OK);
  // The thread is joined here, after the disconnect, which leaves TearDown nothing to stop.
  server_thread_.join();
}

// Version 256 runs as "RunLength" and 512 as "Deflate"; those names come only from the lambda.
INSTANTIATE_TEST_SUITE_P(RunLengthAndDeflate, TcpTransfer, ::testing::Values<uint16_t>(256, 512),
                         [](const auto& info) { return info.param == 256 ? "RunLength" : "Deflate"; });

}  // namespace
