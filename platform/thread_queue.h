#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

// Per-thread message queues, the Linux form of a Windows thread's message
// queue: posted messages, messages sent to the thread's windows (dispatched
// inside GetMessage/PeekMessage and while the thread itself waits in
// SendMessage), and timers delivering WM_TIMER. Each queue has one pollable
// descriptor, so a GUI event loop can watch it.
namespace qk {

inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr uint32_t WM_USER = 0x0400;

// A descriptor carried with a message; closed with the message unless taken.
class CarriedFd {
 public:
  CarriedFd() = default;
  explicit CarriedFd(int fd) : fd_(fd) {}
  ~CarriedFd() { reset(); }
  CarriedFd(CarriedFd&& o) noexcept : fd_(o.release()) {}
  CarriedFd& operator=(CarriedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  CarriedFd(const CarriedFd&) = delete;
  CarriedFd& operator=(const CarriedFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

struct Message {
  uint32_t hwnd = 0;  // 0 for a thread message
  uint32_t message = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
  CarriedFd fd;             // descriptor sent along (SCM_RIGHTS), or none
  uint32_t sender_pid = 0;  // process that posted or sent it (0: this thread)
};

class ThreadQueue {
 public:
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  // The calling thread's queue, made on first use and gone with the thread.
  static ThreadQueue& Current();
  // Kernel thread id of the caller (the id PostThreadMessage takes).
  static uint32_t CurrentThreadId();

  uint32_t thread_id() const { return tid_; }
  // Readable while a message, a sent message or a timer is waiting.
  int fd() const { return epoll_; }
  // Readable while a sent message waits (a subset of fd()).
  int sent_fd() const { return sent_efd_; }

  // Posts to the queue of thread `tid` of this process. False when that
  // thread has no queue (never made one, or ended).
  static bool PostThreadMessage(uint32_t tid, uint32_t message, uint64_t wparam, uint64_t lparam);
  // Posts WM_QUIT (wParam = code) to the caller's queue.
  static void PostQuitMessage(int code);

  // Calling thread only. Sent messages are handled first; then a posted
  // message or a due timer is returned. GetMessage waits and returns 0 when
  // it took WM_QUIT, else 1. PeekMessage never waits.
  int GetMessage(Message* out);
  bool PeekMessage(Message* out, bool remove = true);
  // Waits at most timeout_ms (negative: without limit) until something is
  // waiting. True when it is.
  bool WaitMessage(int64_t timeout_ms);
  // Hands a message to its window (thread messages are ignored): the window's
  // result, or 0.
  static int64_t DispatchMessage(Message& m);
  // Handles sent messages and dispatches every posted message and due timer
  // waiting now (for nested loops). A WM_QUIT found is left in the queue.
  // Returns false when WM_QUIT is waiting.
  bool PumpPending();
  // Handles the messages other threads or processes sent to this thread's
  // windows. Returns how many were handled.
  int ProcessSent();

  // Timers: WM_TIMER (hwnd, wParam id, lParam tick) every `elapse_ms`
  // (expirations in between fold into one message). An existing (hwnd, id)
  // timer is re-armed. hwnd 0 and id 0 chooses a new id. Returns the id, or
  // 0 on failure. Any thread may call these on any queue.
  uint32_t SetTimer(uint32_t hwnd, uint32_t id, uint32_t elapse_ms);
  bool KillTimer(uint32_t hwnd, uint32_t id);
  void KillTimersOf(uint32_t hwnd);

  // Delivery from the window layer (any thread).
  struct SentItem {
    Message msg;
    sockaddr_un reply_to{};
    socklen_t reply_len = 0;
    uint64_t seq = 0;
  };
  void PushPosted(Message m);
  void PushSent(SentItem item);
  // Runs `f` on the queue of thread `tid` while it cannot go away; false
  // when there is no such queue.
  template <class F>
  static bool WithQueue(uint32_t tid, F&& f);

 private:
  ThreadQueue();
  bool TakePosted(Message* out, bool remove);
  bool TakeTimer(Message* out, bool remove);
  static std::mutex& RegistryMutex();
  static ThreadQueue* FindLocked(uint32_t tid);

  const uint32_t tid_;
  const pid_t pid_;
  int epoll_ = -1;
  int post_efd_ = -1;  // set while posted_ is not empty
  int sent_efd_ = -1;  // set while sent_ is not empty
  std::mutex mu_;
  std::deque<Message> posted_;
  std::deque<SentItem> sent_;
  std::map<std::pair<uint32_t, uint32_t>, int> timers_;  // (hwnd, id) -> timerfd
  uint32_t next_timer_id_ = 1;
};

template <class F>
bool ThreadQueue::WithQueue(uint32_t tid, F&& f) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  ThreadQueue* q = FindLocked(tid);
  if (!q) return false;
  f(*q);
  return true;
}

// Answers a sent message with its window procedure's `result`.
void ReplySent(const ThreadQueue::SentItem& item, int64_t result);
// Answers a sent message whose window could not take it (gone, or its
// thread ended): the sender's SendMessage returns 0, SendMessageChecked
// nullopt.
void ReplyUntaken(const ThreadQueue::SentItem& item);

}  // namespace qk
