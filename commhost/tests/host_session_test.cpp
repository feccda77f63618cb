// The real host programs, driven end to end through a CommProxy (see
// session_fixture.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commcore/message/connect_messages.h"
#include "commcore/proxy/comm_proxy.h"
#include "commcore/transport/host_messages.h"
#include "commhost/host_ui_module.h"
#include "commhost/tests/session_fixture.h"
#include "platform/message_window.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"

namespace {

using hosttest::Clock;
using hosttest::HostSessionTest;
using hosttest::Notify;
using hosttest::NotifySink;
using hosttest::Port;
using hosttest::ReadFile;
using hosttest::Seconds;
using hosttest::WriteFile;

// Whether process `pid` has a file mapped whose path contains `what`.
bool Maps(int pid, const std::string& what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) return true;
  return false;
}

TEST_F(HostSessionTest, SynchronousSession) {
  // The client host shows its progress dialog (offscreen).
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  client_param_.progress_mode = 0x54000053;
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);
  EXPECT_EQ(server.Cancel(), 0);  // the server host cancels nothing

  CommProxy client(&client_info_, &client_param_);
  std::thread hand = HandOver(server);
  ASSERT_EQ(client.Connect(hosttest::kHostStartSeconds), QKCOMM_OK);
  hand.join();
  EXPECT_EQ(handed_.load(), 0);
  EXPECT_EQ(client.IsConnect(), 1);
  EXPECT_GE(server_sink_.WaitFor(COMMNOTIFY_ACCEPTED), 0);

  // Put and get one file through the server's folders.
  const std::string local = client_dir_.path() + "/send.dat";
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(local, bytes);
  EXPECT_EQ(client.PutFile(local.c_str(), "SEND.DAT", 30), QKCOMM_OK);
  EXPECT_TRUE(ReadFile(server_recv_.path() + "/SEND.DAT") == bytes);
  // A nonzero progress mode loads the dialog library into the host.
  const auto t0 = Clock::now();
  while (!Maps(client.HostPid(), kProgressModuleName) && Seconds(t0) < 30.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(Maps(client.HostPid(), kProgressModuleName));

  WriteFile(server_send_.path() + "/GET.DAT", "from the server");
  const std::string got = client_dir_.path() + "/got.dat";
  EXPECT_EQ(client.GetFile("GET.DAT", got.c_str(), 30), QKCOMM_OK);
  EXPECT_EQ(ReadFile(got), "from the server");

  int count = -1;
  EXPECT_EQ(client.FindFile(2, &count, 30), QKCOMM_OK);
  EXPECT_GT(count, 0);
  QKCOMM_FileInfo fi{};
  for (int i = 0; i < count; ++i) EXPECT_EQ(client.FindFileNext(&fi), QKCOMM_OK);
  EXPECT_EQ(client.FindFileNext(&fi), QKCOMM_FILENOTFOUND);

  const int host = client.HostPid();
  EXPECT_EQ(client.Disconnect(10), QKCOMM_OK);
  EXPECT_FALSE(client.HasHost());
  EXPECT_NE(qk::QueryPid(host), qk::PidState::kRunning);

  // The served connection ended once, and listening resumed.
  int ended = server_sink_.WaitFor(COMMNOTIFY_SERVE_ENDED);
  ASSERT_GE(ended, 0);
  EXPECT_EQ(server_sink_.All()[ended].value, QKCOMM_OK);
  EXPECT_GE(server_sink_.WaitFor(COMMNOTIFY_LISTENING, ended + 1), 0);
  EXPECT_EQ(server.StopListening(), QKCOMM_OK);
}

// `from` under the name `to`: a hard link, a copy on another file system.
void LinkOrCopy(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return;
  std::filesystem::copy_file(from, to);
}

