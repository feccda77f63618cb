// The three sub-pages of an automatic setting with fake widgets: loading and
// storing, the enabling tables, validation, the target list and its
// registration round trip, the command list, compression and dropped files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tesseldesk/engine/tests/fake_units.h"
#include "tesseldesk/ui/logic/auto_command_page.h"
#include "tesseldesk/ui/logic/auto_schedule_page.h"
#include "tesseldesk/ui/logic/auto_target_page.h"
#include "tesseldesk/ui/logic/target_check_list.h"
#include "tesseldesk/ui/logic/tests/auto_page_fakes.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/logic/tests/zone.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::Cmd;
using tesseldesk::testing::Jst;
using tesseldesk::testing::Target;
using tesseldesk::testing::Zone;

// Select defaults to 1, a ticked target.
SCommTarget Selected(uint16_t kind, const std::string& name, int select = 1) {
  SCommTarget t = Target(kind, name);
  t.Select = select;
  return t;
}

// The members initialise in declaration order. sandbox must come before doc, which reads the
// sandbox settings path, and doc and views must come before the three pages that take them.
class SubPages : public ::testing::Test {
 protected:
  CParamData::CAutoCommParam& Setting(int i = 0) { return doc.Params().AutoParam[i]; }
  // Keeps only the message texts of the prompts and drops their box types.
  std::vector<std::string> Asked() const {
    std::vector<std::string> out;
    for (const auto& [text, type] : sandbox.prompter->asked) out.push_back(text);
    return out;
  }
  void ClearAsked() { sandbox.prompter->asked.clear(); }
  // Creates the folder under the sandbox root and returns it with a trailing slash, the form the
  // pages store.
  std::string Folder(const std::string& name) {
    std::string path = sandbox.box.root() + "/" + name;
    qk::paths::MakeFolders(path);
    return path + "/";
  }
  // Writes one byte so the path exists as a regular file. The path is returned so it can be used
  // inline in a drop list.
  std::string File(const std::string& path) {
    std::ofstream(path) << "x";
    return path;
  }

  testing::ViewSandbox sandbox;
  CTesselDeskDoc doc{sandbox.SettingsPath()};
  testing::FakeAutoViews views;
  CAutoScheduleDlg schedule{doc, views.schedule};
  CAutoSetCommDlg targets{doc, nullptr, views.targets};
  CAutoSelFileDlg commands{doc, views.commands};
};

// ------------------------------------------------------------ schedule

TEST_F(SubPages, ScheduleLoadShowsTheSettingAndStoreWritesItBack) {
  // The JST zone makes the Jst() times match the shown hour, minute and date text.
  Zone zone(tesseldesk::testing::kJst);
  CParamData::CAutoCommParam& p = Setting(1);
  p.Enable = 1;
  p.Cycle = 2;
  p.WhatEveryDay = 6;
  p.Week = 0x22;  // Monday and Friday
  p.Day = 31;
  p.StartTime = Jst(2011, 3, 7, 8, 5);
  p.InputOpeningDay = Jst(2011, 3, 7, 0, 0);
  p.OpeningDay = Jst(2011, 5, 1, 8, 5);
  p.RemoteStart = 1;
  p.ListenPort = 10001;
  // Set on purpose so the test shows that Load clears it.
  doc.SetModifiedFlag(true);

  schedule.Load(1);
  const AutoScheduleControls& c = views.schedule.controls;
  EXPECT_TRUE(c.enable);
  EXPECT_EQ(c.cycle, 2);
  // 0x22 sets bit 1 (Monday) and bit 5 (Friday), which appear as indexes 1 and 5 of the week
  // array.
  EXPECT_EQ(c.week, (std::array<bool, 7>{false, true, false, false, false, true, false}));
  EXPECT_EQ(c.every_n, "6");
  EXPECT_EQ(c.day, "31");
  EXPECT_EQ(c.hour, "8");
  EXPECT_EQ(c.minute, "5");
  EXPECT_EQ(c.port, "10001");
  EXPECT_TRUE(c.remote_start);
  // MSVC's "%#m" and "%#d": no leading zeros.
  EXPECT_EQ(views.schedule.start_date_text, "2011年3月7日から開始");
  EXPECT_FALSE(doc.IsModified());

  views.schedule.controls.hour = "23";
  views.schedule.controls.minute = "59";
  views.schedule.controls.cycle = 0;
  views.schedule.controls.week = {true, false, false, false, false, false, false};
  views.schedule.controls.enable = false;
  // The argument is the current time. StartTime becomes that day at the entered 23:59, and
  // OpeningDay is reset from InputOpeningDay (7 March), replacing the earlier 1 May.
  schedule.Store(Jst(2011, 4, 1, 10, 0));
  EXPECT_EQ(p.StartTime, Jst(2011, 4, 1, 23, 59));  // today at the entered time
  EXPECT_EQ(p.Cycle, 0);
  EXPECT_EQ(p.Week, 1);
  EXPECT_EQ(p.OpeningDay, Jst(2011, 3, 7, 0, 0));  // the start date again
  EXPECT_EQ(p.InputOpeningDay, Jst(2011, 3, 7, 0, 0));
  EXPECT_EQ(p.Enable, 0);  // never started from the schedule
  // These fields come back unchanged because their controls still hold the loaded values.
  EXPECT_EQ(p.RemoteStart, 1);
  EXPECT_EQ(p.ListenPort, 10001);
  EXPECT_EQ(p.WhatEveryDay, 6);
  EXPECT_EQ(p.Day, 31);
}

