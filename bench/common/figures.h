#pragma once
// What the benchmarks print. A figure is never one sample: a ratio is the
// median of at least five interleaved pairs (project, peer, project, peer,
// ...) measured in one run, printed with its minimum and maximum, and every
// target is judged on the median.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qk::bench {

// Pairs taken when the command line does not say.
inline constexpr int kDefaultPairs = 5;

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
  std::size_t count = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.min = v.front();
  s.max = v.back();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return s;
}

enum class Goal { kAtMost, kAtLeast };

// One verdict line, judged on the median:
//   target <label>: min 0.91  median 0.95  max 0.99  (n=5; target >= 0.90) met
inline bool Verdict(const std::string& label, const Spread& s, Goal goal, double target) {
  const bool met = s.count > 0 && (goal == Goal::kAtMost ? s.median <= target : s.median >= target);
  std::printf("target %s: min %.3f  median %.3f  max %.3f  (n=%zu; target %s %.2f) %s\n", label.c_str(), s.min,
              s.median, s.max, s.count, goal == Goal::kAtMost ? "<=" : ">=", target, met ? "met" : "NOT met");
  std::fflush(stdout);
  return met;
}

// "min a  median b  max c" of one measured quantity, for the tables.
inline std::string Describe(const Spread& s, const char* format = "%.3f") {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, s.min);
  std::snprintf(b, sizeof b, format, s.median);
  std::snprintf(c, sizeof c, format, s.max);
  return std::string("min ") + a + "  median " + b + "  max " + c;
}

// The machine's load average, printed at the start and the end of a run so
// every figure comes with the load it was taken under.
inline void PrintLoad(const char* when) {
  char text[128] = "?";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = '\0';
    std::fclose(f);
  }
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  std::printf("load average %s: %s\n", when, t.c_str());
  std::fflush(stdout);
}

}  // namespace qk::bench
