#pragma once
#include <cstdint>
#include <string>

// The schedule of an automatic communication setting: when its next run
// falls, and whether a run is due at a given moment.
//
// Times are 64-bit counts of seconds since 1970-01-01 00:00:00 UTC; their
// calendar fields are read in local time (the process's TZ). Times are built
// from calendar fields as local times whose daylight-saving status is left
// to the system; a day is an exact span of 86 400 seconds, so a step across a
// daylight-saving change moves the clock time by the hour.
namespace tesseldesk {

// The schedule fields of one automatic setting, named as the settings hold
// them (CParamData::CAutoCommParam).
struct AutoScheduleFields {
  int Enable = 0;           // 0: no schedule, nothing is computed
  int Cycle = 0;            // 0 daily, 1 every N days, 2 weekly, 3 monthly
  int WhatEveryDay = 1;     // N of cycle 1: runs are N + 1 days apart
  unsigned Week = 1;        // cycle 2: bit 0 Sunday ... bit 6 Saturday
  int Day = 1;              // cycle 3: day of the month, 1 to 31
  int64_t OpeningDay = 0;   // cycle 1: start date; moved forward to each next run
  int64_t StartTime = 0;    // only its local hour and minute are used
  int RemoteStart = 0;      // 1: runs on remote request only; nothing is logged
  int64_t NextRunTime = 0;  // the result; kept in memory only
};

// NextRunTime of a setting whose schedule cannot give a run: a cycle other
// than 0-3, an every-N-days step of zero or fewer days, no weekday bit, a
// day of the month outside 1-31, or times that do not convert. It lies so far
// ahead that it is never due and never missed, also for plain comparisons.
inline constexpr int64_t kNoNextRunTime = INT64_C(0x3FFFFFFFFFFFFFFF);

enum class ScheduleResult {
  kDisabled,      // Enable is 0: NextRunTime and OpeningDay are unchanged
  kScheduled,     // NextRunTime is the next run (OpeningDay may have moved)
  kNotScheduled,  // NextRunTime is kNoNextRunTime
};

struct NextRunOutcome {
  ScheduleResult result = ScheduleResult::kDisabled;
  // The detail log line to write (level 'D', terminal id 0, code 0) for a
  // scheduled setting that is not remote-started; empty when nothing is
  // logged.
  std::string log_text;
};

// Computes fields.NextRunTime at `now` for setting `index` (0 or 1); for the
// every-N-days cycle OpeningDay moves to the next run once the start date has
// come.
//   daily:       today at H:M, or tomorrow when that is not after now;
//   every N:     OpeningDay's date at H:M, stepped by N + 1 days past now;
//   weekly:      today at H:M when its weekday bit is set and it is ahead,
//                else the first later day (+86 400 s steps) with its bit set;
//   monthly:     day D of this month at H:M while ahead, else day D of the
//                next month; a month without day D gives day D of the month
//                after it.
NextRunOutcome ComputeNextRunTime(int index, AutoScheduleFields& fields, int64_t now);

// The log text for a next run: string 9074 with setting number index + 1
// and the time as string 9075 ("2011年3月7日 8時05分").
std::string NextRunLogText(int index, int64_t next_run_time);

// Where `now` stands against a next run time: ahead of it, inside the
// 60-second due window [next, next + 60), or past the window (missed).
enum class RunWindow { kAhead, kDue, kMissed };
RunWindow ClassifyRunTime(int64_t next_run_time, int64_t now);

}  // namespace tesseldesk
