// The real host programs over a serial line: a QKCommServer listens on one
// COM port, a QKCommClient connects on another, and a pty relay joins the two
// like a null-modem cable. Every layer runs as in the field: the host
// programs, the request channel, the endpoints and transfer machines, the
// link protocol and the COM port driver on real (pseudo) terminals.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commcore/proxy/comm_proxy.h"
#include "commcore/transport/host_messages.h"
#include "commcore/transport/status_block.h"
#include "commhost/tests/host_test_util.h"
#include "commhost/tests/notify_sink.h"
#include "platform/process.h"
#include "platform/testing/pty_relay.h"

namespace {

using hosttest::HostTest;
using hosttest::Notify;
using hosttest::NotifySink;
using hosttest::Port;
using qk::testing::PtyRelay;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kServerCom = 91;  // relay side A
constexpr uint16_t kClientCom = 92;  // relay side B

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Bytes no run-length or framing shortcut can shrink, and that hold the
// link's special bytes (0x10 and friends) often.
std::string Pattern(std::size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((i % 7 == 0) ? 0x10 : (x >> 16));
  }
  return s;
}

class SerialSessionTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(relay_.ok());
    // The hosts inherit the map of COM numbers to the relay's ptys, and look
    // for no cradles or map files of this machine.
    ::setenv("QK_COM_MAP", relay_.ComMap(kServerCom, kClientCom).c_str(), 1);
    ::setenv("QK_COMMON_APPDATA", data_.path().c_str(), 1);
    ::setenv("QK_SYSFS_ROOT", (data_.path() + "/nosys").c_str(), 1);
    server_param_.notify_window = server_sink_.hwnd();
    server_param_.notify_message = NotifySink::kMessage;
    SetText(server_param_.send_folder, server_send_.path());
    SetText(server_param_.recv_folder, server_recv_.path());
    SetText(client_param_.send_folder, client_dir_.path());
    SetText(client_param_.recv_folder, client_dir_.path());
    server_info_ = Port(QKPORT_COM, kServerCom);
    client_info_ = Port(QKPORT_COM, kClientCom);
  }
  void TearDown() override {
    ::unsetenv("QK_COM_MAP");
    ::unsetenv("QK_SYSFS_ROOT");
    HostTest::TearDown();
  }

  void StartServer(CommProxy& server) {
    ASSERT_EQ(server.Listen(1), QKCOMM_OK);
    ASSERT_GE(server_sink_.WaitFor(COMMNOTIFY_LISTENING), 0);
  }

  // The server listens in rounds; a client that calls while it is between
  // two rounds is not answered, so connecting is retried a few times as a
  // user would.
  // With `sink` the client reports to that window and the result comes as
  // a notify.
  QKCOMM_RESULT ConnectClient(CommProxy& client, NotifySink* sink = nullptr) {
    QKCOMM_RESULT r = QKCOMM_OTHER;
    for (int i = 0; i < 5 && r != QKCOMM_OK; ++i) {
      const std::size_t from = sink ? sink->Count() : 0;
      r = client.Connect(10);
      if (sink && r == QKCOMM_WOULDBLOCK) {
        const int at = sink->WaitFor(COMMNOTIFY_CONNECT_DONE, from, 60000);
        r = at >= 0 ? sink->All()[at].value : QKCOMM_TIMEOUT;
      }
    }
    return r;
  }

  // Records of a find-file request, each as "name/size/yyyy-mm-dd hh:mm".
  std::vector<std::string> Found(CommProxy& client, int drive, QKCOMM_RESULT* result) {
    std::vector<std::string> found;
    int count = -1;
    *result = client.FindFile(drive, &count, 30);
    if (*result != QKCOMM_OK) return found;
    QKCOMM_FileInfo fi{};
    for (int i = 0; i < count; ++i) {
      if (client.FindFileNext(&fi) != QKCOMM_OK) break;
      char line[96];
      std::snprintf(line, sizeof line, "%.40s/%u/%04u-%02u-%02u %02u:%02u", fi.name, unsigned(fi.size),
                    unsigned(fi.year), unsigned(fi.month), unsigned(fi.day), unsigned(fi.hour),
                    unsigned(fi.minute));
      found.push_back(line);
    }
    EXPECT_EQ(client.FindFileNext(&fi), QKCOMM_FILENOTFOUND);
    return found;
  }

  PtyRelay relay_;
  NotifySink server_sink_;
  qk::ScopedTempDir server_send_{"qksrvsend"};
  qk::ScopedTempDir server_recv_{"qksrvrecv"};
  qk::ScopedTempDir client_dir_{"qkcli"};
  QKCOMM_Param server_param_{};
  QKCOMM_Param client_param_{};
  QKCOMM_HTInfo server_info_{};
  QKCOMM_HTInfo client_info_{};
};

