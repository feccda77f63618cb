#include "rapt/keyed_task_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/tick.h"

namespace {

using rapt::KeyedTaskPool;

// Tasks that run until the gate opens.
class Gate {
 public:
  KeyedTaskPool::Task Task() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      ++done_;
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  int done_ = 0;
};

bool WaitIdle(KeyedTaskPool& pool) {
  for (int i = 0; i < 1000 && pool.busy() != 0; ++i) ::usleep(10000);
  return pool.busy() == 0;
}

TEST(KeyedTaskPool, OneTaskPerKeyAndAKeyRestsAfterItsTask) {
  qk::ManualClock clock;
  KeyedTaskPool pool(2, 10, 2000, clock);
  Gate gate;
  ASSERT_TRUE(pool.Submit("10.0.0.1", gate.Task()));
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_FALSE(pool.Submit("10.0.0.1", gate.Task()));  // running
  EXPECT_TRUE(pool.Submit("10.0.0.2", gate.Task()));
  ASSERT_TRUE(gate.WaitEntered(2));
  gate.Open();
  ASSERT_TRUE(WaitIdle(pool));
  EXPECT_EQ(gate.done(), 2);

  EXPECT_FALSE(pool.Submit("10.0.0.1", gate.Task()));  // resting
  clock.Advance(1999);
  EXPECT_FALSE(pool.Submit("10.0.0.2", gate.Task()));
  clock.Advance(1);
  EXPECT_TRUE(pool.Submit("10.0.0.1", gate.Task()));
  EXPECT_TRUE(pool.Submit("10.0.0.2", gate.Task()));
  ASSERT_TRUE(WaitIdle(pool));
  EXPECT_EQ(gate.done(), 4);
}

TEST(KeyedTaskPool, QueueIsBoundedAndShutdownDropsWaitingTasks) {
  KeyedTaskPool pool(1, 2);
  Gate gate;
  ASSERT_TRUE(pool.Submit("a", gate.Task()));
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_TRUE(pool.Submit("b", gate.Task()));
  EXPECT_TRUE(pool.Submit("c", gate.Task()));
  EXPECT_FALSE(pool.Submit("d", gate.Task()));  // two wait already
  EXPECT_EQ(pool.busy(), 3u);

  // The running task outlasts a short wait; the waiting ones never run.
  EXPECT_FALSE(pool.Shutdown(50));
  EXPECT_FALSE(pool.Submit("e", gate.Task()));
  gate.Open();
  EXPECT_TRUE(pool.Shutdown(10000));
  EXPECT_EQ(gate.done(), 1);
  EXPECT_EQ(pool.busy(), 0u);
}

}  // namespace
