/*
 * Implements a per-thread message queue modelled on Windows thread messages. Each thread gets one
 * ThreadQueue, created lazily by Current and registered by thread id so that other threads can
 * post to it. Posted messages, sent messages awaiting replies and timers share one mutex. Two
 * eventfds and one timerfd per timer sit in a single epoll set, so WaitMessage wakes for any of
 * them. PeekMessage answers sent messages first, then returns a posted message, then a due timer,
 * and GetMessage blocks on it until WM_QUIT arrives.
 */
#include "platform/thread_queue.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "platform/message_window.h"
#include "platform/tick.h"

namespace qk {
namespace {

// Queues of this process by thread id; never destroyed, so threads ending
// during process exit still find it.
std::unordered_map<uint32_t, ThreadQueue*>& Queues() {
  // The map is heap-allocated and never freed, so no exit-time destructor removes it under a
  // thread still ending.
  static auto* m = new std::unordered_map<uint32_t, ThreadQueue*>;
  return *m;
}

// Each thread's queue is destroyed when the thread exits, and ~ThreadQueue then unregisters it.
thread_local std::unique_ptr<ThreadQueue> t_queue;

// Adding 1 to the eventfd counter makes it readable. Because the eventfd is non-blocking, a full
// counter fails instead of blocking, and the result is ignored.
void Signal(int efd) {
  uint64_t one = 1;
  ssize_t r = ::write(efd, &one, sizeof one);
  (void)r;
}

// Reading resets the counter to zero, so epoll stops reporting the eventfd. EAGAIN on a counter
// that is already zero is ignored.
void Clear(int efd) {
  uint64_t v;
  ssize_t r = ::read(efd, &v, sizeof v);
  (void)r;
}

}  // namespace

void CarriedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::mutex& ThreadQueue::RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// The caller must hold RegistryMutex.
ThreadQueue* ThreadQueue::FindLocked(uint32_t tid) {
  auto it = Queues().find(tid);
  return it == Queues().end() ? nullptr : it->second;
}

// Returns the kernel thread id, narrowed to 32 bits.
uint32_t ThreadQueue::CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

// pid_ lets Current detect that it is running in a forked child. Both eventfds are added
// level-triggered, so they wake epoll for as long as they stay readable.
ThreadQueue::ThreadQueue() : tid_(CurrentThreadId()), pid_(::getpid()) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  post_efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sent_efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = post_efd_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, post_efd_, &ev);
  ev.data.fd = sent_efd_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, sent_efd_, &ev);
}

ThreadQueue& ThreadQueue::Current() {
  if (t_queue && t_queue->pid_ != ::getpid()) {
    // A forked child: the inherited queue shares its descriptors with the
    // parent, so it is abandoned (never closed) and the child starts afresh.
    (void)t_queue.release();
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Queues().clear();
  }
  if (!t_queue) {
    t_queue.reset(new ThreadQueue);
    std::lock_guard<std::mutex> lock(RegistryMutex());
    // An older entry under the same id is overwritten.
    Queues()[t_queue->tid_] = t_queue.get();
  }
  return *t_queue;
}

ThreadQueue::~ThreadQueue() {
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Queues().find(tid_);
    // Only this queue's own entry is erased, in case the id now maps to another queue.
    if (it != Queues().end() && it->second == this) Queues().erase(it);
  }
  // Senders still waiting on this thread hear that nobody took their
  // message, as for a window that is gone.
  std::deque<SentItem> sent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The sent items leave under mu_ and are answered only after the lock is released.
    sent.swap(sent_);
    posted_.clear();
    for (auto& t : timers_) ::close(t.second);
    timers_.clear();
  }
  for (const SentItem& s : sent) ReplyUntaken(s);
  ::close(post_efd_);
  ::close(sent_efd_);
  ::close(epoll_);
}

bool ThreadQueue::PostThreadMessage(uint32_t tid, uint32_t message, uint64_t wparam,
                                    uint64_t lparam) {
  return WithQueue(tid, [&](ThreadQueue& q) {
    Message m;
    m.message = message;
    m.wparam = wparam;
    m.lparam = lparam;
    q.PushPosted(std::move(m));
  });
}

void ThreadQueue::PostQuitMessage(int code) {
  Message m;
  m.message = WM_QUIT;
  // The code is sign-extended through int64_t, so -1 becomes all ones and casts back to -1 on the
  // reading side.
  m.wparam = static_cast<uint64_t>(static_cast<int64_t>(code));
  Current().PushPosted(std::move(m));
}

void ThreadQueue::PushPosted(Message m) {
  std::lock_guard<std::mutex> lock(mu_);
  // The eventfd is signalled only on the transition from empty to non-empty, and it stays readable
  // until Clear runs when the last item is taken.
  if (posted_.empty()) Signal(post_efd_);
  posted_.push_back(std::move(m));
}

void ThreadQueue::PushSent(SentItem item) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sent_.empty()) Signal(sent_efd_);
  sent_.push_back(std::move(item));
}

// Each item is dequeued under the lock and dispatched without it, so a window procedure may post
// to this queue. Returns how many items were handled.
int ThreadQueue::ProcessSent() {
  int n = 0;
  for (;;) {
    SentItem item;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (sent_.empty()) return n;
      item = std::move(sent_.front());
      sent_.pop_front();
      if (sent_.empty()) Clear(sent_efd_);
    }
    bool found = false;
    int64_t r = detail::DispatchToWindow(item.msg, &found);
    if (found) {
      ReplySent(item, r);
    } else {
      ReplyUntaken(item);
    }
    ++n;
  }
}

