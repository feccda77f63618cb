// The main view's logic and the document's close decision, driven through
// fake pages, a fake host and a manual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ini_profile.h"
#include "platform/paths.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/ui/logic/tests/pump_until.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

using testing::Journal;
using testing::ViewRig;

// The entries of `journal` that start with one of `prefixes`.
Journal Only(const Journal& journal, std::initializer_list<const char*> prefixes) {
  // Keeps the journal's order, and each entry is added at most once, on the first prefix it
  // matches.
  Journal out;
  for (const std::string& e : journal) {
    for (const char* p : prefixes) {
      // rfind starting at position 0 can only match at the start, so this is a prefix test.
      if (e.rfind(p, 0) == 0) {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

bool Contains(const Journal& j, const std::string& entry) {
  return std::find(j.begin(), j.end(), entry) != j.end();
}

TEST(View, FirstUpdateCreatesPagesInOrderAndShowsTheLauncher) {
  ViewRig rig;
  // AutoStartup set to 1 is what makes the listen page start listening once all pages exist.
  qk::ini::WriteString(rig.sandbox.SettingsPath(), "TermServerParam", "AutoStartup", "1");
  // The factory returns null for page 2, yet start still succeeds and the other seven pages are
  // created in number order.
  ASSERT_TRUE(rig.Start({kPageTermParam}));  // page 2 fails to be created: left out

  Journal expected;
  for (int n : {0, 1, 3, 4, 5, 6, 7}) expected.push_back(std::to_string(n) + " create");
  // Listeners start only after every create; then the launcher is shown and page 4 listens.
  expected.insert(expected.end(), {"listeners", "0 show", "4 listen"});
  EXPECT_EQ(rig.journal, expected);
  Journal windows;
  // Each created page's window is hidden first, and only the launcher's is shown afterwards.
  for (int n : {0, 1, 3, 4, 5, 6, 7}) windows.push_back("window " + std::to_string(n) + " hidden");
  windows.push_back("window 0 shown");
  EXPECT_EQ(rig.host.journal, windows);
  // The frame is fitted to the host's page size of 786 by 557.
  EXPECT_EQ(rig.host.frame, std::make_pair(786, 557));
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
  EXPECT_EQ(rig.view.GetPage(kPageTermParam), nullptr);
  // Auto index 0 is page 5 and index 1 is page 6; any other index, negative included, gives null.
  EXPECT_EQ(rig.view.GetAutoCommDlg(0), rig.pages[kPageAuto1]);
  EXPECT_EQ(rig.view.GetAutoCommDlg(1), rig.pages[kPageAuto2]);
  EXPECT_EQ(rig.view.GetAutoCommDlg(2), nullptr);
  EXPECT_EQ(rig.view.GetAutoCommDlg(-1), nullptr);
}

TEST(View, ListeningDoesNotStartWithoutAutoStartup) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  EXPECT_FALSE(Contains(rig.journal, "4 listen"));
}

TEST(View, ShowPageHidesTheCurrentPageAndShowsTheNewOne) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  rig.host.journal.clear();
  rig.journal.clear();
  // Hiding the old page comes before showing the new one, both for windows and for page calls.
  rig.view.ShowPage(kPageManual);
  EXPECT_EQ(rig.host.journal, (Journal{"window 0 hidden", "window 3 shown"}));
  EXPECT_EQ(rig.journal, (Journal{"0 hide", "3 show"}));
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageManual);

  // An invalid page only hides the current one.
  rig.host.journal.clear();
  // 8 is one past the last page number, so nothing is shown and the current number becomes -1. A
  // later valid page is shown normally.
  rig.view.ShowPage(8);
  EXPECT_EQ(rig.host.journal, Journal{"window 3 hidden"});
  EXPECT_EQ(rig.view.CurrentPageNumber(), -1);
  rig.view.ShowPage(kPageLauncher);
  EXPECT_EQ(rig.view.CurrentPageNumber(), kPageLauncher);
}

// A receiver the log page registers while it is shown.
class Collector : public CommLogReceiver {
 public:
  void Deliver(const CCommLogEntry& e) override { texts.push_back(e.text); }
  std::vector<std::string> texts;
};

TEST(View, LeavingTheLogPageStopsItsRecords) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  rig.view.ShowPage(kPageLog);
  auto page_receiver = std::make_shared<Collector>();
  // The receiver is registered as the log page would on showing. Leaving the page drops it, so the
  // second record never reaches it.
  InstalledCommLog()->SetLogViewWnd(page_receiver);  // what the log page does when shown
  WriteCommLog(kLogSummary, 0, "while shown", 0);
  rig.view.ShowPage(kPageLauncher);
  WriteCommLog(kLogSummary, 0, "after leaving", 0);
  EXPECT_EQ(page_receiver->texts, std::vector<std::string>{"while shown"});
}