TEST_F(HostSessionTest, ADialogLibraryThatDoesNotFitIsRefusedAndTheSessionGoesOn) {
  // A program folder whose dialog library fills a table of another
  // interface version.
  for (const char* name : {kClientHostProgram, kServerHostProgram}) {
    LinkOrCopy(hosttest::BinDir() + "/" + name, progs_.path() + "/" + name);
  }
  const std::string module = progs_.path() + "/" + kProgressModuleName;
  LinkOrCopy(QK_FAKE_PROGRESS_VERSION, module);
  CommProxy::SetProgramFolder(progs_.path());
  client_param_.progress_mode = 0x54000053;
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);

  // The client host's stderr goes to a file of its own.
  const std::string said_file = client_dir_.path() + "/stderr.txt";
  CommProxy client(&client_info_, &client_param_);
  std::thread hand = HandOver(server);
  const int saved = ::dup(2);
  const int to = ::open(said_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(to, 0);
  ::dup2(to, 2);
  ::close(to);
  const QKCOMM_RESULT connected = client.Connect(hosttest::kHostStartSeconds);
  ::dup2(saved, 2);
  ::close(saved);
  hand.join();
  ASSERT_EQ(connected, QKCOMM_OK);

  // The host says so once when the progress mode makes it load the library.
  const auto t0 = Clock::now();
  while (ReadFile(said_file).find('\n') == std::string::npos && Seconds(t0) < 30.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  WriteFile(client_dir_.path() + "/send.dat", "sent without a dialog");
  EXPECT_EQ(client.PutFile((client_dir_.path() + "/send.dat").c_str(), "SEND.DAT", 30), QKCOMM_OK);
  EXPECT_EQ(ReadFile(server_recv_.path() + "/SEND.DAT"), "sent without a dialog");
  EXPECT_TRUE(Maps(client.HostPid(), module));
  EXPECT_FALSE(Maps(client.HostPid(), "libQt6"));
  EXPECT_EQ(client.Disconnect(10), QKCOMM_OK);
  const std::string said = ReadFile(said_file);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("progress dialog unavailable: " + module + ": interface version " +
                       std::to_string(QK_PROGRESS_ABI_VERSION + 1)),
            std::string::npos)
      << said;
  EXPECT_EQ(server.StopListening(), QKCOMM_OK);
}

TEST_F(HostSessionTest, AsynchronousSessionNotifies) {
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);

  NotifySink client_sink;
  client_param_.notify_window = client_sink.hwnd();
  client_param_.notify_message = NotifySink::kMessage;
  CommProxy client(&client_info_, &client_param_);
  std::thread hand = HandOver(server);
  ASSERT_EQ(client.Connect(10), QKCOMM_WOULDBLOCK);
  int i = client_sink.WaitFor(COMMNOTIFY_CONNECT_DONE);
  hand.join();
  ASSERT_GE(i, 0);
  EXPECT_EQ(client_sink.All()[i].value, QKCOMM_OK);

  const std::string local = client_dir_.path() + "/async.dat";
  WriteFile(local, std::string(3000, 'a'));
  std::size_t from = client_sink.Count();
  ASSERT_EQ(client.PutFile(local.c_str(), "ASYNC.DAT", 30), QKCOMM_WOULDBLOCK);
  i = client_sink.WaitFor(COMMNOTIFY_REQUEST_DONE, from);
  ASSERT_GE(i, 0);
  EXPECT_EQ(client_sink.All()[i].value, QKCOMM_OK);
  // Progress mode 0: the host never loads the dialog or its window system.
  EXPECT_FALSE(Maps(client.HostPid(), kProgressModuleName));
  EXPECT_FALSE(Maps(client.HostPid(), "libQt6"));
  // Progress came as records the caller could read at the given address.
  bool progress = false;
  for (const Notify& n : client_sink.All()) {
    if (n.code == COMMNOTIFY_PROGRESS2) {
      EXPECT_TRUE(n.rec_ok);
      progress = true;
    }
  }
  EXPECT_TRUE(progress);

  WriteFile(server_send_.path() + "/BACK.DAT", "coming back");
  const std::string back = client_dir_.path() + "/back.dat";
  from = client_sink.Count();
  ASSERT_EQ(client.GetFile("BACK.DAT", back.c_str(), 30), QKCOMM_WOULDBLOCK);
  i = client_sink.WaitFor(COMMNOTIFY_REQUEST_DONE, from);
  ASSERT_GE(i, 0);
  EXPECT_EQ(client_sink.All()[i].value, QKCOMM_OK);
  EXPECT_EQ(ReadFile(back), "coming back");

  int count = -1;
  from = client_sink.Count();
  ASSERT_EQ(client.FindFile(2, &count, 30), QKCOMM_WOULDBLOCK);
  EXPECT_EQ(count, 0);
  i = client_sink.WaitFor(COMMNOTIFY_FINDFILE_DONE, from);
  ASSERT_GE(i, 0);
  EXPECT_GT(client_sink.All()[i].value, 0);  // the number of files

  // Two requests queued back to back both run, in order.
  from = client_sink.Count();
  WriteFile(server_recv_.path() + "/OLD.DAT", "x");
  ASSERT_EQ(client.RenameFile("OLD.DAT", "NEW.DAT", 10), QKCOMM_WOULDBLOCK);
  ASSERT_EQ(client.RemoveFile("NEW.DAT", 10), QKCOMM_WOULDBLOCK);
  i = client_sink.WaitFor(COMMNOTIFY_REQUEST_DONE, from);
  ASSERT_GE(i, 0);
  int j = client_sink.WaitFor(COMMNOTIFY_REQUEST_DONE, i + 1);
  ASSERT_GE(j, 0);
  EXPECT_EQ(client_sink.All()[i].value, QKCOMM_OK);
  EXPECT_EQ(client_sink.All()[j].value, QKCOMM_OK);

  from = client_sink.Count();
  ASSERT_EQ(client.Disconnect(10), QKCOMM_WOULDBLOCK);
  i = client_sink.WaitFor(COMMNOTIFY_DISCONNECT_DONE, from);
  ASSERT_GE(i, 0);
  EXPECT_EQ(client_sink.All()[i].value, QKCOMM_OK);
  // Keep-alives are never reported.
  for (const Notify& n : client_sink.All()) EXPECT_NE(n.code, COMMNOTIFY_KEEPALIVE_DONE);
}

