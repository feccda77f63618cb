#include "platform/shared_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace qk {

// Not FUTEX_PRIVATE_FLAG: the waiter and the waker are different processes.
void WaitSharedWord(const uint32_t* word, uint32_t expected, int64_t timeout_ms) {
  if (timeout_ms <= 0) return;
  timespec ts{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void WakeSharedWord(const uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace qk
