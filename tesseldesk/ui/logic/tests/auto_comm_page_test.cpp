// The automatic pages inside the real main view, with fake widgets and a
// scripted communication library: run preparation, the connection test,
// the due window and the scheduled start, the view's tick, remote runs and
// their single answer, test mode, the state display, saving and "トップへ".
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/ui/logic/auto_comm_page.h"
#include "tesseldesk/ui/logic/tests/auto_page_fakes.h"
#include "tesseldesk/ui/logic/tests/blocked_settings.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/logic/tests/zone.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::Jst;
using tesseldesk::testing::PumpUntil;
using tesseldesk::testing::Wireless;

// The two replies a remote requester can receive; FinishRemoteRequest appends one of them per
// pending request.
constexpr char kComplete[] = "Complete OK\t";
constexpr char kIncomplete[] = "Incomplete OK\t";

// The socket controller as the automatic pages see it: listeners by port
// and setting, the log lines, and one remote requester that is answered at
// most once, as the remote-control server answers it.
class RecordingSockets : public NullSocketController {
 public:
  // Records the call as text and reports success. The port set lets IsListening answer for each
  // port.
  int StartListen(int port, int kind) override {
    calls.push_back("start " + std::to_string(port) + " " + std::to_string(kind));
    listening.insert(port);
    return 1;
  }
  // Clears every recorded port, whatever kind and index are passed.
  void StopListen(int kind, int index) override {
    calls.push_back("stop " + std::to_string(kind) + " " + std::to_string(index));
    listening.clear();
  }
  bool IsListening(int port, int, int) const override { return listening.count(port) > 0; }
  void SetRemoteResult(int complete) override { result = complete; }
  // Replies only while a request is pending and then clears it. A second call for the same request
  // adds nothing, so the answers vector shows whether a run was answered exactly once.
  void FinishRemoteRequest() override {
    if (!pending) return;
    pending = false;
    answers.push_back(result ? kComplete : kIncomplete);
  }

  // "Please Execute\t" arrived on setting `page`'s listener: the requester
  // waits, the page starts; a run that started no session is answered now.
  void Execute(IViewPage& page) {
    pending = true;
    result = 1;
    page.StartFromRemote();
    // If the page did not become busy and nothing has replied yet, the request is answered
    // incomplete at once. A refused start still gets its one reply this way.
    if (!page.IsBusy() && pending) {
      result = 0;
      FinishRemoteRequest();
    }
  }

  std::vector<std::string> calls;
  std::set<int> listening;
  bool pending = false;
  int result = 1;
  std::vector<std::string> answers;
};

class AutoPages : public ::testing::Test {
 protected:
  // Order matters: the unit search runs against the reset list before the scripted library is
  // installed. The view is then built with the fake host's clock.
  AutoPages() {
    // The unit search runs once, against no units, before the scripted
    // library takes over.
    tesseldesk::testing::ResetDetectedUnits();
    DetectedUnits();
    comm = std::make_unique<tesseldesk::testing::ScopedFakeComm>();
    view = std::make_unique<CTesselDeskView>(doc, host, host.clock);
  }
  // The view's destructor requires no busy page, so messages are pumped until idle first. The
  // scripted library is removed only after the view and its pages are gone.
  ~AutoPages() override {
    PumpUntil([&] { return view->GetBusyState() == kBusyNone; });
    view.reset();
    comm.reset();
  }

  void SetUp() override {
    auto owned = std::make_unique<RecordingSockets>();
    sockets = owned.get();
    view->SetSocketController(std::move(owned));
    // Real CAutoCommDlg pages are built for the two automatic page numbers; their clock reads
    // `now` and their sleep only records the delay. Every other page number gets a FakePage that
    // writes to the shared journal.
    ASSERT_TRUE(view->OnInitialUpdate([this](int n) -> std::unique_ptr<IViewPage> {
      if (n == kPageAuto1 || n == kPageAuto2) {
        // kPageAuto1 maps to setting 0 and kPageAuto2 to setting 1.
        const int i = n - kPageAuto1;
        auto page = std::make_unique<CAutoCommDlg>(i, *view, doc, views[i].Views());
        page->SetClock([this] { return now; });
        page->SetSleep([this](int ms) { sleeps.push_back(ms); });
        pages[i] = page.get();
        return page;
      }
      auto fake = std::make_unique<testing::FakePage>(n, journal);
      fakes[n] = fake.get();
      return fake;
    }));
    view->KillTimer(CTesselDeskView::kScheduleTimerId);  // the tests tick themselves
    InstalledCommLog()->SetViewWnd(log);  // the records as they are written
    // The send and receive folders, each ending with a slash, are created under the sandbox so
    // runs find them.
    send = sandbox.box.root() + "/send/";
    recv = sandbox.box.root() + "/recv/";
    qk::paths::MakeFolders(send);
    qk::paths::MakeFolders(recv);
  }