TEST(View, EveryLogRecordReachesTheLogEchoClientsAsOneLine) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  WriteCommLog(kLogDetail, 7, "接続を開始しました", 0);
  WriteCommLog(kLogSummary, 0x12345, "second", -5);
  // Records are forwarded asynchronously, so the test pumps until both lines have arrived.
  ASSERT_TRUE(tesseldesk::testing::PumpUntil([&] { return rig.sockets->lines->size() >= 2; }));
  ASSERT_EQ(rig.sockets->lines->size(), 2u);
  const std::string& first = (*rig.sockets->lines)[0];
  // A detail record starts with D and a tab. The id is written as five decimal digits before the
  // text, and the line ends in CRLF.
  EXPECT_EQ(first.substr(0, 2), "D\t");
  const std::string tail = "\t00007\t接続を開始しました\r\n";
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
  // The date and time fields stand where the log file has them.
  EXPECT_EQ(first[12], '\t');
  EXPECT_EQ(first[21], '\t');
  // The code is not part of the text the echo carries; the id keeps 16 bits.
  const std::string& second = (*rig.sockets->lines)[1];
  // 0x12345 keeps 0x2345, which is 9029 and is padded to 09029; the code -5 does not appear in the
  // line.
  EXPECT_EQ(second.substr(second.size() - 15), "\t09029\tsecond\r\n");

  // After the view's end nothing more is forwarded.
  rig.view.OnDestroy();
  // After OnDestroy, a record written and a 100 ms pump add no third line.
  WriteCommLog(kLogSummary, 0, "late", 0);
  PumpThreadQueue(100);
  EXPECT_EQ(rig.sockets->lines->size(), 2u);
}

TEST(View, BusyStateFollowsThePagePriority) {
  struct Case {
    std::vector<int> busy;
    int code;
  };
  // Read across the rows, the reported page ranks listen first, then auto 1, auto 2, term param,
  // and manual last.
  const Case cases[] = {
      {{}, 0},
      {{kPageManual}, 0x101},
      {{kPageTermParam}, 0x41},
      {{kPageAuto2}, 0x21},
      {{kPageAuto1}, 0x11},
      {{kPageListen}, 0x41},
      {{kPageManual, kPageTermParam}, 0x41},
      {{kPageManual, kPageAuto2}, 0x21},
      {{kPageAuto2, kPageAuto1}, 0x11},
      {{kPageAuto1, kPageListen}, 0x41},
      {{kPageTermParam, kPageAuto2, kPageManual}, 0x21},
      // Pages that never transfer do not count.
      {{kPageLauncher, kPageSysParam, kPageLog}, 0},
  };
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  for (const Case& c : cases) {
    // Every page is cleared before each case, so one case's busy flags never carry into the next.
    for (int n = 0; n < kPageCount; ++n) rig.page(n).busy = false;
    for (int n : c.busy) rig.page(n).busy = true;
    EXPECT_EQ(rig.view.GetBusyState(), c.code)
        << "case with " << c.busy.size() << " busy pages, first "
        << (c.busy.empty() ? -1 : c.busy[0]);
  }
}

TEST(View, CommStateGoesToTheLauncherFirstThenTheTransferPages) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  rig.journal.clear();
  // The launcher gets the state first, then pages 2 to 6 in order; the sys param and log pages are
  // not told. 257 is the value of kCommStateConnected.
  ASSERT_TRUE(qk::PostMessage(rig.view.handle(), WM_COMM_STATE, kCommStateConnected, 0));
  ASSERT_TRUE(tesseldesk::testing::PumpUntil([&] { return rig.journal.size() >= 6; }));
  EXPECT_EQ(rig.journal, (Journal{"0 state 257", "2 state 257", "3 state 257", "4 state 257",
                                  "5 state 257", "6 state 257"}));
}

