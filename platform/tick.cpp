/*
 * Reads CLOCK_MONOTONIC in whole milliseconds; the 32-bit tick and the system Clock both come from
 * it, and the tick wraps every 2^32 ms, about 49.7 days.
 */
#include "platform/tick.h"

#include <time.h>

namespace qk {

uint64_t MonotonicMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount32() { return static_cast<uint32_t>(MonotonicMs()); }

uint64_t Clock::NowMs() const { return MonotonicMs(); }

const Clock& Clock::System() {
  static const Clock clock;
  return clock;
}

}  // namespace qk
