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
#include <mutex>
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

// A loop timer the test fires by hand; the loop sees the firing on the
// descriptor as it would a timer's. Like a timer descriptor, arming or
// disarming takes a firing not yet taken. Arm, Disarm and Fired run on the
// loop's thread, Fire and State on the test's.
class ManualTimer : public LoopTimer {
 public:
  struct Setting {
    bool armed = false;
    int ms = 0;
    bool periodic = false;
    int arms = 0;  // times armed so far
  };

  ManualTimer() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ManualTimer() override { ::close(fd_); }
  ManualTimer(const ManualTimer&) = delete;
  ManualTimer& operator=(const ManualTimer&) = delete;

  int Fd() const override { return fd_; }
  void Arm(int ms, bool periodic, int /*first_ms*/ = 0) override {
    std::lock_guard<std::mutex> l(mu_);
    Fired();
    setting_.armed = true;
    setting_.ms = ms;
    setting_.periodic = periodic;
    ++setting_.arms;
  }
  void Disarm() override {
    std::lock_guard<std::mutex> l(mu_);
    Fired();
    setting_.armed = false;
  }
  bool Fired() override {
    uint64_t n;
    return ::read(fd_, &n, sizeof n) == sizeof n && n > 0;
  }

  // Fires it as though its time had come; a one-shot timer is spent. False
  // when it is not armed.
  bool Fire() {
    std::lock_guard<std::mutex> l(mu_);
    if (!setting_.armed) return false;
    if (!setting_.periodic) setting_.armed = false;
    uint64_t one = 1;
    return ::write(fd_, &one, sizeof one) == ssize_t(sizeof one);
  }
  Setting State() const {
    std::lock_guard<std::mutex> l(mu_);
    return setting_;
  }

 private:
  int fd_;
  mutable std::mutex mu_;
  Setting setting_;
};

// The loop's timers are fired by the test, so what happens between two
// firings does not depend on how fast the machine is.
TEST(ServiceLoop, OneSaveAfterABurstAndExpiryOnTheTimer) {
  qk::ScopedTempDir dir("akloop");
  ::setenv("QK_REGISTRY_ROOT", (dir.path() + "/reg").c_str(), 1);
  ::setenv("QK_DATA_DIR", (dir.path() + "/data").c_str(), 1);
  ::setenv("QK_ADDRKEEPER_BIND", "127.0.0.1", 1);

  std::atomic<int64_t> now{1700000000};
  NameIpStore store([&] { return now.load(); });
  int stop = ::eventfd(0, EFD_CLOEXEC);
  ManualTimer save_timer, expiry_timer;
  LoopTiming timing;
  timing.save_delay_ms = 300;
  timing.expiry_period_ms = 50;
  timing.save_timer = &save_timer;
  timing.expiry_timer = &expiry_timer;
  std::promise<void> ready;
  std::future<void> is_ready = ready.get_future();
  std::future<int> result;
  StopAtExit stopper(stop);
  // The loop binds its ports without SO_REUSEADDR, so they cannot be held
  // for it: when another program took a port picked free first (the loop
  // ends with 201 or 202), it runs again on new picks.
  uint16_t rp = 0;
  std::string rps, qps;
  const char* argv[] = {"Addrkeeper", "-RP", "", "-QP", "", "-DM", "1"};
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int attempt = 0; attempt < 5; ++attempt) {
    rp = FreeUdpPort();
    const uint16_t qp = FreeUdpPort();
    if (rp == qp) continue;
    rps = std::to_string(rp), qps = std::to_string(qp);
    argv[2] = rps.c_str(), argv[4] = qps.c_str();
    result = std::async(std::launch::async, [&] {
      return CAddrkeeper::Run(7, argv, store, stop, timing, [&] { ready.set_value(); });
    });
    while (Clock::now() < deadline && is_ready.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    }
    if (is_ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
        result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      break;
    const int code = result.get();
    if (code != ERRCODE_START_RECV_THREAD && code != ERRCODE_START_ANSWER_THREAD) break;
  }
  ASSERT_EQ(is_ready.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const int saves_before = store.table.SavesStarted();

  CUDPSocket client;
  ASSERT_EQ(client.CreateSocket(0, "127.0.0.1"), 1);
  // Registers "T<i>" and waits for the echo.
  auto register_row = [&](int i) {
    auto d = BuildNIDatagram(NICMD_REGISTER, {10, 0, 0, uint8_t(i + 1)}, "T" + std::to_string(i));
    if (client.SendTo("127.0.0.1", rp, d.data(), d.size()) != 1) return false;
    pollfd p{client.Handle(), POLLIN, 0};
    uint8_t buf[kNIMaxDatagram];
    return ::poll(&p, 1, 60000) == 1 && client.ReceiveFrom(buf, sizeof buf, nullptr, nullptr) > 0;
  };
  // The loop has taken every change: it clears the change mark and arms the
  // save timer under the table's lock.
  auto taken = [&](std::size_t rows) {
    return WaitFor([&] {
      SharedLock l(store.lock);
      return store.table.Rows().size() == rows && !store.table.IsDirty();
    }, 120000);
  };
  ASSERT_TRUE(register_row(0));
  ASSERT_TRUE(taken(1));
  const int first_arms = save_timer.State().arms;
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(register_row(i)) << i;
  ASSERT_TRUE(taken(10));
  const ManualTimer::Setting armed = save_timer.State();
  EXPECT_TRUE(armed.armed);
  EXPECT_FALSE(armed.periodic);
  EXPECT_EQ(armed.ms, 300) << "the save follows the last change by the delay";
  EXPECT_GT(armed.arms, first_arms) << "a later change sets the delay again";
  EXPECT_EQ(store.table.SavesStarted(), saves_before) << "not before the delay";

  ASSERT_TRUE(save_timer.Fire());
  ASSERT_TRUE(WaitFor([&] { return store.table.SavesStarted() > saves_before; }, 120000));
  ASSERT_TRUE(WaitFor([&] { return !store.table.IsSaving(); }, 120000));
  EXPECT_EQ(store.table.SavesStarted(), saves_before + 1) << "one save for the whole burst";
  EXPECT_FALSE(save_timer.State().armed) << "no further save is due";
  {
    std::ifstream f(dir.path() + "/data/Table/IP-NicknameTable.xml");
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_NE(s.str().find("<Nickname>T9</Nickname>"), std::string::npos);
  }

  // A minute later every row is as old as the term: the timer drops them.
  now += 60;
  const ManualTimer::Setting period = expiry_timer.State();
  EXPECT_TRUE(period.periodic);
  EXPECT_EQ(period.ms, 50);
  ASSERT_TRUE(expiry_timer.Fire());
  EXPECT_TRUE(WaitFor([&] {
    SharedLock l(store.lock);
    return store.table.Rows().empty();
  }, 120000));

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