TEST(View, RefreshTargetListsReachesTheFivePagesWithLists) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  rig.journal.clear();
  rig.view.RefreshTargetLists();
  // Only pages 2 to 6 are told; pages 0, 1 and 7 are skipped.
  EXPECT_EQ(rig.journal,
            (Journal{"2 refresh", "3 refresh", "4 refresh", "5 refresh", "6 refresh"}));
}

TEST(View, ValidateAndApplyGoToTheShownPage) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  rig.view.ShowPage(kPageAuto2);
  rig.page(kPageAuto2).valid = 0;
  rig.journal.clear();
  // The shown page's Validate result is passed through, and Apply still reaches that page after a
  // 0 from Validate.
  EXPECT_EQ(rig.view.ValidateCurrentPage(), 0);
  rig.view.ApplyCurrentPage();
  EXPECT_EQ(rig.journal, (Journal{"6 validate", "6 apply"}));
  rig.view.ShowPage(8);  // no page shown: valid, nothing applied
  // With no page shown, validation reports 1.
  EXPECT_EQ(rig.view.ValidateCurrentPage(), 1);
}

// ---- the schedule tick and its run queue ----

TEST(RunQueue, BothDueInOneTickQueueInIndexOrderAndStartOneAtATime) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  testing::FakePage& first = rig.page(kPageAuto1);
  testing::FakePage& second = rig.page(kPageAuto2);
  first.due = second.due = 1;
  // A start result of 0 keeps the entry at the head of the queue.
  first.start_result = 0;  // another run is busy: stays at the head
  rig.journal.clear();
  // Both pages are due in one tick, so both are queued, index 0 first. Only the head is tried, so
  // page 5 starts and fails.
  rig.view.OnScheduleTick();
  EXPECT_EQ(rig.view.RunQueue(), (std::deque<int>{0, 1}));
  EXPECT_EQ(rig.journal, Journal{"5 start run"});

  // Still due while queued: not queued twice; the head is tried again.
  rig.view.OnScheduleTick();
  // A page that is still due and already queued is not added a second time.
  EXPECT_EQ(rig.view.RunQueue(), (std::deque<int>{0, 1}));

  first.due = second.due = 0;
  first.start_result = 1;
  rig.journal.clear();
  // Once the head starts it leaves the queue. Only one start happens per tick, so page 6 waits.
  rig.view.OnScheduleTick();
  EXPECT_EQ(rig.view.RunQueue(), std::deque<int>{1});
  EXPECT_EQ(rig.journal, Journal{"5 start run"});  // the second waits for the next tick
  rig.journal.clear();
  rig.view.OnScheduleTick();
  EXPECT_TRUE(rig.view.RunQueue().empty());
  EXPECT_EQ(rig.journal, Journal{"6 start run"});
  rig.journal.clear();
  // With the queue empty and nothing due, the tick calls no start.
  rig.view.OnScheduleTick();
  EXPECT_TRUE(rig.journal.empty());
}

TEST(RunQueue, TheTimerMessageRunsTheTick) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  rig.page(kPageAuto2).due = 1;
  // Only the schedule timer id runs the tick; id 99 is ignored.
  qk::PostMessage(rig.view.handle(), qk::WM_TIMER, CTesselDeskView::kScheduleTimerId, 0);
  qk::PostMessage(rig.view.handle(), qk::WM_TIMER, 99, 0);  // other timers change nothing
  ASSERT_TRUE(tesseldesk::testing::PumpUntil([&] { return Contains(rig.journal, "6 start run"); }));
  EXPECT_TRUE(rig.view.RunQueue().empty());
}

// ---- StopAllAndWait ----

class Stopping : public ::testing::Test {
 protected:
  // Each test gets a started rig whose questions go to the sandbox's scripted prompter.
  void SetUp() override { ASSERT_TRUE(rig.Start()); }
  ViewRig rig;
  testing::ScriptedPrompter& prompter() { return *rig.sandbox.prompter; }
};

