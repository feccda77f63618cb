#pragma once
// A bounded pool of worker threads running tasks that each belong to a key
// (a terminal's address). One task per key runs at a time, and a key rests
// for a while after its task ended, so a terminal is not worked on twice in
// quick succession. A task for a key that is busy or resting is not
// dropped: it waits for its turn, at most one per key and slot, and starts
// when the rest ends.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick.h"

namespace rapt {

class KeyedTaskPool {
 public:
  using Task = std::function<void()>;

  // `threads` workers (at least 1) take tasks in the order they became
  // ready; at most `max_waiting` tasks wait in all. A key rests `rest_ms`
  // after its task ended, measured on `clock` (which must outlive the pool
  // and may be read from any thread).
  KeyedTaskPool(int threads, std::size_t max_waiting, uint64_t rest_ms = 0,
                const qk::Clock& clock = qk::Clock::System());
  // Shutdown without a time limit, then the workers end.
  ~KeyedTaskPool();
  KeyedTaskPool(const KeyedTaskPool&) = delete;
  KeyedTaskPool& operator=(const KeyedTaskPool&) = delete;

  // Queues `task` under `key`. It starts at once when the key is free, else
  // after the key's running task and its rest (tasks of one key run in the
  // order queued, each followed by a rest). A task waiting for the same key
  // and `slot` gives its place to this one, which then keeps the older
  // one's turn. False, and the task is dropped, when the pool is shutting
  // down or `max_waiting` tasks wait already (a replacement always fits).
  bool Submit(const std::string& key, Task task, int slot = 0);

  // Tasks by their slot.
  using SlotCounts = std::map<int, std::size_t>;

  // Takes no more tasks and drops the waiting ones: how many of each slot
  // it dropped (nothing when the pool was stopped already).
  SlotCounts Stop();
  // Waits at most `wait_ms` (negative: without limit) for the running tasks
  // to end. True when none runs any more.
  bool WaitIdle(int64_t wait_ms);
  // Stop, then WaitIdle.
  bool Shutdown(int64_t wait_ms);

  // Tasks waiting or running.
  std::size_t busy() const;
  // The running tasks by slot.
  SlotCounts Running() const;

 private:
  struct Waiting {
    int slot;
    Task task;
  };
  struct Key {
    bool running = false;
    int running_slot = 0;     // the slot of the running task
    bool ready = false;       // listed in ready_
    uint64_t rest_until = 0;  // clock ms
    std::deque<Waiting> waiting;
  };
  void Work();
  // Lists the keys whose rest is over and whose next task may start; the
  // clock ms of the earliest rest still to end (0: none). REQUIRES: mu_.
  uint64_t PromoteRested(uint64_t now);

  const std::size_t max_waiting_;
  const uint64_t rest_ms_;
  const qk::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;   // workers: a task, a rest to watch, or the end
  std::condition_variable ended_;  // Shutdown: a task ended
  std::map<std::string, Key> keys_;  // keys running, resting or with waiting tasks
  std::deque<std::string> ready_;    // keys whose next task may start now
  std::size_t waiting_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace rapt
