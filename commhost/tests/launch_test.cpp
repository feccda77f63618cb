// Starting and stopping host programs: the handshake, start-up failures and
// hosts that misbehave, with fake hosts in a temporary program folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commcore/fileservice/conversion_worker.h"
#include "commcore/fileservice/file_lib.h"
#include "commcore/proxy/comm_proxy.h"
#include "commcore/transport/host_messages.h"
#include "commhost/tests/host_test_util.h"
#include "commhost/tests/notify_sink.h"
#include "platform/message_window.h"
#include "platform/process.h"
#include "platform/tempfile.h"

namespace {

using hosttest::HostTest;
using hosttest::Port;
using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, as a double, for the lower and upper time bounds in these
// tests.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

class LaunchTest : public HostTest {};

TEST_F(LaunchTest, CommandLineIsThePortString) {
  QKCOMM_HTInfo info = Port(QKPORT_LAN, 5000, "192.168.0.10");
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  char buf[64];
  proxy.CreateCmdLine(buf, sizeof buf);
  EXPECT_STREQ(buf, "_QKLAN192.168.0.10_5000");
  char small[8];
  proxy.CreateCmdLine(small, sizeof small);
  // An 8-byte buffer holds seven characters and the terminator, so the same string is cut to
  // "_QKLAN1".
  EXPECT_STREQ(small, "_QKLAN1");
}

// The fake host exits with the code named in QK_FAKE_HOST_MODE; only -315 and -318 map to their
// own results, and every other exit code, 0 included, gives QKCOMM_OTHER.
TEST_F(LaunchTest, HostStartUpCodesArePassedOn) {
  UseFakeHosts();
  struct Case {
    const char* mode;
    QKCOMM_RESULT expected;
  } cases[] = {
      {"exit:-315", QKCOMM_NOTFOUND},
      {"exit:-318", QKCOMM_INUSE},
      {"exit:-306", QKCOMM_OTHER},
      {"exit:0", QKCOMM_OTHER},   // not a start-up code
      {"exit:5", QKCOMM_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("QK_FAKE_HOST_MODE", c.mode, 1);
    QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
    QKCOMM_Param param{};
    CommProxy proxy(&info, &param);
    EXPECT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), c.expected);
    EXPECT_FALSE(proxy.HasHost());
    // A failed start keeps no host, so TerminateApp has nothing to stop.
    EXPECT_EQ(proxy.TerminateApp(1), QKCOMM_NOTCONNECT);
  }
}

TEST_F(LaunchTest, MissingProgramGivesOther) {
  CommProxy::SetProgramFolder(progs_.path());  // empty folder
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  // Connect and Listen both have to start a host program, and the empty folder has none to start.
  EXPECT_EQ(proxy.Connect(2), QKCOMM_OTHER);
  EXPECT_EQ(proxy.Listen(0), QKCOMM_OTHER);
}

TEST_F(LaunchTest, HostWithoutWindowIsTerminated) {
  UseFakeHosts();
  ::setenv("QK_FAKE_HOST_MODE", "nowindow", 1);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  // With a one-second limit, a host that never makes its window is not kept, and the start reports
  // QKCOMM_OTHER.
  EXPECT_EQ(proxy.CreateApp(0, 1), QKCOMM_OTHER);
  EXPECT_FALSE(proxy.HasHost());
}

TEST_F(LaunchTest, HostThatNeverAnswersStartIsStopped) {
  UseFakeHosts();
  ::setenv("QK_FAKE_HOST_MODE", "nostart", 1);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  auto t0 = Clock::now();
  EXPECT_EQ(proxy.CreateApp(0, 1), QKCOMM_OTHER);  // one attempt with t = 1
  // Four seconds leaves room above the one-second limit for stopping the host.
  EXPECT_LT(Seconds(t0), 4.0);
  EXPECT_FALSE(proxy.HasHost());
}