  CParamData::CAutoCommParam& Setting(int i = 0) { return doc.Params().AutoParam[i]; }

  // A daily setting at 09:00 with two wireless targets and one send.
  void Configure(int i = 0) {
    // Writes the stored setting directly, then ShowSetting loads it into the fake widgets.
    // ComputeNextRunTime runs against `now`, which starts at 08:00 on 7 March, so NextRunTime
    // becomes 09:00 the same day.
    CParamData::CAutoCommParam& p = Setting(i);
    p.Enable = 1;
    p.Cycle = 0;
    p.StartTime = Jst(2011, 3, 7, 9, 0);
    p.RemoteStart = 0;
    p.SendDir = send;
    p.RecvDir = recv;
    p.ExistSubSendDir = 0;
    p.RetryCount = 0;
    p.StopOnErr = 1;
    p.IsCompressed = 0;
    p.targets = {Wireless("10.0.0.1", 1), Wireless("10.0.0.2", 2)};
    CFileCmd cmd;
    cmd.code = kCmdSend;
    cmd.LocalFileName = "A.DAT";
    cmd.RemoteFileName = "2:\\A.DAT";
    p.commands = {cmd};
    pages[i]->ShowSetting(i);  // the widgets show the new setting
    pages[i]->ComputeNextRunTime();
  }

  // The texts of the log records written since the last call.
  std::vector<std::string> LogTexts() {
    const std::vector<std::string> all = log->texts();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(read_lines), all.end());
    read_lines = all.size();
    return out;
  }

  // Returns false if PumpUntil gives up before GetBusyState reports kBusyNone.
  bool WaitIdle() { return PumpUntil([&] { return view->GetBusyState() == kBusyNone; }); }

  tesseldesk::testing::Zone zone{tesseldesk::testing::kJst};
  testing::ViewSandbox sandbox;
  std::unique_ptr<tesseldesk::testing::ScopedFakeComm> comm;
  std::array<testing::FakeAutoViews, 2> views;
  testing::Journal journal;
  testing::FakeHost host;
  CTesselDeskDoc doc{sandbox.SettingsPath()};
  std::unique_ptr<CTesselDeskView> view;
  RecordingSockets* sockets = nullptr;
  std::array<CAutoCommDlg*, 2> pages{};
  std::array<testing::FakePage*, kPageCount> fakes{};
  // The fake clock starts one hour before the configured 09:00 start.
  int64_t now = Jst(2011, 3, 7, 8, 0);
  std::vector<int> sleeps;
  std::shared_ptr<tesseldesk::testing::LogCollector> log = std::make_shared<tesseldesk::testing::LogCollector>();
  std::size_t read_lines = 0;
  std::string send, recv;
};

// Tab 3 does not exist, so sub-page 2 stays selected. Turning TestMode on and showing the setting
// again brings up the test controls and returns to tab 0.
TEST_F(AutoPages, CreationShowsTheScheduleTabAndTabsSwitchSubPages) {
  testing::FakeAutoCommView& v = views[0].page;
  EXPECT_EQ(v.selected_tab, 0);
  EXPECT_TRUE(v.sub_pages.at(0));
  EXPECT_FALSE(v.test_controls);
  pages[0]->OnTabSelChange(2);
  EXPECT_FALSE(v.sub_pages.at(0));
  EXPECT_TRUE(v.sub_pages.at(2));
  pages[0]->OnTabSelChange(3);  // no such tab
  EXPECT_EQ(pages[0]->CurrentSubPage(), 2);

  doc.Params().TestMode = 1;
  pages[0]->ShowSetting(0);
  EXPECT_TRUE(v.test_controls);
  EXPECT_EQ(pages[0]->CurrentSubPage(), 0);
}

