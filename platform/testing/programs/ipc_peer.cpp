// A peer process for the window-message tests. "window <parent hwnd>" creates
// a window of class "PeerWindow" titled "peer <pid>", posts kHello (its handle)
// to the parent window and serves messages until WM_CLOSE.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/message_window.h"

namespace {

constexpr uint32_t kHello = qk::WM_USER + 100;
constexpr uint32_t kAdd = qk::WM_USER + 1;         // returns w + l
constexpr uint32_t kCallBack = qk::WM_USER + 2;    // sends kAsk (w) to parent, returns answer + 1
constexpr uint32_t kAsk = qk::WM_USER + 3;
constexpr uint32_t kKeepFd = qk::WM_USER + 4;      // keeps the carried fd, returns 1
constexpr uint32_t kUseFd = qk::WM_USER + 5;       // writes "ping" to the kept fd, returns bytes
constexpr uint32_t kDieNow = qk::WM_USER + 6;      // exits without answering
constexpr uint32_t kPostBack = qk::WM_USER + 7;    // posts kPosted (w, l) to parent
constexpr uint32_t kPosted = qk::WM_USER + 8;
// Holds the process's reader thread up from the next arriving message on, so
// the window's receive queue fills while the process runs; on SIGUSR1 the
// window is then destroyed. Returns 1. The process is to be killed after.
constexpr uint32_t kStallReader = qk::WM_USER + 9;
constexpr uint32_t kDestroyOnSignal = qk::WM_USER + 10;  // thread message to itself

// The reader thread moves each arriving message into the owning thread's
// queue under the thread-queue registry's lock: a thread that keeps that
// lock keeps the reader from taking anything more off the sockets.
void HoldReaderForGood() {
  auto held = std::make_shared<std::promise<void>>();
  std::future<void> taken = held->get_future();
  const uint32_t tid = qk::ThreadQueue::CurrentThreadId();
  std::thread([tid, held] {
    qk::ThreadQueue::WithQueue(tid, [&](qk::ThreadQueue&) {
      held->set_value();
      for (;;) ::pause();
    });
  }).detach();
  taken.wait();
}

class Peer : public qk::MessageWindow {
 public:
  explicit Peer(uint32_t parent) : parent_(parent) {}
  int64_t OnMessage(qk::Message& m) override {
    switch (m.message) {
      case kAdd:
        return static_cast<int64_t>(m.wparam + m.lparam);
      case kCallBack:
        return qk::SendMessage(parent_, kAsk, m.wparam, 0) + 1;
      case kKeepFd:
        kept_ = m.fd.release();
        return kept_ >= 0 ? 1 : 0;
      case kUseFd:
        return kept_ >= 0 ? ::write(kept_, "ping", 4) : -1;
      case kDieNow:
        ::_exit(static_cast<int>(m.wparam));
      case kPostBack:
        return qk::PostMessage(parent_, kPosted, m.wparam, m.lparam) ? 1 : 0;
      case kStallReader:
        HoldReaderForGood();
        qk::PostMessage(0, kDestroyOnSignal, 0, 0);
        return 1;
      case qk::WM_DESTROY:
        qk::ThreadQueue::PostQuitMessage(0);
        return 0;
      default:
        return DefaultOnMessage(m);
    }
  }

 private:
  uint32_t parent_;
  int kept_ = -1;
};

}  // namespace

// Number of open descriptors above 2 (the listing's own descriptor excluded).
int CountInheritedFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) ++n;
  }
  ::closedir(d);
  return n;
}

int main(int argc, char** argv) {
  // "fds": exit code = descriptors inherited beyond 0-2; "exit <n>": exit n.
  if (argc >= 2 && std::strcmp(argv[1], "fds") == 0) return CountInheritedFds();
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc < 3 || std::strcmp(argv[1], "window") != 0) return 2;
  uint32_t parent = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  // SIGUSR1 is taken by sigwait only: blocked before any thread starts.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  Peer w(parent);
  if (!w.Create("PeerWindow", "peer " + std::to_string(::getpid()))) return 3;
  if (!qk::PostMessage(parent, kHello, w.handle(), 0)) return 4;
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  qk::Message m;
  while (q.GetMessage(&m) > 0) {
    if (m.hwnd == 0 && m.message == kDestroyOnSignal) {
      int sig = 0;
      sigwait(&usr1, &sig);
      // The window's address refuses from here on; the rest of Destroy waits
      // for the held registry, that is until the process is killed.
      w.Destroy();
      continue;
    }
    q.DispatchMessage(m);
  }
  return 0;
}