TEST_F(SerialSessionTest, SynchronousSessionOverTheLine) {
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);
  CommProxy client(&client_info_, &client_param_);
  ASSERT_EQ(ConnectClient(client), QKCOMM_OK);
  EXPECT_EQ(client.IsConnect(), 1);
  EXPECT_GE(server_sink_.WaitFor(COMMNOTIFY_ACCEPTED), 0);

  // Several link frames' worth, with a tail that fills no whole frame.
  const std::string up = Pattern(9000 + 37, 1);
  const std::string local = client_dir_.path() + "/up.dat";
  WriteFile(local, up);
  EXPECT_EQ(client.PutFile(local.c_str(), "UP.DAT", 30), QKCOMM_OK);
  EXPECT_EQ(Crc32(ReadFile(server_recv_.path() + "/UP.DAT")), Crc32(up));

  // ...and back again, through the server's send folder.
  WriteFile(server_send_.path() + "/DOWN.DAT", ReadFile(server_recv_.path() + "/UP.DAT"));
  const std::string back = client_dir_.path() + "/back.dat";
  EXPECT_EQ(client.GetFile("DOWN.DAT", back.c_str(), 30), QKCOMM_OK);
  const std::string got = ReadFile(back);
  EXPECT_EQ(got.size(), up.size());
  EXPECT_EQ(Crc32(got), Crc32(up));
  EXPECT_TRUE(got == up);

  // An empty file goes through as well.
  const std::string empty = client_dir_.path() + "/empty.dat";
  WriteFile(empty, "");
  EXPECT_EQ(client.PutFile(empty.c_str(), "EMPTY.DAT", 30), QKCOMM_OK);
  EXPECT_TRUE(Exists(server_recv_.path() + "/EMPTY.DAT"));
  EXPECT_EQ(ReadFile(server_recv_.path() + "/EMPTY.DAT"), "");

  // The PC's fixed file list, its drive digit the one asked for.
  QKCOMM_RESULT r = QKCOMM_OTHER;
  const std::vector<std::string> expected = {
      "3:TEST1   .AAA/1010/2002-10-11 12:34", "3:TEST2   .AAA/0/2002-10-11 12:34",
      "3:TEST3   .AAA/1/2002-10-11 12:34",    "3:TEST4   .AAA/1024/2002-10-11 12:34",
      "3:TEST5   .AAA/500/2002-10-11 12:34",  "3:TEST6   .AAA/250/2002-10-11 12:34",
      "3:TEST7   .AAA/102400/2002-10-11 12:34"};
  EXPECT_EQ(Found(client, 3, &r), expected);
  EXPECT_EQ(r, QKCOMM_OK);

  EXPECT_EQ(client.RenameFile("UP.DAT", "MOVED.DAT", 30), QKCOMM_OK);
  EXPECT_FALSE(Exists(server_recv_.path() + "/UP.DAT"));
  EXPECT_EQ(Crc32(ReadFile(server_recv_.path() + "/MOVED.DAT")), Crc32(up));
  EXPECT_EQ(client.RemoveFile("MOVED.DAT", 30), QKCOMM_OK);
  EXPECT_FALSE(Exists(server_recv_.path() + "/MOVED.DAT"));
  // Errors come back as codes, and the session goes on.
  EXPECT_NE(client.RemoveFile("MOVED.DAT", 30), QKCOMM_OK);
  EXPECT_NE(client.GetFile("NONE.DAT", back.c_str(), 30), QKCOMM_OK);
  EXPECT_EQ(client.IsConnect(), 1);

  const int host = client.HostPid();
  EXPECT_EQ(client.Disconnect(10), QKCOMM_OK);
  EXPECT_FALSE(client.HasHost());
  EXPECT_NE(qk::QueryPid(host), qk::PidState::kRunning);

  // One served connection, ended well, and the server listens again.
  int ended = server_sink_.WaitFor(COMMNOTIFY_SERVE_ENDED);
  ASSERT_GE(ended, 0);
  EXPECT_EQ(server_sink_.All()[ended].value, QKCOMM_OK);
  EXPECT_GE(server_sink_.WaitFor(COMMNOTIFY_LISTENING, ended + 1), 0);
  const int server_host = server.HostPid();
  EXPECT_EQ(server.StopListening(), QKCOMM_OK);
  EXPECT_NE(qk::QueryPid(server_host), qk::PidState::kRunning);
  // Both hosts really spoke over the line.
  EXPECT_GT(relay_.Count(PtyRelay::kAtoB).forwarded, up.size());
  EXPECT_GT(relay_.Count(PtyRelay::kBtoA).forwarded, up.size());
}

