#include "platform/message_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/byte_fields.h"
#include "platform/process.h"
#include "platform/tick.h"

namespace {

// Messages understood by the ipc_peer program.
constexpr uint32_t kHello = qk::WM_USER + 100;
constexpr uint32_t kAdd = qk::WM_USER + 1;
constexpr uint32_t kCallBack = qk::WM_USER + 2;
constexpr uint32_t kAsk = qk::WM_USER + 3;
constexpr uint32_t kKeepFd = qk::WM_USER + 4;
constexpr uint32_t kUseFd = qk::WM_USER + 5;
constexpr uint32_t kDieNow = qk::WM_USER + 6;
constexpr uint32_t kPostBack = qk::WM_USER + 7;
constexpr uint32_t kPosted = qk::WM_USER + 8;
constexpr uint32_t kStallReader = qk::WM_USER + 9;
constexpr uint32_t kMarker = qk::WM_USER + 50;

std::string Bin(const char* name) {
  const char* d = std::getenv("QK_TEST_BIN_DIR");
  return std::string(d ? d : ".") + "/" + name;
}

struct Seen {
  uint32_t message;
  uint64_t w, l;
  uint32_t sender_pid;
};

class Parent : public qk::MessageWindow {
 public:
  int64_t OnMessage(qk::Message& m) override {
    seen.push_back({m.message, m.wparam, m.lparam, m.sender_pid});
    if (m.message == kHello) peer = static_cast<uint32_t>(m.wparam);
    if (m.message == kAsk) return static_cast<int64_t>(m.wparam * 2);
    return DefaultOnMessage(m);
  }
  bool Saw(uint32_t msg) const {
    for (const Seen& s : seen)
      if (s.message == msg) return true;
    return false;
  }
  std::vector<Seen> seen;
  uint32_t peer = 0;
};

// How long a test waits for a peer before it fails. Only a failure waits that
// long; a child of a sanitizer build on a loaded machine may take seconds to
// start.
constexpr uint64_t kPatienceMs = 60000;

// Pumps the calling thread's queue until `done` or kPatienceMs.
bool PumpUntil(const std::function<bool()>& done) {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  const uint64_t start = qk::MonotonicMs();
  while (!done()) {
    if (qk::MonotonicMs() - start > kPatienceMs) return false;
    q.WaitMessage(50);
    q.PumpPending();
  }
  return true;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(parent_.Create("TestParent", "parent"));
    peer_proc_ = qk::Process::SpawnPath(Bin("ipc_peer"), {"window", std::to_string(parent_.handle())});
    ASSERT_TRUE(peer_proc_) << std::strerror(errno);
    ASSERT_TRUE(PumpUntil([&] { return parent_.peer != 0; }));
    peer_ = parent_.peer;
  }
  void TearDown() override {
    if (peer_proc_ && peer_proc_->IsRunning()) {
      qk::PostMessage(peer_, qk::WM_CLOSE, 0, 0);
      if (!peer_proc_->Wait(5000)) peer_proc_->Terminate(0);
      peer_proc_->Wait(-1);
    }
  }
  Parent parent_;
  std::unique_ptr<qk::Process> peer_proc_;
  uint32_t peer_ = 0;
};

TEST_F(PeerTest, PostAndSendBetweenProcesses) {
  EXPECT_EQ(qk::WindowProcessId(peer_), peer_proc_->pid());
  EXPECT_EQ(qk::SendMessage(peer_, kAdd, 2, 40), 42);
  EXPECT_EQ(qk::SendMessage(peer_, kAdd, 0xFFFFFFFFull, 1), 0x100000000ll);  // 64-bit params

  ASSERT_TRUE(qk::PostMessage(peer_, kPostBack, 7, 9));
  ASSERT_TRUE(PumpUntil([&] { return parent_.Saw(kPosted); }));
  for (const Seen& s : parent_.seen) {
    if (s.message != kPosted) continue;
    EXPECT_EQ(s.w, 7u);
    EXPECT_EQ(s.l, 9u);
    EXPECT_EQ(s.sender_pid, static_cast<uint32_t>(peer_proc_->pid()));
  }
}

