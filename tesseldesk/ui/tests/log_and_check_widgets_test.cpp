// The log page and the connection-check dialog as windows (offscreen).
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QRadioButton>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <thread>

#include "platform/thread_queue.h"
#include "tesseldesk/engine/comm_library.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/ui/log_view_dlg.h"
#include "tesseldesk/ui/logic/tests/pump_until.h"
#include "tesseldesk/ui/uc_search_dlg.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

// Fontconfig's caches, as in the toolkit's tests.
#include "tesseldesk/ui/widgets/tests/suppressions.cpp"

namespace tesseldesk::ui {
namespace {

// Dispatches the UI thread's messages and the toolkit's events until `done`.
template <class F>
bool PumpUntil(F done) {
  // Each round processes all pending toolkit events for at most 5 ms, then checks `done` again.
  // The tests assert on the returned value, so a timeout shows up as a failed ASSERT rather than a
  // hang.
  return testing::PumpUntil(done, [] { QApplication::processEvents(QEventLoop::AllEvents, 5); });
}

class WidgetsTest : public ::testing::Test {
 protected:
  // TestApp() runs once before the suite's first test, so every widget below has an application.
  // Each test gets its own EngineSandbox, built before the body and destroyed after it.
  static void SetUpTestSuite() { TestApp(); }
  testing::EngineSandbox sandbox;
};

// Each control is found by an object name equal to its decimal id and must sit at exactly the
// given rectangle. The ASSERT stops the loop at the first id that is missing.
TEST_F(WidgetsTest, LogPageControlsModesAndLiveRows) {
  CLogViewDlg page;
  page.resize(786, 557);
  struct {
    int id;
    QRect at;
  } controls[] = {{1178, {30, 60, 650, 320}}, {1179, {690, 60, 70, 20}},   {1180, {690, 85, 70, 20}},
                  {1050, {690, 3, 85, 27}},   {1042, {30, 400, 160, 18}},  {1049, {29, 429, 722, 107}},
                  {1043, {30, 430, 720, 105}}};
  for (const auto& c : controls) {
    auto* w = page.findChild<QWidget*>(QString::number(c.id));
    ASSERT_NE(w, nullptr) << c.id;
    EXPECT_EQ(w->geometry(), c.at) << c.id;
  }
  QTreeWidget* list = page.List();
  ASSERT_EQ(list->columnCount(), 4);
  const char* headers[] = {"日付", "時刻", "端末ID", "通信内容"};
  const int widths[] = {80, 80, 80, 700};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list->headerItem()->text(i), QString::fromUtf8(headers[i]));
    EXPECT_EQ(list->columnWidth(i), widths[i]);
  }
  // Clicking the header must not sort, so the rows stay in the order they were logged.
  EXPECT_FALSE(list->header()->sectionsClickable());
  EXPECT_TRUE(page.SimpleButton()->isChecked());