TEST_F(SerialSessionTest, NoisyLineStillDeliversIntactFiles) {
  // A few bytes are garbled or lost, both ways, inside the transfers; the
  // link protocol repeats what was spoiled.
  relay_.SetFilter([](PtyRelay::Dir, uint64_t index, uint8_t) {
    if (index == 1500 || index == 12000) return PtyRelay::Verdict::kCorrupt;
    if (index == 6000 || index == 20000) return PtyRelay::Verdict::kDrop;
    return PtyRelay::Verdict::kPass;
  });
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);
  CommProxy client(&client_info_, &client_param_);
  ASSERT_EQ(ConnectClient(client), QKCOMM_OK);

  const std::string up = Pattern(30000, 4);
  const std::string local = client_dir_.path() + "/noisy.dat";
  WriteFile(local, up);
  EXPECT_EQ(client.PutFile(local.c_str(), "NOISY.DAT", 30), QKCOMM_OK);
  EXPECT_EQ(Crc32(ReadFile(server_recv_.path() + "/NOISY.DAT")), Crc32(up));
  const std::string down = Pattern(30000, 5);
  WriteFile(server_send_.path() + "/NOISY2.DAT", down);
  const std::string back = client_dir_.path() + "/noisy.back";
  EXPECT_EQ(client.GetFile("NOISY2.DAT", back.c_str(), 30), QKCOMM_OK);
  EXPECT_EQ(Crc32(ReadFile(back)), Crc32(down));
  EXPECT_EQ(client.Disconnect(10), QKCOMM_OK);
  EXPECT_GT(relay_.Count(PtyRelay::kAtoB).corrupted + relay_.Count(PtyRelay::kBtoA).corrupted, 0u);
  EXPECT_GT(relay_.Count(PtyRelay::kAtoB).dropped + relay_.Count(PtyRelay::kBtoA).dropped, 0u);
  EXPECT_EQ(server.StopListening(), QKCOMM_OK);
}

