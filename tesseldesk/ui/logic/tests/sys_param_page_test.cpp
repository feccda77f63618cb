// The system settings page's logic, driven through the real view and
// document with a fake page window, fake other pages and a fake socket
// controller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <set>

#include "commapi/qkcomm.h"
#include "platform/ini_profile.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/ui/logic/program_version.h"
#include "tesseldesk/ui/logic/sys_param_page.h"
#include "tesseldesk/ui/logic/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/logic/uc_search_core.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

using testing::FakeHost;
using testing::FakePage;
using testing::Journal;
using testing::ViewSandbox;

// The text shown for a time-out entry outside 5 to 60; the tests compare the first question asked
// against it.
const std::string kRangeMessage = "5～60の範囲で入力してください。";

// Listeners by port; every call is journalled.
class RecordingSockets : public NullSocketController {
 public:
  // Journals the call. With fail_start it returns 0 and records no port; otherwise it marks the
  // port as listening and returns 1.
  int StartListen(int port, int kind) override {
    calls.push_back("start " + std::to_string(port) + " kind " + std::to_string(kind));
    if (fail_start) return 0;
    listening.insert(port);
    return 1;
  }
  // Any stop of the log-echo kind clears every port, whatever the index.
  void StopListen(int kind, int index) override {
    calls.push_back("stop kind " + std::to_string(kind) + " index " + std::to_string(index));
    if (kind == kSocketKindEchoLog) listening.clear();
  }
  // Only the log-echo kind with index -1 ever counts as listening, which matches the one listener
  // the page starts and stops.
  bool IsListening(int port, int kind, int index) const override {
    return kind == kSocketKindEchoLog && index == -1 && listening.count(port) > 0;
  }
  Journal calls;
  std::set<int> listening;
  // Set by a test to make every following StartListen fail until it is cleared.
  bool fail_start = false;
};

// The page window: its controls as a value; filling the edits notifies a
// change, as the edits of the real window do.
class FakeSysParamView : public SysParamView {
 public:
  // Detaching here keeps the core from calling back into this window after it is gone. The window
  // is destroyed before the view, which owns the core.
  ~FakeSysParamView() override {
    if (core) core->DetachView();
  }
  SysParamControls ReadControls() override { return controls; }
  // Storing the values also calls OnEdited, as the real edits' change notices do. A test then
  // checks that filling the edits leaves the document unmodified.
  void WriteControls(const SysParamControls& c) override {
    controls = c;
    if (core) core->OnEdited();
  }
  void SetPreview(const std::string& text) override { preview = text; }
  // With registration_saves the modified flag is cleared as the dialog's OK would do, so the tests
  // can check that the page restores the flag afterwards.
  bool RunRegistration(int mode) override {
    journal.push_back("register " + std::to_string(mode));
    if (registration_saves) doc->SetModifiedFlag(false);  // what the dialog's OK does
    return registration_ok;
  }
  // Journals mode, search time-out, communication time-out and port, in that order, as one line.
  void RunConnectionCheck(int mode, int search, int comm, uint16_t port) override {
    journal.push_back("check " + std::to_string(mode) + " " + std::to_string(search) + " " + std::to_string(comm) +
                      " " + std::to_string(port));
  }
  void RunDetailDialog(IDetailSettingsStore&) override { journal.push_back("detail"); }
  // Called from the core's side, so neither side keeps a pointer to the other once one of them
  // goes away.
  void DetachCore() override { core = nullptr; }

  SysParamControls controls;
  std::string preview;
  Journal journal;
  bool registration_ok = true;
  bool registration_saves = true;
  CTesselDeskDoc* doc = nullptr;
  // Set when the page factory builds the core and cleared by DetachCore; core() dereferences it,
  // so it is valid only after Start.
  SysParamCore* core = nullptr;
};

