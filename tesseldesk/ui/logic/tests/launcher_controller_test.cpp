/*
 * Tests the launcher page's controller against fakes for the sockets, the host and the view.
 * RefreshStatus hands the view a set of three statuses: entry 0 follows the listen state, and
 * entries 1 and 2 follow the two automatic settings, built from their Enable, RemoteStart,
 * ListenPort and NextRunTime fields, the host's busy state and which listeners are open. Clicks
 * ask the host to stop what runs before a page switch, and the host records each event along with
 * the log lines written before it, so the order of logging and switching can be checked.
 */
#include "tesseldesk/ui/logic/launcher_controller.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/ui/logic/auto_schedule.h"

namespace tesseldesk::ui {
namespace {

// Only IsListening varies; it answers from `listening`, keyed by port, socket kind and setting
// index, so a listener on the right port but for the other setting does not count.
class FakeSockets : public ISocketController {
 public:
  int StartAllListeners() override { return 1; }
  int StartListen(int, int) override { return 1; }
  void StopListen(int, int) override {}
  bool IsListening(int port, int kind, int index) const override {
    return listening.count(std::make_tuple(port, kind, index)) != 0;
  }
  void CloseAllSockets() override {}
  int BroadcastLogLine(const std::string&) override { return 1; }
  void SetRemoteResult(int) override {}
  void FinishRemoteRequest() override {}

  std::set<std::tuple<int, int, int>> listening;
};

// `busy` and `stop_answer` steer the controller, while `stop_calls` and `events` record what it
// asked for; each event string also carries the log lines that came before it.
class FakeHost : public ILauncherHost {
 public:
  FakeHost(const testing::EngineSandbox& sandbox, const std::string& ini) : settings(ini), sandbox_(sandbox) {}
  const CParamData* Settings() const override { return &settings; }
  int GetBusyState() const override { return busy; }
  int StopAllAndWait() override {
    ++stop_calls;
    return stop_answer;
  }
  void ShowPage(int page) override { events.push_back("page " + std::to_string(page) + Logged()); }
  void CloseMainWindow() override { events.push_back("close" + Logged()); }

  CParamData settings;
  int busy = kBusyNone;
  int stop_answer = 1;
  int stop_calls = 0;
  std::vector<std::string> events;

 private:
  // The log lines written before the event.
  std::string Logged() const {
    std::string s;
    // Every log entry is appended as " after <level>:<text>", so "page 7 after D:..." means the
    // line was logged before the switch, and a bare "page 1" means it was logged after.
    for (const CCommLogEntry& e : sandbox_.LogEntries()) s += std::string(" after ") + e.level + ":" + e.text;
    return s;
  }
  const testing::EngineSandbox& sandbox_;
};

class FakeView : public ILauncherView {
 public:
  void ShowStatus(const LauncherStatusSet& s) override { shown.push_back(s); }
  void EnableExitButton(bool enable) override { exit_enabled.push_back(enable); }
  std::vector<LauncherStatusSet> shown;
  std::vector<bool> exit_enabled;
};

int64_t LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // With tm_isdst at -1, mktime decides for itself whether daylight saving applies, so the result
  // is the given local wall-clock time.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Members are built in declaration order: the sandbox comes before the host, which takes its root,
// and the controller comes last because it takes both the host and the sockets.
class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() { controller_.SetView(&view_); }

  CParamData::CAutoCommParam& Auto(int i) { return host_.settings.AutoParam[i]; }

