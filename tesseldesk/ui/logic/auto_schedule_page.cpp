/*
 * Controller logic for the schedule sub-page. Load copies one automatic setting's schedule fields
 * into the view's controls, Validate checks the edited texts, and Store or StoreInto writes the
 * controls back into the setting. Enabling works in two layers: the 1117 box switches a fixed set
 * of controls on or off, and while it is ticked the cycle table decides the cycle-dependent ones.
 * The start date lives in start_date_ from Load until Store and changes only through the date
 * picker. Handlers set the document's modified flag, and Load clears it as its last step.
 */
#include "tesseldesk/ui/logic/auto_schedule_page.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "platform/string_table.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// Button 1089's text when the start date cannot be shown (the template's).
constexpr char kStartDatePrompt[] = "開始日を指定してください。";

// The controls enabled with 1117 and disabled without it.
const std::vector<int> kFollowEnable = {1082, 1083, 1084, 1085, 1086, 1088, 1100, 1101, 1102, 1103, 1104, 1105, 1106};
// The controls disabled without 1117; with it the cycle table decides.
const std::vector<int> kFollowCycle = {1087, 1089, 1090, 1091, 1092, 1093, 1094, 1095, 1096, 1097, 1098, 1099};

// The edits' texts are read as decimal numbers: leading digits, no digits
// gives 0.
int Number(const std::string& text) {
  // Clamping makes an overlong digit string saturate at INT_MAX, so it still fails the range
  // checks instead of wrapping into range.
  return static_cast<int>(std::clamp<long long>(LeadingNumber(text), INT_MIN, INT_MAX));
}

void ShowMessage(const std::string& text) { ShowMessageBox(text, MB_OK | MB_ICONEXCLAMATION); }

// Returns true after showing message 7003 with low and high as %1 and %2; for example, hour text
// "24" against 0 to 23 shows the message and returns true.
bool OutOfRange(const std::string& text, int low, int high) {
  const int v = Number(text);
  if (v >= low && v <= high) return false;
  ShowMessage(qk::strings::FormatPositional(UiText(kMsgOutOfRange), {std::to_string(low), std::to_string(high)}));
  return true;
}

}  // namespace

// Built once on first use: the 13 ids that follow 1117, then the 12 cycle ids, 25 in all.
const std::vector<int>& CAutoScheduleDlg::EnableRuleIds() {
  static const std::vector<int> ids = [] {
    std::vector<int> all = kFollowEnable;
    all.insert(all.end(), kFollowCycle.begin(), kFollowCycle.end());
    return all;
  }();
  return ids;
}

// Cycle 1 enables the N edit, its spin and the start-date button; cycle 3 enables the day edit and
// spin; cycle 2 enables check boxes 1091-1097. For example, id 1093 with cycle 2 gives true and id
// 1086 gives false; 1090 and ids outside the table give nullopt.
std::optional<bool> CAutoScheduleDlg::CycleTableState(int id, int cycle) {
  switch (id) {
    case kIdAutoEveryN:
    case kIdAutoEveryNSpin:
    case kIdAutoStartDate:
      return cycle == 1;
    case kIdAutoDay:
    case kIdAutoDaySpin:
      return cycle == 3;
    default:
      if (id >= kIdAutoSunday && id <= kIdAutoSaturday) return cycle == 2;
      return std::nullopt;
  }
}

// A cycle outside 0-3, such as -1 when no radio button is ticked, leaves every control as it was;
// ids that give nullopt are not touched either.
void CAutoScheduleDlg::ApplyCycleTable(int cycle) {
  if (cycle < 0 || cycle > 3) return;
  for (int id : EnableRuleIds())
    if (auto state = CycleTableState(id, cycle)) view_.EnableControl(id, *state);
}

// The 1117 list goes first so that the table can then override 1086, which is in both lists; when
// unticked, all 25 ids end up disabled.
void CAutoScheduleDlg::ApplyEnableRule(bool enabled, int cycle) {
  for (int id : kFollowEnable) view_.EnableControl(id, enabled);
  if (!enabled) {
    for (int id : kFollowCycle) view_.EnableControl(id, false);
    return;
  }
  ApplyCycleTable(cycle);
}

// Falls back to the template's prompt when start_date_ does not fit time_t or cannot be turned
// into local fields.
void CAutoScheduleDlg::ShowStartDate() {
  const std::time_t t = static_cast<std::time_t>(start_date_);
  std::tm tm{};
  if (static_cast<int64_t>(t) == start_date_ && localtime_r(&t, &tm) != nullptr)
    view_.SetStartDateText(qk::strings::StrftimeMsvc(UiText(kStrStartDateFormat), tm));
  else
    view_.SetStartDateText(kStartDatePrompt);
}