TEST_F(SerialSessionTest, PutWithNotifyWindowReportsProgressAndResult) {
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);
  NotifySink client_sink;
  client_param_.notify_window = client_sink.hwnd();
  client_param_.notify_message = NotifySink::kMessage;
  CommProxy client(&client_info_, &client_param_);
  ASSERT_EQ(ConnectClient(client, &client_sink), QKCOMM_OK);

  const std::string up = Pattern(6000, 2);
  const std::string local = client_dir_.path() + "/client.dat";
  WriteFile(local, up);
  std::size_t from = client_sink.Count();
  ASSERT_EQ(client.PutFile(local.c_str(), "NOTIFIED.DAT", 30), QKCOMM_WOULDBLOCK);
  const int i = client_sink.WaitFor(COMMNOTIFY_REQUEST_DONE, from);
  ASSERT_GE(i, 0);
  EXPECT_EQ(client_sink.All()[i].value, QKCOMM_OK);
  EXPECT_EQ(Crc32(ReadFile(server_recv_.path() + "/NOTIFIED.DAT")), Crc32(up));

  // Progress came before the result, readable at the address given, counting
  // up to the file's size and ending "done".
  uint32_t last_done = 0, final_state = QKPROGRESS_SENDING;
  int records = 0;
  const std::vector<Notify> all = client_sink.All();
  for (std::size_t k = from; k < static_cast<std::size_t>(i); ++k) {
    if (all[k].code != COMMNOTIFY_PROGRESS2) continue;
    ASSERT_TRUE(all[k].rec_ok);
    ++records;
    EXPECT_EQ(all[k].rec2.total, up.size());
    EXPECT_GE(all[k].rec2.done, last_done);
    last_done = all[k].rec2.done;
    final_state = all[k].rec2.state;
  }
  EXPECT_GT(records, 1);
  EXPECT_EQ(last_done, up.size());
  EXPECT_EQ(final_state, QKPROGRESS_DONE);

  from = client_sink.Count();
  ASSERT_EQ(client.Disconnect(10), QKCOMM_WOULDBLOCK);
  const int bye = client_sink.WaitFor(COMMNOTIFY_DISCONNECT_DONE, from);
  ASSERT_GE(bye, 0);
  EXPECT_EQ(client_sink.All()[bye].value, QKCOMM_OK);
  EXPECT_EQ(server.StopListening(), QKCOMM_OK);
}

// The line fails while a file is under way.
struct LineFailure {
  const char* name;
  bool put;                  // else get
  enum { kCutAndRestore, kUnplugServer, kUnplugClient } how;
};

void PrintTo(const LineFailure& c, std::ostream* os) { *os << c.name; }

class SerialLineFailureTest : public SerialSessionTest,
                              public ::testing::WithParamInterface<LineFailure> {};