  // Of the 30 entries, the first ten use kLogSummary and the other 20 use kLogDetail. The simple
  // mode, checked at start, lists only the ten. Terminal 42 shows as "00042".
  for (int i = 0; i < 30; ++i) WriteCommLog(i < 10 ? kLogSummary : kLogDetail, 42, "line " + std::to_string(i), 0);
  page.show();
  // Start loads the existing entries at once, because the count is asserted without pumping. An
  // entry written later arrives only through events, hence the PumpUntil below.
  page.Start();
  ASSERT_EQ(list->topLevelItemCount(), 10);
  EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("00042"));
  EXPECT_EQ(list->topLevelItem(9)->text(3), QStringLiteral("line 9"));
  QTest::mouseClick(page.DetailButton(), Qt::LeftButton);
  EXPECT_EQ(list->topLevelItemCount(), 30);

  // The live entry is appended after the 30 loaded rows, at index 30.
  WriteCommLog(kLogDetail, 1, "live", 0);
  ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 31; }));
  EXPECT_EQ(list->topLevelItem(30)->text(3), QStringLiteral("live"));

  QSignalSpy top(&page, &CLogViewDlg::topPageRequested);
  // The spy is attached before the click so it counts the one emission. The click also writes a
  // log entry, which is checked next.
  QTest::mouseClick(page.TopButton(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(top.count(), 1);
  EXPECT_EQ(sandbox.LogEntries().back().text, "トップへボタン押下");

  // The page ignores Escape and Return, so it stays visible; Stop then ends what Start began.
  QTest::keyClick(&page, Qt::Key_Escape);  // a page never closes
  QTest::keyClick(&page, Qt::Key_Return);
  EXPECT_TRUE(page.isVisible());
  page.Stop();
}

// Every connect fails at once.
class RefusingComm : public CommLibrary {
 public:
  // Handles are 1, 2, 3… so `handles` counts how many were created. Connect always answers
  // QKCOMM_NOTFOUND, so every checked row ends as NG without waiting.
  QKCOMM_HANDLE CreateHTHandle(QKCOMM_HTInfo*, QKCOMM_Param*) override { return ++handles; }
  QKCOMM_RESULT Connect(QKCOMM_HANDLE, uint32_t) override { return QKCOMM_NOTFOUND; }
  QKCOMM_RESULT CloseHTHandle(QKCOMM_HANDLE) override { return 1; }
  // The test reads this after the run; being atomic, the count cannot race with increments from
  // another thread.
  std::atomic<int> handles{0};
};

TEST_F(WidgetsTest, CheckDialogListClicksAndARun) {
  auto comm = std::make_shared<RefusingComm>();
  // The refusing library replaces the real one until the nullptr reset at the end, so later tests
  // do not reach this object.
  SetCommLibrary(comm);
  CParamData settings(sandbox.root() + "/TesselDesk.ini");
  SCommTarget com, lan, rf;
  com.head.kind = QKPORT_COM;
  com.head.port = 1;
  com.name = "COM1";
  lan.head.kind = QKPORT_LAN;
  lan.name = "lan-unit-in-the-second-warehouse.example";
  lan.SetAddressText("10.0.0.9");
  rf.head.kind = QKPORT_RF;
  rf.name = "192.168.1.20";
  // In port mode only two of the three targets are listed, with the LAN one at row 1.
  settings.ManualParam.targets = {com, rf, lan};

  int menus = 0;
  CUCSearchDlg dlg(settings);
  dlg.SetMode(UCSearchCore::kPortMode);
  dlg.SetTimeouts(5, 10);
  // The callback receives deltas, and `menus` sums them. A total of 0 after the run means no popup
  // menu was left counted as open.
  dlg.SetPopupMenuCounter([&](int d) { menus += d; });
  dlg.OnInitDialog();
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("接続確認"));

  QTreeWidget* list = dlg.List();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->columnWidth(0), 120);
  EXPECT_EQ(list->columnWidth(1), 50);
  // The third column takes whatever the viewport leaves after 120 + 50 = 170 pixels.
  EXPECT_EQ(list->columnWidth(2), list->viewport()->width() - 170);
  EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("LAN"));

  auto center = [&](int row) { return list->visualItemRect(list->topLevelItem(row)).center(); };
  auto checked = [&](int row) { return list->topLevelItem(row)->checkState(0) == Qt::Checked; };
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, center(0));
  EXPECT_TRUE(checked(0));
  // A double-click must toggle only once: row 1 ends checked, not checked then unchecked. Neither
  // click leaves a row selected.
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, center(1));
  EXPECT_TRUE(checked(1)) << "a double click toggles once";
  EXPECT_TRUE(list->selectedItems().isEmpty());

  // A name wider than its column shows whole in the tooltip.
  QTest::mouseMove(list->viewport(), center(1));
  // The LAN row's long name does not fit its column, so hovering shows it whole. Row 0, "COM1",
  // fits, so moving there hides the tooltip.
  ASSERT_TRUE(PumpUntil([&] { return dlg.ToolTip()->isVisible(); }));
  EXPECT_EQ(dlg.ToolTip()->Text(), QString::fromStdString(lan.name));
  QTest::mouseMove(list->viewport(), center(0));
  ASSERT_TRUE(PumpUntil([&] { return !dlg.ToolTip()->isVisible(); }));

  // While a check runs, the button reads キャンセル and the back button is disabled. The text returning
  // to 接続確認 marks the end of the run.
  dlg.CheckButton()->click();
  EXPECT_EQ(dlg.CheckButton()->text(), QStringLiteral("キャンセル"));
  EXPECT_FALSE(dlg.BackButton()->isEnabled());
  ASSERT_TRUE(PumpUntil([&] { return dlg.CheckButton()->text() == QStringLiteral("接続確認"); }));
  EXPECT_TRUE(dlg.BackButton()->isEnabled());
  EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral(" NG "));
  EXPECT_EQ(list->topLevelItem(1)->text(2), QStringLiteral(" NG "));
  // One handle was created per checked row, and both rows read " NG " because every Connect was
  // refused.
  EXPECT_EQ(comm->handles, 2);
  EXPECT_EQ(menus, 0);

  // Unlike the log page, this dialog closes on Escape and reports Rejected.
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  SetCommLibrary(nullptr);
}

}  // namespace
}  // namespace tesseldesk::ui