// The connection test puts the setting's folders and compress flag into each run command, writes
// the flag back into the stored command, and gives the run's copy of the setting notify_window 0.
// Two targets with one send each make two PutFile_Compress calls.
TEST_F(AutoPages, ConnectionTestCopiesFoldersAndTheCompressFlagIntoTheRun) {
  Configure();
  Setting().IsCompressed = 1;
  Setting().RetryCount = 2;
  pages[0]->OnConnectTest();
  ASSERT_TRUE(pages[0]->IsBusy());
  EXPECT_FALSE(views[0].page.enabled_buttons.at(kIdAutoConnectTest));
  ASSERT_EQ(pages[0]->commands.size(), 1u);
  EXPECT_EQ(pages[0]->commands[0].send_folder, send);
  EXPECT_EQ(pages[0]->commands[0].recv_folder, recv);
  EXPECT_EQ(pages[0]->commands[0].compress, 1);
  EXPECT_EQ(Setting().commands[0].compress, 1);  // the stored command too
  EXPECT_EQ(pages[0]->setting.SendDir, send);
  EXPECT_EQ(pages[0]->setting.RetryCount, 2);
  EXPECT_EQ(pages[0]->setting.notify_window, 0u);
  EXPECT_EQ(pages[0]->run_commands.load(), 1);
  EXPECT_EQ(pages[0]->targets.size(), 2u);

  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(comm->fake->Count("PutFile_Compress"), 2);  // both targets
  ASSERT_TRUE(PumpUntil([&] { return views[0].page.picture == kPictureIdle; }));
  EXPECT_TRUE(views[0].page.buttons.at(kIdAutoConnectTest));
  EXPECT_FALSE(views[0].page.buttons.at(kIdAutoDisconnect));
}

TEST_F(AutoPages, ConnectionTestChecksAndAsksToSaveFirst) {
  // Three paths: no selected target gives the target message and no run; a modified document
  // answered IDNO gives no run; quiet mode saves without a box and runs, and reloading the file
  // shows the saved SendDir.
  Configure();
  Setting().targets[0].Select = 0;
  Setting().targets[1].Select = 0;
  pages[0]->ShowSetting(0);
  pages[0]->OnConnectTest();
  EXPECT_FALSE(pages[0]->IsBusy());
  ASSERT_EQ(sandbox.prompter->asked.size(), 1u);
  EXPECT_EQ(sandbox.prompter->asked[0].first, "接続先を指定してください。");

  Configure();
  doc.SetModifiedFlag(true);
  sandbox.prompter->answers = {IDNO};
  pages[0]->OnConnectTest();
  EXPECT_FALSE(pages[0]->IsBusy());
  EXPECT_EQ(sandbox.prompter->asked.back().first, "設定内容が変更されています。設定を保存しますか？");
  EXPECT_EQ(sandbox.prompter->asked.back().second, MB_YESNO | MB_ICONQUESTION);

  // Quiet mode saves without asking and starts.
  SetQuietMode();
  const std::size_t asked = sandbox.prompter->asked.size();
  pages[0]->OnConnectTest();
  EXPECT_EQ(sandbox.prompter->asked.size(), asked);
  EXPECT_FALSE(doc.IsModified());
  EXPECT_TRUE(pages[0]->IsBusy());
  CParamData saved(sandbox.SettingsPath());
  saved.LoadAutoCommParam(1);
  EXPECT_EQ(saved.AutoParam[0].SendDir, send);
}

