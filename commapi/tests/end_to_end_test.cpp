// The API over the real host programs: a server handle for a wireless
// terminal using the PC as socket server (its connection taken by the
// library's accept thread) and a client handle connecting to it on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commapi/api_library.h"
#include "commapi/qkcomm.h"
#include "commapi/tests/loopback_unit.h"
#include "commcore/proxy/comm_proxy.h"
#include "commcore/transport/host_messages.h"
#include "commcore/transport/ml_tcp_driver.h"
#include "commhost/tests/notify_sink.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/tempfile.h"

namespace qk::api {
namespace {

uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first child process of `parent` (from /proc), or 0.
pid_t ChildOf(pid_t parent) {
  DIR* d = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) {
      found = pid;
      break;
    }
  }
  if (d) ::closedir(d);
  return found;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prefix = "api" + std::to_string(::getpid()) + "_";
    ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
    ::setenv("QK_DATA_DIR", data_.path().c_str(), 1);
    const char* bin = std::getenv("QK_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    CommProxy::SetProgramFolder(bin);
    tcp::SocketDriver::Current().SetAnyAddress("127.0.0.1");
    Library::Get().SetProxyFactory(nullptr);
  }
  void TearDown() override {
    CommProxy::SetProgramFolder("");
    tcp::SocketDriver::Current().SetAnyAddress("0.0.0.0");
  }

  ScopedTempDir data_{"apidata"};
  ScopedTempDir send_{"apisend"};
  ScopedTempDir recv_{"apirecv"};
  ScopedTempDir local_{"apilocal"};
};

TEST_F(EndToEnd, SessionThroughTheHostPrograms) {
  const uint16_t port = FreePort();
  hosttest::NotifySink sink;

  QKCOMM_HTInfo server{};
  server.id = 0xFFFF;
  server.kind = QKPORT_RFSV;
  server.port = port;
  SetText(server.ipaddr, "127.0.0.1");
  QKCOMM_Param server_param{};
  server_param.notify_window = sink.hwnd();
  server_param.notify_message = hosttest::NotifySink::kMessage;
  SetText(server_param.send_folder, send_.path());
  SetText(server_param.recv_folder, recv_.path());
  QKCOMM_HANDLE hs = qkcommCreateHTHandle(&server, &server_param);
  ASSERT_NE(hs, 0u);
  ASSERT_EQ(qkcommListen(hs), QKCOMM_OK);
  ASSERT_GE(sink.WaitFor(COMMNOTIFY_LISTENING), 0);
  EXPECT_TRUE(Library::Get().handles().FindListenPort(port));

  QKCOMM_HTInfo client{};
  client.id = 0xFFFF;
  client.kind = QKPORT_SOCK;
  client.port = port;
  SetText(client.ipaddr, "127.0.0.1");
  QKCOMM_Param client_param{};
  SetText(client_param.send_folder, local_.path());
  SetText(client_param.recv_folder, local_.path());
  QKCOMM_HANDLE hc = qkcommCreateHTHandle(&client, &client_param);
  ASSERT_NE(hc, 0u);
  EXPECT_EQ(qkcommIsConnect(hc), 0);
  ASSERT_EQ(qkcommConnect(hc, 10), QKCOMM_OK);
  EXPECT_EQ(qkcommIsConnect(hc), 1);
  EXPECT_EQ(qkcommConnect(hc, 10), QKCOMM_INUSE);
  EXPECT_GE(sink.WaitFor(COMMNOTIFY_ACCEPTED), 0);

  std::string bytes;
  for (int i = 0; i < 4000; ++i) bytes += static_cast<char>(i * 13);
  const std::string local = local_.path() + "/put.dat";
  std::ofstream(local, std::ios::binary) << bytes;
  EXPECT_EQ(qkcommPutFile(hc, local.c_str(), "PUT.DAT", 30), QKCOMM_OK);
  EXPECT_EQ(ReadFile(recv_.path() + "/PUT.DAT"), bytes);

  std::ofstream(send_.path() + "/GET.DAT", std::ios::binary) << "from the server";
  const std::string got = local_.path() + "/got.dat";
  EXPECT_EQ(qkcommGetFile(hc, "GET.DAT", got.c_str(), 30), QKCOMM_OK);
  EXPECT_EQ(ReadFile(got), "from the server");

  int count = -1;
  EXPECT_EQ(qkcommFindFile(hc, 2, &count, 30), QKCOMM_OK);
  EXPECT_GT(count, 0);
  QKCOMM_FileInfo fi{};
  for (int i = 0; i < count; ++i) EXPECT_EQ(qkcommFindFileNext(hc, &fi), QKCOMM_OK);
  EXPECT_EQ(qkcommFindFileNext(hc, &fi), QKCOMM_FILENOTFOUND);

  // Rename and delete work in the server's receive folder.
  EXPECT_EQ(qkcommRenameFile(hc, "PUT.DAT", "MOVED.DAT", 30), QKCOMM_OK);
  EXPECT_TRUE(Exists(recv_.path() + "/MOVED.DAT"));
  EXPECT_FALSE(Exists(recv_.path() + "/PUT.DAT"));
  EXPECT_EQ(qkcommRemoveFile(hc, "MOVED.DAT", 30), QKCOMM_OK);
  EXPECT_FALSE(Exists(recv_.path() + "/MOVED.DAT"));

  EXPECT_EQ(qkcommDisconnect(hc, 10), QKCOMM_OK);
  EXPECT_EQ(qkcommIsConnect(hc), 0);
  EXPECT_EQ(qkcommCloseHTHandle(hc), 1);

  EXPECT_EQ(qkcommStopListening(hs), QKCOMM_OK);
  EXPECT_EQ(qkcommCloseHTHandle(hs), 1);
  EXPECT_EQ(qkcommCloseHTHandle(hs), QKCOMM_NOTINITIALISED);
  // The port's accept thread ends with its last handle.
  for (int i = 0; i < 200 && Library::Get().handles().FindListenPort(port); ++i) ::usleep(10000);
  EXPECT_FALSE(Library::Get().handles().FindListenPort(port));
}

