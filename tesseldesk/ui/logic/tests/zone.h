#pragma once
// Local-time tests: a time zone for the life of an object, and wall-clock
// times at a fixed UTC offset computed without the local-time functions.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tesseldesk::testing {

inline constexpr const char* kJst = "JST-9";
inline constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

inline int64_t At(int offset_hours, int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) - offset_hours * 3600;
}
inline int64_t Jst(int y, int mo, int d, int h, int mi, int s = 0) { return At(9, y, mo, d, h, mi, s); }
inline int64_t Cet(int y, int mo, int d, int h, int mi, int s = 0) { return At(1, y, mo, d, h, mi, s); }
inline int64_t Cest(int y, int mo, int d, int h, int mi, int s = 0) { return At(2, y, mo, d, h, mi, s); }

class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tesseldesk::testing