// Each case resets NextRunTime to 09:00 and moves the clock by the offset. A run is due from 0 to
// 59 seconds after the run time. A skip logs its reason and the next run time and moves
// NextRunTime on one day; for example, offset 60 skips and gives 8 March 09:00. A busy manual
// transfer does not skip, but a shown manual page does.
TEST_F(AutoPages, DueWindowSkipsWithTheReasonAndReschedules) {
  Configure();
  const int64_t nine = Jst(2011, 3, 7, 9, 0);
  ASSERT_EQ(Setting().NextRunTime, nine);
  struct Case {
    const char* what;
    int shown;
    int busy_page;  // -1: none
    int offset;     // seconds after the run time
    int due;
    const char* reason;  // nullptr: not skipped
  } cases[] = {
      {"launcher, on time", kPageLauncher, -1, 0, 1, nullptr},
      {"log page, last second", kPageLog, -1, 59, 1, nullptr},
      {"a second early", kPageLauncher, -1, -1, 0, nullptr},
      {"window passed", kPageLauncher, -1, 60, 0, "指定時刻経過"},
      {"listening", kPageLauncher, kPageListen, 0, 0, "待ち受け中"},
      {"manual page shown", kPageManual, -1, 0, 0, "手動中"},
      {"its own page shown", kPageAuto1, -1, 0, 0, "設定中"},
      {"settings page shown", kPageSysParam, -1, 0, 0, "設定中"},
      {"a manual transfer runs", kPageLauncher, kPageManual, 0, 1, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Setting().NextRunTime = nine;
    now = nine + k.offset;
    view->ShowPage(k.shown);
    // Marking the fake page busy makes GetBusyState report it.
    if (k.busy_page >= 0) fakes[k.busy_page]->busy = true;
    LogTexts();
    journal.clear();
    EXPECT_EQ(pages[0]->IsScheduledRunDue(), k.due);
    std::vector<std::string> expected;
    if (k.reason) {
      expected = {std::string("自動通信開始を見送りました 設定[1] 理由[") + k.reason + "]",
                  "設定[1]の次回データ転送日時 2011年3月8日 9時00分"};
    }
    EXPECT_EQ(LogTexts(), expected);
    EXPECT_EQ(Setting().NextRunTime, k.reason ? Jst(2011, 3, 8, 9, 0) : nine);
    if (k.reason && k.busy_page == kPageListen) {
      // The view hears the busy state again.
      EXPECT_TRUE(PumpUntil([&] { return std::find(journal.begin(), journal.end(), "4 state 65") != journal.end(); }));
    }
    if (k.busy_page >= 0) fakes[k.busy_page]->busy = false;
  }

  // Remote-start settings never start from the schedule, but get a next
  // run time; disabled ones are never due.
  view->ShowPage(kPageLauncher);
  Setting().RemoteStart = 1;
  now = Jst(2011, 3, 8, 10, 0);
  // At 10:00 on 8 March that day's 09:00 has passed, so the next run is 9 March 09:00. Even at
  // that time a remote-start setting is not due.
  pages[0]->ComputeNextRunTime();
  EXPECT_EQ(Setting().NextRunTime, Jst(2011, 3, 9, 9, 0));
  now = Setting().NextRunTime;
  EXPECT_EQ(pages[0]->IsScheduledRunDue(), 0);
  Setting().RemoteStart = 0;
  Setting().Enable = 0;
  EXPECT_EQ(pages[0]->IsScheduledRunDue(), 0);
  EXPECT_TRUE(LogTexts().empty());
}

// StartScheduledRun returns 1 both when it skipped and when it started, and either way the next
// run moves one day on. It returns 0 when a manual transfer runs, keeping 09:00 for a later tick.
// The earlier modified flag shows no question is ever asked. Only the log-page case starts, giving
// two PutFile calls.
TEST_F(AutoPages, ScheduledStartSkipsWaitsOrStartsWithoutQuestions) {
  Configure();
  now = Jst(2011, 3, 7, 9, 0, 5);
  doc.SetModifiedFlag(true);  // never asked about for a scheduled start
  struct Case {
    const char* what;
    int shown;
    int busy_page;
    int result;
    bool starts;
    const char* reason;
  } cases[] = {
      {"a settings page is shown", kPageSysParam, -1, 1, false, "設定中"},
      {"listening", kPageLauncher, kPageListen, 1, false, "待ち受け中"},
      {"a manual transfer runs", kPageLauncher, kPageManual, 0, false, nullptr},
      {"idle on the log page", kPageLog, -1, 1, true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Setting().NextRunTime = Jst(2011, 3, 7, 9, 0);
    view->ShowPage(k.shown);
    if (k.busy_page >= 0) fakes[k.busy_page]->busy = true;
    LogTexts();
    EXPECT_EQ(pages[0]->StartScheduledRun(), k.result);
    EXPECT_EQ(pages[0]->IsBusy(), k.starts);
    const std::vector<std::string> log = LogTexts();
    if (k.reason) {
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log[0], std::string("自動通信開始を見送りました 設定[1] 理由[") + k.reason + "]");
    }
    EXPECT_EQ(Setting().NextRunTime, k.result == 1 ? Jst(2011, 3, 8, 9, 0) : Jst(2011, 3, 7, 9, 0));
    if (k.busy_page >= 0) fakes[k.busy_page]->busy = false;
  }
  EXPECT_TRUE(sandbox.prompter->asked.empty());
  EXPECT_EQ(views[0].page.enabled_buttons.count(kIdAutoConnectTest), 0u);  // not disabled
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(comm->fake->Count("PutFile"), 2);
}

// Both settings are due at 09:00:10. Blocking Connect keeps setting 0 busy, so the first tick
// starts it and queues setting 1, and the second tick does not queue setting 1 twice. After
// release and idle, the third tick starts setting 1 from the head. Two settings with two targets
// each make four PutFile calls.
TEST_F(AutoPages, TheViewsTickQueuesBothAndStartsTheSecondAfterTheFirstEnded) {
  Configure(0);
  Configure(1);
  view->ShowPage(kPageLauncher);
  now = Jst(2011, 3, 7, 9, 0, 10);
  comm->fake->Block("Connect");
  view->OnScheduleTick();
  EXPECT_TRUE(pages[0]->IsBusy());
  EXPECT_FALSE(pages[1]->IsBusy());
  EXPECT_EQ(view->RunQueue(), std::deque<int>{1});
  view->OnScheduleTick();  // setting 0 still runs: setting 1 waits at the head, queued once
  EXPECT_EQ(view->RunQueue(), std::deque<int>{1});
  EXPECT_FALSE(pages[1]->IsBusy());
  comm->fake->Release("Connect");
  ASSERT_TRUE(WaitIdle());
  view->OnScheduleTick();
  EXPECT_TRUE(pages[1]->IsBusy());
  EXPECT_TRUE(view->RunQueue().empty());
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(comm->fake->Count("PutFile"), 4);
}

TEST_F(AutoPages, ARemoteRunIsAnsweredOnceCompleteOrIncomplete) {
  struct Case {
    const char* what;
    void (*setup)(tesseldesk::testing::FakeComm&, CParamData::CAutoCommParam&);
    const char* answer;
  } cases[] = {
      {"every target done", [](tesseldesk::testing::FakeComm&, CParamData::CAutoCommParam&) {}, kComplete},
      {"one target not found",
       [](tesseldesk::testing::FakeComm& f, CParamData::CAutoCommParam&) {
         f.Script("Connect", {QKCOMM_NOTFOUND}, QKCOMM_NOTFOUND, 2);
       },
       kIncomplete},
      {"a failed command before a good one",
       [](tesseldesk::testing::FakeComm& f, CParamData::CAutoCommParam& p) {
         p.StopOnErr = 0;
         p.targets.resize(1);
         p.commands.push_back(p.commands[0]);
         f.Script("PutFile", {QKCOMM_FILENOTFOUND});
       },
       kIncomplete},
  };
  // Each case first scripts Connect and PutFile for success, then applies its own setup. Exactly
  // one answer must arrive, and it is complete only when every target and command succeeded.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Configure();
    comm->fake->Script("Connect", {}, QKCOMM_OK, 2);
    comm->fake->Script("PutFile", {});
    k.setup(*comm->fake, Setting());
    pages[0]->ShowSetting(0);
    sockets->answers.clear();
    sockets->Execute(*pages[0]);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(sockets->answers, std::vector<std::string>{k.answer});
  }
}

