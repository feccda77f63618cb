// What a terminal is told about the files it hands over, and what becomes
// of a host whose caller is gone: the real host programs, a terminal played
// by a client host (see session_fixture.h), the caller's notify window
// answering as a test asks.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commcore/proxy/comm_proxy.h"
#include "commcore/transport/host_messages.h"
#include "commcore/fileservice/tests/log_image_builder.h"
#include "commhost/tests/session_fixture.h"
#include "platform/message_window.h"
#include "platform/process.h"

namespace {

using hosttest::Clock;
using hosttest::HostSessionTest;
using hosttest::Notify;
using hosttest::ReadFile;
using hosttest::Seconds;
using hosttest::WriteFile;

// (code, state) of the progress records from `from` on whose state is at
// least `min_state`.
std::vector<std::pair<uint32_t, int>> Records(const std::vector<Notify>& all, std::size_t from,
                                              int min_state) {
  std::vector<std::pair<uint32_t, int>> out;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].State() >= min_state) out.emplace_back(all[i].code, all[i].State());
  }
  return out;
}

using RecordList = std::vector<std::pair<uint32_t, int>>;

// A terminal connected to the server host (the test hands its connection
// over).
class DeliveryTest : public HostSessionTest {
 protected:
  void Open(int flag = 1) {
    server_ = std::make_unique<CommProxy>(&server_info_, &server_param_);
    StartServer(*server_, flag);
    terminal_ = std::make_unique<CommProxy>(&client_info_, &client_param_);
    std::thread hand = HandOver(*server_);
    ASSERT_EQ(terminal_->Connect(hosttest::kHostStartSeconds), QKCOMM_OK);
    hand.join();
  }
  void TearDown() override {
    terminal_.reset();
    server_.reset();
    HostSessionTest::TearDown();
  }

  std::unique_ptr<CommProxy> server_;
  std::unique_ptr<CommProxy> terminal_;
};

// A put is answered OK only once the caller's window took its "done"
// record, in both forms. Refused, the terminal hears QKCOMM_INCOMPLETE and
// the caller's window sees the file fail; the session goes on. Any answer
// but the refusal takes the file.
TEST_F(DeliveryTest, PutIsAnsweredOkOnlyOnceTheCallerTookTheFile) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Case {
    const char* what;
    int64_t answer;
    bool taken;
  } cases[] = {
      {"answered 0", 0, true},
      {"refused", kProgressRefused, false},
      {"answered 0 after a refusal", 0, true},
      {"answered something else", 1, true},
  };
  const RecordList taken = {{COMMNOTIFY_PROGRESS2, 3}, {COMMNOTIFY_PROGRESS, 3}};
  const RecordList refused = {{COMMNOTIFY_PROGRESS2, 3}, {COMMNOTIFY_PROGRESS2, 4}, {COMMNOTIFY_PROGRESS, 4}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "PUT" + std::to_string(++n) + ".DAT";
    const std::string bytes(4000 + n, static_cast<char>('a' + n));
    const std::string local = client_dir_.path() + "/" + name;
    WriteFile(local, bytes);
    server_sink_.AnswerFinalWith(c.answer);
    const std::size_t from = server_sink_.Count();
    const QKCOMM_RESULT r = terminal_->PutFile(local.c_str(), name.c_str(), 30);
    // Every final record came before the terminal's answer.
    EXPECT_EQ(Records(server_sink_.All(), from, 3), c.taken ? taken : refused);
    if (c.taken) {
      EXPECT_EQ(r, QKCOMM_OK);
      EXPECT_EQ(ReadFile(server_recv_.path() + "/" + name), bytes);
    } else {
      EXPECT_EQ(r, QKCOMM_INCOMPLETE);
    }
  }
  EXPECT_EQ(terminal_->Disconnect(10), QKCOMM_OK);
}

// A caller without a notify window (a synchronous library user) gets its
// files as before.
TEST_F(DeliveryTest, WithoutNotifyWindowPutsAreAnsweredOk) {
  server_param_.notify_window = 0;
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string local = client_dir_.path() + "/plain.dat";
  WriteFile(local, "no window to tell");
  EXPECT_EQ(terminal_->PutFile(local.c_str(), "PLAIN.DAT", 30), QKCOMM_OK);
  EXPECT_EQ(ReadFile(server_recv_.path() + "/PLAIN.DAT"), "no window to tell");
  EXPECT_EQ(terminal_->Disconnect(10), QKCOMM_OK);
}

// A window that is gone before the "done" record cannot take the file: the
// terminal keeps it. The caller itself still runs, and so does its host.
TEST_F(DeliveryTest, WindowDestroyedBeforeTheDoneRecordFailsThePut) {
  ASSERT_NO_FATAL_FAILURE(Open());
  server_sink_.DestroyAtState(2);  // storing: the last record before "done"
  const std::string local = client_dir_.path() + "/late.dat";
  WriteFile(local, std::string(3000, 'l'));
  EXPECT_EQ(terminal_->PutFile(local.c_str(), "LATE.DAT", 30), QKCOMM_INCOMPLETE);
  EXPECT_EQ(server_->IsConnect(), 2);
  EXPECT_EQ(terminal_->Disconnect(10), QKCOMM_OK);
  EXPECT_EQ(server_->StopListening(), QKCOMM_OK);
}