TEST_F(LaunchTest, StartAndStopAWellBehavedHost) {
  UseFakeHosts();
  ::setenv("QK_FAKE_HOST_MODE", "normal", 1);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  ASSERT_TRUE(proxy.HasHost());
  const int pid = proxy.HostPid();
  // The host window is looked up by its handle; for COM port 1 the expected title is "CQKCOM1".
  auto window = qk::QueryWindow(proxy.HostWindow());
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->class_name, "DmyWindow");
  EXPECT_EQ(window->title, "CQKCOM1");
  // The status block carries the proxy's pid.
  SharedMemory peek;
  // The status block is opened under the host's pid; the remote process it records is this test's
  // pid, written there by the proxy.
  peek.OpenForClient(static_cast<uint32_t>(pid));
  EXPECT_EQ(peek.GetRemoteProcess(), static_cast<uint32_t>(::getpid()));
  peek.Close();
  // A host whose status reads "not connected" is kept by a disconnect.
  EXPECT_EQ(proxy.IsConnect(), 0);
  EXPECT_EQ(proxy.Disconnect(1), QKCOMM_NOTCONNECT);
  EXPECT_TRUE(proxy.HasHost());

  auto t0 = Clock::now();
  EXPECT_EQ(proxy.TerminateApp(3), QKCOMM_OK);
  // A host that answers the close ends well inside the three-second limit, so the wait is not used
  // up.
  EXPECT_LT(Seconds(t0), 2.0);
  EXPECT_FALSE(proxy.HasHost());
  // TerminateApp also reaps the child, so the pid no longer exists at all.
  EXPECT_EQ(qk::QueryPid(pid), qk::PidState::kNoSuchProcess);  // reaped
  // A new host replaces the old one in the same proxy.
  ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  // The proxy can start a new host after TerminateApp.
  EXPECT_NE(proxy.HostPid(), 0);
}

TEST_F(LaunchTest, HostIgnoringCloseIsKilledAfterTheWait) {
  UseFakeHosts();
  ::setenv("QK_FAKE_HOST_MODE", "ignoreclose", 1);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  const int pid = proxy.HostPid();
  auto t0 = Clock::now();
  EXPECT_EQ(proxy.TerminateApp(1), QKCOMM_OK);
  // The host ignores the close, so TerminateApp waits about its one-second limit before it kills;
  // 0.9 allows for timer slack.
  EXPECT_GE(Seconds(t0), 0.9);
  EXPECT_LT(Seconds(t0), 5.0);
  EXPECT_EQ(qk::QueryPid(pid), qk::PidState::kNoSuchProcess);
}

TEST_F(LaunchTest, WedgedHostIsKilledWhenCloseGetsNoAnswer) {
  UseFakeHosts();
  ::setenv("QK_FAKE_HOST_MODE", "wedgeclose", 1);
  // The proxy waits at most 500 ms for an answer to the close before it kills; TearDown puts the
  // limit back to 0.
  CommProxy::SetCloseAnswerLimitForTest(500);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  const int pid = proxy.HostPid();
  auto t0 = Clock::now();
  EXPECT_EQ(proxy.TerminateApp(1), QKCOMM_OK);
  EXPECT_LT(Seconds(t0), 4.0);
  EXPECT_EQ(qk::QueryPid(pid), qk::PidState::kNoSuchProcess);
}

TEST_F(LaunchTest, HostInheritsNoDescriptors) {
  UseFakeHosts();
  const std::string out = data_.path() + "/fds.txt";
  ::setenv("QK_FAKE_HOST_MODE", "fds", 1);
  ::setenv("QK_FAKE_HOST_OUT", out.c_str(), 1);
  // This descriptor stays open across exec unless the launch closes it; the fake host writes the
  // numbers of its open descriptors into QK_FAKE_HOST_OUT.
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leak, 3);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  ::close(leak);
  std::ifstream in(out);
  std::set<int> fds;
  // The file holds whitespace-separated descriptor numbers.
  for (int fd; in >> fd;) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
}