TEST_F(Stopping, NothingBusyNeedsNoQuestion) {
  // With no page busy, the call returns 1 at once without a question.
  EXPECT_EQ(rig.view.StopAllAndWait(), 1);
  EXPECT_TRUE(prompter().asked.empty());
}

TEST_F(Stopping, NoKeepsTheTransfersRunning) {
  rig.page(kPageManual).busy = true;
  prompter().answers = {IDNO};
  rig.journal.clear();
  // IDNO returns 0, and no page is told to stop or abort.
  EXPECT_EQ(rig.view.StopAllAndWait(), 0);
  ASSERT_EQ(prompter().asked.size(), 1u);
  EXPECT_EQ(prompter().asked[0].first, UiText(kStrStopToContinue));
  EXPECT_EQ(prompter().asked[0].second, MB_YESNO | MB_ICONQUESTION);
  EXPECT_TRUE(rig.page(kPageManual).busy);
  EXPECT_TRUE(rig.journal.empty());
}

TEST_F(Stopping, YesStopsEveryBusyPageInOrderAndWaitsUntilIdle) {
  for (int n : {kPageTermParam, kPageManual, kPageListen, kPageAuto1, kPageAuto2}) {
    rig.page(n).busy = true;
    // With stop_ends_run false, each page stays busy after its stop, so only the pump hook below
    // ends the runs.
    rig.page(n).stop_ends_run = false;
  }
  prompter().answers = {IDYES};
  // The pages end their runs while the view pumps; the close item and the
  // exit button are grey meanwhile.
  int passes = 0;
  bool grey_while_waiting = true;
  rig.host.on_pump = [&] {
    if (rig.view.IsStopping()) {
      // Every pump while stopping must see the close item and exit button grey and the wait cursor
      // on.
      grey_while_waiting = grey_while_waiting && !rig.host.close_enabled &&
                           !rig.page(kPageLauncher).exit_enabled && rig.host.wait_cursor;
      // On the fifth pump every page goes idle, which lets the wait return well before 10 s on the
      // clock.
      if (++passes == 5) {
        for (int n = 0; n < kPageCount; ++n) rig.page(n).busy = false;
      }
    }
  };
  rig.journal.clear();
  EXPECT_EQ(rig.view.StopAllAndWait(), 1);
  // Listen and term param get StopAll and the transfer pages AbortAll, in the order listen, auto
  // 1, auto 2, manual, term param.
  EXPECT_EQ(Only(rig.journal, {"2 ", "3 ", "4 ", "5 ", "6 "}),
            (Journal{"4 stop", "5 abort", "6 abort", "3 abort", "2 stop"}));
  EXPECT_TRUE(grey_while_waiting);
  EXPECT_GE(passes, 5);
  EXPECT_LT(rig.host.clock.NowMs(), 10000u);
  // Afterwards the close item, exit button and cursor are restored, and the stopping flag is
  // clear.
  EXPECT_TRUE(rig.host.close_enabled);
  EXPECT_TRUE(rig.page(kPageLauncher).exit_enabled);
  EXPECT_FALSE(rig.host.wait_cursor);
  EXPECT_EQ(rig.view.IsStopping(), 0);
}

TEST_F(Stopping, OnlyBusyPagesAreTold) {
  rig.page(kPageAuto2).busy = true;
  prompter().answers = {IDYES};
  rig.journal.clear();
  EXPECT_EQ(rig.view.StopAllAndWait(), 1);
  // Idle pages get no call; only the busy auto 2 page is aborted.
  EXPECT_EQ(Only(rig.journal, {"2 ", "3 ", "4 ", "5 ", "6 "}), Journal{"6 abort"});
}

TEST_F(Stopping, ATransferThatNeverEndsIsLeftAfterTheLimit) {
  rig.page(kPageManual).busy = true;
  rig.page(kPageManual).stop_ends_run = false;
  prompter().answers = {IDYES};
  EXPECT_EQ(rig.view.StopAllAndWait(), 1);
  // The page never ends, so the wait gives up just past kStopWaitLimitMs. It still returns 1,
  // leaves the page busy and enables the close item again.
  EXPECT_GT(rig.host.clock.NowMs(), CTesselDeskView::kStopWaitLimitMs);
  EXPECT_LT(rig.host.clock.NowMs(), CTesselDeskView::kStopWaitLimitMs + 1000);
  EXPECT_TRUE(rig.page(kPageManual).busy);
  EXPECT_TRUE(rig.host.close_enabled);
}