TEST_F(SubPages, ScheduleEnablingFollowsTheBoxAndTheCycle) {
  Setting().Enable = 1;
  // With Enable ticked, each cycle enables only its own group: the every-N edit, its spin and the
  // start date for cycle 1, the weekday boxes for 2, the day edit and spin for 3. Every other rule
  // id stays enabled.
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    Setting().Cycle = cycle;
    schedule.Load(0);
    for (int id : CAutoScheduleDlg::EnableRuleIds()) {
      if (id == kIdAutoWeekGroup) continue;  // hidden; only ever disabled
      bool expected = true;
      if (id == kIdAutoEveryN || id == kIdAutoEveryNSpin || id == kIdAutoStartDate) expected = cycle == 1;
      if (id >= kIdAutoSunday && id <= kIdAutoSaturday) expected = cycle == 2;
      if (id == kIdAutoDay || id == kIdAutoDaySpin) expected = cycle == 3;
      EXPECT_EQ(views.schedule.enabled.at(id), expected) << id;
    }
  }
  views.schedule.controls.enable = false;
  // Unticking Enable disables every rule id and marks the document modified.
  schedule.OnEnableClicked(false);
  EXPECT_TRUE(doc.IsModified());
  for (int id : CAutoScheduleDlg::EnableRuleIds()) EXPECT_FALSE(views.schedule.enabled.at(id)) << id;

  views.schedule.controls.enable = true;
  schedule.OnEnableClicked(true);  // monthly is still ticked
  EXPECT_TRUE(views.schedule.enabled.at(kIdAutoDay));
  EXPECT_FALSE(views.schedule.enabled.at(kIdAutoSunday));
  // Switching the cycle swaps the enabled groups at once without reloading.
  schedule.OnCycleClicked(2);
  EXPECT_FALSE(views.schedule.enabled.at(kIdAutoDay));
  EXPECT_TRUE(views.schedule.enabled.at(kIdAutoSunday));
}

