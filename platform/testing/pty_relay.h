#pragma once
// Test tools for COM ports: pty pairs that stand in for serial ports (the
// slave side is the "device", reached through QK_COM_MAP), and a relay that
// joins two pty pairs like a null-modem cable, with line pacing, latency,
// dropped and corrupted bytes, and counters.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qk::testing {

// One pty. The slave stays open here as well, so its line settings live on
// while the port under test closes and reopens it, and nothing echoes
// before the port first sets it raw.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }
  // Line speed the port under test set on the slave (0 when unknown).
  uint32_t SlaveBaud() const;
  // Closes the master: the port under test sees a hang-up ("unplugged").
  void CloseMaster();

  // Master-side helpers for scripted peers.
  bool Write(const void* p, size_t n);
  // Reads what arrives within timeout_ms (stops early once `want` bytes came).
  std::string Read(size_t want, int timeout_ms);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

class PtyRelay {
 public:
  enum Dir { kAtoB = 0, kBtoA = 1 };
  enum class Verdict { kPass, kDrop, kCorrupt };
  // Sees every byte read from a side: direction, its index in that
  // direction (0-based) and the byte.
  using Filter = std::function<Verdict(Dir dir, uint64_t index, uint8_t byte)>;

  struct Options {
    // Deliver bytes at the line rate: 10 bits per byte at `pace_baud`, or at
    // the sending side's speed when it is 0.
    bool pace = false;
    uint32_t pace_baud = 0;
    // Extra delay of every byte.
    int latency_ms = 0;
    // Garble bytes while the two sides run at different speeds, as a real
    // line would.
    bool follow_speed = true;
    // Bytes a direction holds in flight before the sender is made to wait
    // (a line's transmit buffer; writes on the sending side then block).
    size_t max_in_flight = 4096;
  };

  struct Counters {
    uint64_t read = 0;        // bytes taken from the sender
    uint64_t forwarded = 0;   // bytes written to the receiver
    uint64_t dropped = 0;
    uint64_t corrupted = 0;   // by the filter
    uint64_t garbled = 0;     // by a speed mismatch
  };

  PtyRelay();
  explicit PtyRelay(Options options);
  ~PtyRelay();
  PtyRelay(const PtyRelay&) = delete;
  PtyRelay& operator=(const PtyRelay&) = delete;

  bool ok() const { return a_.ok() && b_.ok(); }
  const std::string& PathA() const { return a_.slave_path(); }
  const std::string& PathB() const { return b_.slave_path(); }
  // "COM<a>=<path A>;COM<b>=<path B>" for QK_COM_MAP.
  std::string ComMap(int com_a, int com_b) const;

  // The filter runs on the relay's thread under the relay's lock; setting
  // another (or none) waits for a call under way. A filter that captures
  // anything is installed with ScopedFilter.
  void SetFilter(Filter f);
  void SetOptions(const Options& o);
  Counters Count(Dir d) const;

  // The relay's filter for as long as this lives, or until Clear: both take
  // it away under the relay's lock, so the filter is not called once they
  // have returned. Declare it after what its filter captures (it goes
  // first), since the relay may still carry bytes after the test body, while
  // the ends close. One at a time per relay; `relay` must outlive it.
  class ScopedFilter {
   public:
    ScopedFilter(PtyRelay& relay, Filter f) : relay_(relay) { relay_.SetFilter(std::move(f)); }
    ~ScopedFilter() { Clear(); }
    ScopedFilter(const ScopedFilter&) = delete;
    ScopedFilter& operator=(const ScopedFilter&) = delete;
    void Clear() { relay_.SetFilter(nullptr); }

   private:
    PtyRelay& relay_;
  };

  // Pulls the cable out of one side (its master closes).
  void Unplug(Dir side_of_sender);
  void Stop();

 private:
  struct Pending {
    uint64_t due_us;
    uint8_t byte;
  };
  void Run();
  void Pump(int dir, uint64_t now_us);

  PtyPair a_, b_;
  mutable std::mutex mu_;
  Options opt_;
  Filter filter_;
  Counters count_[2];
  std::deque<Pending> queue_[2];
  uint64_t last_due_us_[2] = {0, 0};
  int unplug_[2] = {0, 0};
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qk::testing