TEST_F(Stopping, TheLimitHoldsAcrossTheTickWrap) {
  // The clock starts 1000 ms below the 32-bit tick maximum, so the wait crosses the wrap. The
  // elapsed time must still land just past the limit.
  rig.host.clock.Set(0xFFFFFFFFull - 1000);
  rig.page(kPageManual).busy = true;
  rig.page(kPageManual).stop_ends_run = false;
  EXPECT_EQ(rig.view.StopAllAndWaitNoAsk(), 1);
  const uint64_t waited = rig.host.clock.NowMs() - (0xFFFFFFFFull - 1000);
  EXPECT_GT(waited, CTesselDeskView::kStopWaitLimitMs);
  EXPECT_LT(waited, CTesselDeskView::kStopWaitLimitMs + 1000);
}

TEST_F(Stopping, ClosingAfterAListenedConnectionAsksNothing) {
  rig.page(kPageListen).busy = true;
  // A set exit flag on the listen page spares the question, and the call clears the flag.
  rig.page(kPageListen).exit_flag = 1;
  EXPECT_EQ(rig.view.StopAllAndWait(), 1);
  EXPECT_TRUE(prompter().asked.empty());
  EXPECT_EQ(rig.page(kPageListen).exit_flag, 0);
}

TEST_F(Stopping, QuietModeAnswersYesWithoutShowing) {
  // Quiet mode takes yes without calling the prompter, so the manual page is stopped.
  SetQuietMode();
  rig.page(kPageManual).busy = true;
  EXPECT_EQ(rig.view.StopAllAndWait(), 1);
  EXPECT_TRUE(prompter().asked.empty());
  EXPECT_FALSE(rig.page(kPageManual).busy);
}

TEST_F(Stopping, NoAskVariantWaitsAtMostItsOwnLimit) {
  rig.page(kPageListen).busy = true;
  rig.page(kPageListen).stop_ends_run = false;
  // The explicit 20000 ms limit replaces the default one, and no question is asked.
  EXPECT_EQ(rig.view.StopAllAndWaitNoAsk(20000), 1);
  EXPECT_TRUE(prompter().asked.empty());
  EXPECT_GT(rig.host.clock.NowMs(), 20000u);
  EXPECT_LT(rig.host.clock.NowMs(), 21000u);
}

// A run whose end is still queued keeps the view waiting: the page stays
// busy until its end handling ran (here: two pumps later).
TEST_F(Stopping, WaitUntilIdleWaitsForARunsQueuedEnd) {
  rig.page(kPageAuto1).busy = true;
  int pumps = 0;
  rig.host.on_pump = [&] {
    // The third pump ends the run, so WaitUntilIdle returns true after exactly three pumps.
    if (++pumps == 3) rig.page(kPageAuto1).busy = false;
  };
  EXPECT_TRUE(rig.view.WaitUntilIdle(60000));
  EXPECT_EQ(pumps, 3);
  rig.page(kPageAuto1).busy = true;
  rig.host.on_pump = nullptr;
  // With nothing to end the run, a 1000 ms limit makes the call return false.
  EXPECT_FALSE(rig.view.WaitUntilIdle(1000));
}

