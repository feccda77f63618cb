#include "rapt/keyed_task_pool.h"

#include <algorithm>
#include <chrono>

namespace rapt {

KeyedTaskPool::KeyedTaskPool(int threads, std::size_t max_queued, uint64_t hold_ms,
                             const qk::Clock& clock)
    : max_queued_(max_queued), hold_ms_(hold_ms), clock_(clock) {
  const int n = std::max(1, threads);
  workers_.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
}

KeyedTaskPool::~KeyedTaskPool() {
  Shutdown(-1);
  for (std::thread& t : workers_) t.join();
}

bool KeyedTaskPool::Submit(const std::string& key, Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_ || queue_.size() >= max_queued_ || taken_.count(key)) return false;
  const uint64_t now = clock_.NowMs();
  std::erase_if(held_until_, [now](const auto& h) { return h.second <= now; });
  if (held_until_.count(key)) return false;
  taken_.insert(key);
  queue_.push_back(Item{key, std::move(task)});
  wake_.notify_one();
  return true;
}

bool KeyedTaskPool::Shutdown(int64_t wait_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  for (const Item& item : queue_) taken_.erase(item.key);
  queue_.clear();
  wake_.notify_all();
  auto idle = [this] { return running_ == 0; };
  if (wait_ms < 0) {
    ended_.wait(lock, idle);
    return true;
  }
  return ended_.wait_for(lock, std::chrono::milliseconds(wait_ms), idle);
}

std::size_t KeyedTaskPool::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size() + running_;
}

void KeyedTaskPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Item item = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    item.task();
    item.task = nullptr;  // what the task holds goes before the key is free
    lock.lock();
    --running_;
    taken_.erase(item.key);
    if (hold_ms_ > 0) held_until_[item.key] = clock_.NowMs() + hold_ms_;
    ended_.notify_all();
  }
}

}  // namespace rapt
