#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "commcore/transport/host_messages.h"
#include "commcore/transport/status_block.h"
#include "platform/address_token.h"
#include "platform/byte_fields.h"
#include "platform/message_window.h"
#include "platform/shared_memory.h"
#include "platform/tick.h"

namespace {

class StatusBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prefix = "t" + std::to_string(::getpid()) + "_";
    ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
  }
  // A host's block and a proxy's view of it, both in this process.
  static void OpenPair(SharedMemory& host, SharedMemory& proxy) {
    host.OpenForServer();
    proxy.OpenForClient(static_cast<uint32_t>(::getpid()));
  }
  // The raw bytes of this process's block, as a third party sees them.
  std::unique_ptr<qk::SharedMemory> Raw() {
    return qk::SharedMemory::Open(SharedMemory::BlockName(static_cast<uint32_t>(::getpid())),
                                  SharedMemory::kSize);
  }
};

TEST_F(StatusBlock, NameIsPidInLowerCaseHex) {
  EXPECT_EQ(SharedMemory::BlockName(0x1abc), "QKCOMM_CTP1abc");
  EXPECT_EQ(SharedMemory::BlockName(7), "QKCOMM_CTP7");
}

TEST_F(StatusBlock, FieldsSitAtTheirOffsets) {
  SharedMemory host, proxy;
  host.OpenForServer();
  ASSERT_TRUE(host.Exists());
  proxy.OpenForClient(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(proxy.Exists());

  host.SetTermID(0x1234);
  host.IsConnect(kStateClientConnected | kStateBusy);
  _HTVersionInfo v;
  for (int i = 0; i < 80; ++i) (i < 32 ? v.head[i] : v.tail[i - 32]) = static_cast<uint8_t>(i + 1);
  host.SetVersionInfo(&v);
  proxy.SetLogCustomInfo(0xA1B2C3D4);
  host.SetFileCount(2);
  QKCOMM_FileInfo f{};
  f.size = 77;
  ASSERT_TRUE(SetText(f.name, "2:TEST1   .AAA"));
  EXPECT_TRUE(host.SetFileInfo(127, f));
  EXPECT_FALSE(host.SetFileInfo(128, f));  // past offset 8763

  auto raw = Raw();
  ASSERT_TRUE(raw);
  const uint8_t* b = static_cast<const uint8_t*>(raw->data());
  EXPECT_EQ(qk::LoadU16LE(b + 8772), 0x1234);
  EXPECT_EQ(qk::LoadU16LE(b + 8774), 5);
  EXPECT_EQ(b[8776], 1);
  EXPECT_EQ(b[8855], 80);  // the version is the block's last 80 bytes
  EXPECT_EQ(qk::LoadU32LE(b + 8768), 0xA1B2C3D4u);
  EXPECT_EQ(qk::LoadU32LE(b + 8764), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(qk::LoadU32LE(b + 2104), 2u);
  EXPECT_EQ(qk::LoadU32LE(b + 2108 + 127 * 52), 77u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 2108 + 127 * 52 + 4), "2:TEST1   .AAA");
  EXPECT_NE(qk::LoadU32LE(b + 0), 0u);  // the proxy's token for offset 4

  // The proxy reads what the host wrote.
  EXPECT_EQ(proxy.GetTermID(), 0x1234);
  EXPECT_EQ(proxy.IsConnect(), 5);
  EXPECT_EQ(proxy.GetRemoteProcess(), static_cast<uint32_t>(::getpid()));
  _HTVersionInfo got{};
  ASSERT_TRUE(proxy.GetVersionInfo(&got));
  EXPECT_EQ(std::memcmp(got.head, b + 8776, 32), 0);
  EXPECT_EQ(std::memcmp(got.tail, b + 8776 + 32, 48), 0);
  uint32_t option = 0;
  ASSERT_TRUE(host.GetLogCustomInfo(&option));
  EXPECT_EQ(option, 0xA1B2C3D4u);
  QKCOMM_FileInfo g{};
  ASSERT_TRUE(proxy.GetFileInfo(127, &g));
  EXPECT_EQ(g.size, 77u);

  // What was copied stays the caller's; once the view is closed nothing more
  // is read from the block, which the host still holds.
  proxy.Close();
  got.head[0] = 0xEE;
  option = 0;
  EXPECT_FALSE(proxy.GetVersionInfo(&got));
  EXPECT_FALSE(proxy.GetLogCustomInfo(&option));
  EXPECT_EQ(got.head[0], 0xEE);
  EXPECT_EQ(got.tail[47], 80) << "the copy outlives the view";
  EXPECT_EQ(option, 0u);
  ASSERT_TRUE(host.GetLogCustomInfo(&option));
  EXPECT_EQ(option, 0xA1B2C3D4u);
}

TEST_F(StatusBlock, FileCountFromTerminalIsClampedOnBothSides) {
  SharedMemory host, proxy;
  OpenPair(host, proxy);
  host.SetFileCount(500);
  EXPECT_EQ(proxy.GetFileCount(), 128u);
  auto raw = Raw();
  ASSERT_TRUE(raw);
  qk::StoreU32LE(static_cast<uint8_t*>(raw->data()) + 2104, 0xFFFFFFFF);  // a host that did not clamp
  EXPECT_EQ(proxy.GetFileCount(), 128u);
}

TEST_F(StatusBlock, ProgressSlotsAndTheirCallerAddresses) {
  SharedMemory host, proxy;
  OpenPair(host, proxy);
  auto raw = Raw();
  ASSERT_TRUE(raw);
  const uint8_t* b = static_cast<const uint8_t*>(raw->data());
  const uint32_t base = qk::LoadU32LE(b);

  QKCOMM_TransProgress p{};
  p.state = QKPROGRESS_IMAGE_STORED;
  SetProgressShortName(p, "drive1.img");
  p.total = 1000;
  p.done = 400;
  EXPECT_EQ(host.GetClientAddress(&p), base + 168);
  EXPECT_EQ(qk::LoadU32LE(b + 4 + 168), 6u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 4 + 168 + 4), "drive1.img");

  QKCOMM_TransProgress2 p2{};
  p2.state = QKPROGRESS_IMAGE_STORED;
  SetProgressLongName(p2, "/data/recv/drive1.img");
  p2.total = 5;
  p2.done = 5;
  EXPECT_EQ(host.GetClientAddress(&p2), base + 196 + 1632);
  EXPECT_EQ(qk::LoadU32LE(b + 200 + 1632), 6u);

  // The caller turns the addresses back into the records.
  QKCOMM_TransProgress r{};
  ASSERT_TRUE(ReadProgressRecord(base + 168, &r));
  EXPECT_EQ(r.done, 400u);
  EXPECT_EQ(GetText(r.name), "drive1.img");
  QKCOMM_TransProgress2 r2{};
  ASSERT_TRUE(ReadProgressRecord(base + 196 + 1632, &r2));
  EXPECT_EQ(GetText(r2.name), "/data/recv/drive1.img");

  // A state outside 0..6 writes nothing.
  std::vector<uint8_t> before(b, b + SharedMemory::kSize);
  p.state = 7;
  p2.state = 0xFFFFFFFF;
  EXPECT_EQ(host.GetClientAddress(&p), 0u);
  EXPECT_EQ(host.GetClientAddress(&p2), 0u);
  EXPECT_EQ(std::memcmp(before.data(), b, SharedMemory::kSize), 0);

  // Once the proxy closed its view the addresses no longer resolve.
  proxy.Close();
  EXPECT_FALSE(ReadProgressRecord(base + 168, &r));
}