TEST(View, CloseBoxFollowsListeningOnlyWhenTheSettingAsks) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  rig.view.EnableCloseBox(1);
  EXPECT_TRUE(rig.host.close_enabled);  // DisableCloseOnListening is 0

  // With the setting on, EnableCloseBox(1) greys both the close item and the launcher's exit
  // button; 0 enables both again.
  rig.doc.Params().ListenParam.DisableCloseOnListening = 1;
  rig.view.EnableCloseBox(1);
  EXPECT_FALSE(rig.host.close_enabled);
  EXPECT_FALSE(rig.page(kPageLauncher).exit_enabled);
  rig.view.EnableCloseBox(0);
  EXPECT_TRUE(rig.host.close_enabled);
  EXPECT_TRUE(rig.page(kPageLauncher).exit_enabled);

  // While a stop waits, the view keeps the close item to itself.
  rig.page(kPageListen).busy = true;
  rig.page(kPageListen).stop_ends_run = false;
  bool changed_meanwhile = false;
  // While stopping, a request to enable the close item is ignored. The page then goes idle so the
  // wait ends.
  rig.host.on_pump = [&] {
    if (!rig.view.IsStopping()) return;
    rig.view.EnableCloseBox(0);
    changed_meanwhile = changed_meanwhile || rig.host.close_enabled;
    rig.page(kPageListen).busy = false;
  };
  rig.view.StopAllAndWaitNoAsk();
  EXPECT_FALSE(changed_meanwhile);
}

TEST(View, DestroyWritesTheManualSettingsAndClosesTheSockets) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  // OnDestroy applies the manual page before closing the sockets, then writes the manual settings
  // to the file.
  rig.doc.Params().ManualParam.HTDrv = 4;  // what the manual page's apply step stores
  rig.journal.clear();
  rig.view.OnDestroy();
  EXPECT_EQ(rig.journal, (Journal{"3 apply", "sockets closed"}));
  // HTDrv is stored under the FileMainteParam section.
  EXPECT_EQ(qk::ini::GetInt(rig.sandbox.SettingsPath(), "FileMainteParam", "HTDrv", 0), 4);
}

// ---- the document's close decision ----

TEST(CanCloseFrame, Table) {
  struct Case {
    const char* name;
    bool close_item;    // enabled
    bool main_enabled;  // no modal dialog
    bool hidden;
    bool busy;  // the manual page transfers
    bool modified;
    // Answers are consumed in question order: the stop question comes before the save question.
    std::deque<int> answers;  // 7000 (when busy), then 7001 (when modified)
    int valid;
    bool result;
    bool saved;
    int questions;
  };
  const Case cases[] = {
      {"idle, unmodified", true, true, false, false, false, {}, 1, true, false, 0},
      {"close item grey", false, true, false, true, true, {}, 1, false, false, 0},
      {"modal dialog open", true, false, false, false, false, {}, 1, false, false, 0},
      {"modal in hidden mode", true, false, true, false, false, {}, 1, true, false, 0},
      {"stop refused", true, true, false, true, false, {IDNO}, 1, false, false, 1},
      {"stop accepted", true, true, false, true, false, {IDYES}, 1, true, false, 1},
      {"save cancelled", true, true, false, false, true, {IDCANCEL}, 1, false, false, 1},
      {"save refused", true, true, false, false, true, {IDNO}, 1, true, false, 1},
      {"save, page valid", true, true, false, false, true, {IDYES}, 1, true, true, 1},
      {"save, page invalid", true, true, false, false, true, {IDYES}, 0, false, false, 1},
      {"stop, then save", true, true, false, true, true, {IDYES, IDYES}, 1, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRig rig;
    ASSERT_TRUE(rig.Start());
    // Hidden mode allows closing even while a modal dialog disables the main window.
    if (c.hidden) SetHiddenMode();
    // The sys param page is shown, so its Validate and Discard are the ones exercised.
    rig.view.ShowPage(kPageSysParam);
    rig.host.close_enabled = c.close_item;
    rig.host.main_enabled = c.main_enabled;
    rig.page(kPageManual).busy = c.busy;
    rig.page(kPageSysParam).valid = c.valid;
    rig.doc.SetModifiedFlag(c.modified);
    // This value reaches the file only if the save goes through, which the INI check below
    // detects.
    rig.doc.Params().SysParam.EchoLogPort = 4321;  // the value the page would apply
    rig.sandbox.prompter->answers = c.answers;
    // Set, it would spare the stop question; a refusal clears it.
    rig.page(kPageListen).exit_flag = c.busy ? 0 : 1;

    EXPECT_EQ(rig.doc.CanCloseFrame(rig.view), c.result);
    EXPECT_EQ(rig.doc.IsClosing(), 0);
    // Declined changes go back to the stored values on the shown page.
    const bool declined = c.modified && !c.answers.empty() && c.answers.back() == IDNO;
    EXPECT_EQ(Only(rig.journal, {"1 discard"}).size(), declined ? 1u : 0u);
    EXPECT_EQ(static_cast<int>(rig.sandbox.prompter->asked.size()), c.questions);
    EXPECT_EQ(qk::ini::GetInt(rig.sandbox.SettingsPath(), "SystemParam", "EchoLogPort", 0) == 4321,
              c.saved);
    if (c.result) {
      EXPECT_FALSE(rig.doc.IsModified());
    } else {
      // On refusal the listen page's exit flag is 0, even in cases where it started at 1.
      EXPECT_EQ(rig.page(kPageListen).exit_flag, 0);
    }
    // The popup is brought forward only when a modal dialog blocks and hidden mode is off.
    EXPECT_EQ(rig.host.popups_raised, !c.main_enabled && !c.hidden ? 1 : 0);
    if (c.modified && c.questions > 0) {
      EXPECT_EQ(rig.sandbox.prompter->asked.back().first, UiText(kStrSaveChanges));
      EXPECT_EQ(rig.sandbox.prompter->asked.back().second, MB_YESNOCANCEL | MB_ICONQUESTION);
    }
    // The modes are global, so each case resets them before the next rig is built.
    tesseldesk::testing::ResetModes();
  }
}

TEST(CanCloseFrame, TheSaveQuestionIsShownAlsoInQuietMode) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  // Quiet mode answers only the stop question. The save question is still asked, and IDNO lets the
  // frame close.
  SetQuietMode();
  rig.doc.SetModifiedFlag();
  rig.sandbox.prompter->answers = {IDNO};
  EXPECT_TRUE(rig.doc.CanCloseFrame(rig.view));
  EXPECT_EQ(rig.sandbox.prompter->asked.size(), 1u);
  tesseldesk::testing::ResetModes();
}

