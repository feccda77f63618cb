// Next run times of the automatic settings in two zones (one with daylight
// saving), the log line, and the due window.
#include "tesseldesk/ui/logic/auto_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tesseldesk/ui/logic/tests/zone.h"

namespace tesseldesk {
namespace {

using testing::Cest;
using testing::Cet;
using testing::Jst;
using testing::kCet;
using testing::kJst;
using testing::Zone;

// Builds an enabled setting. The cases use cycle 0 for daily, 1 for every N days, 2 for weekly and
// 3 for monthly; every other field keeps its default.
AutoScheduleFields Setting(int cycle, int64_t start_time) {
  AutoScheduleFields f;
  f.Enable = 1;
  f.Cycle = cycle;
  f.StartTime = start_time;
  return f;
}

// One scheduling expectation. tz names the zone that is active while the case is computed.
struct Case {
  const char* what;
  const char* tz;
  AutoScheduleFields fields;
  int64_t now;
  std::optional<int64_t> next;  // nullopt: not scheduled
  int64_t opening_after = -1;   // expected OpeningDay; -1: unchanged
};

// WhatEveryDay holds the step minus one. The cases show n=0 runs every day, n=1 every second day
// and n=365 every 366 days, and n=-1 (a zero step) is refused.
AutoScheduleFields EveryN(int64_t start, int n, int64_t opening) {
  auto f = Setting(1, start);
  f.WhatEveryDay = n;
  f.OpeningDay = opening;
  return f;
}
// week is a bitmask with Sunday in bit 0: kSun=1, kMon=2, kSat=64. Bits above Saturday are not
// weekdays.
AutoScheduleFields Weekly(int64_t start, unsigned week) {
  auto f = Setting(2, start);
  f.Week = week;
  return f;
}
// day is 1..31. A month that lacks the day is skipped, so day 31 seen on 15 April runs on 31 May.
AutoScheduleFields Monthly(int64_t start, int day) {
  auto f = Setting(3, start);
  f.Day = day;
  return f;
}

// Installs the zone, then works on a copy of the fields so the case table stays const. A log line
// is expected exactly when a run is scheduled. With opening_after at -1, OpeningDay must come out
// as it went in.
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  Zone zone(c.tz);
  AutoScheduleFields f = c.fields;
  const int64_t opening_before = f.OpeningDay;
  // The first argument is the setting index. The log line shows the index plus one, so index 1
  // prints [2].
  NextRunOutcome out = ComputeNextRunTime(0, f, c.now);
  if (c.next) {
    EXPECT_EQ(out.result, ScheduleResult::kScheduled);
    // Prints the error in seconds, which makes an hour-long daylight-saving drift easy to spot.
    EXPECT_EQ(f.NextRunTime, *c.next) << "off by " << (f.NextRunTime - *c.next) << " s";
    EXPECT_FALSE(out.log_text.empty());
  } else {
    EXPECT_EQ(out.result, ScheduleResult::kNotScheduled);
    EXPECT_EQ(f.NextRunTime, kNoNextRunTime);
    EXPECT_TRUE(out.log_text.empty());
  }
  EXPECT_EQ(f.OpeningDay, c.opening_after == -1 ? opening_before : c.opening_after);
}

// Any date: only the hour and minute of the start time count.
const int64_t kJst0900 = Jst(2000, 5, 5, 9, 0, 42);

// A run time equal to now counts as passed, so at 09:00:00 the next daily run is tomorrow. For
// every N days, trace the case of 1 March with n=1 (step two days) seen on 6 March at 10:00: runs
// fall on 1, 3, 5 and 7 March, giving 7 March 09:00. OpeningDay then moves to that run. A start
// date still ahead is left as it is.
TEST(AutoSchedule, DailyAndEveryNDays) {
  const Case cases[] = {
      {"daily, a second before", kJst, Setting(0, kJst0900), Jst(2011, 3, 7, 8, 59, 59),
       Jst(2011, 3, 7, 9, 0)},
      {"daily, exactly at the time counts as passed", kJst, Setting(0, kJst0900),
       Jst(2011, 3, 7, 9, 0), Jst(2011, 3, 8, 9, 0)},
      {"daily, into the new year", kJst, Setting(0, kJst0900), Jst(2011, 12, 31, 23, 0),
       Jst(2012, 1, 1, 9, 0)},
      {"daily, into 29 February", kJst, Setting(0, kJst0900), Jst(2012, 2, 28, 10, 0),
       Jst(2012, 2, 29, 9, 0)},
      {"every second day from 1 March; the start date moves to the run", kJst,
       EveryN(kJst0900, 1, Jst(2011, 3, 1, 0, 0)), Jst(2011, 3, 6, 10, 0), Jst(2011, 3, 7, 9, 0),
       Jst(2011, 3, 7, 9, 0)},
      {"every second day, just after a run: the rhythm goes on from it", kJst,
       EveryN(kJst0900, 1, Jst(2011, 3, 7, 9, 0)), Jst(2011, 3, 7, 9, 0, 30), Jst(2011, 3, 9, 9, 0),
       Jst(2011, 3, 9, 9, 0)},
      {"every N days from a start date ahead: the date stays", kJst,
       EveryN(kJst0900, 6, Jst(2011, 4, 1, 15, 20)), Jst(2011, 3, 6, 10, 0), Jst(2011, 4, 1, 9, 0)},
      {"start date today, its time of day passed, the run ahead", kJst,
       EveryN(kJst0900, 3, Jst(2011, 3, 7, 8, 0)), Jst(2011, 3, 7, 8, 30), Jst(2011, 3, 7, 9, 0),
       Jst(2011, 3, 7, 9, 0)},
      {"every 366 days across a leap day", kJst, EveryN(kJst0900, 365, Jst(2011, 3, 1, 0, 0)),
       Jst(2012, 2, 1, 0, 0), Jst(2012, 3, 1, 9, 0), Jst(2012, 3, 1, 9, 0)},
      {"a start date decades back steps at once", kJst, EveryN(kJst0900, 0, Jst(1971, 1, 1, 0, 0)),
       Jst(2011, 3, 7, 12, 0), Jst(2011, 3, 8, 9, 0), Jst(2011, 3, 8, 9, 0)},
  };
  for (const auto& c : cases) Check(c);
}

// Weekly steps forward to the next ticked weekday, including today when the time is still ahead.
// Monthly skips every month without the day; 2100 is a common year, so day 29 in January 2100
// moves on to March.
TEST(AutoSchedule, WeeklyAndMonthly) {
  // 7 March 2011 is a Monday.
  constexpr unsigned kSun = 1, kMon = 2, kSat = 64;
  const Case cases[] = {
      {"weekly, today's bit, ahead", kJst, Weekly(kJst0900, kMon), Jst(2011, 3, 7, 8, 0),
       Jst(2011, 3, 7, 9, 0)},
      {"weekly, only today's bit, passed: next week", kJst, Weekly(kJst0900, kMon),
       Jst(2011, 3, 7, 9, 0), Jst(2011, 3, 14, 9, 0)},
      {"weekly, weekend bits seen on a Monday", kJst, Weekly(kJst0900, kSat | kSun),
       Jst(2011, 3, 7, 8, 0), Jst(2011, 3, 12, 9, 0)},
      {"weekly, Saturday 31 Dec to Sunday", kJst, Weekly(kJst0900, kSun), Jst(2011, 12, 31, 10, 0),
       Jst(2012, 1, 1, 9, 0)},
      {"monthly, day 7 still ahead", kJst, Monthly(kJst0900, 7), Jst(2011, 3, 7, 8, 0),
       Jst(2011, 3, 7, 9, 0)},
      {"monthly, day 7 reached: next month", kJst, Monthly(kJst0900, 7), Jst(2011, 3, 7, 9, 0),
       Jst(2011, 4, 7, 9, 0)},
      {"monthly 31 seen on 15 April", kJst, Monthly(kJst0900, 31), Jst(2011, 4, 15, 12, 0),
       Jst(2011, 5, 31, 9, 0)},
      {"monthly 31 on 30 April", kJst, Monthly(kJst0900, 31), Jst(2011, 4, 30, 12, 0),
       Jst(2011, 5, 31, 9, 0)},
      {"monthly 31, January passed: February lacks it", kJst, Monthly(kJst0900, 31),
       Jst(2011, 1, 31, 10, 0), Jst(2011, 3, 31, 9, 0)},
      {"monthly 30 on 31 January after the time", kJst, Monthly(kJst0900, 30),
       Jst(2011, 1, 31, 10, 0), Jst(2011, 3, 30, 9, 0)},
      {"monthly 29 in February of a common year", kJst, Monthly(kJst0900, 29),
       Jst(2011, 2, 10, 12, 0), Jst(2011, 3, 29, 9, 0)},
      {"monthly 29 in February of a leap year", kJst, Monthly(kJst0900, 29),
       Jst(2012, 2, 10, 12, 0), Jst(2012, 2, 29, 9, 0)},
      {"monthly 30 in February of a leap year", kJst, Monthly(kJst0900, 30),
       Jst(2012, 2, 10, 12, 0), Jst(2012, 3, 30, 9, 0)},
      {"monthly 29 on 29 January passed, 2100 is no leap year", kJst, Monthly(kJst0900, 29),
       Jst(2100, 1, 29, 10, 0), Jst(2100, 3, 29, 9, 0)},
      {"monthly 15 on 20 December", kJst, Monthly(kJst0900, 15), Jst(2011, 12, 20, 12, 0),
       Jst(2012, 1, 15, 9, 0)},
      {"monthly 31 on 31 December passed", kJst, Monthly(kJst0900, 31), Jst(2011, 12, 31, 9, 1),
       Jst(2012, 1, 31, 9, 0)},
  };
  for (const auto& c : cases) Check(c);
}

// Daily and weekly steps add whole 24-hour spans to a run at 09:00 local time. Saturday 28 March
// 09:00 CET plus 86400 s is Sunday 10:00 CEST, and across the change back it becomes 08:00 CET.
// Monthly runs are built from the local date and time, so they stay at 09:00. An every-N run
// computed from a drifted OpeningDay returns to 09:00 on the next computation.
TEST(AutoSchedule, DaySpansAcrossDaylightSaving) {
  // Summer start time: read in local time it is still 09:00.
  const int64_t start = Cest(2026, 7, 1, 9, 0);
  // Clocks go forward on Sunday 29 March 2026 and back on Sunday 25 October.
  const Case cases[] = {
      {"daily, Saturday's run passed: one day later is 10:00 summer time", kCet, Setting(0, start),
       Cet(2026, 3, 28, 10, 0), Cest(2026, 3, 29, 10, 0)},
      {"daily, on the first summer day: today at 09:00 summer time", kCet, Setting(0, start),
       Cest(2026, 3, 29, 8, 0), Cest(2026, 3, 29, 9, 0)},
      {"daily, Saturday before the change back: 08:00 winter time", kCet, Setting(0, start),
       Cest(2026, 10, 24, 10, 0), Cet(2026, 10, 25, 8, 0)},
      {"weekly Sunday seen on Saturday", kCet, Weekly(start, 1), Cet(2026, 3, 28, 10, 0),
       Cest(2026, 3, 29, 10, 0)},
      {"every day from Friday: the step drifts", kCet, EveryN(start, 0, Cet(2026, 3, 27, 0, 0)),
       Cet(2026, 3, 28, 10, 0), Cest(2026, 3, 29, 10, 0), Cest(2026, 3, 29, 10, 0)},
      {"... and the next computation returns to 09:00", kCet,
       EveryN(start, 0, Cest(2026, 3, 29, 10, 0)), Cest(2026, 3, 29, 10, 0, 30),
       Cest(2026, 3, 30, 9, 0), Cest(2026, 3, 30, 9, 0)},
      {"monthly: day 30 of March is built in summer time", kCet, Monthly(start, 30),
       Cet(2026, 3, 15, 12, 0), Cest(2026, 3, 30, 9, 0)},
      {"monthly: November's day 1 is built in winter time", kCet, Monthly(start, 1),
       Cest(2026, 10, 2, 12, 0), Cet(2026, 11, 1, 9, 0)},
  };
  for (const auto& c : cases) Check(c);
}

// Every invalid step, weekday mask, day, cycle or unconvertible start time must give kNotScheduled
// with kNoNextRunTime and no log text.
TEST(AutoSchedule, SchedulesThatCannotRunAreNotScheduled) {
  auto cycle = [](int c) { return Setting(c, kJst0900); };
  const int64_t now = Jst(2011, 3, 7, 12, 0);
  const Case cases[] = {
      {"every N days with a step of zero days", kJst, EveryN(kJst0900, -1, Jst(2011, 3, 1, 0, 0)),
       now, std::nullopt},
      {"every N days with a negative step", kJst, EveryN(kJst0900, -8, Jst(2011, 3, 1, 0, 0)), now,
       std::nullopt},
      {"weekly without a weekday", kJst, Weekly(kJst0900, 0), now, std::nullopt},
      {"weekly with only bits above Saturday", kJst, Weekly(kJst0900, 0x80), now, std::nullopt},
      {"monthly day 0", kJst, Monthly(kJst0900, 0), now, std::nullopt},
      {"monthly day 32", kJst, Monthly(kJst0900, 32), now, std::nullopt},
      {"cycle 4", kJst, cycle(4), now, std::nullopt},
      {"cycle -1", kJst, cycle(-1), now, std::nullopt},
      {"a start time that converts to no date", kJst, Setting(0, INT64_C(0x7FFFFFFFFFFFFFFF)), now,
       std::nullopt},
  };
  for (const auto& c : cases) Check(c);

  // Such a setting is never due and never missed, so it never reaches the
  // skip-and-recompute path that would log every 10 seconds.
  EXPECT_EQ(ClassifyRunTime(kNoNextRunTime, now), RunWindow::kAhead);
  EXPECT_FALSE(kNoNextRunTime <= now || now >= kNoNextRunTime + 60);
}

// A disabled setting leaves NextRunTime and OpeningDay exactly as stored and logs nothing. Once
// enabled with RemoteStart, it is scheduled but still not logged.
TEST(AutoSchedule, DisabledKeepsItsTimesRemoteStartComputesSilently) {
  Zone zone(kJst);
  AutoScheduleFields f = EveryN(kJst0900, 1, Jst(2011, 3, 1, 0, 0));
  f.Enable = 0;
  f.NextRunTime = 12345;
  NextRunOutcome out = ComputeNextRunTime(0, f, Jst(2011, 3, 6, 10, 0));
  EXPECT_EQ(out.result, ScheduleResult::kDisabled);
  EXPECT_EQ(f.NextRunTime, 12345);
  EXPECT_EQ(f.OpeningDay, Jst(2011, 3, 1, 0, 0));
  EXPECT_TRUE(out.log_text.empty());

  f.Enable = 1;
  f.RemoteStart = 1;
  out = ComputeNextRunTime(0, f, Jst(2011, 3, 6, 10, 0));
  EXPECT_EQ(out.result, ScheduleResult::kScheduled);
  EXPECT_EQ(f.NextRunTime, Jst(2011, 3, 7, 9, 0));
  EXPECT_TRUE(out.log_text.empty()) << "a remote-started setting is not logged";
}

// Month, day and hour print without leading zeros, while minutes always have two digits (8時05分,
// 0時00分). Index 1 prints setting [2].
TEST(AutoSchedule, LogLineNamesTheSettingAndTheTimeWithoutLeadingZeros) {
  Zone zone(kJst);
  AutoScheduleFields f = Setting(0, Jst(2011, 1, 1, 8, 5));
  NextRunOutcome out = ComputeNextRunTime(1, f, Jst(2011, 3, 7, 7, 0));
  EXPECT_EQ(out.log_text, "設定[2]の次回データ転送日時 2011年3月7日 8時05分");
  EXPECT_EQ(NextRunLogText(0, Jst(2011, 12, 25, 23, 59)),
            "設定[1]の次回データ転送日時 2011年12月25日 23時59分");
  EXPECT_EQ(NextRunLogText(0, Jst(2012, 1, 1, 0, 0)),
            "設定[1]の次回データ転送日時 2012年1月1日 0時00分");
}

// The due window is [next, next+60): one second before is ahead, and from 60 seconds after, the
// run counts as missed.
TEST(AutoSchedule, DueWindowIsSixtySecondsFromTheRunTime) {
  const int64_t next = Jst(2011, 3, 7, 9, 0);
  struct {
    int64_t now;
    RunWindow expected;
  } cases[] = {
      {next - 1, RunWindow::kAhead},      {next, RunWindow::kDue},
      {next + 59, RunWindow::kDue},       {next + 60, RunWindow::kMissed},
      {next + 86400, RunWindow::kMissed},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyRunTime(next, c.now), c.expected) << c.now - next;
  // Here now - next exceeds the int64 range. The expectation requires the classification to come
  // out as missed anyway.
  EXPECT_EQ(ClassifyRunTime(INT64_MIN, INT64_MAX), RunWindow::kMissed) << "no overflow";
}

}  // namespace
}  // namespace tesseldesk