TEST_F(HostSessionTest, ServerNotifySequenceAndStopWhileConnected) {
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);
  CommProxy client(&client_info_, &client_param_);
  std::thread hand = HandOver(server);
  ASSERT_EQ(client.Connect(hosttest::kHostStartSeconds), QKCOMM_OK);
  hand.join();
  ASSERT_GE(server_sink_.WaitFor(COMMNOTIFY_ACCEPTED), 0);

  // Stopping the listener while a terminal is connected ends the
  // connection with exactly one "ended".
  EXPECT_EQ(server.StopListening(), QKCOMM_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<uint32_t> codes;
  int ended = 0;
  for (const Notify& n : server_sink_.All()) {
    codes.push_back(n.code);
    if (n.code == COMMNOTIFY_SERVE_ENDED) {
      ++ended;
      EXPECT_EQ(n.value, QKCOMM_CANCELED);
    }
  }
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes[0], COMMNOTIFY_LISTENING);
  EXPECT_EQ(codes[1], COMMNOTIFY_ACCEPTED);
  EXPECT_EQ(codes[2], COMMNOTIFY_SERVE_ENDED);
  EXPECT_EQ(ended, 1);
}

// A peer whose first message is malformed (10 bytes where a connect request
// has 17), or asks the server to stop with a code that would end the
// listener, loses its own connection only: the caller is told it ended, the
// listener goes on, and the next terminal is served.
TEST_F(HostSessionTest, BadFirstMessageEndsOnlyThatConnection) {
  auto frame = [](const std::string& message) {
    std::string f = "MLSC";
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(message.size() >> (8 * i)));
    return f + message;
  };
  const std::string firsts[] = {
      frame(std::string("\x20\0", 2) + std::string(8, '\0')),   // connect request, cut short
      frame(std::string("\xD0\0\x01\0\xC7\xFE\xFF\xFF", 8)),  // stop: QKCOMM_CANCELED
      frame(std::string("\xD0\0\x02\0\xC1\xFE\xFF\xFF", 8)),  // stop: QKCOMM_NOTINITIALISED
  };
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);
  std::size_t from = 0;
  for (const std::string& first : firsts) {
    SCOPED_TRACE(testing::PrintToString(first));
    const int bad = qk::testing::ConnectLoopback(listener_.port());
    ASSERT_GE(bad, 0);
    ASSERT_EQ(server.SocketAccept(listener_.Accept(20000)), 0);
    ASSERT_EQ(::send(bad, first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
    const int ended = server_sink_.WaitFor(COMMNOTIFY_SERVE_ENDED, from);
    ASSERT_GE(ended, 0);
    EXPECT_NE(server_sink_.All()[ended].value, QKCOMM_OK);
    const int again = server_sink_.WaitFor(COMMNOTIFY_LISTENING, ended + 1);
    ASSERT_GE(again, 0);
    from = static_cast<std::size_t>(again) + 1;
    char byte;
    EXPECT_LE(::recv(bad, &byte, 1, 0), 0);  // that peer was disconnected
    ::close(bad);
  }

  CommProxy client(&client_info_, &client_param_);
  std::thread hand = HandOver(server);
  ASSERT_EQ(client.Connect(hosttest::kHostStartSeconds), QKCOMM_OK);
  hand.join();
  EXPECT_GE(server_sink_.WaitFor(COMMNOTIFY_ACCEPTED, from), 0);
  WriteFile(client_dir_.path() + "/after.dat", "served after");
  EXPECT_EQ(client.PutFile((client_dir_.path() + "/after.dat").c_str(), "AFTER.DAT", 30), QKCOMM_OK);
  EXPECT_EQ(ReadFile(server_recv_.path() + "/AFTER.DAT"), "served after");
  EXPECT_EQ(client.Disconnect(10), QKCOMM_OK);
  EXPECT_EQ(server.StopListening(), QKCOMM_OK);
}

TEST_F(HostSessionTest, IdleHostFindsABrokenLinkWithItsKeepAlive) {
  CommProxy server(&server_info_, &server_param_);
  StartServer(server);
  CommProxy client(&client_info_, &client_param_);
  std::thread hand = HandOver(server);
  ASSERT_EQ(client.Connect(hosttest::kHostStartSeconds), QKCOMM_OK);
  hand.join();
  ASSERT_EQ(client.IsConnect(), 1);
  // The peer goes away; nobody calls the client, yet its timer-driven
  // keep-alive notices and the state drops to 0.
  EXPECT_EQ(server.StopListening(), QKCOMM_OK);
  auto t0 = Clock::now();
  while (client.IsConnect() != 0 && Seconds(t0) < 20.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(client.IsConnect(), 0);
  EXPECT_TRUE(client.HasHost());  // the host itself stays
}

TEST_F(HostSessionTest, UploadRefusalMask) {
  CommProxy server(&server_info_, &server_param_);
  StartServer(server, 0);  // flag 0: drive images yes, parameter blocks no
  CommProxy client(&client_info_, &client_param_);
  std::thread hand = HandOver(server);
  ASSERT_EQ(client.Connect(hosttest::kHostStartSeconds), QKCOMM_OK);
  hand.join();
  WriteFile(client_dir_.path() + "/drive1.img", std::string(600, 'd'));
  EXPECT_EQ(client.PutDriveImage(1, 20), QKCOMM_OK);
  // The mask can be replaced at any time.
  EXPECT_EQ(qk::SendMessage(server.HostWindow(), WM_HOST_REFUSE, 0, 2), 0);
  EXPECT_EQ(client.PutDriveImage(1, 20), QKCOMM_REFUSED);
  EXPECT_EQ(client.Disconnect(10), QKCOMM_OK);
}

TEST_F(HostSessionTest, CancelAndHostGone) {
  // A peer that accepts and never answers keeps the connect request waiting.
  CommProxy client(&client_info_, &client_param_);
  int silent = -1;
  std::thread peer([&] { silent = listener_.Accept(20000); });
  std::atomic<QKCOMM_RESULT> result{1};
  std::thread call([&] { result = client.Connect(30); });
  peer.join();
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(client.Cancel(), QKCOMM_OK);
  call.join();
  EXPECT_EQ(result.load(), QKCOMM_CANCELED);
  EXPECT_FALSE(client.HasHost());  // a failed connect stops its host
  EXPECT_EQ(client.Cancel(), QKCOMM_OK);
  ::close(silent);

  // A synchronous request whose host dies returns NETDOWN within a round.
  ASSERT_EQ(client.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  const int host = client.HostPid();  // read here: the proxy forgets it once the host died
  ASSERT_GT(host, 0);
  std::thread peer2([&] { silent = listener_.Accept(20000); });
  std::thread killer([host] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(host, SIGKILL);
  });
  auto t0 = Clock::now();
  ReqConnect req;
  req.wanted_id = 0xFFFF;
  EXPECT_EQ(client.SendMess(&req, 30), QKCOMM_NETDOWN);
  EXPECT_LT(Seconds(t0), 8.0);
  killer.join();
  peer2.join();
  if (silent >= 0) ::close(silent);
}

TEST_F(HostSessionTest, RealHostStartUpFailures) {
  QKCOMM_Param param{};
  // A port string the host refuses.
  QKCOMM_HTInfo test_kind = Port(QKPORT_TEST, 0);
  CommProxy refused(&test_kind, &param);
  EXPECT_EQ(refused.Connect(hosttest::kHostStartSeconds), QKCOMM_NOTFOUND);
  QKCOMM_HTInfo memory_kind = Port(QKPORT_MEMORY, 1);
  CommProxy empty(&memory_kind, &param);
  EXPECT_EQ(empty.Connect(hosttest::kHostStartSeconds), QKCOMM_NOTFOUND);
  // A second host for a port that is already served.
  CommProxy first(&client_info_, &param);
  ASSERT_EQ(first.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  CommProxy second(&client_info_, &param);
  EXPECT_EQ(second.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_INUSE);
}

}  // namespace
