#pragma once
// A bounded pool of worker threads running tasks that each belong to a key
// (a terminal's address): one task per key at a time, and a key stays taken
// for a while after its task ended, so a terminal is not worked on twice in
// quick succession.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick.h"

namespace rapt {

class KeyedTaskPool {
 public:
  using Task = std::function<void()>;

  // `threads` workers (at least 1) take tasks in the order queued; at most
  // `max_queued` tasks wait. A key stays taken `hold_ms` after its task
  // ended, measured on `clock` (which must outlive the pool).
  KeyedTaskPool(int threads, std::size_t max_queued, uint64_t hold_ms = 0,
                const qk::Clock& clock = qk::Clock::System());
  // Shutdown without a time limit, then the workers end.
  ~KeyedTaskPool();
  KeyedTaskPool(const KeyedTaskPool&) = delete;
  KeyedTaskPool& operator=(const KeyedTaskPool&) = delete;

  // Queues `task` under `key`. False, and the task is dropped, when the pool
  // is shutting down, `max_queued` tasks wait already, or the key is taken
  // (its task waits or runs, or ended less than hold_ms ago).
  bool Submit(const std::string& key, Task task);

  // Takes no more tasks and drops the waiting ones; then waits at most
  // `wait_ms` (negative: without limit) for the running ones to end. True
  // when none runs any more.
  bool Shutdown(int64_t wait_ms);

  // Tasks waiting or running.
  std::size_t busy() const;

 private:
  struct Item {
    std::string key;
    Task task;
  };
  void Work();

  const std::size_t max_queued_;
  const uint64_t hold_ms_;
  const qk::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;   // workers: a task or the end
  std::condition_variable ended_;  // Shutdown: a task ended
  std::deque<Item> queue_;
  std::set<std::string> taken_;                 // keys waiting or running
  std::map<std::string, uint64_t> held_until_;  // keys of ended tasks
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace rapt
