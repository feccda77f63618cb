#pragma once
#include <cstdint>

namespace qk {

// The MSVC run-time's rand(): seed = seed*214013+2531011, value (seed>>16)&0x7FFF.
// One object per use; never the C library's global generator.
class MsvcRand {
 public:
  explicit MsvcRand(uint32_t seed = 1) : seed_(seed) {}
  void Seed(uint32_t seed) { seed_ = seed; }
  int Next() {
    seed_ = seed_ * 214013u + 2531011u;
    return static_cast<int>((seed_ >> 16) & 0x7FFF);
  }

 private:
  uint32_t seed_;
};

}  // namespace qk
