#include "rapt/refusal_log.h"

#include <cstdio>
#include <utility>

namespace rapt {

RefusalLog::RefusalLog(const qk::Clock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {
  if (!sink_) sink_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

void RefusalLog::Count(Refused what) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_[static_cast<int>(what)];
  const uint64_t now = clock_.NowMs();
  if (!written_ || now - last_ms_ >= kPeriodMs) WriteLocked(now);
}

void RefusalLog::Flush(bool force) {
  std::lock_guard<std::mutex> lock(mu_);
  if (counts_[0] + counts_[1] + counts_[2] == 0) return;
  const uint64_t now = clock_.NowMs();
  if (force || !written_ || now - last_ms_ >= kPeriodMs) WriteLocked(now);
}

int64_t RefusalLog::DueInMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (counts_[0] + counts_[1] + counts_[2] == 0) return -1;
  const uint64_t now = clock_.NowMs();
  if (!written_ || now - last_ms_ >= kPeriodMs) return 0;
  return static_cast<int64_t>(last_ms_ + kPeriodMs - now);
}

void RefusalLog::WriteLocked(uint64_t now) {
  const unsigned long long total = counts_[0] + counts_[1] + counts_[2];
  char line[256];
  std::snprintf(line, sizeof line,
                "Rapt: work queues full: %llu %s refused since the last report "
                "(push requests %llu, store changes %llu, query look-ups %llu)",
                total, total == 1 ? "request" : "requests", (unsigned long long)counts_[0],
                (unsigned long long)counts_[1], (unsigned long long)counts_[2]);
  counts_[0] = counts_[1] = counts_[2] = 0;
  written_ = true;
  last_ms_ = now;
  // Written under the lock: lines keep their order and their counts add up.
  sink_(line);
}

}  // namespace rapt
