#pragma once
// The real host programs, driven end to end: a CommProxy connects through
// QKCommClient to a QKCommServer over loopback TCP. The test accepts the
// client's connection itself and hands the socket to the server host, as
// the communication API's accept thread does for wireless terminals.
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commcore/proxy/comm_proxy.h"
#include "commcore/transport/host_messages.h"
#include "commhost/tests/host_test_util.h"
#include "commhost/tests/notify_sink.h"
#include "platform/testing/loopback.h"

namespace hosttest {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostSessionTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    server_param_.notify_window = server_sink_.hwnd();
    server_param_.notify_message = NotifySink::kMessage;
    SetText(server_param_.send_folder, server_send_.path());
    SetText(server_param_.recv_folder, server_recv_.path());
    SetText(client_param_.send_folder, client_dir_.path());
    SetText(client_param_.recv_folder, client_dir_.path());
    server_info_ = Port(QKPORT_RFSV, listener_.port(), "127.0.0.1");
    client_info_ = Port(QKPORT_SOCK, listener_.port(), "127.0.0.1");
  }

  // Starts the server host and, when it has a notify window, waits for its
  // first "listening".
  void StartServer(CommProxy& server, int flag = 1) {
    ASSERT_EQ(server.Listen(flag), QKCOMM_OK);
    if (server_param_.notify_window != 0) {
      ASSERT_GE(server_sink_.WaitFor(COMMNOTIFY_LISTENING), 0);
    }
  }

  // Hands the next accepted connection to the server host.
  std::thread HandOver(CommProxy& server) {
    return std::thread([this, &server] {
      int fd = listener_.Accept(20000);
      if (fd >= 0) handed_ = server.SocketAccept(fd);
    });
  }

  qk::testing::LoopbackListener listener_;
  NotifySink server_sink_;
  qk::ScopedTempDir server_send_{"qksrvsend"};
  qk::ScopedTempDir server_recv_{"qksrvrecv"};
  qk::ScopedTempDir client_dir_{"qkcli"};
  QKCOMM_Param server_param_{};
  QKCOMM_Param client_param_{};
  QKCOMM_HTInfo server_info_{};
  QKCOMM_HTInfo client_info_{};
  std::atomic<int> handed_{1};
};

}  // namespace hosttest