TEST_F(PeerTest, ClassNameAndTitleAreQueryable) {
  auto info = qk::QueryWindow(peer_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->class_name, "PeerWindow");
  EXPECT_EQ(info->title, "peer " + std::to_string(peer_proc_->pid()));
  EXPECT_EQ(info->pid, peer_proc_->pid());
  EXPECT_EQ(qk::FindProcessWindow(peer_proc_->pid(), "PeerWindow"), peer_);
  EXPECT_EQ(qk::FindProcessWindow(peer_proc_->pid(), "DmyWindow"), 0u);
  EXPECT_EQ(qk::FindProcessWindow(::getpid(), "TestParent"), parent_.handle());
  EXPECT_EQ(qk::WaitForProcessWindow(peer_proc_->pid(), "PeerWindow", 5000), peer_);
  EXPECT_EQ(qk::WaitForProcessWindow(peer_proc_->pid(), "DmyWindow", 100), 0u);
}

TEST_F(PeerTest, FindWindowMatchesClassTitleAndSession) {
  const std::string title = "peer " + std::to_string(peer_proc_->pid());
  EXPECT_EQ(qk::FindWindow("PeerWindow", title), peer_);
  EXPECT_EQ(qk::FindWindow("PeerWindow", "peer"), 0u);
  EXPECT_EQ(qk::FindWindow("peerwindow", title), 0u);  // exact names only

  // Windows of another session (QK_IPC_PREFIX) are not found, and the
  // caller's own window is found within its session.
  const char* before = std::getenv("QK_IPC_PREFIX");
  const std::string saved = before ? before : "";
  ::setenv("QK_IPC_PREFIX", ("find" + std::to_string(::getpid()) + "_").c_str(), 1);
  EXPECT_EQ(qk::FindWindow("PeerWindow", title), 0u);
  qk::MessageWindow mine;
  ASSERT_TRUE(mine.Create("FindMe", title));
  EXPECT_EQ(qk::FindWindow("FindMe", title), mine.handle());
  if (before) {
    ::setenv("QK_IPC_PREFIX", saved.c_str(), 1);
  } else {
    ::unsetenv("QK_IPC_PREFIX");
  }
  EXPECT_EQ(qk::FindWindow("FindMe", title), 0u);
  EXPECT_EQ(qk::QueryWindow(peer_)->session, saved);
}

TEST(MessageWindowTest, WaitForWindowOfStartingOrEndingProcess) {
  auto starting = qk::Process::SpawnPath(Bin("ipc_peer"), {"window", "0"});
  ASSERT_TRUE(starting);
  uint32_t h = qk::WaitForProcessWindow(starting->pid(), "PeerWindow", kPatienceMs);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(qk::WindowProcessId(h), starting->pid());
  starting->Terminate(0);
  starting->Wait(-1);

  // A process that ends without a window ends the wait at once.
  auto ending = qk::Process::SpawnPath(Bin("ipc_peer"), {"exit", "0"});
  ASSERT_TRUE(ending);
  const uint64_t start = qk::MonotonicMs();
  EXPECT_EQ(qk::WaitForProcessWindow(ending->pid(), "PeerWindow", 60000), 0u);
  EXPECT_LT(qk::MonotonicMs() - start, 30000u);
}

TEST_F(PeerTest, SenderDispatchesMessagesSentBackToItsWindows) {
  // The peer sends kAsk to us before it answers; we must serve it while we wait.
  EXPECT_EQ(qk::SendMessage(peer_, kCallBack, 5, 0), 11);
  EXPECT_TRUE(parent_.Saw(kAsk));
}

TEST_F(PeerTest, PostedMessagesWaitWhileSending) {
  // A message posted to us during our send is not dispatched by the wait.
  ASSERT_TRUE(qk::PostMessage(parent_.handle(), kMarker, 0, 0));
  EXPECT_EQ(qk::SendMessage(peer_, kCallBack, 1, 0), 3);
  EXPECT_FALSE(parent_.Saw(kMarker));
  ASSERT_TRUE(PumpUntil([&] { return parent_.Saw(kMarker); }));
}

TEST_F(PeerTest, SendToProcessThatDiesReturnsZero) {
  const uint64_t start = qk::MonotonicMs();
  EXPECT_EQ(qk::SendMessage(peer_, kDieNow, 3, 0), 0);
  EXPECT_LT(qk::MonotonicMs() - start, 5000u);
  EXPECT_EQ(peer_proc_->Wait(kPatienceMs), 3);
  EXPECT_EQ(qk::SendMessage(peer_, kAdd, 1, 1), 0);
  EXPECT_FALSE(qk::PostMessage(peer_, kAdd, 1, 1));
  EXPECT_FALSE(qk::IsWindow(peer_));
}