// A view whose page 1 is the real page logic; the others are fakes.
class SysParamRig {
 public:
  // The sandbox, journal and host are declared before doc and view, so they already exist when doc
  // reads the settings path and view takes the host.
  SysParamRig() : doc(sandbox.SettingsPath()), view(doc, host, host.clock) {
    // The view owns the controller; the raw pointer stays usable for inspection as long as the
    // view lives.
    auto sockets_owned = std::make_unique<RecordingSockets>();
    sockets = sockets_owned.get();
    view.SetSocketController(std::move(sockets_owned));
    window.doc = &doc;
  }

  // Writes `ini` lines of [SystemParam] first, then starts the view.
  void Start(const std::vector<std::pair<const char*, const char*>>& system_param = {}) {
    // The lines go into the settings file before OnInitialUpdate, so the document loads them when
    // the view starts.
    for (const auto& [key, value] : system_param)
      qk::ini::WriteString(sandbox.SettingsPath(), "SystemParam", key, value);
    // Only the system settings page is the real SysParamCore, bound to the fake window. Every
    // other page is a FakePage that writes to the shared journal and is kept in pages[n].
    ASSERT_TRUE(view.OnInitialUpdate([this](int n) -> std::unique_ptr<IViewPage> {
      if (n == kPageSysParam) {
        auto core = std::make_unique<SysParamCore>(view, doc, &window);
        window.core = core.get();
        return core;
      }
      auto page = std::make_unique<FakePage>(n, journal);
      pages[n] = page.get();
      return page;
    }));
    view.ShowPage(kPageSysParam);
    // Drops the entries made while starting, so each test's journal holds only what it caused.
    journal.clear();
  }

  SysParamCore& core() { return *window.core; }
  int Ini(const char* section, const char* key) {
    // The default -12345 marks a missing key; the tests use it to prove that nothing was written.
    return qk::ini::GetInt(sandbox.SettingsPath(), section, key, -12345);
  }
  const std::vector<std::pair<std::string, unsigned>>& Asked() { return sandbox.prompter->asked; }
  // Reads the communication log from the program folder, where the top-button test looks for the
  // line written on leaving.
  std::string LogFile() { return qk::testing::ReadAll(GetAppFolder() + kCommLogFileName); }

  ViewSandbox sandbox;
  Journal journal;
  FakeHost host;
  CTesselDeskDoc doc;
  CTesselDeskView view;
  FakeSysParamView window;
  RecordingSockets* sockets = nullptr;
  // Indexed by page number; the slot of the system settings page stays null because that page is
  // no FakePage.
  FakePage* pages[kPageCount] = {};
};

// ---- log format, check boxes and preview ----

