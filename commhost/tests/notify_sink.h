#pragma once
// A caller's notify window on a thread of its own, so that hosts can send
// it progress records while the test thread waits in a synchronous request.
#include <atomic>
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
  QKCOMM_TransProgress rec;    // for code 6: the record read at its address
  bool rec_ok;
  int64_t answer;  // what the window answered
  // The state of a progress record (codes 6 and 10) that could be read, else -1.
  int State() const {
    if (!rec_ok) return -1;
    if (code == 10) return static_cast<int>(rec2.state);
    return code == 6 ? static_cast<int>(rec.state) : -1;
  }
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

  // What the window answers to a "done" (3) or "image stored" (6) record of
  // either kind: 0 takes the file, kProgressRefused refuses it.
  void AnswerFinalWith(int64_t answer) { final_answer_ = answer; }
  // The window is destroyed right after it answered the first long record
  // (code 10) of `state`; -1: never.
  void DestroyAtState(int state) { destroy_at_ = state; }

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
      Notify n{static_cast<uint32_t>(m.wparam), static_cast<int32_t>(m.lparam), {}, {}, false, 0};
      if (n.code == 10) n.rec_ok = ReadProgressRecord(static_cast<uint32_t>(m.lparam), &n.rec2);
      if (n.code == 6) n.rec_ok = ReadProgressRecord(static_cast<uint32_t>(m.lparam), &n.rec);
      const int state = n.State();
      if (state == 3 || state == 6) n.answer = sink_->final_answer_.load();
      {
        std::lock_guard<std::mutex> lock(sink_->mu_);
        sink_->got_.push_back(n);
      }
      sink_->cv_.notify_all();
      if (n.code == 10 && state >= 0 && state == sink_->destroy_at_.load()) Destroy();
      return n.answer;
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
  std::atomic<int64_t> final_answer_{0};
  std::atomic<int> destroy_at_{-1};
};

}  // namespace hosttest