TEST_F(AutoPages, AFailedDisconnectCountsWhenItsSessionQuitBeforeItsReplyIsHandled) {
  // Target 1 disconnects first and its reply ends the run; target 2's
  // disconnect fails, and target 2 has quit and ended before the page
  // handles that reply.
  Configure();
  comm->fake->Script("Disconnect", {}, QKCOMM_TIMEOUT, 2);
  comm->fake->Block("Disconnect", 1);
  comm->fake->Block("Disconnect", 2);
  sockets->Execute(*pages[0]);
  ASSERT_TRUE(PumpUntil([&] { return comm->fake->Count("Disconnect") == 2; }));
  comm->fake->Release("Disconnect", 1);
  // A live count of 1 means target 1's thread has ended while target 2's is still held in
  // Disconnect.
  ASSERT_TRUE(PumpUntil([&] { return CFileTransThread::LiveCount() == 1; }));
  comm->fake->Release("Disconnect", 2);
  ASSERT_TRUE(CFileTransThread::WaitAllEnded(20000));  // nothing pumped meanwhile
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(sockets->answers, std::vector<std::string>{kIncomplete});
}

TEST_F(AutoPages, ARemoteRunThatStartsNothingIsAnsweredIncompleteAtOnce) {
  Configure();
  for (SCommTarget& t : Setting().targets) t.Select = 0;
  pages[0]->ShowSetting(0);
  // Shown: the check refuses with its message.
  sockets->Execute(*pages[0]);
  EXPECT_EQ(sockets->answers, std::vector<std::string>{kIncomplete});
  EXPECT_EQ(sandbox.prompter->asked.size(), 1u);

  // Hidden: no check; the run finds no selected target and says so.
  SetHiddenMode();
  LogTexts();
  sockets->answers.clear();
  sockets->Execute(*pages[0]);
  EXPECT_EQ(sockets->answers, std::vector<std::string>{kIncomplete});
  EXPECT_EQ(LogTexts(),
            std::vector<std::string>{"自動通信開始を見送りました 設定[1] 理由[接続先を指定してください。]"});
  EXPECT_FALSE(pages[0]->IsBusy());
  EXPECT_EQ(comm->fake->Count("CreateHTHandle"), 0);
}

