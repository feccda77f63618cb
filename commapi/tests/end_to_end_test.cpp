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
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "commapi/api_library.h"
#include "commapi/qkcomm.h"
#include "commapi/tests/loopback_unit.h"
#include "commcore/proxy/comm_proxy.h"
#include "commcore/fileservice/file_lib.h"
#include "commcore/transport/host_messages.h"
#include "commcore/transport/ml_tcp_driver.h"
#include "commhost/tests/notify_sink.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/tempfile.h"
#include "platform/testing/loopback.h"

namespace qk::api {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first child process of `parent` (from /proc) running `program` (any
// program when empty), or 0.
pid_t ChildOf(pid_t parent, const std::string& program = "") {
  DIR* d = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = d && found == 0 ? ::readdir(d) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::string comm, line;
    std::getline(std::ifstream(dir + "/comm"), comm);
    std::getline(std::ifstream(dir + "/stat"), line);
    std::size_t close = line.rfind(')');
    if ((!program.empty() && comm != program) || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found = pid;
  }
  if (d) ::closedir(d);
  return found;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The names in `folder` starting with `prefix` and their sizes.
std::vector<std::pair<std::string, off_t>> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::pair<std::string, off_t>> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st;
      const std::string path = folder + "/" + e->d_name;
      if (std::string(e->d_name).rfind(prefix, 0) == 0 && ::stat(path.c_str(), &st) == 0)
        out.emplace_back(e->d_name, st.st_size);
    }
    ::closedir(d);
  }
  return out;
}

// Polls `probe` every 20 ms until it holds, at most `seconds`.
template <class F>
bool WaitUntil(F probe, double seconds) {
  for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {
    if (probe()) return true;
    ::usleep(20000);
  }
  return probe();
}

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
  // The port a test's server handle listens on, held for the test: the
  // accept thread binds it again for each listen.
  qk::testing::ReservedLoopbackPort held_;
  // A server handle for a wireless terminal on `port` (the PC as socket
  // server) reporting to `sink`.
  QKCOMM_HANDLE ServerHandle(uint16_t port, hosttest::NotifySink& sink) {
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
    return qkcommCreateHTHandle(&server, &param);
  }
  // A synchronous client handle connecting to `port` on loopback.
  QKCOMM_HANDLE ClientHandle(uint16_t port) {
    QKCOMM_HTInfo client{};
    client.id = 0xFFFF;
    client.kind = QKPORT_SOCK;
    client.port = port;
    SetText(client.ipaddr, "127.0.0.1");
    QKCOMM_Param param{};
    SetText(param.send_folder, local_.path());
    SetText(param.recv_folder, local_.path());
    return qkcommCreateHTHandle(&client, &param);
  }

  ScopedTempDir send_{"apisend"};
  ScopedTempDir recv_{"apirecv"};
  ScopedTempDir local_{"apilocal"};
};

TEST_F(EndToEnd, SessionThroughTheHostPrograms) {
  const uint16_t port = held_.port();
  hosttest::NotifySink sink;

  QKCOMM_HANDLE hs = ServerHandle(port, sink);
  ASSERT_NE(hs, 0u);
  ASSERT_EQ(qkcommListen(hs), QKCOMM_OK);
  ASSERT_GE(sink.WaitFor(COMMNOTIFY_LISTENING), 0);
  EXPECT_TRUE(Library::Get().handles().FindListenPort(port));

  QKCOMM_HANDLE hc = ClientHandle(port);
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

// Hosts killed with SIGKILL. Their work folder is private to the test.
class KilledHost : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    const char* old = std::getenv("TMPDIR");
    old_tmp_ = old ? old : "";
    had_tmp_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_tmp_) {
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EndToEnd::TearDown();
  }
  std::string WorkFolder() const { return tmp_.path() + "/qkcomm-" + std::to_string(::geteuid()); }
  // The named objects a host of `channel` with `pid` makes.
  static std::vector<std::string> ObjectsOf(const std::string& channel, pid_t pid) {
    std::vector<std::string> names = {
        "/dev/shm" + qk::SharedMemory::ObjectName(channel),
        "/dev/shm" + qk::SharedMemory::ObjectName(channel + "_mutex", ".mtx"),
        "/dev/shm" + qk::SharedMemory::ObjectName(::SharedMemory::BlockName(static_cast<uint32_t>(pid)))};
    std::erase_if(names, [](const std::string& n) { return !Exists(n); });
    return names;
  }

  ScopedTempDir tmp_{"apitmp"};
  std::string old_tmp_;
  bool had_tmp_ = false;
};

