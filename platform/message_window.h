#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread_queue.h"

// Windows that other processes of the same user can post and send messages
// to. A handle is a uint32_t, (pid << 10) | slot, so it fits the 4-byte
// window fields of shared records. Each window is an abstract Unix datagram
// socket "\0qkwin.<uid>.<handle>"; datagrams from another uid are dropped
// (SO_PASSCRED). A per-process reader thread moves arriving messages into the
// owning thread's ThreadQueue and answers class-name/title queries itself.
namespace qk {

class MessageWindow {
 public:
  MessageWindow() = default;
  // Destroys the window (without dispatching WM_DESTROY to a derived class,
  // which no longer exists here).
  virtual ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  // Creates the window, owned by the calling thread (its messages arrive in
  // that thread's queue). False with errno set on failure or when this
  // object already has a window.
  bool Create(std::string_view class_name, std::string_view title);
  // WM_DESTROY goes to OnMessage, then the handle stops existing: queued
  // messages for it are dropped, senders waiting on it get 0, its timers die.
  void Destroy();

  // The window's handle, 0 once it is destroyed. Any thread.
  uint32_t handle() const { return hwnd_.load(); }
  const std::string& class_name() const { return class_; }
  const std::string& title() const { return title_; }

  // Timers of this window, delivered as WM_TIMER to the owning thread.
  bool SetTimer(uint32_t id, uint32_t elapse_ms);
  bool KillTimer(uint32_t id);

  // The window procedure. The default is DefaultOnMessage.
  virtual int64_t OnMessage(Message& m);

 protected:
  // Default handling: WM_CLOSE destroys the window; everything else gives 0.
  int64_t DefaultOnMessage(Message& m);

 private:
  friend struct WindowAccess;
  std::atomic<uint32_t> hwnd_{0};  // read by other threads (handle(), timers)
  uint32_t owner_tid_ = 0;
  std::string class_;
  std::string title_;
};

// Posts to any window of the same user without waiting for the receiver to
// handle it. A window of this process gets it in its thread's queue at once.
// For another process's window the message is handed to that window's
// receive queue, whose reader thread moves it on into an unbounded thread
// queue; while that small queue is full (the reader is starved, or the
// process is stopped) the post waits for room, however long that takes.
// Nothing else is handled meanwhile. An fd (when >= 0) travels with the
// message; the caller keeps its own copy. hwnd 0 posts to the calling
// thread's queue. False, at once, when the window does not exist or is
// destroyed, or its process ends before the message is queued.
bool PostMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam, int fd = -1);

// Sends and waits for the window procedure's result. A window of the calling
// thread is called directly. For another thread's or process's window the
// message first waits for room in the window's receive queue as a post does,
// then for the answer; during both waits messages sent to the calling
// thread's own windows are handled (nothing else), so two threads or
// processes sending to each other never deadlock. Returns 0 when the window
// does not exist, is destroyed, or its process ends before answering.
int64_t SendMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam, int fd = -1);

// SendMessage that tells an answer from none: the window procedure's result
// once it handled the message, or nullopt when no window procedure did
// (hwnd 0, the window does not exist or was destroyed before it took the
// message, its thread ended, or its process ended before answering). A
// window that answers 0 gives 0, not nullopt. Waits as SendMessage does.
std::optional<int64_t> SendMessageChecked(uint32_t hwnd, uint32_t message, uint64_t wparam,
                                          uint64_t lparam, int fd = -1);

struct WindowInfo {
  uint32_t hwnd = 0;
  pid_t pid = 0;
  uint32_t thread_id = 0;
  std::string class_name;
  std::string title;
  // QK_IPC_PREFIX of the owning process when the window was made: windows
  // of one session are the ones a program finds by class and title, as
  // Windows finds the windows of its own desktop.
  std::string session;
};

inline pid_t WindowProcessId(uint32_t hwnd) { return static_cast<pid_t>(hwnd >> 10); }

// Class name, title and owner of a window; nullopt when it does not exist.
std::optional<WindowInfo> QueryWindow(uint32_t hwnd);
bool IsWindow(uint32_t hwnd);
// Every window of process `pid` (same user), in handle order.
std::vector<WindowInfo> ProcessWindows(pid_t pid);
// The first window of `pid` whose class name is exactly `class_name`, or 0.
uint32_t FindProcessWindow(pid_t pid, std::string_view class_name);
// FindWindow: the first window of the calling user, in handle order, whose
// class name and title are exactly these and whose session is the caller's
// (QK_IPC_PREFIX, see WindowInfo::session); 0 when there is none. Each
// candidate is asked for its names, so a window that does not answer within
// two seconds is passed over.
uint32_t FindWindow(std::string_view class_name, std::string_view title);
// Waits at most timeout_ms for a newly started process to have such a window
// (the process is then ready for messages). 0 on time-out or when the process
// ends first.
uint32_t WaitForProcessWindow(pid_t pid, std::string_view class_name, int64_t timeout_ms);

// The abstract socket address (without its leading NUL) of a window handle
// for the calling user; exposed for tests.
std::string WindowAddress(uint32_t hwnd);

namespace detail {
// Runs the window procedure of local window m.hwnd on the calling thread.
int64_t DispatchToWindow(Message& m, bool* found);
bool WindowIsLocal(uint32_t hwnd);
// How many posts and sends of this process wait for room in another
// process's receive queue right now (for tests).
int WaitingForRoom();
}  // namespace detail

}  // namespace qk