TEST_F(AutoPages, TestModeRepeatsTheRunAfterItsDelay) {
  struct Case {
    const char* text;
    int ms;
  } delays[] = {{"250", 100}, {"99", 99}, {"100", 100}, {"0", 0}, {"-5", 100}, {"", 0}, {"x", 0}};
  // Delays above 100 are capped at 100, negative values become 100, and empty or non-numeric text
  // gives 0.
  for (const Case& k : delays) EXPECT_EQ(CAutoCommDlg::RepeatDelayMs(k.text), k.ms) << k.text;

  Configure();
  Setting().targets.resize(1);
  doc.Params().TestMode = 1;
  // With one target, one repeat means two Connects: the run and its repeat, after the capped 100
  // ms sleep.
  views[0].page.repeats = 1;
  views[0].page.delay = "250";
  pages[0]->OnConnectTest();
  ASSERT_TRUE(PumpUntil([&] { return comm->fake->Count("Connect") == 2 && view->GetBusyState() == kBusyNone; }));
  EXPECT_EQ(sleeps, std::vector<int>{100});

  views[0].page.repeats = 2;
  views[0].page.delay = "0";
  pages[0]->OnConnectTest();
  // Two more repeats make three more Connects, five in all. The delay of 0 records no sleep.
  ASSERT_TRUE(PumpUntil([&] { return comm->fake->Count("Connect") == 5 && view->GetBusyState() == kBusyNone; }));
  EXPECT_EQ(sleeps, std::vector<int>{100});  // a delay of 0 restarts at once

  doc.Params().TestMode = 0;  // the box counts only in test mode
  views[0].page.repeats = 1;
  pages[0]->OnConnectTest();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(comm->fake->Count("Connect"), 6);
}

// States are fed in order, so each picture depends on the one before. 0x41 shows listening right
// after the starting state 1, but communicating after 0x101. Only state 0 gives the idle layout,
// with the connection-test button shown and the disconnect button hidden.
TEST_F(AutoPages, StatePicturesAndButtonsFollowTheCommunicationState) {
  struct Case {
    uint64_t state;
    int picture;
    bool idle_layout;
  } cases[] = {
      {0, kPictureIdle, true},           {1, kPictureStarting, false},      {0x41, kPictureListening, false},
      {0x101, kPictureCommunicating, false}, {0x41, kPictureCommunicating, false},  // listening only after a start
      {2, kPictureEnding, false},        {0x3F3, kPictureCommunicating, false}, {0x55, kPictureCommunicating, false},
      {0x11, kPictureCommunicating, false},  {0, kPictureIdle, true},
  };
  testing::FakeAutoCommView& v = views[0].page;
  for (const Case& k : cases) {
    pages[0]->OnCommState(k.state);
    EXPECT_EQ(v.picture, k.picture) << k.state;
    EXPECT_EQ(v.buttons.at(kIdAutoConnectTest), k.idle_layout) << k.state;
    EXPECT_EQ(v.buttons.at(kIdAutoDisconnect), !k.idle_layout) << k.state;
  }
}