// Each case starts from valid controls with cycle 0 and breaks one field. Fields of other cycles
// are still checked, so N=0 fails on a daily schedule.
TEST_F(SubPages, ScheduleValidationChecksEveryFieldWhateverTheCycle) {
  struct Case {
    const char* what;
    void (*change)(AutoScheduleControls&);
    const char* message;  // nullptr: valid
  } cases[] = {
      {"valid, unticked", [](AutoScheduleControls&) {}, nullptr},
      {"N 0 in the disabled edit", [](AutoScheduleControls& c) { c.every_n = "0"; },
       "1～365の範囲で入力してください。"},
      {"N 366", [](AutoScheduleControls& c) { c.every_n = "366"; }, "1～365の範囲で入力してください。"},
      {"N without digits", [](AutoScheduleControls& c) { c.every_n = "x"; }, "1～365の範囲で入力してください。"},
      {"day 32", [](AutoScheduleControls& c) { c.day = "32"; }, "1～31の範囲で入力してください。"},
      {"hour 24", [](AutoScheduleControls& c) { c.hour = "24"; }, "0～23の範囲で入力してください。"},
      {"no start time", [](AutoScheduleControls& c) { c.hour = "-1"; }, "0～23の範囲で入力してください。"},
      {"minute 60", [](AutoScheduleControls& c) { c.minute = "60"; }, "0～59の範囲で入力してください。"},
      {"no weekday", [](AutoScheduleControls& c) { c.week = {}; }, "曜日を指定してください。"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClearAsked();
    AutoScheduleControls c;
    c.cycle = 0;
    c.every_n = "1";
    c.day = "1";
    c.hour = "0";
    c.minute = "0";
    c.week[0] = true;
    k.change(c);
    views.schedule.controls = c;
    // Validate returns 1 when valid and 0 otherwise, and each failure prompts exactly one message.
    EXPECT_EQ(schedule.Validate(), k.message ? 0 : 1);
    EXPECT_EQ(Asked(), k.message ? std::vector<std::string>{k.message} : std::vector<std::string>{});
  }
}

// When the click leaves no weekday ticked, the controller re-ticks the clicked box, warns, and
// does not mark the document modified.
TEST_F(SubPages, ScheduleUntickingTheLastWeekdayIsRefused) {
  views.schedule.controls.week = {};  // the operator unticked Wednesday, the only one
  schedule.OnWeekdayClicked(3);
  EXPECT_EQ(Asked(), std::vector<std::string>{"曜日を指定してください。"});
  EXPECT_TRUE(views.schedule.controls.week[3]);
  EXPECT_FALSE(doc.IsModified());

  ClearAsked();
  views.schedule.controls.week = {false, true, false, false, false, false, false};
  schedule.OnWeekdayClicked(3);  // Monday remains
  EXPECT_TRUE(Asked().empty());
  EXPECT_TRUE(doc.IsModified());
}

// A cancelled picker opened at InputOpeningDay changes neither the text nor the modified flag.
TEST_F(SubPages, ScheduleStartDateComesFromTheDateDialog) {
  Zone zone(tesseldesk::testing::kJst);
  Setting().InputOpeningDay = Jst(2011, 3, 7, 0, 0);
  schedule.Load(0);
  schedule.OnStartDateClicked();  // cancelled
  EXPECT_EQ(views.schedule.picked_from, Jst(2011, 3, 7, 0, 0));
  EXPECT_FALSE(doc.IsModified());

  views.schedule.pick = Jst(2012, 1, 9, 0, 0);
  schedule.OnStartDateClicked();
  EXPECT_EQ(views.schedule.start_date_text, "2012年1月9日から開始");
  EXPECT_TRUE(doc.IsModified());
  // Store copies the picked date into both OpeningDay and InputOpeningDay.
  schedule.Store(Jst(2011, 4, 1, 10, 0));
  EXPECT_EQ(Setting().OpeningDay, Jst(2012, 1, 9, 0, 0));
  EXPECT_EQ(Setting().InputOpeningDay, Jst(2012, 1, 9, 0, 0));
}

// ------------------------------------------------------------- targets

TEST_F(SubPages, TargetLoadShowsRowsTypesAndFolders) {
  CParamData::CAutoCommParam& p = Setting();
  p.targets = {Selected(QKPORT_COM, "COM1"), Selected(QKPORT_MODEM115K, "MODEM(COM3)", 0),
               Selected(QKPORT_USB, "USB(COM5)"), Selected(QKPORT_LAN, "192.168.10.50", 0),
               Selected(QKPORT_RF, "HANDY"), Selected(QKPORT_MODEM, "COM7", 0), Selected(QKPORT_RFSV, "X", 0)};
  p.RecvDir = "/data/recv";
  p.SendDir = "";
  p.ExistSubRecvDir = 1;
  p.ExistSubSendDir = 0;
  p.LoadedExistSubSendDir = 1;  // out of step with the box
  p.GetSameFile = 2;
  doc.SetModifiedFlag(true);
  targets.Load(0);

  std::vector<std::string> names, types;
  std::vector<bool> checks;
  for (const TargetRow& r : views.targets.rows) {
    names.push_back(r.name);
    types.push_back(r.type);
    checks.push_back(r.checked);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"COM1", "MODEM(COM3)", "USB(COM5)", "192.168.10.50", "HANDY", "COM7", "X"}));
  // COM, MODEM115K and MODEM targets all show the COM type; USB and LAN show their own names, RF
  // shows the wireless label, and RFSV shows an empty type.
  EXPECT_EQ(types, (std::vector<std::string>{"COM", "COM", "USB", "LAN", "無線", "COM", ""}));
  EXPECT_EQ(checks, (std::vector<bool>{true, false, true, false, true, false, false}));
  // Folders gain a trailing slash, but an empty folder stays empty rather than becoming "/".
  EXPECT_EQ(views.targets.controls.recv_dir, "/data/recv/");
  EXPECT_EQ(views.targets.controls.send_dir, "");  // never the root folder
  EXPECT_TRUE(views.targets.controls.recv_sub);
  EXPECT_FALSE(views.targets.controls.send_sub);
  EXPECT_EQ(views.targets.controls.same_file, 2);
  // Load copies the send sub-folder box into LoadedExistSubSendDir, so the command dialog sees the
  // box's value (0) rather than the stale 1.
  EXPECT_EQ(p.LoadedExistSubSendDir, 0);  // the command dialog follows the box
  EXPECT_FALSE(doc.IsModified());
}