TEST_F(LaunchTest, HostKilledDuringStartUpLeavesNoNamedObject) {
  UseFakeHosts();
  // The check starts from no shared-memory object under this test's prefix, so any object found
  // later was left by a failed start.
  ASSERT_TRUE(hosttest::ShmObjectsOfTest().empty());
  for (const char* mode : {"die:status", "die:channel", "die:window", "die:start"}) {
    SCOPED_TRACE(mode);
    ::setenv("QK_FAKE_HOST_MODE", mode, 1);
    for (uint16_t port : {1, 2}) {
      QKCOMM_HTInfo info = Port(QKPORT_COM, port);
      QKCOMM_Param param{};
      CommProxy proxy(&info, &param);
      // Each die mode ends the host at a different stage of its start; ports 1 and 2 both run so
      // that a name left behind by the first start would show up.
      EXPECT_EQ(proxy.CreateApp(0, 3), QKCOMM_OTHER);
      EXPECT_FALSE(proxy.HasHost());
      EXPECT_EQ(hosttest::ShmObjectsOfTest(), std::vector<std::string>{});
    }
  }
  // The port is free for the next host.
  ::setenv("QK_FAKE_HOST_MODE", "normal", 1);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  // A normal start on port 1 after all the failed starts shows that none of them left the port
  // taken.
  EXPECT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
}