// Saving touches the listener only when the remote start or its port changed. Turning remote on
// stops it and starts port 10000; the same values again make no calls; a new port restarts it;
// turning remote off only stops it. Then an unwritable path makes SaveSetting return 0 and keeps
// the modified flag.
TEST_F(AutoPages, SavingFollowsTheRemoteListenerOfTheSetting) {
  Configure();
  struct Case {
    bool remote;
    const char* port;
    std::vector<std::string> calls;
  } cases[] = {
      {true, "10000", {"stop 1 0", "start 10000 1"}},
      {true, "10000", {}},
      {true, "10005", {"stop 1 0", "start 10005 1"}},
      {false, "10005", {"stop 1 0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.port);
    sockets->calls.clear();
    views[0].schedule.controls.remote_start = k.remote;
    views[0].schedule.controls.port = k.port;
    doc.SetModifiedFlag(true);
    pages[0]->OnSave();
    EXPECT_EQ(sockets->calls, k.calls);
    EXPECT_FALSE(doc.IsModified());
  }

  // A settings file that cannot be written keeps the changes pending.
  doc.Params().SetPath(sandbox.box.root() + "/missing/TesselDesk.ini");
  doc.SetModifiedFlag(true);
  EXPECT_EQ(pages[0]->SaveSetting(), 0);
  EXPECT_TRUE(doc.IsModified());
}

// IDCANCEL stays on the page with the changes kept. IDNO drops the typed hour, returns to the
// launcher and clears the flag. Because NextRunTime was 0, it is computed again from the stored
// 09:00, and showing the setting again displays hour "9".
TEST_F(AutoPages, TopAsksAboutUnsavedChangesAndComputesTheNextRun) {
  Configure();
  view->ShowPage(kPageAuto1);
  const int64_t stored = Setting().StartTime;
  views[0].schedule.controls.hour = "23";
  doc.SetModifiedFlag(true);

  sandbox.prompter->answers = {IDCANCEL};
  pages[0]->OnTop();
  EXPECT_EQ(view->CurrentPageNumber(), kPageAuto1);
  EXPECT_TRUE(doc.IsModified());

  sandbox.prompter->answers = {IDNO};
  LogTexts();
  Setting().NextRunTime = 0;
  pages[0]->OnTop();
  EXPECT_EQ(sandbox.prompter->asked.back().second, MB_YESNOCANCEL | MB_ICONQUESTION);
  EXPECT_EQ(view->CurrentPageNumber(), kPageLauncher);
  EXPECT_FALSE(doc.IsModified());
  EXPECT_EQ(Setting().StartTime, stored);  // not stored
  EXPECT_EQ(Setting().NextRunTime, Jst(2011, 3, 7, 9, 0));
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"設定[1]の次回データ転送日時 2011年3月7日 9時00分", "トップへボタン押下"}));
  pages[0]->ShowSetting(0);
  EXPECT_EQ(views[0].schedule.controls.hour, "9");  // the old value again
}