TEST_F(SubPages, TargetClicksAndThePopupMenuSetChecks) {
  Setting().targets = {Selected(QKPORT_COM, "COM1", 0), Selected(QKPORT_RF, "HANDY", 0)};
  targets.Load(0);
  // Each click toggles both the displayed row and Rows()[i].Select and marks the document
  // modified.
  targets.OnItemClicked(1);
  EXPECT_TRUE(views.targets.rows[1].checked);
  EXPECT_EQ(targets.Rows()[1].Select, 1);
  EXPECT_TRUE(doc.IsModified());
  targets.OnItemClicked(1);
  EXPECT_FALSE(views.targets.rows[1].checked);

  int count_while_open = -1;
  // The count is 1 while the menu is tracked and 0 afterwards, so the controller brackets tracking
  // with the document's popup count.
  views.targets.on_menu = [&] { count_while_open = doc.PopupMenuCount(); };
  views.targets.menu_choice = kCmdCheckAllTargets;
  targets.OnContextMenu();
  EXPECT_EQ(count_while_open, 1);
  EXPECT_EQ(doc.PopupMenuCount(), 0);
  EXPECT_TRUE(views.targets.rows[0].checked && views.targets.rows[1].checked);
  views.targets.menu_choice = kCmdUncheckAllTargets;
  targets.OnContextMenu();
  EXPECT_FALSE(views.targets.rows[0].checked || views.targets.rows[1].checked);
}

// Checks run in order: a ticked target, then the receive folder (empty, a file, a reserved name),
// then the send folder. A path that does not exist yet passes.
TEST_F(SubPages, TargetValidationChecksTargetsThenBothFolders) {
  const std::string dir = Folder("dir");
  const std::string file = File(sandbox.box.root() + "/plain.txt");
  struct Case {
    bool checked;
    std::string recv, send;
    const char* message;
  } cases[] = {
      {false, dir, dir, "接続先を指定してください。"},
      {true, "", dir, "受信フォルダのパスを指定してください。"},
      {true, file, dir, "受信フォルダの指定に誤りがあります。"},
      {true, dir + "CON/", dir, "受信フォルダの指定に誤りがあります。"},
      {true, dir, "", "送信フォルダのパスを指定してください。"},
      {true, dir, file + "/", "送信フォルダの指定に誤りがあります。"},
      {true, "not/yet/made", dir, nullptr},  // made when files arrive
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.recv + " " + k.send);
    ClearAsked();
    Setting().targets = {Selected(QKPORT_COM, "COM1", k.checked ? 1 : 0)};
    targets.Load(0);
    views.targets.controls.recv_dir = k.recv;
    views.targets.controls.send_dir = k.send;
    EXPECT_EQ(targets.Validate(), k.message ? 0 : 1);
    EXPECT_EQ(Asked(), k.message ? std::vector<std::string>{k.message} : std::vector<std::string>{});
  }
}

TEST_F(SubPages, TargetStoreWritesFullFoldersOptionsAndTheCheckedList) {
  SCommTarget handy = Selected(QKPORT_RF, "HANDY", 0);
  handy.head.port = 5000;
  Setting().targets = {Selected(QKPORT_COM, "COM1"), handy};
  targets.Load(0);
  targets.OnItemClicked(0);
  targets.OnItemClicked(1);
  // The fields are in the order recv_dir, send_dir, recv_sub, send_sub, same_file, as the stored
  // values below show.
  views.targets.controls = {"in/../recv", "/abs/out", true, false, 1};
  // The two clicks toggled COM1 from 1 to 0 and HANDY from 0 to 1. A relative folder resolves
  // against the working directory and normalises, so in/../recv becomes cwd + /recv/.
  targets.Store();

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const CParamData::CAutoCommParam& p = Setting();
  EXPECT_EQ(p.RecvDir, std::string(cwd) + "/recv/");
  EXPECT_EQ(p.SendDir, "/abs/out/");
  EXPECT_EQ(p.ExistSubRecvDir, 1);
  EXPECT_EQ(p.ExistSubSendDir, 0);
  EXPECT_EQ(p.GetSameFile, 1);
  ASSERT_EQ(p.targets.size(), 2u);
  EXPECT_EQ(p.targets[0].Select, 0);
  EXPECT_EQ(p.targets[1].Select, 1);
  EXPECT_EQ(p.targets[1].head.port, 5000);  // the stored target, copied whole
}

