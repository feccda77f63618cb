#pragma once
// Two link ends on pty pairs joined by the relay, for tests.
#include <atomic>
#include <memory>
#include <string>

#include "commcore/link/com_driver.h"
#include "commcore/link/low_layer.h"
#include "commcore/link/ml_sio_state.h"
#include "platform/com_port_map.h"
#include "platform/testing/pty_relay.h"

namespace qk::link::testing {

constexpr int kComA = 91;
constexpr int kComB = 92;

inline std::shared_ptr<const ComPortMap> MapFor(const qk::testing::PtyRelay& relay) {
  return std::make_shared<ComPortMap>(ComPortMap::Options{"", relay.ComMap(kComA, kComB), "/dev"});
}

// One end of a link: driver, frame protocol and state machine.
struct LinkEnd {
  explicit LinkEnd(std::shared_ptr<const ComPortMap> map) : driver(std::move(map)), ll(&driver), sm(&ll) {
    driver.SetSettleMs(5);
  }
  // Opens the port and starts the framing: 0 or an errno / transport code.
  int Open(int com, uint32_t speed = 115200) {
    int e = driver.Open(uint16_t(com), speed);
    if (e) return e;
    ll.open_speed = speed;
    return ll.StartLink();
  }
  ComDriver driver;
  LowLayer ll;
  ML_SioState sm;
};

// Watches one direction of the relay for link frames and drops the rest of
// chosen frames after their control byte (the receiver sees a broken frame).
// It is the relay's filter for as long as it lives: See runs on the relay's
// thread under the relay's lock, and the filter is taken away under that
// lock before the dropper's state goes, so no See runs on a dropper that is
// gone (the link ends still send while they close, after the test body).
// dropped_frames may be read on any thread.
class FrameDropper {
 public:
  // Drops the `nth` (1-based) frame in direction `dir` whose control byte
  // satisfies `match`. `relay` must outlive the dropper.
  FrameDropper(qk::testing::PtyRelay& relay, qk::testing::PtyRelay::Dir dir, bool (*match)(uint8_t), int nth)
      : match_(match),
        nth_(nth),
        filter_(relay, [this, dir](qk::testing::PtyRelay::Dir d, uint64_t, uint8_t byte) {
          return d == dir ? See(byte) : qk::testing::PtyRelay::Verdict::kPass;
        }) {}
  FrameDropper(const FrameDropper&) = delete;
  FrameDropper& operator=(const FrameDropper&) = delete;

  int dropped_frames() const { return dropped_frames_.load(); }

 private:
  qk::testing::PtyRelay::Verdict See(uint8_t b) {
    using V = qk::testing::PtyRelay::Verdict;
    if (b == 0xC0) {
      pos_ = 0;
      escaped_ = false;
      dropping_ = false;
      return V::kPass;
    }
    if (dropping_) {
      if (b == 0xC1) dropping_ = false;
      return V::kDrop;
    }
    if (pos_ < 0) return V::kPass;
    if (b == 0x7D) {
      escaped_ = true;
      return V::kPass;
    }
    uint8_t v = escaped_ ? uint8_t(b ^ 0x20) : b;
    escaped_ = false;
    if (b == 0xC1) {
      pos_ = -1;
      return V::kPass;
    }
    if (pos_++ == 1 && match_(v) && ++seen_ == nth_) {
      dropping_ = true;
      ++dropped_frames_;
    }
    return V::kPass;
  }

  bool (*match_)(uint8_t);
  int nth_;
  int seen_ = 0;
  int pos_ = -1;
  bool escaped_ = false;
  bool dropping_ = false;
  std::atomic<int> dropped_frames_{0};
  // Last: installed once the state above is set, taken away before it goes.
  qk::testing::PtyRelay::ScopedFilter filter_;
};

}  // namespace qk::link::testing