// Every save the operator asks for tells a write the file refuses; the
// setting and its remote listener stay as the file had them, and the page
// keeps what was typed, marked unsaved, so the next press asks again.
// 接続テスト runs all the same, on the page's values; a remote start in quiet
// mode runs so too, with the log's line only. Once the file takes the
// values, 保存 writes them.
TEST_F(AutoPages, ARefusedSaveIsToldAndThePageKeepsItsValues) {
  Configure();
  view->ShowPage(kPageAuto1);
  // Until Unblock, the settings file refuses writes. Kinds reduces each shown box to a label, such
  // as "refused", or to the question text, for comparison with the expected list.
  testing::BlockedSettings blocked(sandbox.SettingsPath());
  const int64_t stored_start = Setting().StartTime;
  views[0].schedule.controls.hour = "23";
  views[0].schedule.controls.remote_start = true;
  views[0].schedule.controls.port = "10005";
  views[0].targets.controls.send_dir = recv;
  doc.SetModifiedFlag(true);
  sockets->calls.clear();
  // The typed values stay on the page and the document stays modified, while the stored setting
  // keeps Configure's values and no listener call is made.
  auto kept = [&] {
    EXPECT_TRUE(doc.IsModified());
    EXPECT_EQ(view->CurrentPageNumber(), kPageAuto1);
    EXPECT_EQ(views[0].schedule.controls.hour, "23");
    EXPECT_EQ(views[0].targets.controls.send_dir, recv);
    EXPECT_EQ(Setting().StartTime, stored_start);
    EXPECT_EQ(Setting().SendDir, send);
    EXPECT_EQ(Setting().RemoteStart, 0);
    EXPECT_TRUE(sockets->calls.empty()) << "the listener follows what the file holds";
  };
  // The run took the page's folder; the setting kept its own.
  auto ran_on_the_page = [&] {
    ASSERT_TRUE(pages[0]->IsBusy());
    EXPECT_EQ(pages[0]->setting.SendDir, recv);
    ASSERT_EQ(pages[0]->commands.size(), 1u);
    EXPECT_EQ(pages[0]->commands[0].send_folder, recv);
    EXPECT_EQ(Setting().commands.at(0).send_folder, "");
    kept();
    ASSERT_TRUE(WaitIdle());
  };
  const std::string question = "設定内容が変更されています。設定を保存しますか？";
  const struct {
    const char* what;
    std::function<void()> press;
    std::vector<int> answers;
    std::vector<std::string> boxes;
    bool runs;
  } presses[] = {
      {"保存", [&] { pages[0]->OnSave(); }, {IDOK}, {"refused"}, false},
      {"トップへ, はい", [&] { pages[0]->OnTop(); }, {IDYES, IDOK}, {question, "refused"}, false},
      {"トップへ again asks again",
       [&] { pages[0]->OnTop(); },
       {IDYES, IDOK},
       {question, "refused"},
       false},
      {"接続テスト, はい",
       [&] { pages[0]->OnConnectTest(); },
       {IDYES, IDOK},
       {question, "refused"},
       true},
  };
  for (const auto& p : presses) {
    SCOPED_TRACE(p.what);
    sandbox.prompter->asked.clear();
    sandbox.prompter->answers.assign(p.answers.begin(), p.answers.end());
    // The answers are used in order: the first goes to the save question where one is asked, and
    // IDOK closes the refusal box.
    p.press();
    EXPECT_EQ(blocked.Kinds(sandbox.prompter->asked), p.boxes);
    if (p.runs) {
      ran_on_the_page();
    } else {
      EXPECT_FALSE(pages[0]->IsBusy());
      kept();
    }
  }
  EXPECT_EQ(comm->fake->Count("PutFile"), 2) << "接続テスト ran on both targets";

  // In quiet mode the remote run shows no box. The refusal appears only as a log record, and the
  // run still uses the page's values and is answered once.
  SetQuietMode();
  sandbox.prompter->asked.clear();
  LogTexts();
  sockets->Execute(*pages[0]);
  EXPECT_TRUE(sandbox.prompter->asked.empty());
  const std::vector<std::string> logged = LogTexts();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                          [&](const std::string& t) { return blocked.Kind(t) == "refused"; }));
  ran_on_the_page();
  EXPECT_EQ(sockets->answers.size(), 1u);

  // Once writes are allowed again, OnSave writes without any box and restarts the listener on
  // 10005. Reloading the file shows the page's folder, remote start and port.
  blocked.Unblock();
  pages[0]->OnSave();
  EXPECT_TRUE(sandbox.prompter->asked.empty());
  EXPECT_FALSE(doc.IsModified());
  EXPECT_EQ(sockets->calls, (std::vector<std::string>{"stop 1 0", "start 10005 1"}));
  CParamData saved(sandbox.SettingsPath());
  saved.LoadAutoCommParam(1);
  EXPECT_EQ(saved.AutoParam[0].SendDir, recv);
  EXPECT_EQ(saved.AutoParam[0].RemoteStart, 1);
  EXPECT_EQ(saved.AutoParam[0].ListenPort, 10005);
}

// Error texts arrive as posted messages, so the test pumps until both reach the fake view, in the
// order they were posted.
TEST_F(AutoPages, StoringErrorsOpenOneWindowEach) {
  pages[0]->ErrTextWindow()->PostErrText("a.dat");
  pages[0]->ErrTextWindow()->PostErrText("b.dat");
  ASSERT_TRUE(PumpUntil([&] { return views[0].page.err_texts.size() == 2; }));
  EXPECT_EQ(views[0].page.err_texts, (std::vector<std::string>{"a.dat", "b.dat"}));
}

}  // namespace
}  // namespace tesseldesk::ui
