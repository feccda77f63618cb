// The service body in-process, with short timers and a clock of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "addrkeeper/service.h"
#include "platform/tempfile.h"

namespace addrkeeper {
namespace {

using Clock = std::chrono::steady_clock;

uint16_t FreeUdpPort() {
  CUDPSocket s;
  return s.CreateSocket(0, "127.0.0.1") ? s.LocalPort() : 0;
}

// Ends the loop through its stop descriptor when the test leaves, also
// through a failed assertion: the future of the loop waits for its end.
class StopAtExit {
 public:
  explicit StopAtExit(int fd) : fd_(fd) {}
  ~StopAtExit() { Stop(); }
  StopAtExit(const StopAtExit&) = delete;
  StopAtExit& operator=(const StopAtExit&) = delete;
  bool Stop() {
    if (stopped_) return true;
    uint64_t one = 1;
    stopped_ = ::write(fd_, &one, sizeof one) == ssize_t(sizeof one);
    return stopped_;
  }

 private:
  int fd_;
  bool stopped_ = false;
};

template <typename F>
bool WaitFor(F done, int ms = 5000) {
  for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(ServiceLoop, OneSaveAfterABurstAndExpiryOnTheTimer) {
  qk::ScopedTempDir dir("akloop");
  ::setenv("QK_REGISTRY_ROOT", (dir.path() + "/reg").c_str(), 1);
  ::setenv("QK_DATA_DIR", (dir.path() + "/data").c_str(), 1);
  ::setenv("QK_ADDRKEEPER_BIND", "127.0.0.1", 1);

  std::atomic<int64_t> now{1700000000};
  NameIpStore store([&] { return now.load(); });
  const uint16_t rp = FreeUdpPort(), qp = FreeUdpPort();
  const std::string rps = std::to_string(rp), qps = std::to_string(qp);
  const char* argv[] = {"Addrkeeper", "-RP", rps.c_str(), "-QP", qps.c_str(), "-DM", "1"};
  int stop = ::eventfd(0, EFD_CLOEXEC);
  LoopTiming timing;
  timing.save_delay_ms = 300;
  timing.expiry_period_ms = 50;
  std::promise<void> ready;
  std::future<int> result = std::async(std::launch::async, [&] {
    return CAddrkeeper::Run(7, argv, store, stop, timing, [&] { ready.set_value(); });
  });
  StopAtExit stopper(stop);
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const int saves_before = store.table.SavesStarted();

  CUDPSocket client;
  ASSERT_EQ(client.CreateSocket(0, "127.0.0.1"), 1);
  Clock::time_point last_echo;
  for (int i = 0; i < 10; ++i) {
    auto d = BuildNIDatagram(NICMD_REGISTER, {10, 0, 0, uint8_t(i + 1)}, "T" + std::to_string(i));
    ASSERT_EQ(client.SendTo("127.0.0.1", rp, d.data(), d.size()), 1);
    pollfd p{client.Handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    uint8_t buf[kNIMaxDatagram];
    ASSERT_GT(client.ReceiveFrom(buf, sizeof buf, nullptr, nullptr), 0);
    last_echo = Clock::now();
  }
  ASSERT_TRUE(WaitFor([&] { return store.table.SavesStarted() > saves_before; }));
  EXPECT_GE(Clock::now() - last_echo, std::chrono::milliseconds(250)) << "not before the delay";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(store.table.SavesStarted(), saves_before + 1) << "one save for the whole burst";
  {
    std::ifstream f(dir.path() + "/data/Table/IP-NicknameTable.xml");
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_NE(s.str().find("<Nickname>T9</Nickname>"), std::string::npos);
  }

  // A minute later every row is as old as the term: the timer drops them.
  now += 60;
  EXPECT_TRUE(WaitFor([&] {
    SharedLock l(store.lock);
    return store.table.Rows().empty();
  }));

  ASSERT_TRUE(stopper.Stop());
  ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  ::close(stop);
  std::ifstream f(dir.path() + "/data/Table/IP-NicknameTable.xml");
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str().find("<Member>"), std::string::npos) << s.str();
  ::unsetenv("QK_REGISTRY_ROOT");
  ::unsetenv("QK_DATA_DIR");
  ::unsetenv("QK_ADDRKEEPER_BIND");
}

// Rows the expiry round drops while a save of the start is still being
// written are saved one save delay later, not at the next expiry round.
TEST(ServiceLoop, ExpiryDuringASaveIsSavedAfterTheDelay) {
  qk::ScopedTempDir dir("akloop");
  ::setenv("QK_REGISTRY_ROOT", (dir.path() + "/reg").c_str(), 1);
  ::setenv("QK_DATA_DIR", (dir.path() + "/data").c_str(), 1);
  ::setenv("QK_ADDRKEEPER_BIND", "127.0.0.1", 1);
  const int64_t start = 1700000000;
  // One row is expired already, so the start itself saves.
  std::string xml = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<Root>\n";
  for (int i = 0; i < 3; ++i) {
    xml += "<Member><IP IPValue1=\"10\" IPValue2=\"0\" IPValue3=\"0\" IPValue4=\"" + std::to_string(i + 1) +
           "\">x</IP><Nickname>T" + std::to_string(i) + "</Nickname><Update UpdateValue=\"" +
           std::to_string(i ? start : start - 60) + "\">x</Update></Member>\n";
  }
  xml += "</Root>\n";
  ::mkdir((dir.path() + "/data").c_str(), 0755);
  ::mkdir((dir.path() + "/data/Table").c_str(), 0755);
  const std::string table = dir.path() + "/data/Table/IP-NicknameTable.xml";
  { std::ofstream(table, std::ios::binary) << xml; }

  std::atomic<int64_t> now{start};
  NameIpStore store([&] { return now.load(); });
  // The start's save is held until the first expiry round has run, so that
  // round finds it still writing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> saves_writing{0};
  store.table.SetBeforeSaveHook([&saves_writing, released] {
    if (saves_writing++ == 0) released.wait();
  });
  const uint16_t rp = FreeUdpPort(), qp = FreeUdpPort();
  const std::string rps = std::to_string(rp), qps = std::to_string(qp);
  const char* argv[] = {"Addrkeeper", "-RP", rps.c_str(), "-QP", qps.c_str(), "-DM", "1"};
  int stop = ::eventfd(0, EFD_CLOEXEC);
  LoopTiming timing;
  timing.save_delay_ms = 50;
  timing.expiry_period_ms = 3600000;  // no second round within the test
  timing.expiry_first_ms = 1;
  std::atomic<bool> saving_at_start{false};
  std::promise<void> ready;
  std::future<int> result = std::async(std::launch::async, [&] {
    return CAddrkeeper::Run(7, argv, store, stop, timing, [&] {
      saving_at_start = store.table.IsSaving();
      now += 60;  // the first round finds every row expired
      ready.set_value();
    });
  });
  StopAtExit stopper(stop);
  // Declared last, so a failed assertion lets the save go before the loop
  // is stopped and waited for.
  struct ReleaseAtExit {
    std::promise<void>& p;
    bool done = false;
    void Release() {
      if (!done) p.set_value();
      done = true;
    }
    ~ReleaseAtExit() { Release(); }
  } gate{release};
  // Loading the table takes a while under the sanitizers on a busy machine.
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(saving_at_start) << "the start's save runs at the first round";
  // The first round has dropped the rows (under the table's lock, together
  // with its save attempt, which the running save refused).
  ASSERT_TRUE(WaitFor([&] {
    SharedLock l(store.lock);
    return store.table.Rows().empty();
  }, 120000));
  EXPECT_EQ(store.table.SavesStarted(), 1);
  EXPECT_TRUE(store.table.IsSaving());
  gate.Release();
  EXPECT_TRUE(WaitFor([&] { return store.table.SavesStarted() == 2; }, 120000))
      << "the expired rows were never saved";
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream f(table, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str().find("<Member>") == std::string::npos;
  }, 120000));

  ASSERT_TRUE(stopper.Stop());
  ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  ::close(stop);
  ::unsetenv("QK_REGISTRY_ROOT");
  ::unsetenv("QK_DATA_DIR");
  ::unsetenv("QK_ADDRKEEPER_BIND");
}

}  // namespace
}  // namespace addrkeeper
