/*
 * Tests how HandleManager shares LAN accept threads among server handles. It runs one accept
 * thread per port and matches each incoming connection by port and peer address to a handle, whose
 * proxy then gets the socket. Client sockets bind to distinct loopback source addresses so the
 * manager can tell terminals apart. Each proxy's on_socket hook keeps a duplicate of the accepted
 * socket in a Served record, standing for the host. Further tests cover short address forms,
 * thread stop and restart, a close racing a new listen, an unbindable port, and a close during a
 * cancel.
 */
#include "commapi/handle_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "commapi/api_library.h"
#include "commapi/qkcomm.h"
#include "commapi/tests/fake_proxy.h"
#include "commcore/transport/ml_tcp_driver.h"
#include "platform/testing/loopback.h"

namespace qk::api {
namespace {

using testing::FakeProxy;
using namespace std::chrono_literals;

// A terminal connecting from `from` (a loopback address) to 127.0.0.1:port.
int ConnectFrom(const char* from, uint16_t port) {
  // The source address is bound with port 0, so the system picks the local port and the server
  // sees the connection as coming from `from`.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connect fails while nothing listens on the port yet, so callers retry through WaitFor.
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

template <class F>
bool WaitFor(F f, std::chrono::milliseconds limit = 3000ms) {
  // Checks f, then the deadline, then sleeps 5 ms; it returns false only when a check of f fails
  // after the deadline has passed.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A proxy standing for a server host: it keeps a duplicate of every socket
// handed to it, as the host does.
struct Served {
  std::mutex mu;
  // Each entry pairs the duplicated socket with the peer's dotted address.
  std::vector<std::pair<int, std::string>> sockets;  // dup, peer address
  int count() {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<int>(sockets.size());
  }
  // Closes only the duplicates, which ends the host side of each connection.
  ~Served() {
    for (auto& s : sockets) ::close(s.first);
  }
};

class HandleManagerTest : public ::testing::Test {
 protected:
  // The accept threads listen on the address set here, so only loopback connections reach them;
  // TearDown restores the any address after Shutdown stops the threads.
  void SetUp() override { tcp::SocketDriver::Current().SetAnyAddress("127.0.0.1"); }
  void TearDown() override {
    manager.Shutdown();
    tcp::SocketDriver::Current().SetAnyAddress("0.0.0.0");
  }

  uint32_t Lan(const char* address, uint16_t port, Served* served) {
    // The factory reads next_served_ while CreateHandle runs, so it must be set before the call.
    next_served_ = served;
    QKCOMM_HTInfo info{};
    info.kind = QKPORT_RFSV;
    info.port = port;
    std::strcpy(info.ipaddr, address);
    return manager.CreateHandle(info, QKCOMM_Param{});
  }

  // A port held for the test: the accept threads bind it, and bind it again
  // after a stop, while no one else can.
  uint16_t HeldPort() {
    // Each ReservedLoopbackPort stays in held_ until the fixture ends, which keeps its port out of
    // other hands.
    held_.emplace_back();
    return held_.back().port();
  }

  // Declared before manager, so these ports are released only after the manager has been
  // destroyed.
  std::vector<qk::testing::ReservedLoopbackPort> held_;
  Served* next_served_ = nullptr;
  HandleManager manager{[this](const QKCOMM_HTInfo& i, const QKCOMM_Param& p) {
    auto f = std::make_shared<FakeProxy>(i, p);
    Served* s = next_served_;
    // The Served pointer is copied when the proxy is created, because next_served_ changes with
    // later Lan calls.
    f->on_socket = [s](int fd) {
      sockaddr_in peer{};
      socklen_t n = sizeof peer;
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n);
      // 16 bytes fit the longest dotted IPv4 address plus its terminator.
      char text[16];
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::lock_guard<std::mutex> l(s->mu);
      // The duplicate keeps the connection open after the library closes the descriptor it passed
      // in.
      s->sockets.emplace_back(::dup(fd), text);
    };
    return f;
  }};
};

TEST_F(HandleManagerTest, EachTerminalGoesToTheHandleWithItsAddressOnItsPort) {
  const uint16_t p1 = HeldPort(), p2 = HeldPort();
  Served a, b, c;
  uint32_t ha = Lan("127.0.0.2", p1, &a);
  uint32_t hb = Lan("127.0.0.3", p1, &b);
  uint32_t hc = Lan("127.0.0.2", p2, &c);
  EXPECT_TRUE(manager.StartLanAcceptThread(ha));
  // The second handle on p1 starts no thread but is still counted as served by the thread on p1.
  EXPECT_FALSE(manager.StartLanAcceptThread(hb));  // one thread per port
  EXPECT_TRUE(manager.StartLanAcceptThread(hc));
  EXPECT_EQ(manager.CountLanServerHandles(p1), 2);
  EXPECT_EQ(manager.CountLanServerHandles(p2), 1);

  int t1 = -1, t2 = -1, t3 = -1;
  // The first connect retries until the accept thread listens; later connects to p1 need no retry.
  ASSERT_TRUE(WaitFor([&] { return (t1 = ConnectFrom("127.0.0.3", p1)) >= 0; }));
  ASSERT_TRUE(WaitFor([&] { return b.count() == 1; }));
  t2 = ConnectFrom("127.0.0.2", p1);
  ASSERT_TRUE(WaitFor([&] { return a.count() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return (t3 = ConnectFrom("127.0.0.2", p2)) >= 0; }));
  ASSERT_TRUE(WaitFor([&] { return c.count() == 1; }));
  EXPECT_EQ(b.sockets[0].second, "127.0.0.3");
  EXPECT_EQ(a.sockets[0].second, "127.0.0.2");

  // The library closed only its own copy: the host's copy still talks.
  ASSERT_EQ(::write(a.sockets[0].first, "hi", 2), 2);
  char buf[4] = {};
  // Waits up to 2 s for the bytes written on the host's copy to arrive at the terminal's end.
  pollfd pf{t2, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 2000), 1);
  EXPECT_EQ(::read(t2, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "hi");
  ::close(t1);
  ::close(t2);
  ::close(t3);
}

TEST_F(HandleManagerTest, AConnectionFromAnUnknownAddressIsClosedAtOnce) {
  const uint16_t port = HeldPort();
  Served a;
  uint32_t h = Lan("127.0.0.2", port, &a);
  ASSERT_TRUE(manager.StartLanAcceptThread(h));
  int t = -1;
  ASSERT_TRUE(WaitFor([&] { return (t = ConnectFrom("127.0.0.4", port)) >= 0; }));
  pollfd pf{t, POLLIN, 0};
  // A closed peer makes the socket readable, and read returning 0 then shows end of file.
  ASSERT_EQ(::poll(&pf, 1, 2000), 1);
  char c;
  EXPECT_EQ(::read(t, &c, 1), 0);  // closed by the library
  EXPECT_EQ(a.count(), 0);
  ::close(t);
}

TEST_F(HandleManagerTest, HandleAddressesTakeTheShortForms) {
  Served s;
  uint32_t h = Lan("127.2", 4000, &s);
  Lan("127.0.0.3", 4000, &s);
  in_addr peer{};
  ::inet_pton(AF_INET, "127.0.0.2", &peer);
  EXPECT_EQ(manager.FindLanServerHandle(4000, peer.s_addr), h);
  // The same address on another port finds no handle.
  EXPECT_EQ(manager.FindLanServerHandle(4001, peer.s_addr), 0u);
  // Handles are only counted once an accept thread serves their port.
  EXPECT_EQ(manager.CountLanServerHandles(4000), 0);  // no accept thread on it
}

TEST_F(HandleManagerTest, ClosingTheLastHandleEndsThePortsThreadAndAListenStartsANewOne) {
  const uint16_t port = HeldPort();
  Served a, b;
  uint32_t ha = Lan("127.0.0.2", port, &a);
  ASSERT_TRUE(manager.StartLanAcceptThread(ha));
  EXPECT_TRUE(manager.FindListenPort(port));
  // Releasing detaches the handle from its port. DeleteHandle returns 1 for a known handle and 0
  // once it is gone.
  manager.ReleaseLanListenPort(ha);
  EXPECT_EQ(manager.DeleteHandle(ha), 1);
  EXPECT_EQ(manager.DeleteHandle(ha), 0);
  // The thread stops on its own after its last handle leaves, so the test waits for the port to
  // drop out of the table.
  EXPECT_TRUE(WaitFor([&] { return !manager.FindListenPort(port); }, 1000ms));

  uint32_t hb = Lan("127.0.0.3", port, &b);
  // A listen on the same port then starts a new thread, which serves the new handle.
  ASSERT_TRUE(manager.StartLanAcceptThread(hb));
  int t = -1;
  ASSERT_TRUE(WaitFor([&] { return (t = ConnectFrom("127.0.0.3", port)) >= 0; }));
  EXPECT_TRUE(WaitFor([&] { return b.count() == 1; }));
  ::close(t);
}

TEST_F(HandleManagerTest, AListenWhileTheLastHandleClosesKeepsAnAcceptThread) {
  const uint16_t port = HeldPort();
  // Eight rounds delay the close by round × 15 ms (0 to 105 ms), so the close lands at different
  // points around the old thread's start and the new listen.
  for (int round = 0; round < 8; ++round) {
    Served old_served, served;
    uint32_t old_handle = Lan("127.0.0.2", port, &old_served);
    manager.StartLanAcceptThread(old_handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
    std::thread closer([&] {
      manager.ReleaseLanListenPort(old_handle);
      manager.DeleteHandle(old_handle);
    });
    uint32_t h = Lan("127.0.0.3", port, &served);
    manager.StartLanAcceptThread(h);
    closer.join();
    // Whoever won, the new handle is served.
    int t = -1;
    // Retries until an accept thread listens on the port again.
    ASSERT_TRUE(WaitFor([&] { return (t = ConnectFrom("127.0.0.3", port)) >= 0 || (t = -1, false); }))
        << round;
    EXPECT_TRUE(WaitFor([&] { return served.count() == 1; }, 2000ms)) << round;
    ::close(t);
    manager.ReleaseLanListenPort(h);
    manager.DeleteHandle(h);
    // The port must be free before the next round binds it again.
    ASSERT_TRUE(WaitFor([&] { return !manager.FindListenPort(port); }));
  }
}

TEST_F(HandleManagerTest, APortThatCannotBeBoundLeavesTheTableAndTheHandle) {
  // The blocker takes an ephemeral loopback port: port 0 in the bind lets the system choose, and
  // getsockname reads the chosen port back.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(blocker, 1);
  socklen_t n = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &n);
  uint16_t port = ntohs(a.sin_port);
  Served s;
  uint32_t h = Lan("127.0.0.2", port, &s);
  // The start still reports success; the failed bind shows up later, when the port leaves the
  // table.
  ASSERT_TRUE(manager.StartLanAcceptThread(h));
  EXPECT_TRUE(WaitFor([&] { return !manager.FindListenPort(port); }));
  // The failure removes only the port entry; the handle and its proxy stay.
  EXPECT_NE(manager.GetProxy(h), nullptr);
  ::close(blocker);
  // With the blocker closed, the same handle can listen again.
  EXPECT_TRUE(manager.StartLanAcceptThread(h));  // the next listen tries again
}

// A close on one thread while another thread's cancel runs: the proxy lives
// until the cancel is over, and the handle is gone for everyone after.
TEST(HandleLifetime, CloseDuringACancelWaitsForTheCallToEnd) {
  // in_cancel is guarded by mu for the wait below; the other flags are atomic because the cancel
  // thread and the proxy's destructor write them.
  std::mutex mu;
  std::condition_variable cv;
  bool in_cancel = false;
  std::atomic<bool> cancel_done{false};
  std::atomic<bool> destroyed_early{false};
  std::atomic<bool> destroyed{false};
  Library::Get().SetProxyFactory([&](const QKCOMM_HTInfo& i, const QKCOMM_Param& p) {
    auto f = std::make_shared<FakeProxy>(i, p);
    // In state 4 Cancel passes the checks and reaches the proxy, as the exports table shows.
    f->state = 4;
    f->on_cancel = [&] {
      {
        std::lock_guard<std::mutex> l(mu);
        in_cancel = true;
      }
      cv.notify_all();
      // The sleep keeps the cancel running long enough for the main thread's close to happen
      // during it.
      std::this_thread::sleep_for(100ms);
      cancel_done = true;
    };
    f->on_destroy = [&] {
      // Set if the proxy is freed before on_cancel finishes, which the test forbids.
      if (!cancel_done) destroyed_early = true;
      destroyed = true;
    };
    return f;
  });
  for (int round = 0; round < 5; ++round) {
    // Reset before this round's thread starts, so no lock is needed here.
    in_cancel = false;
    cancel_done = false;
    destroyed = false;
    QKCOMM_HTInfo info{};
    info.kind = QKPORT_COM;
    QKCOMM_Param param{};
    QKCOMM_HANDLE h = qkcommCreateHTHandle(&info, &param);
    ASSERT_NE(h, 0u);
    std::thread canceller([&] { EXPECT_EQ(qkcommCancel(h), FakeProxy::kForwarded); });
    {
      std::unique_lock<std::mutex> l(mu);
      // Waiting until on_cancel runs makes sure the close below overlaps the cancel.
      cv.wait(l, [&] { return in_cancel; });
    }
    // The close succeeds while the cancel is still inside on_cancel, and a Cancel right after it
    // already finds the handle gone.
    EXPECT_EQ(qkcommCloseHTHandle(h), 1);
    EXPECT_EQ(qkcommCancel(h), QKCOMM_NOTINITIALISED);
    canceller.join();
    // After the join the proxy must be destroyed, and not before on_cancel set cancel_done.
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(destroyed_early);
  }
  // Clears the global factory so its lambda, which captures these locals, is not used after the
  // test.
  Library::Get().SetProxyFactory(nullptr);
}

}  // namespace
}  // namespace qk::api