// The dialog replaces the stored targets and clears the modified flag. The controller reloads the
// rows and restores the earlier ticks: COM3 matches MODEM(COM3) by port number, and the new LAN
// row stays unticked. The prior modified flag is then restored.
TEST_F(SubPages, AddingUnitsRestoresTheChecksIncludingACOMTargetsModemForm) {
  Setting().targets = {Selected(QKPORT_COM, "COM3"), Selected(QKPORT_USB, "USB(COM5)", 0),
                       Selected(QKPORT_RF, "HANDY")};
  targets.Load(0);
  doc.SetModifiedFlag(true);
  // The dialog turned COM3 into its modem form, added a unit and saved.
  views.targets.on_dialog = [&] {
    Setting().targets = {Selected(QKPORT_MODEM115K, "MODEM(COM3)", 0), Selected(QKPORT_USB, "USB(COM5)", 0),
                         Selected(QKPORT_RF, "HANDY", 0), Selected(QKPORT_LAN, "10.0.0.1", 0)};
    doc.SetModifiedFlag(false);
  };
  views.targets.menu_choice = kCmdAddUnitTarget;
  targets.OnContextMenu();
  // false records that the unit dialog, not the wireless one, was opened.
  EXPECT_EQ(views.targets.dialogs, std::vector<bool>{false});
  std::vector<std::string> checked;
  for (const TargetRow& r : views.targets.rows)
    if (r.checked) checked.push_back(r.name);
  EXPECT_EQ(checked, (std::vector<std::string>{"MODEM(COM3)", "HANDY"}));
  EXPECT_TRUE(doc.IsModified());  // as it was before the dialog

  // A cancelled wireless dialog leaves the four rows and their ticks as they were.
  views.targets.dialog_ok = false;
  views.targets.on_dialog = nullptr;
  views.targets.menu_choice = kCmdAddWirelessTarget;
  targets.OnContextMenu();
  EXPECT_EQ(views.targets.dialogs, (std::vector<bool>{false, true}));
  EXPECT_EQ(views.targets.rows.size(), 4u);
  EXPECT_TRUE(views.targets.rows[0].checked);
}

TEST_F(SubPages, TargetBrowseAndSubFolderBoxes) {
  Setting().RecvDir = "/data/recv/";
  targets.Load(0);
  // The folder browser opens at the current field's folder. A cancel leaves the fields and the
  // modified flag alone.
  targets.OnBrowse(true);  // cancelled
  EXPECT_EQ(views.targets.browsed_from, "/data/recv/");
  EXPECT_FALSE(doc.IsModified());
  views.targets.browse = "/picked";
  targets.OnBrowse(false);
  // The picked folder goes into the send field with a trailing slash, and the receive field is
  // untouched.
  EXPECT_EQ(views.targets.controls.send_dir, "/picked/");
  EXPECT_EQ(views.targets.controls.recv_dir, "/data/recv/");
  EXPECT_TRUE(doc.IsModified());

  // The first argument selects the receive box. Only the Loaded copy follows the click.
  targets.OnSubFolderClicked(true, true);
  EXPECT_EQ(Setting().LoadedExistSubRecvDir, 1);
  EXPECT_EQ(Setting().ExistSubRecvDir, 0);  // stored only by the apply step
  targets.OnSubFolderClicked(true, false);
  EXPECT_EQ(Setting().LoadedExistSubRecvDir, 0);
}

TEST(TargetCheckList, RebuildTakesTheStoredTargetByNameAndKindOrByCOMPortNumber) {
  SCommTarget lan = Target(QKPORT_LAN, "192.168.1.9");
  lan.head.port = 9;
  const std::vector<SCommTarget> stored = {Target(QKPORT_MODEM115K, "MODEM(COM3)"), Target(QKPORT_COM, "COM4"),
                                           lan, Target(QKPORT_RF, "handy")};
  const std::vector<SCommTarget> rows = {
      Selected(QKPORT_LAN, "192.168.1.9"),       // same name and kind
      Selected(QKPORT_COM, "COM3"),              // the modem target of port 3
      Selected(QKPORT_MODEM115K, "MODEM(COM4)", 0),  // the COM target of port 4
      Selected(QKPORT_RF, "HANDY"),              // names compare case-sensitively
  };
  // Each row takes its stored target whole when name and kind match, or, for COM and modem forms,
  // when the COM port number matches, with Select taken from the row. An unmatched row becomes a
  // new target with Select 0 even when ticked, as HANDY against stored "handy" shows.
  const std::vector<SCommTarget> out = RebuildTargetList(rows, stored);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].head.port, 9);
  EXPECT_EQ(out[0].Select, 1);
  EXPECT_EQ(out[1].name, "MODEM(COM3)");
  EXPECT_EQ(out[1].Select, 1);
  EXPECT_EQ(out[2].name, "COM4");
  EXPECT_EQ(out[2].Select, 0);
  EXPECT_EQ(out[3].name, "HANDY");  // a new target, not taking part
  EXPECT_EQ(out[3].head.kind, QKPORT_RF);
  EXPECT_EQ(out[3].Select, 0);
}