TEST(CanCloseFrame, AFailedSaveKeepsTheWindowAndTheChanges) {
  ViewRig rig;
  ASSERT_TRUE(rig.Start());
  rig.view.ShowPage(kPageSysParam);
  // A folder where the settings file should be: it cannot be replaced.
  const std::string path = rig.sandbox.SettingsPath();
  // The file is removed and a folder is made at its path, so the save cannot write it.
  std::remove(path.c_str());
  ASSERT_TRUE(qk::paths::MakeFolders(path + "/blocked"));
  rig.doc.SetModifiedFlag();
  rig.sandbox.prompter->answers = {IDYES};
  // Yes to saving fails, so closing is refused and the document stays modified. An OK notice
  // starting with the path follows as the second question.
  EXPECT_FALSE(rig.doc.CanCloseFrame(rig.view));
  EXPECT_TRUE(rig.doc.IsModified());
  ASSERT_EQ(rig.sandbox.prompter->asked.size(), 2u);
  EXPECT_EQ(rig.sandbox.prompter->asked.back().first.rfind(path + "の保存に失敗しました(", 0), 0u);
  EXPECT_EQ(rig.sandbox.prompter->asked.back().second, MB_OK | MB_ICONEXCLAMATION);
  // Closing without saving is still possible.
  rig.sandbox.prompter->answers = {IDNO};
  // IDNO to the repeated save question closes without saving.
  EXPECT_TRUE(rig.doc.CanCloseFrame(rig.view));
}

TEST(Document, AskSaveAsksOnlyWhenModified) {
  testing::ViewSandbox sandbox;
  CTesselDeskDoc doc(sandbox.SettingsPath());
  // An unmodified document returns IDNO without asking.
  EXPECT_EQ(doc.AskSave(), IDNO);
  EXPECT_TRUE(sandbox.prompter->asked.empty());
  doc.SetModifiedFlag();
  sandbox.prompter->answers = {IDYES};
  EXPECT_EQ(doc.AskSave(), IDYES);
  {
    // The scope raises the document's popup menu count for its lifetime and lowers it on exit.
    PopupMenuScope menu(doc);
    EXPECT_EQ(doc.PopupMenuCount(), 1);
  }
  EXPECT_EQ(doc.PopupMenuCount(), 0);
}

}  // namespace
}  // namespace tesseldesk::ui