  testing::EngineSandbox sandbox_;
  FakeHost host_{sandbox_, sandbox_.root() + "/TesselDesk.ini"};
  FakeSockets sockets_;
  FakeView view_;
  LauncherController controller_{host_, &sockets_};
};

// What entry 0 of the status set shows when the listen page is not in use.
const LauncherStatus kNotListening{"待ち受けしていません", false, kWhite};
const LauncherStatus kListening{"待ち受け中", true, 0x90FF90};
const LauncherStatus kRunning{"通信中", true, 0x90FF90};
const LauncherStatus kNotSetUp{"未設定です", false, kWhite};

TEST_F(LauncherTest, IdleStateTexts) {
  const int64_t march5 = LocalTime(2025, 3, 5, 9, 5);
  const LauncherStatus next_march5{"通信していません\r\n次回 2025年3月5日 9時05分", false, kWhite};
  struct Setting {
    int enable, remote_start, port;
    int64_t next;
    bool listening;
  };
  struct Case {
    const char* name;
    Setting s;
    LauncherStatus want;
  };
  const Case cases[] = {
      {"remote start, listener open", {1, 1, 10000, march5, true},
       {"通信していません\nソケット接続 待ち受け中(10000)", false, kWhite}},
      {"remote start, no listener", {1, 1, 10000, march5, false},
       {"通信していません\nソケット接続 待ち受け失敗(10000)", false, kWhite}},
      {"scheduled", {1, 0, 10000, march5, true}, next_march5},
      {"disabled", {0, 1, 10000, march5, true}, kNotSetUp},
      {"Enable other than 1", {2, 0, 10000, march5, false}, kNotSetUp},
      {"schedule gives no run", {1, 0, 10000, kNoNextRunTime, false}, {"通信していません", false, kWhite}},
  };
  // Each case runs twice, with the listener belonging to setting 0 and then to setting 1; both
  // settings get the same values.
  for (int index = 0; index < 2; ++index) {
    for (const Case& c : cases) {
      sockets_.listening.clear();
      for (int i = 0; i < 2; ++i) {
        Auto(i).Enable = c.s.enable;
        Auto(i).RemoteStart = c.s.remote_start;
        Auto(i).ListenPort = c.s.port;
        Auto(i).NextRunTime = c.s.next;
      }
      // Only setting `index` has a listener; the other's port is the same.
      if (c.s.listening) sockets_.listening.insert({c.s.port, kSocketKindRemote, index});
      controller_.RefreshStatus();
      ASSERT_FALSE(view_.shown.empty());
      // With the host not busy, entry 0 always reads as not listening.
      EXPECT_EQ(view_.shown.back()[0], kNotListening) << c.name;
      EXPECT_EQ(view_.shown.back()[1 + index], c.want) << c.name << " setting " << index + 1;
      // The other setting has the same port but no listener of its own, so it reports that
      // listening failed: the lookup includes the setting index.
      if (c.s.remote_start == 1 && c.s.enable == 1 && c.s.listening) {
        EXPECT_EQ(view_.shown.back()[2 - index].text, "通信していません\nソケット接続 待ち受け失敗(10000)") << c.name;
      }
    }
  }
}

TEST_F(LauncherTest, BusyStatesChangeOnlyTheirOwnTexts) {
  Auto(0).Enable = 1;
  Auto(0).RemoteStart = 1;
  Auto(0).ListenPort = 10000;
  Auto(0).NextRunTime = LocalTime(2026, 12, 24, 18, 30);
  Auto(1).Enable = 1;
  Auto(1).NextRunTime = LocalTime(2025, 11, 2, 0, 0);
  sockets_.listening.insert({10000, kSocketKindRemote, 0});
  const LauncherStatus remote{"通信していません\nソケット接続 待ち受け中(10000)", false, kWhite};
  const LauncherStatus remote_next{"通信していません\r\n次回 2026年12月24日 18時30分", false, kWhite};
  const LauncherStatus next{"通信していません\r\n次回 2025年11月2日 0時00分", false, kWhite};

  struct Step {
    int busy;
    LauncherStatusSet want;
  };
  // Steps run in order on a single controller: Auto1 marks entry 1 as running, while Auto2 and
  // Manual mark both entries. While listening, entry 1 switches from its listener text to its
  // next-run text. The unlisted value 0x3F3 gives the same texts as listening.
  const Step steps[] = {
      {kBusyNone, {kNotListening, remote, next}},
      {kBusyAuto1, {kNotListening, kRunning, next}},
      {kBusyAuto2, {kNotListening, kRunning, kRunning}},
      {kBusyManual, {kNotListening, kRunning, kRunning}},
      {kBusyListen, {kListening, remote_next, next}},
      {kBusyManual, {kListening, remote_next, next}},
      {0x3F3, {kListening, remote_next, next}},
      {kBusyNone, {kNotListening, remote, next}},
  };
  for (const Step& s : steps) {
    host_.busy = s.busy;
    const std::size_t before = view_.shown.size();
    controller_.RefreshStatus();
    // Every refresh hands the view exactly one new set, and Status() returns that same set.
    ASSERT_EQ(view_.shown.size(), before + 1) << "every refresh repaints";
    EXPECT_EQ(view_.shown.back(), s.want) << "busy " << s.busy;
    EXPECT_EQ(controller_.Status(), s.want);
  }
}

TEST(LauncherButtons, PageButtonsStopFirstAndLogAfterTheSwitch) {
  struct Case {
    int id, busy, stop_answer;
    int stop_calls;
    std::string event;  // what the view was asked, with the log lines before it
    std::string log;    // the one detail line written ("" none)
  };
  // When a stop is needed it is asked for even if nothing runs (stop_calls 1 with kBusyNone); the
  // listen button skips it while already listening, and the log, exit and version buttons never
  // ask for it.
  const Case cases[] = {
      {kLauncherSysParamButton, kBusyNone, 1, 1, "page 1", "システム設定ボタン押下"},
      {kLauncherTermSetButton, kBusyNone, 1, 1, "page 2", "端末の個別設定ボタン押下"},
      {kLauncherManualButton, kBusyManual, 1, 1, "page 3", "手動通信ボタン押下"},
      {kLauncherListenButton, kBusyNone, 1, 1, "page 4", "待ち受けボタン押下"},
      {kLauncherAuto1Button, kBusyAuto2, 1, 1, "page 5", "自動通信ボタン押下"},
      {kLauncherAuto2Button, kBusyNone, 1, 1, "page 6", "自動通信ボタン押下"},
      // Refused stop: nothing happens, nothing is logged.
      {kLauncherSysParamButton, kBusyListen, 0, 1, "", ""},
      {kLauncherListenButton, kBusyManual, 0, 1, "", ""},
      // Listening goes on while the listen page is shown.
      {kLauncherListenButton, kBusyListen, 0, 0, "page 4", "待ち受けボタン押下"},
      // The log page stops nothing and logs before the switch.
      {kLauncherLogButton, kBusyAuto1, 0, 0, "page 7 after D:通信ログ表示ボタン押下", "通信ログ表示ボタン押下"},
      // Exit logs, then asks the window to close.
      {kLauncherExitButton, kBusyManual, 0, 0, "close after D:終了ボタン押下", "終了ボタン押下"},
      {kLauncherVersion, kBusyNone, 1, 0, "", ""},
  };
  for (const Case& c : cases) {
    testing::EngineSandbox sandbox;
    FakeHost host(sandbox, sandbox.root() + "/TesselDesk.ini");
    host.busy = c.busy;
    host.stop_answer = c.stop_answer;
    // A null socket controller is enough here, because the button path never uses it.
    LauncherController controller(host, nullptr);
    controller.OnClicked(c.id);
    EXPECT_EQ(host.stop_calls, c.stop_calls) << c.id << " busy " << c.busy;
    EXPECT_EQ(host.events, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event})
        << c.id << " busy " << c.busy;
    std::vector<std::string> log = sandbox.LogTexts();
    EXPECT_EQ(log, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.id;
    // Every detail line that is written is at level 'D'.
    for (const CCommLogEntry& e : sandbox.LogEntries()) EXPECT_EQ(e.level, 'D');
  }
}

TEST_F(LauncherTest, TheViewRefreshesOnShowAndOnEveryStateAndReachesTheExitButton) {
  IViewPage& page = controller_;
  page.OnShow();
  page.OnCommState(kCommStateStarting);
  host_.busy = kBusyAuto2;
  page.OnCommState(kCommStateConnected);
  // OnShow and each of the two OnCommState calls repaint, which gives three sets; the third is
  // drawn with Auto2 busy, so setting 2 shows as running.
  ASSERT_EQ(view_.shown.size(), 3u);
  EXPECT_EQ(view_.shown[2][2], kRunning);
  page.EnableExitButton(false);
  page.EnableExitButton(true);
  EXPECT_EQ(view_.exit_enabled, (std::vector<bool>{false, true}));
  // The launcher page blocks nothing: it always validates and is never busy.
  EXPECT_EQ(page.Validate(), 1);
  EXPECT_FALSE(page.IsBusy());
}

TEST(LauncherVersion, LineEndsInTwoSpaces) {
  // The format is "Version <first> (<second>)" followed by exactly two spaces.
  EXPECT_EQ(LauncherController::VersionLine("1.2.3.4", "5.6.7.8"), "Version 1.2.3.4 (5.6.7.8)  ");
}

}  // namespace
}  // namespace tesseldesk::ui
