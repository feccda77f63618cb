#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/param_data.h"

// The schedule sub-page of an automatic setting ("通信開始時刻の設定",
// template 136): whether and when the setting runs. The controller holds the
// sub-page's logic (enabling, validation, load and store); its widget shows
// the controls and reports the operator's clicks and edits.
namespace tesseldesk::ui {

class CTesselDeskDoc;

// Control ids of the schedule sub-page.
enum AutoScheduleControlId : int {
  kIdAutoScheduleGroup = 1081,
  kIdAutoDaily = 1082,        // radio buttons 1082-1085 = Cycle 0-3
  kIdAutoEveryNDays = 1083,
  kIdAutoWeekly = 1084,
  kIdAutoMonthly = 1085,
  kIdAutoEveryN = 1086,       // N of every N days, spin 1087 (1-365)
  kIdAutoEveryNSpin = 1087,
  kIdAutoEveryNLabel = 1088,  // "日おき"
  kIdAutoStartDate = 1089,    // button showing the start date
  kIdAutoWeekGroup = 1090,    // "曜日", hidden
  kIdAutoSunday = 1091,       // check boxes 1091-1097: Sunday .. Saturday
  kIdAutoSaturday = 1097,
  kIdAutoDay = 1098,          // day of the month, spin 1099 (1-31)
  kIdAutoDaySpin = 1099,
  kIdAutoDayLabel = 1100,     // "日"
  kIdAutoHour = 1101,         // spin 1102 (0-23)
  kIdAutoHourSpin = 1102,
  kIdAutoColon = 1103,
  kIdAutoMinute = 1104,       // spin 1105 (0-59)
  kIdAutoMinuteSpin = 1105,
  kIdAutoStartLabel = 1106,   // "に処理を開始します"
  kIdAutoRemoteStart = 1107,  // hidden, as 1108-1110
  kIdAutoPortLabel = 1108,
  kIdAutoListenPort = 1109,
  kIdAutoListenPortSpin = 1110,
  kIdAutoEnable = 1117,       // "指定時間に起動する"
};

// Messages and texts of the schedule sub-page.
enum AutoScheduleTextId : uint32_t {
  kMsgOutOfRange = 7003,      // "%1～%2の範囲で入力してください。"
  kMsgChooseWeekday = 7006,   // "曜日を指定してください。"
  kStrStartDateFormat = 8200,  // "%Y年%#m月%#d日から開始"
};

// Everything the sub-page's controls hold (their data exchange).
struct AutoScheduleControls {
  bool enable = false;           // 1117
  int cycle = -1;                // the ticked radio button - 1082; -1: none
  std::array<bool, 7> week{};    // 1091-1097
  bool remote_start = false;     // 1107
  std::string every_n;           // 1086
  std::string day;               // 1098
  std::string hour;              // 1101
  std::string minute;            // 1104
  std::string port;              // 1109
};

class IAutoScheduleView {
 public:
  virtual ~IAutoScheduleView() = default;
  virtual void WriteControls(const AutoScheduleControls& c) = 0;
  virtual AutoScheduleControls ReadControls() = 0;
  virtual void EnableControl(int id, bool enable) = 0;
  virtual void SetWeekdayCheck(int weekday, bool checked) = 0;
  // The caption of button 1089.
  virtual void SetStartDateText(const std::string& text) = 0;
  // The date dialog opened with `date`: the chosen day, or nullopt.
  virtual std::optional<int64_t> PickDate(int64_t date) = 0;
};

class CAutoScheduleDlg {
 public:
  static constexpr int kTemplateId = 136;

  // The view (the sub-page's widget) must outlive the controller.
  CAutoScheduleDlg(CTesselDeskDoc& doc, IAutoScheduleView& view) : doc_(doc), view_(view) {}
  CAutoScheduleDlg(const CAutoScheduleDlg&) = delete;
  CAutoScheduleDlg& operator=(const CAutoScheduleDlg&) = delete;

  // Shows automatic setting `index` (0 or 1) and clears the document's
  // modified flag.
  void Load(int index);
  // 1 when N is 1-365, the day 1-31, the hour 0-23, the minute 0-59 and a
  // weekday is ticked, whatever the cycle and also when 1117 is unticked;
  // else 0 after the message of the first failure.
  int Validate();
  // The controls into the setting (nothing is saved): Cycle, Week,
  // RemoteStart, Day, ListenPort, WhatEveryDay, StartTime = today at the
  // hour and minute, OpeningDay and InputOpeningDay = the start date, Enable.
  // `now` gives today.
  void Store(int64_t now);
  // The same into `p` (a copy of the setting).
  void StoreInto(CParamData::CAutoCommParam& p, int64_t now);

  // Handlers.
  void OnCycleClicked(int cycle);
  void OnEnableClicked(bool checked);
  void OnWeekdayClicked(int weekday);
  void OnStartDateClicked();
  // An edit changed (1086, 1098, 1101, 1104, 1109) or 1107 was clicked.
  void OnEdited();

  // The ids the enable rule and the cycle table set; tests and the widget's
  // initial state use them.
  static const std::vector<int>& EnableRuleIds();
  // Whether `id` is enabled by the cycle table for `cycle` (ids outside the
  // table: nullopt).
  static std::optional<bool> CycleTableState(int id, int cycle);


 private:
  void ApplyEnableRule(bool enabled, int cycle);
  void ApplyCycleTable(int cycle);
  void ShowStartDate();

  CTesselDeskDoc& doc_;
  IAutoScheduleView& view_;
  int index_ = 0;
  int loaded_cycle_ = 0;
  int64_t start_date_ = 0;
};

}  // namespace tesseldesk::ui