TEST(LogFormat, ChecksAndPreviewTable) {
  // Boxes: date, hour-minute, seconds, terminal id, separator.
  struct Case {
    int log_format;
    LogFormatChecks checks;
    const char* preview;
  };
  // Each set bit turns one box off: bit 0 the date, bit 1 hour-minute, bit 2 seconds, bit 3 the
  // terminal id and bit 31 the separator. For example, 5 sets bits 0 and 2, so date and seconds
  // are unchecked. The separator decides whether commas appear in the preview.
  const Case cases[] = {
      {0, {true, true, true, true, true}, "YYYYMMDD,hhmm,ss,XXXXX,data1,data2,..."},
      {INT_MIN, {true, true, true, true, false}, "YYYYMMDDhhmmssXXXXXdata1data2..."},
      {5, {false, true, false, true, true}, "hhmm,XXXXX,data1,data2,..."},
      {8, {true, true, true, false, true}, "YYYYMMDD,hhmm,ss,data1,data2,..."},
      {static_cast<int>(0x8000000Fu), {false, false, false, false, false}, "data1data2..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_format);
    EXPECT_EQ(LogFormatToChecks(c.log_format), c.checks);
    EXPECT_EQ(ChecksToLogFormat(c.checks), c.log_format);
    EXPECT_EQ(LogPreviewText(c.checks), c.preview);
  }
  // Bits the page has no box for do not survive a save: the value is rebuilt.
  EXPECT_EQ(ChecksToLogFormat(LogFormatToChecks(0x12)), 0x2);
}

TEST(SysParamPage, LogFormatBoxesFollowTheSettingAndTheSavedValueIsSigned) {
  SysParamRig rig;
  rig.Start({{"LogFormat", "5"}});
  EXPECT_EQ(rig.window.controls.log_format, (LogFormatChecks{false, true, false, true, true}));
  EXPECT_EQ(rig.window.preview, "hhmm,XXXXX,data1,data2,...");
  // Loading the boxes from the setting leaves the document unmodified.
  EXPECT_FALSE(rig.doc.IsModified());

  rig.window.controls.log_format = {true, true, true, true, false};
  // A click reads the boxes back from the controls, marks the document modified and rebuilds the
  // preview.
  rig.core().OnLogFormatClicked();
  EXPECT_TRUE(rig.doc.IsModified());
  EXPECT_EQ(rig.window.preview, "YYYYMMDDhhmmssXXXXXdata1data2...");

  EXPECT_EQ(rig.core().Save(), 1);
  // Only the separator box is off, so bit 31 alone is set and the file holds INT_MIN written as
  // signed decimal.
  EXPECT_EQ(qk::ini::GetString(rig.sandbox.SettingsPath(), "SystemParam", "LogFormat", ""), "-2147483648");
  EXPECT_FALSE(rig.doc.IsModified());
}

// ---- loading and storing ----

TEST(SysParamPage, EveryControlLoadsAndStoresItsOwnSetting) {
  SysParamRig rig;
  rig.Start();
  CParamData& p = rig.doc.Params();
  // Distinct values: a control bound to the wrong setting shows.
  p.SysParam.SearchTimeout = 7;
  p.SysParam.CommTimeout = 41;
  p.SysParam.EchoLog = 0;
  p.SysParam.EchoLogPort = 9876;
  p.SysParam.AdjustTime = 1;
  p.SysParam.PopupCommState = 0;
  p.SysParam.MinimizeStart = 1;
  p.SysParam.TaskTrayIcon = 0;
  p.ListenParam.SocketServerMode = 1;
  p.ListenParam.DisableCloseOnListening = 0;
  p.ListenParam.AutoExitOnListening = 1;
  p.ManualParam.ConfirmDelete = 0;
  // The values are changed after the page was filled, then the page is shown again so it reads
  // them anew. The modified flag set here must not survive that reload.
  rig.doc.SetModifiedFlag();
  rig.view.ShowPage(kPageLauncher);
  rig.view.ShowPage(kPageSysParam);  // shown again: loaded anew

  // Fields left at their defaults stay false, matching the settings set to 0 above.
  SysParamControls want;
  want.search_timeout = "7";
  want.comm_timeout = "41";
  want.log_format = LogFormatToChecks(p.SysParam.LogFormat);
  want.echo_log = false;
  want.echo_log_port = "9876";
  want.adjust_time = true;
  want.minimize_start = true;
  want.socket_server_mode = true;
  want.auto_exit_on_listening = true;
  EXPECT_EQ(rig.window.controls, want);
  EXPECT_FALSE(rig.doc.IsModified()) << "filling the edits must not leave the page modified";

  // Every value flipped, stored through the view's apply step.
  SysParamControls flipped;
  flipped.search_timeout = "60";
  // Blanks around the number are accepted, and the stored value is 5.
  flipped.comm_timeout = " 5 ";
  flipped.log_format = want.log_format;
  flipped.echo_log = true;
  flipped.echo_log_port = "9877";
  flipped.popup_comm_state = true;
  flipped.task_tray_icon = true;
  flipped.disable_close_on_listening = true;
  flipped.confirm_delete = true;
  rig.window.controls = flipped;
  // The view's validate step returns 1 for valid entries; the apply step then stores every control
  // into its own setting.
  EXPECT_EQ(rig.view.ValidateCurrentPage(), 1);
  rig.view.ApplyCurrentPage();
  EXPECT_EQ(p.SysParam.SearchTimeout, 60);
  EXPECT_EQ(p.SysParam.CommTimeout, 5);
  EXPECT_EQ(p.SysParam.EchoLog, 1);
  EXPECT_EQ(p.SysParam.EchoLogPort, 9877);
  EXPECT_EQ(p.SysParam.AdjustTime, 0);
  EXPECT_EQ(p.SysParam.PopupCommState, 1);
  EXPECT_EQ(p.SysParam.MinimizeStart, 0);
  EXPECT_EQ(p.SysParam.TaskTrayIcon, 1);
  EXPECT_EQ(p.ListenParam.SocketServerMode, 0);
  EXPECT_EQ(p.ListenParam.DisableCloseOnListening, 1);
  EXPECT_EQ(p.ListenParam.AutoExitOnListening, 0);
  EXPECT_EQ(p.ManualParam.ConfirmDelete, 1);
}

// ---- validation ----

TEST(SysParamPage, TimeoutEntriesTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The range is 5 to 60 inclusive. Blanks around the number and leading zeros are accepted. Any
  // other character, a letter O included, a sign or empty text is refused, and so is a huge
  // number.
  const Case cases[] = {{"4", false},  {"5", true},     {"60", true},  {"61", false}, {"", false},
                        {"-5", false}, {" 30 ", true},  {"3O", false}, {"abc", false}, {"99999", false},
                        {"-", false},  {"00060", true}, {"0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsTimeoutText(c.text), c.valid);
  }
}

TEST(SysParamPage, AnInvalidTimeoutIsReportedOnceAndNothingIsStoredOrSaved) {
  // Runs once with a bad search time-out and once with a bad communication time-out, each on a
  // fresh rig.
  for (bool search_bad : {true, false}) {
    SCOPED_TRACE(search_bad ? "search time-out" : "communication time-out");
    SysParamRig rig;
    rig.Start();
    rig.window.controls.search_timeout = search_bad ? "4" : "30";
    rig.window.controls.comm_timeout = search_bad ? "30" : "";
    // Flipping this box, and switching the echo on, gives the save something it must not store or
    // act on.
    rig.window.controls.confirm_delete = !rig.window.controls.confirm_delete;
    rig.window.controls.echo_log = true;
    rig.core().OnEdited();
    const int confirm_before = rig.doc.Params().ManualParam.ConfirmDelete;

    EXPECT_EQ(rig.core().Save(), 0);
    // Exactly one message, shown with an OK button and the exclamation icon.
    ASSERT_EQ(rig.Asked().size(), 1u);
    EXPECT_EQ(rig.Asked()[0].first, kRangeMessage);
    EXPECT_EQ(rig.Asked()[0].second, MB_OK | MB_ICONEXCLAMATION);
    EXPECT_EQ(rig.doc.Params().ManualParam.ConfirmDelete, confirm_before);
    EXPECT_EQ(rig.Ini("FileMainteParam", "ConfirmDelete"), -12345) << "nothing written";
    EXPECT_TRUE(rig.doc.IsModified());
    // No listener call is made even though the echo box was switched on.
    EXPECT_TRUE(rig.sockets->calls.empty());

    // The same check refuses the close's save.
    EXPECT_EQ(rig.view.ValidateCurrentPage(), 0);
    // Refusing again asks again, so the count goes from 1 to 2.
    EXPECT_EQ(rig.Asked().size(), 2u);
  }
}

TEST(SysParamPage, ConnectionCheckNeedsValidTimeoutsAndGetsThemWithTheQueryPort) {
  SysParamRig rig;
  rig.Start();
  rig.doc.Params().SysParam.DefNIPort = 41021;
  rig.window.controls.search_timeout = "61";
  // Each bad entry is reported once and no check dialog runs.
  rig.core().OnCheckConnection(UCSearchCore::kPortMode);
  rig.window.controls.search_timeout = "12";
  rig.window.controls.comm_timeout = "-5";
  rig.core().OnCheckConnection(UCSearchCore::kPortMode);
  EXPECT_TRUE(rig.window.journal.empty());
  EXPECT_EQ(rig.Asked().size(), 2u);

  rig.window.controls.comm_timeout = "34";
  rig.core().OnCheckConnection(UCSearchCore::kPortMode);
  rig.core().OnCheckConnection(UCSearchCore::kAddressMode);
  // Mode 0 is the port mode and 1 the address mode. The port comes from the stored DefNIPort, not
  // from a control.
  EXPECT_EQ(rig.window.journal, (Journal{"check 0 12 34 41021", "check 1 12 34 41021"}));
  EXPECT_EQ(rig.Asked().size(), 2u);
  // The entries are only used, not stored.
  EXPECT_NE(rig.doc.Params().SysParam.SearchTimeout, 12);
}

// ---- saving and the log-echo listener ----

TEST(SysParamPage, SavingRestartsTheLogEchoListenerOnlyWhenItsSettingsChanged) {
  struct Case {
    const char* name;
    int old_echo, old_port;
    bool new_echo;
    const char* new_port;
    bool listening;  // a log-echo listener serves old_port before the save
    Journal calls;
  };
  // With the echo on and its port unchanged, a listener is started only if none is serving the
  // port. Any other change stops first, then starts on the new port if the echo is on. An echo
  // that stays off with an unchanged port causes no call.
  const Case cases[] = {
      {"unchanged, listening", 1, 9999, true, "9999", true, {}},
      {"unchanged, no listener", 1, 9999, true, "9999", false, {"start 9999 kind 0"}},
      {"port changed", 1, 9999, true, "9998", true, {"stop kind 0 index -1", "start 9998 kind 0"}},
      {"switched off", 1, 9999, false, "9999", true, {"stop kind 0 index -1"}},
      {"switched on", 0, 9999, true, "9999", false, {"stop kind 0 index -1", "start 9999 kind 0"}},
      {"off, port changed", 0, 9999, false, "9000", false, {"stop kind 0 index -1"}},
      {"stays off", 0, 9999, false, "9999", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysParamRig rig;
    // The to_string temporary lives until the end of this statement, long enough for Start to
    // write its text.
    rig.Start({{"EchoLog", c.old_echo ? "1" : "0"}, {"EchoLogPort", std::to_string(c.old_port).c_str()}});
    // Marking the port after Start makes IsListening true without a journalled start; clearing the
    // calls leaves only the save's own calls to compare.
    if (c.listening) rig.sockets->listening.insert(c.old_port);
    rig.sockets->calls.clear();
    rig.window.controls.echo_log = c.new_echo;
    rig.window.controls.echo_log_port = c.new_port;

    EXPECT_EQ(rig.core().Save(), 1);
    EXPECT_EQ(rig.sockets->calls, c.calls);
    EXPECT_EQ(rig.Ini("SystemParam", "EchoLog"), c.new_echo ? 1 : 0);
    // The port written to the file is the entry's text read as a number.
    EXPECT_EQ(rig.Ini("SystemParam", "EchoLogPort"), std::stoi(c.new_port));
  }
}

TEST(SysParamPage, AFailedListenerStartIsTriedAgainAtTheNextSave) {
  SysParamRig rig;
  rig.Start({{"EchoLog", "1"}, {"EchoLogPort", "9999"}});
  rig.sockets->calls.clear();
  rig.sockets->fail_start = true;
  // Nothing changed between the two saves, yet the second one starts the listener again because
  // IsListening is still false after the failure.
  EXPECT_EQ(rig.core().Save(), 1);
  rig.sockets->fail_start = false;
  EXPECT_EQ(rig.core().Save(), 1);
  EXPECT_EQ(rig.sockets->calls, (Journal{"start 9999 kind 0", "start 9999 kind 0"}));
  EXPECT_TRUE(rig.sockets->IsListening(9999, kSocketKindEchoLog, -1));
}

TEST(SysParamPage, AFailedWriteKeepsThePageAndItsChanges) {
  SysParamRig rig;
  rig.Start();
  // A folder where the settings file should be: it cannot be replaced (also
  // not by root, where file modes stop nothing).
  const std::string path = rig.sandbox.SettingsPath();
  // Removing the file first lets the folder take its place.
  std::remove(path.c_str());
  // Creating "blocked" inside makes the settings path a non-empty folder, which no write or rename
  // can replace.
  ASSERT_TRUE(qk::paths::MakeFolders(path + "/blocked"));
  const bool adjust = !rig.window.controls.adjust_time;
  rig.window.controls.adjust_time = adjust;
  rig.core().OnEdited();
  // The answer that closes the error message the failed save shows.
  rig.sandbox.prompter->answers = {IDOK};
  EXPECT_EQ(rig.core().Save(), 0);
  ASSERT_EQ(rig.Asked().size(), 1u);
  // rfind at position 0 is a starts-with test: the message opens with the settings path followed
  // by the failure text.
  EXPECT_EQ(rig.Asked()[0].first.rfind(path + "の保存に失敗しました(", 0), 0u) << rig.Asked()[0].first;
  EXPECT_TRUE(rig.doc.IsModified());

  // "トップへ" and "save": the write fails again, the page stays with its
  // changes still marked unsaved (they are asked about at the exit).
  rig.sandbox.prompter->answers = {IDYES, IDOK};
  rig.core().OnTopButton();
  EXPECT_EQ(rig.Asked().size(), 3u);
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageSysParam);
  EXPECT_TRUE(rig.doc.IsModified());
  EXPECT_EQ(rig.window.controls.adjust_time, adjust);

  // Once the file can be written, saving works and the page may go.
  ASSERT_EQ(::rmdir((path + "/blocked").c_str()), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // This time the save succeeds, so only the save question is asked and the launcher is shown.
  rig.sandbox.prompter->answers = {IDYES};
  rig.core().OnTopButton();
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
  EXPECT_FALSE(rig.doc.IsModified());
  EXPECT_EQ(rig.Ini("SystemParam", "AdjustTime"), adjust ? 1 : 0);
}

// A save the file refuses, then トップへ and いいえ: the page shows the stored
// value again and a later save elsewhere writes the stored value.
TEST(SysParamPage, AFailedSaveAndNoAtTopLeaveTheStoredValues) {
  SysParamRig rig;
  rig.Start({{"SearchTimeout", "30"}, {"EchoLog", "0"}});
  rig.sockets->calls.clear();
  rig.window.controls.search_timeout = "45";
  rig.window.controls.echo_log = true;
  rig.core().OnEdited();
  const std::string path = rig.sandbox.SettingsPath();
  // A folder at this path makes every save to it fail, and SetPath points the settings at it.
  const std::string blocked = rig.sandbox.box.root() + "/blocked.ini";
  ASSERT_TRUE(qk::paths::MakeFolders(blocked));
  rig.doc.Params().SetPath(blocked);
  rig.sandbox.prompter->answers = {IDOK};
  EXPECT_EQ(rig.core().Save(), 0);
  // The failed save leaves the settings at their stored values while the controls keep the new
  // entry.
  EXPECT_EQ(rig.doc.Params().SysParam.SearchTimeout, 30);
  EXPECT_EQ(rig.doc.Params().SysParam.EchoLog, 0);
  EXPECT_TRUE(rig.sockets->calls.empty()) << "the program runs with what is stored";
  EXPECT_EQ(rig.window.controls.search_timeout, "45");
  EXPECT_TRUE(rig.doc.IsModified());

  // The real path is restored so the later save can succeed.
  rig.doc.Params().SetPath(path);
  // The answer "no" leaves the page without saving, so its changes are dropped.
  rig.sandbox.prompter->answers = {IDNO};
  rig.core().OnTopButton();
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
  // Showing the page again reloads it from the settings, which still hold 30.
  rig.view.ShowPage(kPageSysParam);
  EXPECT_EQ(rig.window.controls.search_timeout, "30");
  // A save made from elsewhere writes what the settings hold. The 30 and the 0 coming back show
  // that the failed save left nothing behind in them.
  ASSERT_TRUE(rig.doc.Params().SaveAll());  // the listen page's save
  EXPECT_EQ(rig.Ini("SystemParam", "SearchTimeout"), 30);
  EXPECT_EQ(rig.Ini("SystemParam", "EchoLog"), 0);
}

// ---- "トップへ" ----

TEST(SysParamPage, TopButtonTable) {
  struct Case {
    const char* name;
    bool modified;
    std::deque<int> answers;  // 7001, then 7003 when the entry is invalid
    const char* search_timeout;
    bool left;   // the launcher is shown
    bool saved;  // the new ConfirmDelete is in the file
    int questions;
  };
  // An unmodified page leaves without asking. Cancel stays, "no" leaves without saving and "yes"
  // saves then leaves. With "yes" and an entry out of range, the range message is shown and the
  // page stays.
  const Case cases[] = {
      {"unmodified", false, {}, "20", true, false, 0},
      {"cancel", true, {IDCANCEL}, "20", false, false, 1},
      {"no", true, {IDNO}, "20", true, false, 1},
      {"yes", true, {IDYES}, "20", true, true, 1},
      {"yes, invalid entry", true, {IDYES, IDOK}, "70", false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysParamRig rig;
    rig.Start();
    rig.window.controls.search_timeout = c.search_timeout;
    rig.window.controls.confirm_delete = true;
    rig.doc.SetModifiedFlag(c.modified);
    rig.sandbox.prompter->answers = c.answers;

    rig.core().OnTopButton();
    EXPECT_EQ(rig.view.CurrentPageNumber(), c.left ? kPageLauncher : kPageSysParam);
    EXPECT_EQ(static_cast<int>(rig.Asked().size()), c.questions);
    if (c.questions > 0) {
      // The first question is always the save-changes text, whatever the answers.
      EXPECT_EQ(rig.Asked()[0].first, UiText(kStrSaveChanges));
    }
    EXPECT_EQ(rig.Ini("FileMainteParam", "ConfirmDelete") == 1, c.saved);
    // Leaving, by saving or by dropping the changes, clears the modified flag; staying keeps it.
    EXPECT_EQ(rig.doc.IsModified(), !c.left);
    // The log line is written only when the page is left.
    EXPECT_EQ(rig.LogFile().find("トップへボタン押下") != std::string::npos, c.left);
  }
}

// ---- the dialogs ----

TEST(SysParamPage, RegistrationKeepsTheModifiedFlagAndRefreshesListsOnlyAfterOK) {
  for (bool ok : {true, false}) {
    for (bool modified : {true, false}) {
      SCOPED_TRACE(std::string(ok ? "OK" : "Cancel") + (modified ? ", modified" : ", unmodified"));
      SysParamRig rig;
      rig.Start();
      rig.window.registration_ok = ok;
      rig.window.registration_saves = ok;
      rig.doc.SetModifiedFlag(modified);
      rig.core().OnRegister(kUCAddIpMode);
      rig.core().OnRegister(kUCAddPortMode);
      // kUCAddIpMode is journalled as 1 and kUCAddPortMode as 0.
      EXPECT_EQ(rig.window.journal, (Journal{"register 1", "register 0"}));
      // The flag is the same after both dialogs as before them, even though the fake's OK clears
      // it.
      EXPECT_EQ(rig.doc.IsModified(), modified);
      Journal refreshed;
      for (const std::string& e : rig.journal) {
        if (e.find("refresh") != std::string::npos) refreshed.push_back(e);
      }
      if (ok) {
        // After OK each registration refreshes pages 2 to 6 once, so two registrations give two
        // runs of five. After cancel no page is refreshed.
        EXPECT_EQ(refreshed, (Journal{"2 refresh", "3 refresh", "4 refresh", "5 refresh", "6 refresh", "2 refresh",
                                      "3 refresh", "4 refresh", "5 refresh", "6 refresh"}));
      } else {
        EXPECT_TRUE(refreshed.empty());
      }
    }
  }
}

TEST(DetailSettingsStore, EachValueHasItsOwnSetting) {
  ViewSandbox sandbox;
  CParamData params(sandbox.SettingsPath());
  ParamDetailSettingsStore store(params);
  // fields and members are in the same order, so index i names one setting and the DetailSettings
  // member that must reach it.
  int* fields[] = {&params.SysParam.AdjustTime,
                   &params.SysParam.PopupCommState,
                   &params.SysParam.PrevMultiInst,
                   &params.SysParam.MinimizeStart,
                   &params.SysParam.TaskTrayIcon,
                   &params.ListenParam.DisableCloseOnListening,
                   &params.ListenParam.SocketServerMode,
                   &params.ListenParam.AutoExitOnListening,
                   &params.ManualParam.ConfirmDelete};
  int DetailSettings::*members[] = {&DetailSettings::adjust_time,
                                    &DetailSettings::popup_comm_state,
                                    &DetailSettings::prev_multi_inst,
                                    &DetailSettings::minimize_start,
                                    &DetailSettings::task_tray_icon,
                                    &DetailSettings::disable_close_on_listening,
                                    &DetailSettings::socket_server_mode,
                                    &DetailSettings::auto_exit_on_listening,
                                    &DetailSettings::confirm_delete};
  // 9 is the number of entries in both arrays.
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    DetailSettings one;
    // Only member i is 1 and the rest keep their 0 defaults, so a value stored into the wrong
    // setting shows in the inner loop.
    one.*members[i] = 1;
    EXPECT_TRUE(store.StoreAndSave(one));
    for (size_t j = 0; j < 9; ++j) EXPECT_EQ(*fields[j], i == j ? 1 : 0);
    // Loading back gives the same struct, so each member is read from the setting it was stored
    // in.
    EXPECT_EQ(store.LoadDetail(), one);
  }
  // The delete-confirmation setting is written under the FileMainteParam section.
  EXPECT_EQ(qk::ini::GetInt(sandbox.SettingsPath(), "FileMainteParam", "ConfirmDelete", 0), 1);
}

TEST(DetailSettingsStore, ARefusedSaveIsToldAndChangesNothing) {
  ViewSandbox sandbox;
  CParamData params(sandbox.SettingsPath());
  ParamDetailSettingsStore store(params);
  DetailSettings stored;
  stored.confirm_delete = 1;
  ASSERT_TRUE(store.StoreAndSave(stored));
  // A folder where the settings file should be: it cannot be replaced.
  const std::string blocked = sandbox.box.root() + "/blocked.ini";
  // Making "x" inside turns blocked.ini into a non-empty folder, which no save can replace.
  ASSERT_TRUE(qk::paths::MakeFolders(blocked + "/x"));
  params.SetPath(blocked);
  DetailSettings changed;
  changed.task_tray_icon = 1;
  sandbox.prompter->answers = {IDOK};
  EXPECT_FALSE(store.StoreAndSave(changed));
  ASSERT_EQ(sandbox.prompter->asked.size(), 1u);
  EXPECT_EQ(sandbox.prompter->asked[0].first.rfind(blocked + "の保存に失敗しました(", 0), 0u)
      << sandbox.prompter->asked[0].first;
  // The failure is shown as one message with an OK button and the exclamation icon.
  EXPECT_EQ(sandbox.prompter->asked[0].second, MB_OK | MB_ICONEXCLAMATION);
  // The refused store leaves the settings as they were before the call.
  EXPECT_EQ(store.LoadDetail(), stored) << "the settings keep what the file holds";
}

TEST(SysParamPage, VersionTextEndsWithTheProgramAndLibraryVersions) {
  const std::string text = SysParamCore::GetVersionText();
  const CVersion version;
  // The text starts with the product name and CRLF.
  EXPECT_EQ(text.rfind(version.GetProductName() + "\r\n", 0), 0u);
  const std::string tail = "\r\nVer " + version.GetFileVersion() + " (" + qkcommGetVersion() + ")";
  // Asserting the size first keeps the subtraction below from wrapping when the text is shorter
  // than the tail.
  ASSERT_GE(text.size(), tail.size());
  // The text ends with CRLF, "Ver ", the file version and the communication library's version in
  // parentheses.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
}  // namespace tesseldesk::ui