// A search over the LAN units answering the broadcast: the unit's port is a
// server handle of this process, so the probe's client host reaches a real
// server host through the accept thread and brings its answer back.
TEST_F(EndToEnd, SearchFindsABroadcastUnitThroughTheHosts) {
  const uint16_t port = FreePort();
  Responder unit({Answer(1, port)});
  CradleSearchOptions o;
  o.bind_address = "127.0.0.1";
  o.bind_port = 0;
  o.broadcast_address = "127.0.0.1";
  o.broadcast_port = unit.port();
  o.broadcast_ms = 300;
  Library::Get().SetCradleOptions(o);

  hosttest::NotifySink sink;
  QKCOMM_HTInfo server{};
  server.id = 0xFFFF;
  server.kind = QKPORT_RFSV;
  server.port = port;
  SetText(server.ipaddr, "127.0.0.1");
  QKCOMM_Param param{};
  param.notify_window = sink.hwnd();
  param.notify_message = hosttest::NotifySink::kMessage;
  SetText(param.send_folder, send_.path());
  SetText(param.recv_folder, recv_.path());
  QKCOMM_HANDLE hs = qkcommCreateHTHandle(&server, &param);
  ASSERT_EQ(qkcommListen(hs), QKCOMM_OK);
  ASSERT_GE(sink.WaitFor(COMMNOTIFY_LISTENING), 0);

  int count = -1;
  ASSERT_EQ(qkcommSearchHT2(0, 0, 0x2000, &count), QKCOMM_OK);
  ASSERT_EQ(count, 1);
  QKCOMM_HTInfo2 found{};
  ASSERT_EQ(qkcommGetHTNext2(&found), 1);
  EXPECT_EQ(found.info.kind, QKPORT_RF);
  EXPECT_EQ(found.info.port, port);
  EXPECT_EQ(GetText(found.info.ipaddr), "127.0.0.1");
  EXPECT_NE(found.info.id, 0xFFFF);  // the answering side's id
  EXPECT_EQ(qkcommGetHTNext2(&found), 0);

  EXPECT_EQ(qkcommStopListening(hs), QKCOMM_OK);
  EXPECT_EQ(qkcommCloseHTHandle(hs), 1);
  Library::Get().SetCradleOptions(CradleSearchOptions{});
}

// A program that ends with a listening handle open: its server host is
// stopped on the way out and the program exits cleanly.
TEST_F(EndToEnd, ExitWithAnOpenHandleEndsItsHost) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::alarm(60);
    QKCOMM_HTInfo server{};
    server.id = 0xFFFF;
    server.kind = QKPORT_RFSV;
    server.port = FreePort();
    SetText(server.ipaddr, "127.0.0.1");
    QKCOMM_Param param{};
    SetText(param.send_folder, send_.path());
    SetText(param.recv_folder, recv_.path());
    QKCOMM_HANDLE h = qkcommCreateHTHandle(&server, &param);
    if (h == 0 || qkcommListen(h) != QKCOMM_OK) std::_Exit(3);
    pid_t host = ChildOf(::getpid());
    (void)!::write(fds[1], &host, sizeof host);
    std::exit(0);
  }
  ::close(fds[1]);
  pid_t host = 0;
  ASSERT_EQ(::read(fds[0], &host, sizeof host), static_cast<ssize_t>(sizeof host));
  ::close(fds[0]);
  ASSERT_GT(host, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(QueryPid(host), PidState::kRunning);
}

}  // namespace
}  // namespace qk::api
