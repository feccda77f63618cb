/*
 * Keeps a process-wide map from id to text behind a mutex, and provides three formatters: printf
 * into a std::string, FormatPositional for %1 to %99 inserts, and StrftimeMsvc. StrftimeMsvc walks
 * the strftime format itself so that the '#' flag can be honoured. Format scans for '%', an
 * optional '#' and a conversion letter. Conversion writes each field, calling Format back for
 * compound forms such as %D and %c.
 */
#include "platform/string_table.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace qk::strings {
namespace {

// texts is read and written only while mu is held.
struct Table {
  std::mutex mu;
  std::unordered_map<uint32_t, std::string> texts;
};

Table& TheTable() {
  static Table* t = new Table;  // never destroyed: static registrations may outlive main
  return *t;
}

constexpr const char* kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};
constexpr const char* kMonShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonLong[] = {"January", "February", "March",     "April",
                                    "May",     "June",     "July",      "August",
                                    "September", "October", "November", "December"};

// An out-of-range index gives "?" instead of reading past the array, as with tm_mon 12.
const char* Pick(const char* const* names, int n, int i) {
  return (i >= 0 && i < n) ? names[i] : "?";
}

// `value` in at least `width` digits, or without padding when `no_pad`.
void Num(std::string& out, long long value, int width, bool no_pad, char pad = '0') {
  // Digits come from the magnitude, and the sign goes before the padding: -5 at width 2 gives
  // "-05", so width counts digits only.
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (!no_pad) {
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out += pad;
  }
  out += digits;
}

bool IsLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ISO 8601 week number and week-based year of `tm`.
void IsoWeek(const std::tm& tm, long long& year, long long& week) {
  year = static_cast<long long>(tm.tm_year) + 1900;
  long long wday = ((tm.tm_wday % 7) + 7) % 7;
  long long yday = tm.tm_yday;
  long long iso_wday = (wday + 6) % 7;  // Monday 0
  // The ISO formula on a 0-based day. If day 0 is a Friday (iso_wday 4), this gives 6/7 = 0, and
  // the branch below makes it week (0+365-4+10)/7 = 53 of the previous year.
  long long w = (yday - iso_wday + 10) / 7;
  if (w < 1) {
    --year;
    long long prev_days = IsLeap(year) ? 366 : 365;
    w = (yday + prev_days - iso_wday + 10) / 7;
  } else {
    long long days = IsLeap(year) ? 366 : 365;
    // The day number of this week's Thursday. If it is past the year's end, the week is week 1 of
    // next year: yday 364 on a Monday in a 365-day year gives 367 ≥ 365.
    if (yday - iso_wday + 3 >= days) {  // Thursday of this week is in next year
      ++year;
      w = 1;
    }
  }
  week = w;
}

void Format(std::string& out, std::string_view fmt, const std::tm& tm);

