#include "rapt/keyed_task_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace rapt {
namespace {

// A worker watching a rest looks at the clock at least this often, so a
// clock that does not follow the system's (a test's) is followed too.
constexpr uint64_t kRestPollMs = 50;

}  // namespace

KeyedTaskPool::KeyedTaskPool(int threads, std::size_t max_waiting, uint64_t rest_ms,
                             const qk::Clock& clock)
    : max_waiting_(max_waiting), rest_ms_(rest_ms), clock_(clock) {
  const int n = std::max(1, threads);
  workers_.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
}

KeyedTaskPool::~KeyedTaskPool() {
  Shutdown(-1);
  for (std::thread& t : workers_) t.join();
}

bool KeyedTaskPool::Submit(const std::string& key, Task task, int slot) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return false;
  auto it = keys_.find(key);
  if (it != keys_.end()) {
    for (Waiting& w : it->second.waiting) {
      if (w.slot != slot) continue;
      std::swap(w.task, task);  // the replaced task goes after the lock
      lock.unlock();
      return true;
    }
  }
  if (waiting_ >= max_waiting_) return false;
  if (it == keys_.end()) it = keys_.emplace(key, Key{}).first;
  Key& k = it->second;
  k.waiting.push_back(Waiting{slot, std::move(task)});
  ++waiting_;
  if (!k.running && !k.ready && k.rest_until <= clock_.NowMs()) {
    k.ready = true;
    ready_.push_back(key);
  }
  // A worker starts it, or watches the key's rest.
  wake_.notify_all();
  return true;
}

KeyedTaskPool::SlotCounts KeyedTaskPool::Stop() {
  SlotCounts counts;
  std::vector<Task> dropped;
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  for (auto& entry : keys_) {
    for (Waiting& w : entry.second.waiting) {
      ++counts[w.slot];
      dropped.push_back(std::move(w.task));
    }
    entry.second.waiting.clear();
    entry.second.ready = false;
  }
  ready_.clear();
  waiting_ = 0;
  wake_.notify_all();
  // What the dropped tasks hold goes without the lock held.
  lock.unlock();
  dropped.clear();
  return counts;
}

bool KeyedTaskPool::WaitIdle(int64_t wait_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  auto idle = [this] { return running_ == 0; };
  if (wait_ms < 0) {
    ended_.wait(lock, idle);
    return true;
  }
  return ended_.wait_for(lock, std::chrono::milliseconds(wait_ms), idle);
}

bool KeyedTaskPool::Shutdown(int64_t wait_ms) {
  Stop();
  return WaitIdle(wait_ms);
}

std::size_t KeyedTaskPool::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_ + running_;
}

KeyedTaskPool::SlotCounts KeyedTaskPool::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  SlotCounts counts;
  for (const auto& entry : keys_) {
    if (entry.second.running) ++counts[entry.second.running_slot];
  }
  return counts;
}

uint64_t KeyedTaskPool::PromoteRested(uint64_t now) {
  uint64_t earliest = 0;
  for (auto it = keys_.begin(); it != keys_.end();) {
    Key& k = it->second;
    if (!k.running && !k.ready) {
      if (k.rest_until <= now) {
        if (k.waiting.empty()) {  // rested and nothing to do: forgotten
          it = keys_.erase(it);
          continue;
        }
        k.ready = true;
        ready_.push_back(it->first);
      } else if (!k.waiting.empty() && (earliest == 0 || k.rest_until < earliest)) {
        earliest = k.rest_until;
      }
    }
    ++it;
  }
  return earliest;
}

void KeyedTaskPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) return;
    const uint64_t now = clock_.NowMs();
    const uint64_t rest_end = PromoteRested(now);
    if (ready_.empty()) {
      if (rest_end == 0)
        wake_.wait(lock);
      else
        wake_.wait_for(lock, std::chrono::milliseconds(std::min(rest_end - now, kRestPollMs)));
      continue;
    }
    const std::string key = std::move(ready_.front());
    ready_.pop_front();
    Key& k = keys_.at(key);  // listed keys are never forgotten
    k.ready = false;
    Task task = std::move(k.waiting.front().task);
    k.running_slot = k.waiting.front().slot;
    k.waiting.pop_front();
    --waiting_;
    k.running = true;
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the key rests
    lock.lock();
    --running_;
    Key& done = keys_.at(key);  // a running key is never forgotten
    done.running = false;
    done.rest_until = clock_.NowMs() + rest_ms_;
    ended_.notify_all();
    // Another worker may take the key's next task once the rest is over.
    if (!done.waiting.empty()) wake_.notify_all();
  }
}

}  // namespace rapt