// A checked send tells a window that answered, whatever it answered (0, or
// a negative 64-bit value), from one that never took the message.
TEST_F(PeerTest, CheckedSendTellsAnAnswerFromNone) {
  EXPECT_EQ(qk::SendMessageChecked(peer_, kAdd, 0, 0), std::optional<int64_t>(0));
  EXPECT_EQ(qk::SendMessageChecked(peer_, kAdd, static_cast<uint64_t>(int64_t{-314}), 0),
            std::optional<int64_t>(-314));
  EXPECT_EQ(qk::SendMessageChecked(parent_.handle(), kAsk, 5, 0), std::optional<int64_t>(10));
  EXPECT_EQ(qk::SendMessageChecked(peer_, kDieNow, 3, 0), std::nullopt);
  EXPECT_EQ(peer_proc_->Wait(kPatienceMs), 3);
  EXPECT_EQ(qk::SendMessageChecked(peer_, kAdd, 1, 1), std::nullopt);
  EXPECT_EQ(qk::SendMessageChecked(0, kAdd, 1, 1), std::nullopt);
  EXPECT_EQ(qk::SendMessageChecked(static_cast<uint32_t>(::getpid()) << 10, kAdd, 1, 1), std::nullopt);
}

TEST_F(PeerTest, DescriptorSentWithMessageOutlivesSendersCopy) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_EQ(qk::SendMessage(peer_, kKeepFd, 0, 0, sv[1]), 1);
  ::close(sv[1]);
  EXPECT_EQ(qk::SendMessage(peer_, kUseFd, 0, 0), 4);
  char buf[8] = {};
  ASSERT_EQ(::read(sv[0], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
  ::close(sv[0]);
}

TEST_F(PeerTest, CloseDestroysWindowAndEndsPeer) {
  EXPECT_EQ(qk::SendMessage(peer_, qk::WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(peer_proc_->Wait(kPatienceMs), 0);
}

// How many datagrams a window's receive queue holds: the kernel's limit for
// a Unix datagram socket, plus one.
int ReceiveQueueLength() {
  int limit = 10;
  std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> limit;
  return limit + 1;
}

// Waits until `done` holds, looking every millisecond, for at most
// kPatienceMs.
bool WaitUntil(const std::function<bool()>& done) {
  const uint64_t start = qk::MonotonicMs();
  while (!done()) {
    if (qk::MonotonicMs() - start > kPatienceMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A peer whose receive queue stays full while a poster thread and a sender
// thread of this process wait for room in it.
class FullPeerTest : public PeerTest {
 protected:
  void TearDown() override {
    // A test that failed half-way leaves its threads waiting: end the peer.
    if ((poster_.joinable() || sender_.joinable()) && peer_proc_->IsRunning()) {
      peer_proc_->Terminate(0);
    }
    if (poster_.joinable()) poster_.join();
    if (sender_.joinable()) sender_.join();
    PeerTest::TearDown();
  }
  // Stops the peer and returns once it is stopped.
  void Stop() {
    ASSERT_EQ(::kill(peer_proc_->pid(), SIGSTOP), 0);
    siginfo_t info{};
    const id_t pidfd = static_cast<id_t>(peer_proc_->pidfd());
    ASSERT_EQ(::waitid(P_PIDFD, pidfd, &info, WSTOPPED | WNOWAIT), 0);
    ASSERT_EQ(info.si_code, CLD_STOPPED);
  }
  // Posts kPostBack (i, 0), i = 0 .. count-1, until a post fails; once
  // `fill` of them are in and the next waits for room, sends kAdd (2, 40)
  // and returns when that waits too. `fill`: what the peer's queue holds
  // plus what its reader took off it before it stopped taking anything.
  void FillAndWait(int count, int fill) {
    poster_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        if (!qk::PostMessage(peer_, kPostBack, static_cast<uint64_t>(i), 0)) {
          refused_ = true;
          return;
        }
        ++posted_;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return posted_ == fill && qk::detail::WaitingForRoom() == 1; }))
        << "posted " << posted_ << " of " << count << ", " << fill << " expected to fit";
    sender_ = std::thread([this] { answer_ = qk::SendMessage(peer_, kAdd, 2, 40); });
    ASSERT_TRUE(WaitUntil([] { return qk::detail::WaitingForRoom() == 2; }))
        << "posted " << posted_ << " of " << count << (refused_ ? ", refused" : "")
        << ", answer " << answer_ << ", peer " << (peer_proc_->IsRunning() ? "runs" : "ended");
  }
  void JoinBoth() {
    poster_.join();
    sender_.join();
  }

  std::thread poster_, sender_;
  std::atomic<int> posted_{0};
  std::atomic<bool> refused_{false};
  std::atomic<int64_t> answer_{-1};
};

TEST_F(FullPeerTest, StoppedReceiverGetsEverythingInOrderOnceItGoesOn) {
  const int count = 4 * ReceiveQueueLength();
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(FillAndWait(count, ReceiveQueueLength()));
  // The receiver stays stopped well past the half second after which a post
  // used to be dropped and a send to give up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(qk::detail::WaitingForRoom(), 2);
  EXPECT_LT(posted_.load(), count);
  ASSERT_EQ(::kill(peer_proc_->pid(), SIGCONT), 0);
  JoinBoth();
  EXPECT_FALSE(refused_.load());
  EXPECT_EQ(posted_.load(), count);
  EXPECT_EQ(answer_.load(), 42);
  auto echoed = [&] {
    int n = 0;
    for (const Seen& s : parent_.seen) n += s.message == kPosted;
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return echoed() >= count; })) << echoed() << " of " << count;
  uint64_t next = 0;
  for (const Seen& s : parent_.seen) {
    if (s.message == kPosted) {
      EXPECT_EQ(s.w, next++);
    }
  }
}

TEST_F(FullPeerTest, ReceiverThatDiesEndsTheWaitForRoom) {
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(FillAndWait(4 * ReceiveQueueLength(), ReceiveQueueLength()));
  ASSERT_TRUE(peer_proc_->Terminate(0));  // kills the stopped peer
  JoinBoth();
  EXPECT_TRUE(refused_.load());
  EXPECT_EQ(answer_.load(), 0);
  EXPECT_EQ(qk::detail::WaitingForRoom(), 0);
}

TEST_F(FullPeerTest, WindowDestroyedWhileSendersWaitForRoom) {
  // The peer runs on, but its reader takes only the next post off the socket
  // and then nothing more.
  ASSERT_EQ(qk::SendMessage(peer_, kStallReader, 0, 0), 1);
  ASSERT_NO_FATAL_FAILURE(FillAndWait(4 * ReceiveQueueLength(), ReceiveQueueLength() + 1));
  ASSERT_EQ(::kill(peer_proc_->pid(), SIGUSR1), 0);  // the peer destroys its window
  JoinBoth();
  EXPECT_TRUE(refused_.load());
  EXPECT_EQ(answer_.load(), 0);
  EXPECT_EQ(qk::detail::WaitingForRoom(), 0);
  EXPECT_TRUE(peer_proc_->IsRunning()) << "only the window is gone";
  EXPECT_FALSE(qk::PostMessage(peer_, kAdd, 1, 1));
  EXPECT_EQ(qk::SendMessage(peer_, kAdd, 1, 1), 0);
  peer_proc_->Terminate(0);  // its Destroy never ends: the reader is held
}

TEST(MessageWindowTest, WindowOfAnotherUserIsUnreachable) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch users";
  Parent parent;
  ASSERT_TRUE(parent.Create("TestParent", "parent"));
  const uint32_t h = parent.handle();
  const std::string address = qk::WindowAddress(h);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(10);
    // The library cannot even name the window of another user...
    if (qk::PostMessage(h, kMarker + 1, 0, 0)) ::_exit(11);
    if (qk::SendMessage(h, kMarker + 1, 0, 0) != 0) ::_exit(12);
    // ...and a datagram forged to its real address is dropped.
    uint8_t env[48] = {};
    qk::StoreU32LE(env, 0x31574B51);
    env[4] = 1;
    qk::StoreU32LE(env + 8, h);
    qk::StoreU32LE(env + 12, kMarker + 1);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, address.data(), address.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    if (::sendto(fd, env, sizeof env, 0, reinterpret_cast<sockaddr*>(&sa), len) != sizeof env)
      ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(qk::PostMessage(h, kMarker, 0, 0));
  ASSERT_TRUE(PumpUntil([&] { return parent.Saw(kMarker); }));
  EXPECT_FALSE(parent.Saw(kMarker + 1));
}

