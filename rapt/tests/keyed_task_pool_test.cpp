#include "rapt/keyed_task_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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

bool WaitIdle(KeyedTaskPool& pool, std::size_t left = 0) {
  for (int i = 0; i < 1000 && pool.busy() != left; ++i) ::usleep(10000);
  return pool.busy() == left;
}

// Tasks that note their name when they run.
class Log {
 public:
  KeyedTaskPool::Task Note(const std::string& name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mu_);
      names_.push_back(name);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

TEST(KeyedTaskPool, OneTaskPerKeyTheOthersWaitForItAndItsRest) {
  qk::ManualClock clock(5000);
  KeyedTaskPool pool(2, 10, 2000, clock);
  Gate gate;
  Log log;
  ASSERT_TRUE(pool.Submit("10.0.0.1", gate.Task()));
  ASSERT_TRUE(gate.WaitEntered(1));
  // Behind the running task: slot 0 twice (the later one takes the place),
  // then slot 1. Another key runs at once.
  EXPECT_TRUE(pool.Submit("10.0.0.1", log.Note("request 1"), 0));
  EXPECT_TRUE(pool.Submit("10.0.0.1", log.Note("store"), 1));
  EXPECT_TRUE(pool.Submit("10.0.0.1", log.Note("request 2"), 0));
  EXPECT_TRUE(pool.Submit("10.0.0.2", log.Note("other")));
  ASSERT_TRUE(WaitIdle(pool, 3));
  EXPECT_EQ(log.names(), std::vector<std::string>{"other"});
  gate.Open();
  ASSERT_TRUE(WaitIdle(pool, 2));

  // The key rests two seconds after each task.
  clock.Advance(1999);
  ::usleep(200000);
  EXPECT_EQ(pool.busy(), 2u);
  clock.Advance(1);
  ASSERT_TRUE(WaitIdle(pool, 1));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"other", "request 2"}));
  clock.Advance(2000);
  ASSERT_TRUE(WaitIdle(pool));
  EXPECT_EQ(log.names(), (std::vector<std::string>{"other", "request 2", "store"}));

  // A resting key takes a task, which waits for the rest; a rested key
  // starts at once.
  EXPECT_TRUE(pool.Submit("10.0.0.1", log.Note("late")));
  clock.Advance(1999);
  EXPECT_TRUE(pool.Submit("10.0.0.2", log.Note("rested")));
  ASSERT_TRUE(WaitIdle(pool, 1));
  EXPECT_EQ(log.names().back(), "rested");
  clock.Advance(1);
  ASSERT_TRUE(WaitIdle(pool));
  EXPECT_EQ(log.names().back(), "late");
}

TEST(KeyedTaskPool, QueueIsBoundedAndShutdownDropsWaitingTasks) {
  KeyedTaskPool pool(1, 2);
  Gate gate;
  ASSERT_TRUE(pool.Submit("a", gate.Task()));
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_TRUE(pool.Submit("b", gate.Task()));
  EXPECT_TRUE(pool.Submit("c", gate.Task()));
  EXPECT_FALSE(pool.Submit("d", gate.Task()));  // two wait already
  EXPECT_TRUE(pool.Submit("b", gate.Task()));   // in the place of the waiting one
  EXPECT_EQ(pool.busy(), 3u);

  // The running task outlasts a short wait; the waiting ones never run.
  EXPECT_FALSE(pool.Shutdown(50));
  EXPECT_FALSE(pool.Submit("e", gate.Task()));
  gate.Open();
  EXPECT_TRUE(pool.Shutdown(10000));
  EXPECT_EQ(gate.done(), 1);
  EXPECT_EQ(pool.busy(), 0u);
}

TEST(KeyedTaskPool, StopTellsWhatItDroppedAndRunningWhatStillRuns) {
  KeyedTaskPool pool(2, 8, 3600 * 1000);
  Gate gate;
  Log log;
  ASSERT_TRUE(pool.Submit("a", gate.Task(), 1));
  ASSERT_TRUE(pool.Submit("b", gate.Task(), 0));
  ASSERT_TRUE(gate.WaitEntered(2));
  // Behind the running tasks: one of each slot for "a", one for "b".
  ASSERT_TRUE(pool.Submit("a", log.Note("a0"), 0));
  ASSERT_TRUE(pool.Submit("a", log.Note("a1"), 1));
  ASSERT_TRUE(pool.Submit("b", log.Note("b1"), 1));
  EXPECT_EQ(pool.Running(), (KeyedTaskPool::SlotCounts{{0, 1}, {1, 1}}));

  EXPECT_EQ(pool.Stop(), (KeyedTaskPool::SlotCounts{{0, 1}, {1, 2}}));
  EXPECT_TRUE(pool.Stop().empty()) << "dropped once";
  EXPECT_FALSE(pool.WaitIdle(0));
  EXPECT_EQ(pool.Running(), (KeyedTaskPool::SlotCounts{{0, 1}, {1, 1}}));
  gate.Open();
  EXPECT_TRUE(pool.WaitIdle(-1));
  EXPECT_TRUE(pool.Running().empty());
  EXPECT_TRUE(log.names().empty());
}

TEST(KeyedTaskPool, ShutdownDoesNotWaitForARest) {
  Log log;
  {
    KeyedTaskPool pool(1, 4, 3600 * 1000);
    ASSERT_TRUE(pool.Submit("a", log.Note("first")));
    ASSERT_TRUE(WaitIdle(pool));
    ASSERT_TRUE(pool.Submit("a", log.Note("after an hour")));
    EXPECT_EQ(pool.busy(), 1u);
  }  // ends at once, dropping the waiting task
  EXPECT_EQ(log.names(), std::vector<std::string>{"first"});
}

}  // namespace