bool ThreadQueue::TakePosted(Message* out, bool remove) {
  for (;;) {
    Message m;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (posted_.empty()) return false;
      Message& front = posted_.front();
      // Without removal the front is copied in place, except for its carried descriptor. A front
      // message for a window that is no longer local is not peeked; it falls through, is removed
      // and is dropped.
      if (!remove && (front.hwnd == 0 || detail::WindowIsLocal(front.hwnd))) {
        out->hwnd = front.hwnd;
        out->message = front.message;
        out->wparam = front.wparam;
        out->lparam = front.lparam;
        out->sender_pid = front.sender_pid;
        out->fd = CarriedFd();  // the descriptor stays with the queued message
        return true;
      }
      m = std::move(front);
      posted_.pop_front();
      if (posted_.empty()) Clear(post_efd_);
    }
    // Messages for a window destroyed meanwhile are dropped, as Windows does.
    if (m.hwnd != 0 && !detail::WindowIsLocal(m.hwnd)) continue;
    *out = std::move(m);
    return true;
  }
}

// Timers are checked in map order. A readable timerfd means at least one period has ended, and
// reading its expiration count resets it, so any number of missed periods yields a single
// WM_TIMER. A peek leaves the timer due.
bool ThreadQueue::TakeTimer(Message* out, bool remove) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, tfd] : timers_) {
    pollfd p{tfd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) continue;
    if (remove) {
      uint64_t expirations;
      if (::read(tfd, &expirations, sizeof expirations) != sizeof expirations) continue;
    }
    out->hwnd = key.first;
    out->message = WM_TIMER;
    out->wparam = key.second;
    // lparam carries the current 32-bit tick.
    out->lparam = GetTickCount32();
    out->fd = CarriedFd();
    out->sender_pid = 0;
    return true;
  }
  return false;
}

bool ThreadQueue::PeekMessage(Message* out, bool remove) {
  ProcessSent();
  // A timer is reported only when no posted message is waiting.
  return TakePosted(out, remove) || TakeTimer(out, remove);
}

int ThreadQueue::GetMessage(Message* out) {
  for (;;) {
    // Returns 0 for WM_QUIT and 1 otherwise.
    if (PeekMessage(out, true)) return out->message == WM_QUIT ? 0 : 1;
    WaitMessage(-1);
  }
}

// A negative timeout waits without limit. After each EINTR the remaining time is recomputed: with
// a 100 ms timeout interrupted at 40 ms, the next wait is 60 ms.
bool ThreadQueue::WaitMessage(int64_t timeout_ms) {
  const uint64_t start = MonotonicMs();
  for (;;) {
    int t = -1;
    if (timeout_ms >= 0) {
      uint64_t spent = MonotonicMs() - start;
      t = spent >= static_cast<uint64_t>(timeout_ms) ? 0 : static_cast<int>(timeout_ms - spent);
    }
    epoll_event ev;
    // Readiness is only observed, not consumed; the Take methods do the reading.
    int r = ::epoll_wait(epoll_, &ev, 1, t);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

int64_t ThreadQueue::DispatchMessage(Message& m) {
  // Thread messages have no window and give 0.
  if (m.hwnd == 0) return 0;
  bool found = false;
  return detail::DispatchToWindow(m, &found);
}

// On WM_QUIT the message is put back at the front, so a later GetMessage still returns 0 with its
// code, and the method returns false. It returns true once nothing is pending.
bool ThreadQueue::PumpPending() {
  Message m;
  while (PeekMessage(&m, true)) {
    if (m.message == WM_QUIT) {
      std::lock_guard<std::mutex> lock(mu_);
      // Taking the quit may have emptied the queue and cleared the eventfd, so it is signalled
      // again.
      if (posted_.empty()) Signal(post_efd_);
      posted_.push_front(std::move(m));
      return false;
    }
    DispatchMessage(m);
  }
  return true;
}

uint32_t ThreadQueue::SetTimer(uint32_t hwnd, uint32_t id, uint32_t elapse_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // An id is generated only for thread timers (hwnd 0) given id 0. It skips 0 and ids already in
  // use, and the counter wraps around as a uint32.
  if (hwnd == 0 && id == 0) {
    do {
      id = next_timer_id_++;
    } while (id == 0 || timers_.count({0, id}));
  }
  auto key = std::make_pair(hwnd, id);
  int tfd;
  auto it = timers_.find(key);
  // Setting an existing timer re-arms its descriptor with the new period.
  if (it != timers_.end()) {
    tfd = it->second;
  } else {
    tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (tfd < 0) return 0;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = tfd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, tfd, &ev) != 0) {
      ::close(tfd);
      return 0;
    }
    timers_[key] = tfd;
  }
  // Windows clamps a zero or tiny period up to about 10 ms.
  if (elapse_ms < 10) elapse_ms = 10;
  // For 1500 ms the period is 1 s plus 500000000 ns. The first expiry comes one period from now.
  itimerspec spec{};
  spec.it_interval.tv_sec = elapse_ms / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(elapse_ms % 1000) * 1000000;
  spec.it_value = spec.it_interval;
  ::timerfd_settime(tfd, 0, &spec, nullptr);
  // Returns the id, or 0 when the timer could not be created.
  return id;
}

bool ThreadQueue::KillTimer(uint32_t hwnd, uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = timers_.find({hwnd, id});
  if (it == timers_.end()) return false;
  ::close(it->second);  // closing drops it from the epoll set
  timers_.erase(it);
  return true;
}

void ThreadQueue::KillTimersOf(uint32_t hwnd) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end();) {
    // Every timer of the window is removed, whatever its id.
    if (it->first.first == hwnd) {
      ::close(it->second);
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qk