TEST_F(StatusBlock, ProhibitedOrMissingBlockReadsEmpty) {
  SharedMemory none;
  none.OpenForClient(0x7FFFFFFE);  // no such host
  EXPECT_FALSE(none.Exists());
  EXPECT_EQ(none.GetTermID(), 0xFFFF);
  EXPECT_EQ(none.IsConnect(), 0);
  EXPECT_EQ(none.GetRemoteProcess(), 0u);
  _HTVersionInfo version{};
  version.head[0] = 0x5A;
  uint32_t option = 77;
  EXPECT_FALSE(none.GetVersionInfo(&version));
  EXPECT_FALSE(none.GetLogCustomInfo(&option));
  EXPECT_EQ(version.head[0], 0x5A) << "left as it was";
  EXPECT_EQ(option, 77u);
  EXPECT_EQ(none.GetFileCount(), 0u);
  none.SetTermID(1);  // ignored, no crash

  SharedMemory host, proxy;
  OpenPair(host, proxy);
  host.SetTermID(3);
  host.Prohibit();
  EXPECT_EQ(host.GetTermID(), 0xFFFF);
  host.SetTermID(9);
  EXPECT_EQ(proxy.GetTermID(), 3);
  QKCOMM_TransProgress p{};
  EXPECT_EQ(host.GetClientAddress(&p), 0u);

  // A second block for the same pid cannot be made while the first lives.
  SharedMemory again;
  again.OpenForServer();
  EXPECT_FALSE(again.Exists());
}

