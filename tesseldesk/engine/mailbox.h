#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/message_window.h"

// Hands values from any thread to the thread of one window: Put queues a
// copy and posts `message` (wParam 0, lParam 0) to the window; the window's
// handler takes what is queued with TakeAll. Nothing posted refers to
// memory, so a message that arrives late or never finds no dangling record.
namespace tesseldesk {

template <class T>
class WindowMailbox {
 public:
  // hwnd 0 queues without posting (the owner polls TakeAll).
  WindowMailbox(uint32_t hwnd, uint32_t message) : hwnd_(hwnd), message_(message) {}
  WindowMailbox(const WindowMailbox&) = delete;
  WindowMailbox& operator=(const WindowMailbox&) = delete;

  // Any thread. Never blocks on the receiver.
  void Put(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(item));
    }
    if (hwnd_ != 0) qk::PostMessage(hwnd_, message_, 0, 0);
  }

  // Everything queued, oldest first; the mailbox is empty afterwards.
  std::vector<T> TakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }

  uint32_t hwnd() const { return hwnd_; }
  uint32_t message() const { return message_; }

 private:
  const uint32_t hwnd_;
  const uint32_t message_;
  std::mutex mu_;
  std::deque<T> items_;
};

}  // namespace tesseldesk
