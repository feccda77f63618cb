#pragma once
// A caller's notify window on a thread of its own, so that hosts can send
// it progress records while the test thread waits in a synchronous request.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "commcore/transport/status_block.h"
#include "platform/message_window.h"
#include "platform/thread_queue.h"

namespace hosttest {

struct Notify {
  uint32_t code;
  int32_t value;               // lParam as a 32-bit result or count
  QKCOMM_TransProgress2 rec2;  // for code 10: the record read at its address
  bool rec_ok;
};

class NotifySink {
 public:
  static constexpr uint32_t kMessage = 0x914;

  NotifySink() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return hwnd_ != 0 || failed_; });
  }
  ~NotifySink() {
    qk::ThreadQueue::PostThreadMessage(tid_, qk::WM_QUIT, 0, 0);
    thread_.join();
  }
  uint32_t hwnd() const { return hwnd_; }

  // Waits until a notify with `code` beyond the first `from` ones came; its
  // index, or -1 after `ms`.
  int WaitFor(uint32_t code, std::size_t from = 0, int ms = 30000) {
    std::unique_lock<std::mutex> lock(mu_);
    int found = -1;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (std::size_t i = from; i < got_.size(); ++i) {
        if (got_[i].code == code) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Notify> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }

 private:
  class Window : public qk::MessageWindow {
   public:
    explicit Window(NotifySink* sink) : sink_(sink) {}
    int64_t OnMessage(qk::Message& m) override {
      if (m.message != kMessage) return DefaultOnMessage(m);
      Notify n{static_cast<uint32_t>(m.wparam), static_cast<int32_t>(m.lparam), {}, false};
      if (n.code == 10) n.rec_ok = ReadProgressRecord(static_cast<uint32_t>(m.lparam), &n.rec2);
      {
        std::lock_guard<std::mutex> lock(sink_->mu_);
        sink_->got_.push_back(n);
      }
      sink_->cv_.notify_all();
      return 0;
    }

   private:
    NotifySink* sink_;
  };

  void Run() {
    qk::ThreadQueue& q = qk::ThreadQueue::Current();
    Window w(this);
    {
      std::lock_guard<std::mutex> lock(mu_);
      tid_ = q.thread_id();
      if (w.Create("NotifySink", "sink")) {
        hwnd_ = w.handle();
      } else {
        failed_ = true;
      }
    }
    cv_.notify_all();
    qk::Message m;
    while (q.GetMessage(&m) > 0) qk::ThreadQueue::DispatchMessage(m);
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notify> got_;
  uint32_t hwnd_ = 0;
  uint32_t tid_ = 0;
  bool failed_ = false;
};

}  // namespace hosttest
