#pragma once
// Waiting in the page tests: the test thread is the UI thread, so it keeps
// dispatching its messages while it waits.
#include <chrono>
#include <functional>
#include <thread>

#include "platform/thread_queue.h"

namespace tesseldesk::testing {

// Dispatches the calling thread's messages (and runs `also`, for the
// toolkit's events) until `done` holds; false when it still does not after
// a long wait.
template <class F>
bool PumpUntil(F done, const std::function<void()>& also = nullptr) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    qk::ThreadQueue::Current().PumpPending();
    if (also) also();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tesseldesk::testing