// A log-drive image of one file with one record, in the first record layout
// of the converter: "LOG.TXT" with the line below.
std::string LogImage() {
  return qktest::Image(1)
      .Header("LOG     TXT")
      .Data(0x2222, 1, ',', {"20240101", "0800", "00", "00001", "A"})
      .Pad(0)
      .bytes();
}
constexpr char kLogLine[] = "20240101,0800,00,00001,A\n";

// A drive image put (a plain one, and a log-drive image that goes through
// the converter) reports "image stored" exactly once, before the terminal
// hears its result, and is answered OK only when the caller took it.
TEST_F(DeliveryTest, DriveImageIsStoredOnceBeforeItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(Open());
  WriteFile(client_dir_.path() + "/drive1.img", std::string(1500, 'd'));
  WriteFile(client_dir_.path() + "/drive3.img", LogImage());
  struct Case {
    const char* what;
    uint8_t drive;
    int64_t answer;
    bool taken;
  } cases[] = {
      {"plain image", 1, 0, true},
      {"plain image, refused", 1, kProgressRefused, false},
      {"log image", 3, 0, true},
      {"log image, refused", 3, kProgressRefused, false},
  };
  const RecordList taken = {{COMMNOTIFY_PROGRESS2, 6}, {COMMNOTIFY_PROGRESS, 6}};
  const RecordList refused = {{COMMNOTIFY_PROGRESS2, 6}, {COMMNOTIFY_PROGRESS2, 4}, {COMMNOTIFY_PROGRESS, 4}};
  std::vector<std::size_t> starts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((server_recv_.path() + "/LOG.TXT").c_str());
    server_sink_.AnswerFinalWith(c.answer);
    const std::size_t from = server_sink_.Count();
    starts.push_back(from);
    EXPECT_EQ(terminal_->PutDriveImage(c.drive, 30), c.taken ? QKCOMM_OK : QKCOMM_INCOMPLETE);
    const std::vector<Notify> all = server_sink_.All();
    // Ends (3, 4, 6) only: the converter's state-5 records are no answer.
    RecordList ends;
    for (const auto& r : Records(all, from, 3))
      if (r.second != 5) ends.push_back(r);
    EXPECT_EQ(ends, c.taken ? taken : refused);
    if (c.drive == 3 && c.taken) {
      // The converted file was reported as converting before it was stored.
      bool converting = false;
      for (std::size_t i = from; i < all.size() && all[i].State() != 6; ++i)
        converting = converting || (all[i].code == COMMNOTIFY_PROGRESS2 && all[i].State() == 5);
      EXPECT_TRUE(converting);
      EXPECT_EQ(ReadFile(server_recv_.path() + "/LOG.TXT"), kLogLine);
    }
  }
  // Nothing more came for any image once the terminal was answered: the
  // connection ends with the images' records as they were.
  const std::size_t before_end = server_sink_.Count();
  EXPECT_EQ(terminal_->Disconnect(10), QKCOMM_OK);
  ASSERT_GE(server_sink_.WaitFor(COMMNOTIFY_SERVE_ENDED, before_end), 0);
  EXPECT_EQ(Records(server_sink_.All(), before_end, 0), RecordList{});
}

// ------------------------------------------------------------ caller gone

// A caller process (proxy_caller) with its host, killed by the test.
class Caller {
 public:
  // Starts the caller of a `role` host on `kind`/`port`; with `stall_file`
  // its notify window stalls at the first storing record (see
  // proxy_caller.cpp).
  Caller(const std::string& folder, const char* role, uint16_t kind, uint16_t port,
         const std::string& stall_file = "") {
    std::vector<std::string> args = {hosttest::BinDir(), role, std::to_string(kind), std::to_string(port),
                                     folder + "/pid.txt"};
    if (!stall_file.empty()) args.push_back(stall_file);
    process_ = qk::Process::SpawnPath(QK_PROXY_CALLER, args);
    if (!process_) return;
    // Generous: the caller starts its host first.
    for (int i = 0; i < 1200 && host_pid == 0 && process_->IsRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream(folder + "/pid.txt") >> result >> host_pid >> host_window;
    }
  }
  ~Caller() {
    if (process_) Kill();
  }
  // Kills the caller and reaps it; from here on it has ended.
  void Kill() {
    process_->Terminate(0);
    process_->Wait(-1);
  }
  bool started() const { return process_ != nullptr && result == QKCOMM_OK && host_pid > 0; }

  int result = 1;
  int host_pid = 0;
  uint32_t host_window = 0;

 private:
  std::unique_ptr<qk::Process> process_;
};

