/*
 * Implements the refusal log. Count, Flush, DueInMs and Write share one mutex that guards the
 * per-kind counts, whether a line was ever written, and when the last one was. WriteLocked turns
 * the counts into a line, clears them and starts a new period. DueInMs tells a caller's timer how
 * long to wait before calling Flush.
 */
#include "rapt/refusal_log.h"

#include <cstdio>
#include <utility>

namespace rapt {

std::string DescribeWork(const WorkCounts& c, const char* what) {
  const unsigned long long total = c.total();
  char text[256];
  // The text is cut at 255 characters. A single refusal reads "1 request ..." and any other total
  // reads "N requests ...".
  std::snprintf(text, sizeof text,
                "%llu %s %s (push requests %llu, store changes %llu, query look-ups %llu)", total,
                total == 1 ? "request" : "requests", what, (unsigned long long)c.n[0],
                (unsigned long long)c.n[1], (unsigned long long)c.n[2]);
  return text;
}

RefusalLog::RefusalLog(const qk::Clock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {
  if (!sink_) sink_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

void RefusalLog::Count(Refused what) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.n[static_cast<int>(what)];
  const uint64_t now = clock_.NowMs();
  // Before any line has been written, the first refusal is reported at once.
  if (!written_ || now - last_ms_ >= kPeriodMs) WriteLocked(now);
}

void RefusalLog::Flush(bool force) {
  std::lock_guard<std::mutex> lock(mu_);
  // With nothing counted, no line is written, even when forced.
  if (counts_.total() == 0) return;
  const uint64_t now = clock_.NowMs();
  if (force || !written_ || now - last_ms_ >= kPeriodMs) WriteLocked(now);
}

int64_t RefusalLog::DueInMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (counts_.total() == 0) return -1;
  const uint64_t now = clock_.NowMs();
  if (!written_ || now - last_ms_ >= kPeriodMs) return 0;
  // Example: if the last line was at 5000 and it is now 5300, the result is 700.
  return static_cast<int64_t>(last_ms_ + kPeriodMs - now);
}

void RefusalLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

void RefusalLog::WriteLocked(uint64_t now) {
  const std::string line =
      "Rapt: work queues full: " + DescribeWork(counts_, "refused since the last report");
  // The counts are cleared before the sink runs, so a refusal counted after this is carried into
  // the next line.
  counts_ = WorkCounts{};
  written_ = true;
  last_ms_ = now;
  // Written under the lock: lines keep their order and their counts add up.
  sink_(line);
}

}  // namespace rapt
