#include "tesseldesk/ui/logic/auto_schedule.h"

#include <cerrno>
#include <ctime>
#include <optional>

#include "platform/string_table.h"

namespace tesseldesk {
namespace {

constexpr uint32_t kNextRunText = 9074;
constexpr uint32_t kNextRunTimeFormat = 9075;

[[maybe_unused]] const bool kTextsRegistered = [] {
  qk::strings::Register({
      {kNextRunText, "設定[%d]の次回データ転送日時 %s"},
      {kNextRunTimeFormat, "%Y年%#m月%#d日 %#H時%M分"},
  });
  return true;
}();

constexpr int64_t kDaySeconds = 86400;

std::optional<std::tm> LocalFields(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  if (static_cast<int64_t>(tt) != t) return std::nullopt;
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return tm;
}

// A local time from calendar fields (tm_year and tm_mon counting); fields
// beyond their range roll over, daylight saving is left to the system.
std::optional<int64_t> MakeLocal(int tm_year, int tm_mon, int mday, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = tm_year;
  tm.tm_mon = tm_mon;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t t = mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<int64_t> AddDays(int64_t t, int64_t days) {
  int64_t span = 0, sum = 0;
  if (__builtin_mul_overflow(days, kDaySeconds, &span) || __builtin_add_overflow(t, span, &sum))
    return std::nullopt;
  return sum;
}

struct Clock {
  std::tm today;  // local fields of now
  int hour;       // of StartTime
  int minute;
};

std::optional<int64_t> TodayAt(const Clock& c) {
  return MakeLocal(c.today.tm_year, c.today.tm_mon, c.today.tm_mday, c.hour, c.minute);
}

std::optional<int64_t> Daily(const Clock& c, int64_t now) {
  auto next = TodayAt(c);
  if (next && *next <= now) return AddDays(*next, 1);
  return next;
}

// Moves OpeningDay to the result once the start date has come.
std::optional<int64_t> EveryNDays(const Clock& c, AutoScheduleFields& f, int64_t now) {
  const int64_t step_days = static_cast<int64_t>(f.WhatEveryDay) + 1;
  if (step_days <= 0) return std::nullopt;
  auto opening = LocalFields(f.OpeningDay);
  if (!opening) return std::nullopt;
  auto next = MakeLocal(opening->tm_year, opening->tm_mon, opening->tm_mday, c.hour, c.minute);
  if (!next) return std::nullopt;
  if (f.OpeningDay > now && *next > now) return next;  // the start date is still ahead
  if (*next <= now) {
    // The first step past now, without stepping one by one.
    const uint64_t behind = static_cast<uint64_t>(now) - static_cast<uint64_t>(*next);
    const uint64_t steps = behind / static_cast<uint64_t>(step_days * kDaySeconds) + 1;
    int64_t days = 0;
    if (steps > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<int64_t>(steps), step_days, &days))
      return std::nullopt;
    next = AddDays(*next, days);
    if (!next) return std::nullopt;
  }
  f.OpeningDay = *next;
  return next;
}

std::optional<int64_t> Weekly(const Clock& c, unsigned week, int64_t now) {
  const unsigned mask = week & 0x7Fu;
  if (mask == 0) return std::nullopt;
  auto next = TodayAt(c);
  if (!next) return std::nullopt;
  auto fields = LocalFields(*next);
  if (!fields) return std::nullopt;
  if (((mask >> fields->tm_wday) & 1u) && now < *next) return next;
  // Day steps of 86 400 s can meet a weekday twice at a daylight-saving
  // change, so allow two weeks of steps.
  for (int i = 0; i < 14; ++i) {
    next = AddDays(*next, 1);
    if (!next || !(fields = LocalFields(*next))) return std::nullopt;
    if ((mask >> fields->tm_wday) & 1u) return next;
  }
  return std::nullopt;
}

std::optional<int64_t> Monthly(const Clock& c, int day, int64_t now) {
  if (day < 1 || day > 31) return std::nullopt;
  auto next = MakeLocal(c.today.tm_year, c.today.tm_mon, day, c.hour, c.minute);
  auto fields = next ? LocalFields(*next) : std::nullopt;
  if (!fields) return std::nullopt;
  if (fields->tm_mday == day && *next <= now) {
    // Day D of the month after today's (December rolls into January).
    next = MakeLocal(c.today.tm_year, c.today.tm_mon + 1, day, c.hour, c.minute);
    if (!next || !(fields = LocalFields(*next))) return std::nullopt;
  }
  if (fields->tm_mday != day) {
    // The month lacks day D and rolled over: day D of the month it rolled into.
    next = MakeLocal(fields->tm_year, fields->tm_mon, day, c.hour, c.minute);
  }
  return next;
}

}  // namespace

NextRunOutcome ComputeNextRunTime(int index, AutoScheduleFields& fields, int64_t now) {
  NextRunOutcome outcome;
  if (fields.Enable == 0) return outcome;

  std::optional<int64_t> next;
  auto today = LocalFields(now);
  auto start = LocalFields(fields.StartTime);
  if (today && start) {
    const Clock c{*today, start->tm_hour, start->tm_min};
    switch (fields.Cycle) {
      case 0:
        next = Daily(c, now);
        break;
      case 1:
        next = EveryNDays(c, fields, now);
        break;
      case 2:
        next = Weekly(c, fields.Week, now);
        break;
      case 3:
        next = Monthly(c, fields.Day, now);
        break;
      default:
        break;  // no schedule to follow
    }
  }
  if (!next) {
    fields.NextRunTime = kNoNextRunTime;
    outcome.result = ScheduleResult::kNotScheduled;
    return outcome;
  }
  fields.NextRunTime = *next;
  outcome.result = ScheduleResult::kScheduled;
  if (fields.RemoteStart == 0) outcome.log_text = NextRunLogText(index, *next);
  return outcome;
}

std::string NextRunLogText(int index, int64_t next_run_time) {
  auto fields = LocalFields(next_run_time);
  const std::string when =
      fields ? qk::strings::StrftimeMsvc(qk::strings::Load(kNextRunTimeFormat), *fields) : "";
  return qk::strings::Printf(qk::strings::Load(kNextRunText).c_str(), index + 1, when.c_str());
}

RunWindow ClassifyRunTime(int64_t next_run_time, int64_t now) {
  if (now < next_run_time) return RunWindow::kAhead;
  const uint64_t since = static_cast<uint64_t>(now) - static_cast<uint64_t>(next_run_time);
  return since < 60 ? RunWindow::kDue : RunWindow::kMissed;
}

}  // namespace tesseldesk
