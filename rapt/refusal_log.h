#pragma once
// Work Rapt cannot take on because a queue of its worker pools is full is
// never dropped in silence: every refusal is counted, and a line tells how
// many were refused since the line before. At most one line is written a
// period (one second), so a flood of requests does not flood the log: the
// first refusal after a quiet period is told at once, the ones that follow
// within the period are told together once it is over (Flush). The end of
// the program tells through the same sink, in the same form, what it drops
// or leaves running (Write).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/tick.h"

namespace rapt {

enum class Refused : int {
  kPushRequest = 0,  // a terminal's push request
  kStoreChange = 1,  // a push after a store change
  kQueryLookUp = 2,  // the name look-up of a query (which then gets no answer)
};

// Requests by kind (indexed by Refused), as the log's lines count them.
struct WorkCounts {
  uint64_t n[3] = {0, 0, 0};
  uint64_t total() const { return n[0] + n[1] + n[2]; }
};

// "<N> request(s) <what> (push requests a, store changes b, query look-ups
// c)": the body every line of the log has.
std::string DescribeWork(const WorkCounts& counts, const char* what);

class RefusalLog {
 public:
  using Sink = std::function<void(const std::string& line)>;
  static constexpr uint64_t kPeriodMs = 1000;

  // `clock` must outlive the log; an empty `sink` writes to stderr.
  RefusalLog(const qk::Clock& clock, Sink sink);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Counts one refusal; writes the line when none was written for a period.
  void Count(Refused what);
  // Writes the refusals counted since the last line once a period has
  // passed since it (`force`: at once, as at the end).
  void Flush(bool force = false);
  // Milliseconds until Flush has a line to write; -1 when nothing waits.
  int64_t DueInMs() const;
  // Writes `line` to the sink at once, in order with the log's own lines
  // (what the end of the program has to tell).
  void Write(const std::string& line);

 private:
  // REQUIRES: mu_.
  void WriteLocked(uint64_t now);

  const qk::Clock& clock_;
  Sink sink_;
  mutable std::mutex mu_;
  WorkCounts counts_;
  bool written_ = false;   // a line was written (at last_ms_)
  uint64_t last_ms_ = 0;
};

}  // namespace rapt