void Conversion(std::string& out, char c, bool alt, const std::tm& tm) {
  // Fields widened so that out-of-range values cannot overflow.
  const long long hour = tm.tm_hour, yday = tm.tm_yday, wday = tm.tm_wday;
  const long long year = tm.tm_year + 1900LL;
  // Hour 0 shows as 12 and hour 13 as 1.
  const long long hour12 = hour % 12 == 0 ? 12 : hour % 12;
  switch (c) {
    case 'a': out += Pick(kDayShort, 7, tm.tm_wday); break;
    case 'A': out += Pick(kDayLong, 7, tm.tm_wday); break;
    case 'b':
    case 'h': out += Pick(kMonShort, 12, tm.tm_mon); break;
    case 'B': out += Pick(kMonLong, 12, tm.tm_mon); break;
    // The C locale's forms: short "MM/dd/yy", long "dddd, MMMM dd, yyyy", time
    // "HH:mm:ss"; '#' picks the long date and pads as the form says.
    case 'c': Format(out, alt ? "%A, %B %d, %Y %H:%M:%S" : "%m/%d/%y %H:%M:%S", tm); break;
    case 'C': Num(out, year / 100, 2, alt); break;
    case 'd': Num(out, tm.tm_mday, 2, alt); break;
    case 'D': Format(out, "%m/%d/%y", tm); break;
    // Same as %d but padded with a space.
    case 'e': Num(out, tm.tm_mday, 2, alt, ' '); break;
    case 'F': Format(out, "%Y-%m-%d", tm); break;
    case 'g':
    case 'G': {
      long long y, w;
      IsoWeek(tm, y, w);
      if (c == 'g') {
        // Adding 100 before the second % keeps the two digits non-negative for years below zero.
        Num(out, ((y % 100) + 100) % 100, 2, false);
      } else {
        Num(out, y, 4, false);
      }
      break;
    }
    case 'H': Num(out, tm.tm_hour, 2, alt); break;
    case 'I': Num(out, hour12, 2, alt); break;
    case 'j': Num(out, yday + 1, 3, alt); break;
    case 'm': Num(out, tm.tm_mon + 1LL, 2, alt); break;
    case 'M': Num(out, tm.tm_min, 2, alt); break;
    case 'n': out += '\n'; break;
    case 'p': out += hour < 12 ? "AM" : "PM"; break;
    case 'r': Format(out, "%I:%M:%S %p", tm); break;
    case 'R': Format(out, "%H:%M", tm); break;
    case 'S': Num(out, tm.tm_sec, 2, alt); break;
    case 't': out += '\t'; break;
    case 'T': Format(out, "%H:%M:%S", tm); break;
    case 'u': Num(out, wday == 0 ? 7 : wday, 1, false); break;
    // Weeks start on Sunday, and days before the first Sunday are week 0: yday 0 on a Wednesday
    // gives (0+7-3)/7 = 0.
    case 'U': Num(out, (yday + 7 - wday) / 7, 2, alt); break;
    case 'V': {
      long long y, w;
      IsoWeek(tm, y, w);
      Num(out, w, 2, alt);
      break;
    }
    case 'w': Num(out, wday, 1, alt); break;
    // (wday+6)%7 counts days since Monday, giving Monday-based weeks.
    case 'W': Num(out, (yday + 7 - (wday + 6) % 7) / 7, 2, alt); break;
    case 'x': Format(out, alt ? "%A, %B %d, %Y" : "%m/%d/%y", tm); break;
    case 'X': Format(out, "%H:%M:%S", tm); break;
    case 'y': Num(out, (year % 100 + 100) % 100, 2, alt); break;
    case 'Y': Num(out, year, 4, alt); break;
    case 'z':
    case 'Z': {
      char buf[64];
      // Time-zone fields are left to the system strftime; if the result does not fit in 64 bytes,
      // n is 0 and nothing is added.
      const char f[] = {'%', c, '\0'};
      std::size_t n = std::strftime(buf, sizeof buf, f, &tm);
      out.append(buf, n);
      break;
    }
    case '%': out += '%'; break;
    default:
      // An unknown conversion is kept as written, '#' included.
      out += '%';
      if (alt) out += '#';
      out += c;
  }
}

void Format(std::string& out, std::string_view fmt, const std::tm& tm) {
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // A '%' at the very end is copied as text.
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    std::size_t j = i + 1;
    bool alt = fmt[j] == '#';
    if (alt) ++j;
    if (j >= fmt.size()) {  // "%#" at the end: kept as text
      out.append(fmt.substr(i));
      break;
    }
    Conversion(out, fmt[j], alt, tm);
    // Skips past the conversion letter; the loop's ++i then moves on to the next character.
    i = j;
  }
}

}  // namespace

void Register(std::initializer_list<Entry> entries) { Register(entries.begin(), entries.size()); }

void Register(const Entry* entries, std::size_t count) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  for (std::size_t i = 0; i < count; ++i) {
    // A null text is stored as empty, and a repeated id overwrites the earlier text.
    t.texts[entries[i].id] = entries[i].text ? entries[i].text : "";
  }
}

std::string Load(uint32_t id) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.texts.find(id);
  // A copy is returned, so the text stays valid after the lock is released.
  return it == t.texts.end() ? std::string() : it->second;
}

std::string Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  char small[256];
  // The first pass writes into a 256-byte buffer and returns the full length needed; ap2 is kept
  // because this call uses up ap.
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    // One extra byte for the terminator, trimmed afterwards: a 300-character result takes this
    // second pass.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string FormatPositional(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(fmt.size());
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    char d = fmt[i + 1];
    if (d == '%') {
      out += '%';
      ++i;
      continue;
    }
    // "%0" or "%x" emits the '%', and the next character is handled normally.
    if (d < '1' || d > '9') {  // not an insert: kept as text
      out += c;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(d - '0');
    i += 1;
    // At most one more digit is read: "%123" inserts argument 12, then the text "3".
    if (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') {
      n = n * 10 + static_cast<std::size_t>(fmt[i + 1] - '0');
      i += 1;
    }
    // The first digit is 1 to 9, so n is at least 1; numbers past the end of args insert nothing.
    if (n <= args.size()) out += args[n - 1];
  }
  return out;
}

std::string StrftimeMsvc(std::string_view fmt, const std::tm& tm) {
  std::string out;
  Format(out, fmt, tm);
  return out;
}

}  // namespace qk::strings
