#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

namespace qk {

// GetTickCount: CLOCK_MONOTONIC in milliseconds, cut to 32 bits (wraps).
uint32_t GetTickCount32();
// The same clock without the cut.
uint64_t MonotonicMs();

// An injectable millisecond clock for code that must be tested with time
// under control. The default reads MonotonicMs.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t NowMs() const;
  uint32_t Tick32() const { return static_cast<uint32_t>(NowMs()); }
  static const Clock& System();
};

// A clock a test moves by hand; other threads may read it meanwhile.
class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t start = 0) : now_(start) {}
  uint64_t NowMs() const override { return now_.load(); }
  void Advance(uint64_t ms) { now_ += ms; }
  void Set(uint64_t ms) { now_ = ms; }

 private:
  std::atomic<uint64_t> now_;
};

}  // namespace qk