TEST(MessageWindowTest, SendAcrossThreadsAndToOwnWindow) {
  Parent parent;
  ASSERT_TRUE(parent.Create("TestParent", "parent"));
  // The owner thread calls its own window directly.
  EXPECT_EQ(qk::SendMessage(parent.handle(), kAsk, 4, 0), 8);
  const uint32_t h = parent.handle();
  std::atomic<int64_t> from_thread{-1};
  std::thread t([&] { from_thread = qk::SendMessage(h, kAsk, 21, 0); });
  ASSERT_TRUE(PumpUntil([&] { return from_thread != -1; }));
  t.join();
  EXPECT_EQ(from_thread, 42);
}

TEST(MessageWindowTest, DestroyedWindowAnswersZeroAndDropsQueuedPosts) {
  auto w = std::make_unique<Parent>();
  ASSERT_TRUE(w->Create("TestParent", "gone"));
  const uint32_t h = w->handle();
  ASSERT_TRUE(qk::PostMessage(h, kMarker, 0, 0));
  std::atomic<int64_t> answer{-1};
  std::atomic<bool> taken{true};
  std::thread sender([&] {
    std::optional<int64_t> a = qk::SendMessageChecked(h, kAsk, 1, 0);
    taken = a.has_value();
    answer = a.value_or(0);
  });
  // Let the send arrive, then destroy without serving it.
  const uint64_t start = qk::MonotonicMs();
  while (!qk::ThreadQueue::Current().WaitMessage(10) && qk::MonotonicMs() - start < 2000) {
  }
  w->Destroy();
  EXPECT_EQ(w->handle(), 0u);
  EXPECT_TRUE(PumpUntil([&] { return answer != -1; }));
  sender.join();
  EXPECT_EQ(answer, 0);
  EXPECT_FALSE(taken.load());  // 0, but no window procedure said so
  EXPECT_FALSE(w->Saw(kMarker));
  EXPECT_FALSE(qk::IsWindow(h));
  EXPECT_FALSE(qk::PostMessage(h, kMarker, 0, 0));
}