// Any index other than 1 shows setting 0. loaded_cycle_ keeps the raw Cycle so that StoreInto can
// put it back when no radio button is ticked. Hour and minute show as -1 when StartTime does not
// convert.
void CAutoScheduleDlg::Load(int index) {
  index_ = index == 1 ? 1 : 0;
  const CParamData::CAutoCommParam& p = doc_.Params().AutoParam[index_];
  AutoScheduleControls c;
  for (int i = 0; i < 7; ++i) c.week[i] = ((p.Week >> i) & 1) != 0;
  loaded_cycle_ = p.Cycle;
  c.cycle = p.Cycle >= 0 && p.Cycle <= 3 ? p.Cycle : -1;
  c.remote_start = p.RemoteStart != 0;
  c.day = std::to_string(p.Day);
  c.port = std::to_string(p.ListenPort);
  c.every_n = std::to_string(p.WhatEveryDay);
  int hour = -1, minute = -1;
  const std::time_t start = static_cast<std::time_t>(p.StartTime);
  std::tm tm{};
  if (static_cast<int64_t>(start) == p.StartTime && localtime_r(&start, &tm) != nullptr) {
    hour = tm.tm_hour;
    minute = tm.tm_min;
  }
  c.hour = std::to_string(hour);
  c.minute = std::to_string(minute);
  c.enable = p.Enable != 0;
  start_date_ = p.InputOpeningDay;
  view_.WriteControls(c);
  ShowStartDate();
  ApplyEnableRule(c.enable, c.cycle);
  doc_.SetModifiedFlag(false);
}

// All four ranges and the weekday boxes are checked whatever the cycle. The || chain stops at the
// first failure, so only one message appears.
int CAutoScheduleDlg::Validate() {
  const AutoScheduleControls c = view_.ReadControls();
  if (OutOfRange(c.every_n, 1, 365) || OutOfRange(c.day, 1, 31) || OutOfRange(c.hour, 0, 23) ||
      OutOfRange(c.minute, 0, 59))
    return 0;
  if (std::none_of(c.week.begin(), c.week.end(), [](bool b) { return b; })) {
    ShowMessage(UiText(kMsgChooseWeekday));
    return 0;
  }
  return 1;
}

void CAutoScheduleDlg::Store(int64_t now) { StoreInto(doc_.Params().AutoParam[index_], now); }

// Edit texts without leading digits store 0. StartTime takes today's date from now with the
// entered hour and minute and zero seconds; for example, 8 and 5 give today at 08:05:00 local.
// When localtime_r fails or mktime returns -1, StartTime keeps its old value.
void CAutoScheduleDlg::StoreInto(CParamData::CAutoCommParam& p, int64_t now) {
  const AutoScheduleControls c = view_.ReadControls();
  // No radio button ticked (a cycle the file held that none stands for):
  // the stored cycle stays.
  p.Cycle = c.cycle >= 0 ? c.cycle : loaded_cycle_;
  uint8_t week = 0;
  for (int i = 0; i < 7; ++i)
    if (c.week[i]) week = static_cast<uint8_t>(week | (1u << i));
  p.Week = week;
  p.RemoteStart = c.remote_start ? 1 : 0;
  p.Day = Number(c.day);
  p.ListenPort = Number(c.port);
  p.WhatEveryDay = Number(c.every_n);
  const std::time_t today = static_cast<std::time_t>(now);
  std::tm tm{};
  if (localtime_r(&today, &tm) != nullptr) {
    tm.tm_hour = Number(c.hour);
    tm.tm_min = Number(c.minute);
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const std::time_t start = mktime(&tm);
    if (start != static_cast<std::time_t>(-1)) p.StartTime = static_cast<int64_t>(start);
  }
  p.OpeningDay = start_date_;
  p.InputOpeningDay = start_date_;
  p.Enable = c.enable ? 1 : 0;
}

// Only the cycle table is applied; the 1117 list is left as it is.
void CAutoScheduleDlg::OnCycleClicked(int cycle) {
  doc_.SetModifiedFlag(true);
  ApplyCycleTable(cycle);
}

// The cycle comes from the current radio buttons, not from the stored setting.
void CAutoScheduleDlg::OnEnableClicked(bool checked) {
  doc_.SetModifiedFlag(true);
  ApplyEnableRule(checked, view_.ReadControls().cycle);
}

// The click has already changed the box. If it left no weekday ticked, the box is ticked again and
// the modified flag stays as it was.
void CAutoScheduleDlg::OnWeekdayClicked(int weekday) {
  const AutoScheduleControls c = view_.ReadControls();
  if (std::none_of(c.week.begin(), c.week.end(), [](bool b) { return b; })) {
    ShowMessage(UiText(kMsgChooseWeekday));
    view_.SetWeekdayCheck(weekday, true);
    return;
  }
  doc_.SetModifiedFlag(true);
}

// Cancelling the picker changes neither the date, the caption nor the modified flag.
void CAutoScheduleDlg::OnStartDateClicked() {
  std::optional<int64_t> date = view_.PickDate(start_date_);
  if (!date) return;
  start_date_ = *date;
  ShowStartDate();
  doc_.SetModifiedFlag(true);
}

void CAutoScheduleDlg::OnEdited() { doc_.SetModifiedFlag(true); }

}  // namespace tesseldesk::ui