TEST_F(KilledHost, ServerHostKilledMidReceive) {
  const uint16_t port = held_.port();
  const std::string channel = "SQKRFSV127.0.0.1_" + std::to_string(port);
  hosttest::NotifySink sink;
  QKCOMM_HANDLE hs = ServerHandle(port, sink);
  ASSERT_EQ(qkcommListen(hs), QKCOMM_OK);
  ASSERT_GE(sink.WaitFor(COMMNOTIFY_LISTENING), 0);
  const pid_t server = ChildOf(::getpid(), kServerHostProgram);
  ASSERT_GT(server, 0);
  QKCOMM_HANDLE hc = ClientHandle(port);
  ASSERT_EQ(qkcommConnect(hc, 10), QKCOMM_OK);

  const std::string big = local_.path() + "/big.dat";
  std::ofstream(big, std::ios::binary) << std::string(32 << 20, 'b');
  std::atomic<QKCOMM_RESULT> put{1};
  std::thread sender([&] { put = qkcommPutFile(hc, big.c_str(), "BIG.DAT", 60); });
  // Killed once its work file holds part of the file.
  std::string work;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& [name, size] : FilesStartingWith(WorkFolder(), kReceiveWorkPrefix))
          if (size > (1 << 20)) work = name;
        return !work.empty();
      },
      60));
  const std::size_t before = sink.Count();
  ASSERT_EQ(::kill(server, SIGKILL), 0);

  // The handle no longer reads as serving, its host is released, and the
  // notify window hears that the connection ended.
  EXPECT_TRUE(WaitUntil([&] { return qkcommIsConnect(hs) == 0; }, 10));
  int ended = sink.WaitFor(COMMNOTIFY_SERVE_ENDED, before, 10000);
  ASSERT_GE(ended, 0);
  EXPECT_EQ(sink.All()[static_cast<std::size_t>(ended)].value, QKCOMM_NETDOWN);
  EXPECT_EQ(ObjectsOf(channel, server), std::vector<std::string>{});
  sender.join();
  EXPECT_NE(put.load(), QKCOMM_OK);
  EXPECT_FALSE(Exists(recv_.path() + "/BIG.DAT"));
  EXPECT_TRUE(Exists(WorkFolder() + "/" + work));  // nobody started since

  // Listening works at once on the same handle; the new host's start
  // removes the dead one's work file.
  const std::size_t relisten = sink.Count();
  ASSERT_EQ(qkcommListen(hs), QKCOMM_OK);
  EXPECT_GE(sink.WaitFor(COMMNOTIFY_LISTENING, relisten), 0);
  EXPECT_FALSE(Exists(WorkFolder() + "/" + work));
  EXPECT_EQ(qkcommCloseHTHandle(hc), 1);
  EXPECT_EQ(qkcommCloseHTHandle(hs), 1);
}

TEST_F(KilledHost, ClientHostKilled) {
  const uint16_t port = held_.port();
  const std::string channel = "CQKSOCK127.0.0.1_" + std::to_string(port);
  hosttest::NotifySink sink;
  QKCOMM_HANDLE hs = ServerHandle(port, sink);
  ASSERT_EQ(qkcommListen(hs), QKCOMM_OK);
  QKCOMM_HANDLE hc = ClientHandle(port);
  ASSERT_EQ(qkcommConnect(hc, 10), QKCOMM_OK);
  ASSERT_EQ(qkcommIsConnect(hc), 1);
  const pid_t client = ChildOf(::getpid(), kClientHostProgram);
  ASSERT_GT(client, 0);

  ASSERT_EQ(::kill(client, SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return qkcommIsConnect(hc) == 0; }, 10));
  EXPECT_EQ(ObjectsOf(channel, client), std::vector<std::string>{});
  EXPECT_EQ(qkcommPutFile(hc, "/dev/null", "X.DAT", 5), QKCOMM_NOTCONNECT);

  // Reconnecting needs nothing first; the server serves the new connection.
  ASSERT_EQ(qkcommConnect(hc, 10), QKCOMM_OK);
  EXPECT_EQ(qkcommIsConnect(hc), 1);
  const std::string local = local_.path() + "/again.dat";
  std::ofstream(local, std::ios::binary) << "again";
  EXPECT_EQ(qkcommPutFile(hc, local.c_str(), "AGAIN.DAT", 30), QKCOMM_OK);
  EXPECT_EQ(ReadFile(recv_.path() + "/AGAIN.DAT"), "again");
  EXPECT_EQ(qkcommDisconnect(hc, 10), QKCOMM_OK);
  EXPECT_EQ(qkcommCloseHTHandle(hc), 1);
  EXPECT_EQ(qkcommCloseHTHandle(hs), 1);
}

// A search over the LAN units answering the broadcast: the unit's port is a
// server handle of this process, so the probe's client host reaches a real
// server host through the accept thread and brings its answer back.
TEST_F(EndToEnd, SearchFindsABroadcastUnitThroughTheHosts) {
  const uint16_t port = held_.port();
  Responder unit({Answer(1, port)});
  CradleSearchOptions o;
  o.bind_address = "127.0.0.1";
  o.bind_port = 0;
  o.broadcast_address = "127.0.0.1";
  o.broadcast_port = unit.port();
  o.broadcast_ms = 300;
  Library::Get().SetCradleOptions(o);

  hosttest::NotifySink sink;
  QKCOMM_HANDLE hs = ServerHandle(port, sink);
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
    server.port = held_.port();  // the hold is forked along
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