// Many threads posting to a window of their own process at once: every post
// is taken, in each sender's order, whatever the receiving side's socket
// queue could hold.
TEST(MessageWindowTest, PostsFromManyThreadsOfTheProcessAllArriveInOrder) {
  Parent w;
  ASSERT_TRUE(w.Create("TestParent", "many"));
  const uint32_t h = w.handle();
  constexpr int kThreads = 64, kEach = 50;
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!qk::PostMessage(h, kMarker, static_cast<uint64_t>(t), static_cast<uint64_t>(i))) ++refused;
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(PumpUntil([&] { return w.seen.size() >= static_cast<std::size_t>(kThreads * kEach); }));
  std::vector<int> next(kThreads, 0);
  for (const Seen& s : w.seen) {
    ASSERT_EQ(s.message, kMarker);
    ASSERT_EQ(s.l, static_cast<uint64_t>(next[s.w]));
    ++next[s.w];
  }
}

TEST(MessageWindowTest, AnotherThreadSeesTheHandleGoWhenTheWindowIsDestroyed) {
  Parent w;
  ASSERT_TRUE(w.Create("TestParent", "watched"));
  const uint32_t h = w.handle();
  std::thread watcher([&] {
    while (w.handle() == h) std::this_thread::yield();
  });
  w.Destroy();
  watcher.join();
  EXPECT_EQ(w.handle(), 0u);
}

TEST(MessageWindowTest, WindowTimerReachesWindowProcedure) {
  Parent w;
  ASSERT_TRUE(w.Create("TestParent", "timer"));
  ASSERT_TRUE(w.SetTimer(7, 20));
  ASSERT_TRUE(PumpUntil([&] { return w.Saw(qk::WM_TIMER); }));
  for (const Seen& s : w.seen) {
    if (s.message == qk::WM_TIMER) {
      EXPECT_EQ(s.w, 7u);
    }
  }
  EXPECT_TRUE(w.KillTimer(7));
  EXPECT_FALSE(w.KillTimer(7));
}

TEST(MessageWindowTest, UnknownHandlesFailCleanly) {
  // Slot 0 is never handed out.
  const uint32_t none = static_cast<uint32_t>(::getpid()) << 10;
  EXPECT_FALSE(qk::PostMessage(none, kMarker, 0, 0));
  EXPECT_EQ(qk::SendMessage(none, kMarker, 0, 0), 0);
  EXPECT_FALSE(qk::QueryWindow(none));
  EXPECT_EQ(qk::SendMessage(0, kMarker, 0, 0), 0);
}

}  // namespace