TEST(TargetCheckList, ChecksComeBackByKeyAndByCOMAndModemForms) {
  const std::vector<SCommTarget> before = {Selected(QKPORT_COM, "COM3"), Selected(QKPORT_MODEM115K, "MODEM(COM4)"),
                                           Selected(QKPORT_RF, "handy")};
  // The key is the name followed by the type label.
  EXPECT_EQ(TargetKey(before[2]), "handy無線");
  struct Case {
    SCommTarget row;
    bool checked;
  } cases[] = {
      {Selected(QKPORT_MODEM115K, "MODEM(COM3)"), true},  // COM3 turned into its modem form
      {Selected(QKPORT_COM, "COM4"), true},               // and the reverse
      {Selected(QKPORT_RF, "handy"), true},
      {Selected(QKPORT_RF, "HANDY"), false},  // keys compare case-sensitively
      {Selected(QKPORT_USB, "USB(COM3)"), false},
      {Selected(QKPORT_COM, "COM5"), false},
  };
  // A row counts as ticked if a ticked target had the same key, or was the COM or modem form of
  // the same port. USB(COM3) does not match COM3.
  for (const Case& k : cases) EXPECT_EQ(WasChecked(before, k.row), k.checked) << k.row.name;
}

// ------------------------------------------------------------ commands

TEST(CommandRows, EachCodeShowsItsNameTerminalAndPCNames) {
  struct Case {
    CFileCmd cmd;
    std::array<std::string, 3> row;
  } cases[] = {
      {Cmd(kCmdSend, "2:\\A.DAT", "A.DAT"), {"送信 ", "2:\\A.DAT", "A.DAT"}},
      {Cmd(kCmdReceive, "1:\\B.DAT", "sub/B.DAT"), {"受信 ", "1:\\B.DAT", "sub/B.DAT"}},
      {Cmd(kCmdReceive, "3:", "ignored"), {"受信 ", "3:", ""}},
      {Cmd(kCmdReceive, "4:\\LOG", "ignored"), {"受信 ", "4:\\LOG", ""}},
      {Cmd(kCmdReceiveLogFiles, "3:"), {"ログ受信 ", "3:", ""}},
      {Cmd(kCmdRename, "2:\\A.DAT", "", "2:\\B.DAT"), {"名前変更 ", "2:\\A.DAT → 2:\\B.DAT", ""}},
      {Cmd(kCmdDelete, "2:\\A.DAT"), {"削除 ", "2:\\A.DAT", ""}},
      {Cmd(kCmdFind, "2:", "x"), {"", "2:", "x"}},
  };
  // The PC column is blank for commands other than send and receive, and for a receive that names
  // only a drive or a folder such as 3: or 4:\LOG. Rename joins its two terminal names with an
  // arrow, and an unlisted code such as kCmdFind gets an empty command name.
  for (const Case& k : cases) EXPECT_EQ(AutoCommandRowTexts(k.cmd), k.row) << k.cmd.RemoteFileName;
}

TEST(DroppedFiles, SendOrReceiveByTheFolderTheFileLiesIn) {
  struct Case {
    const char* path;
    DroppedFile::Kind kind;
    const char* relative;
  } cases[] = {
      {"/data/send/sub/a.dat", DroppedFile::kSend, "sub/a.dat"},
      {"/data/recv/b.log", DroppedFile::kReceive, "b.log"},
      {"/data/SEND/a.dat", DroppedFile::kElsewhere, ""},  // PC paths are case-sensitive
      {"/data/sendx/a.dat", DroppedFile::kElsewhere, ""},
      {"/other/c.txt", DroppedFile::kElsewhere, ""},
  };
  for (const Case& k : cases) {
    // A file matches a folder by a case-sensitive prefix. The trailing slash on the folders keeps
    // /data/sendx/ from matching /data/send/.
    DroppedFile f = ClassifyDroppedFile(k.path, "/data/send/", "/data/recv/");
    EXPECT_EQ(f.kind, k.kind) << k.path;
    EXPECT_EQ(f.relative, k.relative) << k.path;
  }
  CFileCmd send = CommandForDroppedFile({DroppedFile::kSend, "sub/a.dat"});
  EXPECT_EQ(send.code, kCmdSend);
  EXPECT_EQ(send.RemoteFileName, "2:\\sub\\a.dat");
  EXPECT_EQ(send.LocalFileName, "sub/a.dat");
  CFileCmd receive = CommandForDroppedFile({DroppedFile::kReceive, "b.log"});
  EXPECT_EQ(receive.code, kCmdReceive);
  EXPECT_EQ(receive.RemoteFileName, "2:\\b.log");
}