TEST_P(SerialLineFailureTest, CallerGetsAFailureAndBothHostsCarryOn) {
  const LineFailure c = GetParam();
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);
  CommProxy client(&client_info_, &client_param_);
  ASSERT_EQ(ConnectClient(client), QKCOMM_OK);
  ASSERT_GE(server_sink_.WaitFor(COMMNOTIFY_ACCEPTED), 0);

  // Large enough that the cut falls well inside it.
  const std::string bytes = Pattern(200000, 3);
  const std::string local = client_dir_.path() + "/big.dat";
  if (c.put) {
    WriteFile(local, bytes);
  } else {
    WriteFile(server_send_.path() + "/BIG.DAT", bytes);
  }
  // The data flows client (B) to server (A) for a put, the other way for a
  // get. After 20000 data bytes the line goes dead in both directions.
  const PtyRelay::Dir data_dir = c.put ? PtyRelay::kBtoA : PtyRelay::kAtoB;
  bool cut = false;
  std::mutex mu;
  std::condition_variable cv;
  auto cut_now = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      cut = true;
    }
    cv.notify_all();
  };
  std::atomic<bool> dead{false};
  // Declared after what it captures: it is taken away before they go, on
  // every path out of the test (the hosts still send while they end).
  PtyRelay::ScopedFilter line(relay_, [&](PtyRelay::Dir dir, uint64_t index, uint8_t) {
    if (!dead.load() && dir == data_dir && index >= 20000) {
      dead.store(true);
      cut_now();
    }
    return dead.load() ? PtyRelay::Verdict::kDrop : PtyRelay::Verdict::kPass;
  });
  std::thread unplugger([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return cut; });
    lock.unlock();
    if (!dead.load()) return;  // the request ended without a cut
    if (c.how == LineFailure::kUnplugServer) relay_.Unplug(PtyRelay::kAtoB);
    if (c.how == LineFailure::kUnplugClient) relay_.Unplug(PtyRelay::kBtoA);
  });

  // A short time-out per exchange, so that a silent line fails soon.
  constexpr long kTimeout = 10;
  const std::string got = client_dir_.path() + "/big.back";
  const auto t0 = Clock::now();
  const QKCOMM_RESULT r = c.put ? client.PutFile(local.c_str(), "BIG.DAT", kTimeout)
                                : client.GetFile("BIG.DAT", got.c_str(), kTimeout);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  cut_now();
  unplugger.join();
  ASSERT_TRUE(dead.load()) << "the request ended before the line failed: " << r;
  EXPECT_LT(r, 0) << "result " << r;
  EXPECT_NE(r, QKCOMM_WOULDBLOCK);
  // Nothing that looks like the file is left where it was going.
  EXPECT_FALSE(Exists(c.put ? server_recv_.path() + "/BIG.DAT" : got));

  // The failure came in about one time-out, not after the whole file's worth
  // of retries.
  EXPECT_LT(took, 3.0 * kTimeout);

  // The client host answers on: the link is known to be down, and a further
  // request comes back with a failure, not a hang.
  EXPECT_TRUE(client.HasHost());
  EXPECT_EQ(client.IsConnect(), 0);
  EXPECT_LT(client.RemoveFile("BIG.DAT", kTimeout), 0);

  if (c.how == LineFailure::kCutAndRestore) {
    // The cable is back at once, while the server may still wait in the old
    // session: a new session on the same two hosts works.
    line.Clear();
    ASSERT_EQ(ConnectClient(client), QKCOMM_OK);
    if (c.put) {
      EXPECT_EQ(client.PutFile(local.c_str(), "BIG.DAT", 30), QKCOMM_OK);
      EXPECT_EQ(Crc32(ReadFile(server_recv_.path() + "/BIG.DAT")), Crc32(bytes));
    } else {
      EXPECT_EQ(client.GetFile("BIG.DAT", got.c_str(), 30), QKCOMM_OK);
      EXPECT_EQ(Crc32(ReadFile(got)), Crc32(bytes));
    }
    EXPECT_EQ(client.Disconnect(10), QKCOMM_OK);
    EXPECT_FALSE(client.HasHost());
  }

  if (c.how == LineFailure::kUnplugClient) {
    // The server still waits in the broken session on a silent line; it is
    // stopped there and ends that session once, as cancelled.
    const int server_host = server.HostPid();
    EXPECT_EQ(server.StopListening(), QKCOMM_OK);
    EXPECT_NE(qk::QueryPid(server_host), qk::PidState::kRunning);
    std::vector<int32_t> ends;
    for (const Notify& n : server_sink_.All()) {
      if (n.code == COMMNOTIFY_SERVE_ENDED) ends.push_back(n.value);
    }
    EXPECT_EQ(ends, std::vector<int32_t>{QKCOMM_CANCELED});
  } else {
    // The server ended the broken connection with a failure by itself and
    // listened again.
    const int ended = server_sink_.WaitFor(COMMNOTIFY_SERVE_ENDED, 0, 90000);
    ASSERT_GE(ended, 0);
    EXPECT_NE(server_sink_.All()[ended].value, QKCOMM_OK);
    EXPECT_GE(server_sink_.WaitFor(COMMNOTIFY_LISTENING, ended + 1, 30000), 0);
    if (c.put && c.how != LineFailure::kCutAndRestore) {
      EXPECT_FALSE(Exists(server_recv_.path() + "/BIG.DAT"));
    }
  }

  // Both hosts end cleanly when asked to.
  const int client_host = client.HostPid();
  if (client.HasHost()) {
    EXPECT_EQ(client.TerminateApp(10), QKCOMM_OK);
  }
  EXPECT_NE(qk::QueryPid(client_host), qk::PidState::kRunning);
  if (server.HasHost()) {
    const int server_host = server.HostPid();
    EXPECT_EQ(server.StopListening(), QKCOMM_OK);
    EXPECT_NE(qk::QueryPid(server_host), qk::PidState::kRunning);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialLineFailureTest,
    ::testing::Values(LineFailure{"PutCutAndRestored", true, LineFailure::kCutAndRestore},
                      LineFailure{"GetCutAndRestored", false, LineFailure::kCutAndRestore},
                      LineFailure{"PutServerUnplugged", true, LineFailure::kUnplugServer},
                      LineFailure{"GetClientUnplugged", false, LineFailure::kUnplugClient}),
    [](const ::testing::TestParamInfo<LineFailure>& info) { return std::string(info.param.name); });

}  // namespace