// Seconds until `pid` has ended, at most `limit`.
double SecondsUntilEnded(int pid, Clock::time_point since, double limit) {
  while (qk::QueryPid(pid) == qk::PidState::kRunning && Seconds(since) < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Seconds(since);
}

// A host sees its caller's end at once (not at its next 5-s timer tick) and
// is gone within about a second; 4 s leave room for a loaded machine.
constexpr double kCallerGoneLimit = 4.0;

TEST_F(DeliveryTest, ClientHostEndsWhenCallerIsKilled) {
  Caller caller(data_.path(), "client", QKPORT_SOCK, listener_.port());
  ASSERT_TRUE(caller.started());
  caller.Kill();
  const auto t0 = Clock::now();
  const double took = SecondsUntilEnded(caller.host_pid, t0, 12.0);
  EXPECT_NE(qk::QueryPid(caller.host_pid), qk::PidState::kRunning);
  EXPECT_LT(took, kCallerGoneLimit);
}

// A caller that dies right after starting its host, before it could send
// the start message, does not leave the host running.
TEST_F(DeliveryTest, ClientHostEndsWhenItsCallerDiesBeforeStartingIt) {
  Caller caller(data_.path(), "unstarted", QKPORT_SOCK, listener_.port());
  ASSERT_GT(caller.host_pid, 0);
  // The host is up (its window exists) before its caller goes.
  for (int i = 0; i < 600 && qk::ProcessWindows(caller.host_pid).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(qk::ProcessWindows(caller.host_pid).empty());
  caller.Kill();
  const auto t0 = Clock::now();
  const double took = SecondsUntilEnded(caller.host_pid, t0, 12.0);
  EXPECT_NE(qk::QueryPid(caller.host_pid), qk::PidState::kRunning);
  EXPECT_LT(took, kCallerGoneLimit);
}

// A terminal that comes after the caller was killed is not served: the
// socket handed to the host is dropped (or finds the host gone), so the
// terminal never hears OK.
TEST_F(DeliveryTest, ServerHostOfAKilledCallerServesNoTerminal) {
  Caller caller(data_.path(), "server", QKPORT_RFSV, listener_.port());
  ASSERT_TRUE(caller.started());
  terminal_ = std::make_unique<CommProxy>(&client_info_, &client_param_);
  QKCOMM_RESULT connected = QKCOMM_OK;
  std::thread connect([&] { connected = terminal_->Connect(hosttest::kHostStartSeconds); });
  const int fd = listener_.Accept(60000);
  caller.Kill();
  const auto t0 = Clock::now();
  if (fd >= 0) {
    qk::SendMessage(caller.host_window, WM_HOST_SOCKET, static_cast<uint64_t>(fd),
                    static_cast<uint64_t>(::getpid()), fd);
    ::close(fd);
  }
  connect.join();
  ASSERT_GE(fd, 0);
  EXPECT_NE(connected, QKCOMM_OK);
  const std::string local = client_dir_.path() + "/after.dat";
  WriteFile(local, "after the caller");
  EXPECT_NE(terminal_->PutFile(local.c_str(), "AFTER.DAT", 10), QKCOMM_OK);
  const double took = SecondsUntilEnded(caller.host_pid, t0, 12.0);
  EXPECT_NE(qk::QueryPid(caller.host_pid), qk::PidState::kRunning);
  EXPECT_LT(took, kCallerGoneLimit);
}

// The caller dies while its window holds a put's storing record: the "done"
// record then reaches nobody, so the terminal never hears OK; the host ends.
TEST_F(DeliveryTest, CallerKilledBeforeTheDoneRecordFailsThePut) {
  const std::string stalled = data_.path() + "/stalled";
  Caller caller(data_.path(), "server", QKPORT_RFSV, listener_.port(), stalled);
  ASSERT_TRUE(caller.started());
  terminal_ = std::make_unique<CommProxy>(&client_info_, &client_param_);
  std::thread hand([&] {
    const int fd = listener_.Accept(60000);
    if (fd < 0) return;
    handed_ = static_cast<int>(qk::SendMessage(caller.host_window, WM_HOST_SOCKET, static_cast<uint64_t>(fd),
                                               static_cast<uint64_t>(::getpid()), fd));
    ::close(fd);
  });
  ASSERT_EQ(terminal_->Connect(hosttest::kHostStartSeconds), QKCOMM_OK);
  hand.join();
  const std::string local = client_dir_.path() + "/held.dat";
  WriteFile(local, std::string(2000, 'h'));
  QKCOMM_RESULT put = QKCOMM_OK;
  std::thread putting([&] { put = terminal_->PutFile(local.c_str(), "HELD.DAT", 60); });
  const auto wait = Clock::now();
  while (::access(stalled.c_str(), F_OK) != 0 && Seconds(wait) < 60.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::access(stalled.c_str(), F_OK), 0) << "the caller's window never saw the file stored";
  caller.Kill();
  const auto t0 = Clock::now();
  putting.join();
  EXPECT_NE(put, QKCOMM_OK);
  const double took = SecondsUntilEnded(caller.host_pid, t0, 12.0);
  EXPECT_NE(qk::QueryPid(caller.host_pid), qk::PidState::kRunning);
  EXPECT_LT(took, kCallerGoneLimit);
}

}  // namespace