TEST_F(SubPages, CommandLoadValidateAndStore) {
  CParamData::CAutoCommParam& p = Setting();
  p.RetryCount = 3;
  p.StopOnErr = 1;
  p.IsCompressed = 0;
  p.commands = {Cmd(kCmdSend, "2:\\A.DAT", "A.DAT"), Cmd(kCmdDelete, "2:\\B.DAT")};
  doc.SetModifiedFlag(true);
  commands.Load(0);
  EXPECT_EQ(views.commands.controls.retry, "3");
  EXPECT_TRUE(views.commands.controls.stop_on_err);
  EXPECT_EQ(views.commands.rows.size(), 2u);
  EXPECT_FALSE(doc.IsModified());

  views.commands.controls.retry = "11";
  EXPECT_EQ(commands.Validate(), 0);
  EXPECT_EQ(Asked(), std::vector<std::string>{"0～10の範囲で入力してください。"});
  // The fields are in the order retry, stop_on_err, compressed. 10 is the top of the 0..10 retry
  // range.
  views.commands.controls = {"10", false, true};
  EXPECT_EQ(commands.Validate(), 1);
  commands.Store();
  EXPECT_EQ(p.RetryCount, 10);
  EXPECT_EQ(p.StopOnErr, 0);
  EXPECT_EQ(p.IsCompressed, 1);
  EXPECT_EQ(p.commands.size(), 2u);
}

TEST_F(SubPages, CommandAddEditDeleteAndMove) {
  CParamData::CAutoCommParam& p = Setting();
  p.SendDir = "/data/send/";
  p.RecvDir = "/data/recv/";
  p.LoadedExistSubSendDir = 1;
  commands.Load(0);
  auto names = [&] {
    std::vector<std::string> out;
    for (const CFileCmd& c : commands.Commands()) out.push_back(c.RemoteFileName);
    return out;
  };

  // Four adds consume four script entries. The second is nullopt, so that add is cancelled and
  // three commands result.
  views.commands.edits = {Cmd(kCmdSend, "2:\\A"), std::nullopt, Cmd(kCmdSend, "2:\\B"),
                          Cmd(kCmdSend, "2:\\C")};
  commands.OnAdd();
  commands.OnAdd();  // cancelled
  commands.OnAdd();
  commands.OnAdd();
  EXPECT_EQ(names(), (std::vector<std::string>{"2:\\A", "2:\\B", "2:\\C"}));
  EXPECT_EQ(views.commands.opened[0].code, kCmdNone);  // a new command
  EXPECT_EQ(views.commands.folders.send_dir, "/data/send/");
  // send_sub comes from LoadedExistSubSendDir, set to 1 above before Load.
  EXPECT_EQ(views.commands.folders.send_sub, 1);
  EXPECT_EQ(views.commands.folders.recv_dir, "/data/recv/");
  EXPECT_TRUE(doc.IsModified());

  // With no row selected (selected is -1), OnEdit opens no dialog, so opened stays at 4.
  commands.OnEdit();  // nothing selected
  EXPECT_EQ(views.commands.opened.size(), 4u);
  views.commands.selected = 1;
  views.commands.edits = {Cmd(kCmdDelete, "2:\\BB")};
  commands.OnEdit();
  EXPECT_EQ(views.commands.opened.back().RemoteFileName, "2:\\B");
  EXPECT_EQ(names(), (std::vector<std::string>{"2:\\A", "2:\\BB", "2:\\C"}));
  EXPECT_EQ(views.commands.rows[1][0], "削除 ");
  // The edited row stays selected after the list is redrawn.
  EXPECT_EQ(views.commands.selected, 1);

  // Moves follow the selection, and a move past either end changes nothing.
  commands.OnMoveUp();
  EXPECT_EQ(names(), (std::vector<std::string>{"2:\\BB", "2:\\A", "2:\\C"}));
  EXPECT_EQ(views.commands.selected, 0);
  commands.OnMoveUp();  // already first
  EXPECT_EQ(names(), (std::vector<std::string>{"2:\\BB", "2:\\A", "2:\\C"}));
  views.commands.selected = 2;
  commands.OnMoveDown();  // already last
  EXPECT_EQ(views.commands.selected, 2);
  views.commands.selected = 1;
  commands.OnMoveDown();
  EXPECT_EQ(names(), (std::vector<std::string>{"2:\\BB", "2:\\C", "2:\\A"}));
  EXPECT_EQ(views.commands.selected, 2);

  // Deleting the last row selects the new last row. Deleting the first row keeps index 0 selected.
  commands.OnDelete();  // the last row: the new last row is selected
  EXPECT_EQ(names(), (std::vector<std::string>{"2:\\BB", "2:\\C"}));
  EXPECT_EQ(views.commands.selected, 1);
  views.commands.selected = 0;
  commands.OnDelete();
  EXPECT_EQ(names(), std::vector<std::string>{"2:\\C"});
  EXPECT_EQ(views.commands.selected, 0);
}