TEST_F(LaunchTest, AHostThatEndedReadsAsNotConnectedAndIsReleased) {
  UseFakeHosts();
  ::setenv("QK_FAKE_HOST_MODE", "normal", 1);
  hosttest::NotifySink sink;
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  param.notify_window = sink.hwnd();
  param.notify_message = hosttest::NotifySink::kMessage;
  struct Case {
    const char* how;
    bool killed;
  } cases[] = {{"killed", true}, {"ended by itself", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    CommProxy proxy(&info, &param);
    ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
    const int pid = proxy.HostPid();
    const std::size_t before = sink.Count();
    if (c.killed) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    } else {
      qk::SendMessage(proxy.HostWindow(), qk::WM_CLOSE, 0, 0);  // ends with code 0
    }
    auto t0 = Clock::now();
    // Polls for up to ten seconds until the host's pid no longer reads as running.
    while (qk::QueryPid(pid) == qk::PidState::kRunning && Seconds(t0) < 10.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(proxy.HasHost());  // nobody asked yet
    // IsConnect is the call that notices the ended host; it reaps the host, removes the shared
    // objects and drops the host.
    EXPECT_EQ(proxy.IsConnect(), 0);
    EXPECT_FALSE(proxy.HasHost());
    EXPECT_EQ(qk::QueryPid(pid), qk::PidState::kNoSuchProcess);  // reaped
    EXPECT_EQ(hosttest::ShmObjectsOfTest(), std::vector<std::string>{});
    if (c.killed) {
      // The end of a failed connection, as a host would report it.
      int at = sink.WaitFor(COMMNOTIFY_SERVE_ENDED, before, 10000);
      // A killed host cannot report its own end, so the proxy posts COMMNOTIFY_SERVE_ENDED with
      // QKCOMM_NETDOWN, found among the notifies that came after `before`.
      ASSERT_GE(at, 0);
      EXPECT_EQ(sink.All()[static_cast<std::size_t>(at)].value, QKCOMM_NETDOWN);
    } else {
      // The 300 ms pause gives a late post time to arrive before the count is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(sink.Count(), before);  // a host that ended by itself said so itself
    }
    // The host is already dropped, so Disconnect finds nothing to disconnect.
    EXPECT_EQ(proxy.Disconnect(1), QKCOMM_NOTCONNECT);
    // A new host starts at once on the same proxy.
    EXPECT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  }
}

// The end of a killed host is posted to the notify window outside the
// proxy's call lock: a window whose process is stopped (its queue full, so
// the post waits for room) holds up no other call of the same proxy.
TEST_F(LaunchTest, NotifyWindowOfAStoppedProcessHoldsUpNoOtherCall) {
  UseFakeHosts();
  ::setenv("QK_FAKE_HOST_MODE", "normal", 1);
  auto peer = qk::Process::SpawnPath(hosttest::BinDir() + "/ipc_peer", {"window", "0"});
  ASSERT_TRUE(peer);
  // The helper process makes a window of class "PeerWindow"; its handle is looked up by pid,
  // waiting at most 60000 ms.
  const uint32_t window = qk::WaitForProcessWindow(peer->pid(), "PeerWindow", 60000);
  ASSERT_NE(window, 0u);
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  param.notify_window = window;
  param.notify_message = hosttest::NotifySink::kMessage;
  CommProxy proxy(&info, &param);
  ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  const int host = proxy.HostPid();

  // The window's process stops; posts fill its queue until one waits.
  ASSERT_EQ(::kill(peer->pid(), SIGSTOP), 0);
  siginfo_t stopped{};
  // WNOWAIT waits until the stop has taken effect but leaves that state in place, so the later
  // Terminate and Wait still see the process.
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(peer->pidfd()), &stopped, WSTOPPED | WNOWAIT), 0);
  std::thread filler([&] {
    // Posts until a post fails; once the queue is full a post blocks waiting for room, and it
    // fails only after the peer ends.
    while (qk::PostMessage(window, qk::WM_USER + 50, 0, 0)) {
    }
  });
  auto waiting = [](int n) {
    const auto t0 = Clock::now();
    // Polls the number of posts blocked for room for up to 60 s; the filler's blocked post counts
    // as the first.
    while (qk::detail::WaitingForRoom() < n && Seconds(t0) < 60.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return qk::detail::WaitingForRoom() >= n;
  };
  std::thread releasing;
  std::thread other;
  std::atomic<bool> other_done{false};
  std::atomic<QKCOMM_RESULT> other_result{1};
  if (waiting(1)) {
    // The host is killed; the next state check releases it and tells the
    // window, which waits for room.
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    const auto t0 = Clock::now();
    while (qk::QueryPid(host) == qk::PidState::kRunning && Seconds(t0) < 30.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This IsConnect finds the killed host and posts its end to the stopped window, so it blocks
    // as the second post waiting for room.
    releasing = std::thread([&] { proxy.IsConnect(); });
    EXPECT_TRUE(waiting(2)) << "the end was not posted";
    // TerminateApp runs on the same proxy while the post is still blocked; it can finish only if
    // that post holds no proxy lock.
    other = std::thread([&] {
      other_result = proxy.TerminateApp(1);
      other_done = true;
    });
    const auto t1 = Clock::now();
    while (!other_done && Seconds(t1) < 10.0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else {
    ADD_FAILURE() << "the stopped window's queue never filled";
  }
  EXPECT_TRUE(other_done.load());
  peer->Terminate(0);  // ends every wait for room
  peer->Wait(-1);
  filler.join();
  if (releasing.joinable()) releasing.join();
  if (other.joinable()) other.join();
  // IsConnect had already dropped the killed host, so TerminateApp finds none.
  EXPECT_EQ(other_result.load(), QKCOMM_NOTCONNECT);  // the host was released already
}

TEST_F(LaunchTest, HostStartRemovesWorkFilesOfKilledProcessesOnly) {
  // The real client host; its private work folder lies in a temp folder of
  // the test's own.
  qk::ScopedTempDir tmp("qkhosttmp");
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The work folder is derived after TMPDIR is changed, so it lies inside this test's temporary
  // folder.
  const std::string work = PcTempFolder();
  ASSERT_FALSE(work.empty());

  // What a process killed mid-receive and mid-conversion leaves.
  int names[2];
  ASSERT_EQ(::pipe(names), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes two owned temp files and one output file, sends their paths through the pipe,
  // then kills itself so that nothing removes them.
  if (child == 0) {
    std::string list;
    for (const char* prefix : {kReceiveWorkPrefix, kStagingPrefix}) {
      if (auto f = qk::MakeOwnedTempFile(prefix, work)) list += f->path + "\n";
    }
    const std::string output = WorkOutputPath("/send/MASTER.DAT");
    std::ofstream(output) << "half";
    list += output + "\n";
    (void)!::write(names[1], list.data(), list.size());
    ::raise(SIGKILL);
  }
  ::close(names[1]);
  std::string list(4096, '\0');
  // One read of up to 4096 bytes; a failed read gives a negative count, and max with 0 turns it
  // into an empty list.
  list.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(names[0], list.data(), list.size()))));
  ::close(names[0]);
  ::waitpid(child, nullptr, 0);
  std::vector<std::string> dead;
  // Splits at each newline; a last piece with no newline is dropped.
  for (std::size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1)
    dead.push_back(list.substr(at, nl - at));
  ASSERT_EQ(dead.size(), 3u);
  // Files of a process that still runs (this one), and a drive-image copy.
  auto live = qk::MakeOwnedTempFile(kReceiveWorkPrefix, work);
  ASSERT_TRUE(live);
  ::close(live->fd);
  const std::string live_output = WorkOutputPath("/send/MASTER.DAT");
  std::ofstream(live_output) << "mine";
  const std::string image = work + "/app.img";
  std::ofstream(image) << "image";

  // No fake hosts here: the real client host starts for a socket port, and its start-up does the
  // clean-up.
  QKCOMM_HTInfo info = Port(QKPORT_SOCK, 9, "127.0.0.1");
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  ASSERT_EQ(proxy.CreateApp(0, hosttest::kHostStartSeconds), QKCOMM_OK);
  // A nonzero access result means the file is gone.
  for (const std::string& f : dead) EXPECT_NE(::access(f.c_str(), F_OK), 0) << f;
  for (const std::string& f : {live->path, live_output, image}) EXPECT_EQ(::access(f.c_str(), F_OK), 0) << f;
  EXPECT_EQ(proxy.TerminateApp(3), QKCOMM_OK);

  // TMPDIR is restored only after the host has been stopped above.
  if (old_tmp) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// No host is started, so every request that needs one gives QKCOMM_NOTCONNECT.
TEST_F(LaunchTest, RequestsWithoutHost) {
  QKCOMM_HTInfo info = Port(QKPORT_COM, 1);
  QKCOMM_Param param{};
  CommProxy proxy(&info, &param);
  EXPECT_EQ(proxy.RemoveFile("2:A.TXT", 1), QKCOMM_NOTCONNECT);
  EXPECT_EQ(proxy.Disconnect(1), QKCOMM_NOTCONNECT);
  EXPECT_EQ(proxy.StopListening(), QKCOMM_NOTCONNECT);
  EXPECT_EQ(proxy.SocketAccept(-1), QKCOMM_NOTCONNECT);
  EXPECT_EQ(proxy.IsConnect(), 0);
  // Argument refusals come before any host contact.
  EXPECT_EQ(proxy.PutFile(nullptr, "2:A", 1), QKCOMM_FILENOTFOUND);
  EXPECT_EQ(proxy.PutFile("/tmp/x", "3:A.TXT", 1), QKCOMM_REFUSED);
  EXPECT_EQ(proxy.PutFile("/tmp/x", "3:", 1), QKCOMM_NOTCONNECT);  // two characters: not refused
  EXPECT_EQ(proxy.GetFile(nullptr, "/tmp/x", 1), QKCOMM_FILENOTFOUND);
  EXPECT_EQ(proxy.RenameFile("2:ABC", "ABC", 1), QKCOMM_INCOMPLETE);
  EXPECT_EQ(proxy.RenameFile(nullptr, "ABC", 1), QKCOMM_INCOMPLETE);
  EXPECT_EQ(proxy.RemoveFile(nullptr, 1), QKCOMM_INCOMPLETE);
  EXPECT_EQ(proxy.InitializeHT(nullptr, 1), QKCOMM_INCOMPLETE);
  EXPECT_EQ(proxy.QuQuery(nullptr, nullptr, 1), QKCOMM_INCOMPLETE);
  EXPECT_EQ(proxy.FindFileNext(nullptr), QKCOMM_INCOMPLETE);
  QKCOMM_FileInfo fi{};
  // With no search under way, FindFileNext finds nothing.
  EXPECT_EQ(proxy.FindFileNext(&fi), QKCOMM_FILENOTFOUND);
  QKCOMM_HTInfo got{};
  proxy.GetInfo(&got, nullptr, 1);
  EXPECT_EQ(got.id, 0xFFFF);  // no block: -1
  // GetPortNo_Ptr points at the port number from the HTInfo, 1 here.
  EXPECT_EQ(*proxy.GetPortNo_Ptr(), 1);
}

}  // namespace