TEST_F(StatusBlock, NothingIsWrittenOnceProhibitHasReturned) {
  // The host's worker writes progress while its main thread shuts down.
  SharedMemory host, proxy;
  OpenPair(host, proxy);
  auto raw = Raw();
  ASSERT_TRUE(raw);
  const uint8_t* b = static_cast<const uint8_t*>(raw->data());
  std::atomic<bool> prohibited{false};
  std::atomic<int> writes_after{0};
  std::thread worker([&] {
    QKCOMM_TransProgress2 p{};
    p.state = QKPROGRESS_RECEIVING;
    for (uint16_t n = 1; writes_after.load() < 1000; ++n) {
      const bool after = prohibited.load();
      host.SetTermID(n);
      p.done = n;
      host.GetClientAddress(&p);
      if (after) ++writes_after;
    }
  });
  while (qk::LoadU16LE(b + 8772) < 100) std::this_thread::yield();
  host.Prohibit();
  const std::vector<uint8_t> frozen(b, b + SharedMemory::kSize);
  prohibited = true;
  worker.join();
  EXPECT_EQ(std::memcmp(frozen.data(), b, SharedMemory::kSize), 0);
}

TEST_F(StatusBlock, NothingIsReadOnceCloseHasReturned) {
  // The caller's window reads progress while another thread closes the view
  // (IsConnect releasing a host that ended). A read either copies the whole
  // record or fails cleanly; none reads the view once Close has returned.
  // Three readers make it likely that one is mid-copy when Close unmaps.
  SharedMemory host;
  host.OpenForServer();
  ASSERT_TRUE(host.Exists());
  QKCOMM_TransProgress2 p{};
  p.state = QKPROGRESS_RECEIVING;
  SetProgressLongName(p, "/data/recv/LOG.TXT");
  p.done = 4321;
  std::atomic<uint32_t> address{0};
  std::atomic<bool> closed{false}, stop{false};
  std::atomic<int> reads{0}, torn{0}, reads_after{0};
  auto read = [&] {
    while (!stop.load()) {
      const uint32_t a = address.load();
      if (a == 0) continue;
      const bool after = closed.load();
      QKCOMM_TransProgress2 r{};
      if (!ReadProgressRecord(a, &r)) continue;
      ++reads;
      if (after) ++reads_after;
      if (r.done != 4321 || GetText(r.name) != "/data/recv/LOG.TXT") ++torn;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(read);
  for (int round = 0; round < 1000; ++round) {
    SharedMemory proxy;
    proxy.OpenForClient(static_cast<uint32_t>(::getpid()));
    closed = false;
    const uint32_t a = host.GetClientAddress(&p);
    EXPECT_NE(a, 0u) << "no view in round " << round;
    if (a == 0) break;  // the readers are still to be joined
    address = a;
    const int before = reads.load();
    while (reads.load() == before) std::this_thread::yield();
    proxy.Close();  // unmaps the view
    closed = true;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(reads_after.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(StatusBlock, BlockOfDeadHostIsRemovedBeforeItsPidReturns) {
  SharedMemory host, proxy;
  OpenPair(host, proxy);
  EXPECT_TRUE(SharedMemory::RemoveForHost(static_cast<uint32_t>(::getpid())));
  host.Close();
  // A new process with the same pid makes a fresh block; the old views do not
  // touch it.
  SharedMemory reborn;
  reborn.OpenForServer();
  EXPECT_TRUE(reborn.Exists());
  reborn.SetTermID(42);
  proxy.Close();
  SharedMemory reader;
  reader.OpenForClient(static_cast<uint32_t>(::getpid()));
  EXPECT_TRUE(reader.Exists());
}

// Host blocks made by the test itself under pids no process can have, each
// with its own mark in the state of its first progress slot.
class FakeHosts {
 public:
  static constexpr uint32_t kFirstPid = 0x7FFF0000;  // far above any pid_max
  explicit FakeHosts(int count) {
    for (int i = 0; i < count; ++i) {
      bool existed = true;
      blocks_.push_back(
          qk::SharedMemory::Create(SharedMemory::BlockName(Pid(i)), SharedMemory::kSize, &existed));
      if (!blocks_.back() || existed) return;
      qk::StoreU32LE(Bytes(i) + SharedMemory::kProgressOffset, Mark(i));
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  static uint32_t Pid(int i) { return kFirstPid + static_cast<uint32_t>(i); }
  static uint32_t Mark(int i) { return 100 + static_cast<uint32_t>(i); }
  // The address word the proxy's view stored.
  uint32_t Address(int i) { return qk::LoadU32LE(Bytes(i) + SharedMemory::kAddressOffset); }

 private:
  uint8_t* Bytes(int i) { return static_cast<uint8_t*>(blocks_[i]->data()); }
  std::vector<std::unique_ptr<qk::SharedMemory>> blocks_;
  bool ok_ = false;
};

// A long-lived caller (a listening TesselDesk starts a host per terminal
// session) opens and closes far more views than fit the token space at
// once: every view gets an address that reads its own block, a value of a
// closed view never reads a later one, and live views keep a whole token
// apart.
TEST_F(StatusBlock, EveryHostStartOfALongLivedCallerGetsItsOwnProgressAddress) {
  constexpr int kLive = 4;  // views open at the same time, one per host
  constexpr int kStarts = 30000;  // the order tokens come back in is the token tests'
  FakeHosts hosts(kLive);
  ASSERT_TRUE(hosts.ok());
  SharedMemory views[kLive];
  uint32_t address[kLive] = {};
  std::unordered_set<uint32_t> handed_out;
  uint32_t first_stale = 0;
  QKCOMM_TransProgress r{};
  for (int n = 0; n < kStarts; ++n) {
    const int i = n % kLive;
    const uint32_t stale = address[i];
    views[i].Close();
    views[i].OpenForClient(FakeHosts::Pid(i));
    ASSERT_TRUE(views[i].Exists()) << "start " << n;
    address[i] = hosts.Address(i);
    ASSERT_NE(address[i], 0u) << "start " << n;
    ASSERT_TRUE(handed_out.insert(address[i]).second) << "start " << n << " reuses an address";
    ASSERT_TRUE(ReadProgressRecord(address[i], &r)) << "start " << n;
    ASSERT_EQ(r.state, FakeHosts::Mark(i)) << "start " << n;
    if (stale != 0) {
      ASSERT_FALSE(ReadProgressRecord(stale, &r)) << "start " << n;
      if (first_stale == 0) first_stale = stale;
    }
    for (int j = 0; j < kLive; ++j) {
      if (j == i || address[j] == 0) continue;
      const uint32_t gap =
          address[i] > address[j] ? address[i] - address[j] : address[j] - address[i];
      ASSERT_GE(gap, qk::kAddressTokenStride) << "start " << n;
    }
  }
  EXPECT_FALSE(ReadProgressRecord(first_stale, &r));
  for (SharedMemory& v : views) v.Close();
  for (uint32_t a : address) EXPECT_FALSE(ReadProgressRecord(a, &r));
}

// With every token of the process taken, a view still opens but its address
// word stays 0 (the host's progress addresses read as 0), and the caller is
// told so once.
TEST_F(StatusBlock, ViewWithoutTokenIsSaidOnceAndHandsOutNoAddress) {
  FakeHosts hosts(2);
  ASSERT_TRUE(hosts.ok());
  static char filler[1];
  std::vector<uint32_t> taken;
  while (const uint32_t t = qk::RegisterAddressToken(filler, sizeof filler)) taken.push_back(t);
  ASSERT_EQ(taken.size(), qk::kAddressTokenCount);

  ::testing::internal::CaptureStderr();
  SharedMemory first, second;
  first.OpenForClient(FakeHosts::Pid(0));
  second.OpenForClient(FakeHosts::Pid(1));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first.Exists());
  EXPECT_TRUE(second.Exists());
  EXPECT_EQ(hosts.Address(0), 0u);
  EXPECT_EQ(hosts.Address(1), 0u);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("no address token for the status block of host " +
                      std::to_string(FakeHosts::Pid(0))),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("progress addresses of that host read as 0"), std::string::npos) << said;

  // A host writing progress through such a view hands out address 0.
  SharedMemory host;
  host.OpenForServer();
  ASSERT_TRUE(host.Exists());
  SharedMemory proxy;
  proxy.OpenForClient(static_cast<uint32_t>(::getpid()));
  QKCOMM_TransProgress p{};
  EXPECT_EQ(host.GetClientAddress(&p), 0u);

  // Tokens freed again serve the next view.
  for (uint32_t t : taken) qk::UnregisterAddressToken(t);
  proxy.OpenForClient(static_cast<uint32_t>(::getpid()));
  EXPECT_NE(host.GetClientAddress(&p), 0u);
}

// The caller's notify window receives a progress address from a host process
// and reads the record through its own view.
class NotifyWindow : public qk::MessageWindow {
 public:
  int64_t OnMessage(qk::Message& m) override {
    if (m.message == kNotify && m.wparam == COMMNOTIFY_PROGRESS) {
      QKCOMM_TransProgress p{};
      if (ReadProgressRecord(static_cast<uint32_t>(m.lparam), &p)) {
        got = GetText(p.name);
        done = p.done;
      }
      return 1;
    }
    return DefaultOnMessage(m);
  }
  static constexpr uint32_t kNotify = qk::WM_USER + 77;
  std::string got;
  uint32_t done = 0;
};

TEST_F(StatusBlock, ProgressCrossesToTheCallerProcess) {
  NotifyWindow w;
  ASSERT_TRUE(w.Create("Notify", "caller"));
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const uint32_t hwnd = w.handle();
  pid_t host_pid = ::fork();
  ASSERT_GE(host_pid, 0);
  if (host_pid == 0) {
    SharedMemory block;
    block.OpenForServer();
    char c = block.Exists() ? 1 : 0;
    if (::write(to_parent[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1) ::_exit(2);
    QKCOMM_TransProgress p{};
    p.state = QKPROGRESS_RECEIVING;
    SetProgressShortName(p, "LOG.TXT");
    p.done = 1234;
    uint32_t address = block.GetClientAddress(&p);
    if (address == 0) ::_exit(3);
    ::_exit(qk::SendMessage(hwnd, NotifyWindow::kNotify, COMMNOTIFY_PROGRESS, address) == 1 ? 0 : 4);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  SharedMemory proxy;
  proxy.OpenForClient(static_cast<uint32_t>(host_pid));
  ASSERT_TRUE(proxy.Exists());
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  const uint64_t start = qk::MonotonicMs();
  while (w.got.empty() && qk::MonotonicMs() - start < 10000) {
    q.WaitMessage(50);
    q.PumpPending();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(host_pid, &status, 0), host_pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(w.got, "LOG.TXT");
  EXPECT_EQ(w.done, 1234u);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

}  // namespace