// At kMaxAutoCommands entries, neither the add button nor a drop opens the dialog.
TEST_F(SubPages, TheThirtyThirdCommandIsRefusedByButtonAndByDrop) {
  const std::string send = Folder("send");
  Setting().SendDir = send;
  Setting().commands.assign(kMaxAutoCommands, Cmd(kCmdSend, "2:\\A", "A"));
  commands.Load(0);
  views.commands.edits = {Cmd(kCmdSend, "2:\\X")};
  commands.OnAdd();
  commands.OnDropFiles({File(send + "a.dat")});
  EXPECT_TRUE(views.commands.opened.empty());
  EXPECT_EQ(commands.Commands().size(), kMaxAutoCommands);

  // With one place left, the second of two dropped files is not offered.
  Setting().commands.pop_back();
  commands.Load(0);
  views.commands.edits = {Cmd(kCmdSend, "2:\\a.dat", "a.dat")};
  // a.dat already exists from the first drop. Only the first file is offered before the list is
  // full again.
  commands.OnDropFiles({send + "a.dat", File(send + "b.dat")});
  EXPECT_EQ(views.commands.opened.size(), 1u);
  EXPECT_EQ(commands.Commands().size(), kMaxAutoCommands);
}

TEST_F(SubPages, DroppedFilesOpenTheDialogAsSendOrReceive) {
  const std::string send = Folder("send"), recv = Folder("recv"), other = Folder("other");
  Folder("send/sub");
  Folder("send/dir");
  Setting().SendDir = send;
  Setting().RecvDir = recv;
  commands.Load(0);
  views.commands.edits = {Cmd(kCmdSend, "2:\\sub\\a.dat", "sub/a.dat"), std::nullopt};
  // The folder and the missing file are skipped without a dialog or message. The file outside both
  // folders gives one message, and the two dialogs take the two script entries, so the receive is
  // cancelled.
  commands.OnDropFiles({File(send + "sub/a.dat"), send + "dir", send + "missing.dat", File(recv + "b.log"),
                        File(other + "c.txt")});
  ASSERT_EQ(views.commands.opened.size(), 2u);
  EXPECT_EQ(views.commands.opened[0].code, kCmdSend);
  EXPECT_EQ(views.commands.opened[0].RemoteFileName, "2:\\sub\\a.dat");
  EXPECT_EQ(views.commands.opened[0].LocalFileName, "sub/a.dat");
  EXPECT_EQ(views.commands.opened[1].code, kCmdReceive);
  EXPECT_EQ(views.commands.opened[1].RemoteFileName, "2:\\b.log");
  EXPECT_EQ(Asked(), std::vector<std::string>{"送信フォルダ･受信フォルダ内のファイルではありません。"});
  ASSERT_EQ(commands.Commands().size(), 1u);  // the receive was cancelled
  EXPECT_EQ(views.commands.rows[0][2], "sub/a.dat");
}

TEST_F(SubPages, CompressionAsksWhenTickedAndAlwaysMarksModified) {
  commands.Load(0);
  // The prompter answers No first, then Yes.
  sandbox.prompter->answers = {IDNO, IDYES};
  views.commands.controls.compressed = true;
  commands.OnCompressClicked(true);
  // Answering No unticks the box again, yet the document is still marked modified.
  EXPECT_FALSE(views.commands.controls.compressed);
  EXPECT_TRUE(doc.IsModified());
  ASSERT_EQ(sandbox.prompter->asked.size(), 1u);
  EXPECT_EQ(sandbox.prompter->asked[0].first,
            "未対応の端末には不正な形式でファイル送受信されます。\nZIP圧縮を有効にしますか？");
  EXPECT_EQ(sandbox.prompter->asked[0].second, MB_YESNO | MB_ICONQUESTION);

  views.commands.controls.compressed = true;
  commands.OnCompressClicked(true);
  EXPECT_TRUE(views.commands.controls.compressed);
  doc.SetModifiedFlag(false);
  views.commands.controls.compressed = false;
  commands.OnCompressClicked(false);  // unticking asks nothing
  EXPECT_EQ(sandbox.prompter->asked.size(), 2u);
  EXPECT_TRUE(doc.IsModified());
}

}  // namespace
}  // namespace tesseldesk::ui
