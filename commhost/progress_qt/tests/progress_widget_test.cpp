// The progress dialog's window on the offscreen platform, driven by the
// host's dialog logic through the library's C table, as in a host program.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "commcore/proxy/progress_dialog.h"
#include "commhost/host_ui_module.h"
#include "commhost/progress_qt/qt_progress.h"

// Qt's font set-up keeps fontconfig caches for the process's life.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this list and ignores leaks reported inside libfontconfig.
  return "leak:libfontconfig.so\n";
}

namespace {

// strncpy copies at most sizeof name - 1 bytes, and the zero-initialised record keeps the last
// byte 0. A long name is therefore cut short but stays terminated.
QKCOMM_TransProgress2 Record(uint32_t state, const char* name, uint32_t total, uint32_t done) {
  QKCOMM_TransProgress2 r{};
  r.state = state;
  std::strncpy(r.name, name, sizeof r.name - 1);
  r.total = total;
  r.done = done;
  return r;
}

class ProgressWidgetTest : public ::testing::Test {
 protected:
  // The offscreen platform is set before the process's one QApplication is made. The application
  // is kept for the whole suite, so the library's CreateView finds an instance and never makes its
  // own.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "progress_widget_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) app_ = new QApplication(argc, argv);
  }

  // The dialog's window through the library's entry, and the widget behind it.
  ProgressWidget* Attach() {
    // Null means the entry refused the host or the view could not be made; the test then stops at
    // ASSERT_NE.
    auto view = ui_->MakeView(&dlg_);
    if (view == nullptr) return nullptr;
    dlg_.SetView(std::move(view));
    // The C table never exposes the widget, so the first ProgressWidget among the top-level
    // widgets is taken.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* p = dynamic_cast<ProgressWidget*>(w)) return p;
    }
    return nullptr;
  }

  static QApplication* app_;
  // Each test gets a HostUi over the linked-in entry, so the dialog goes through the same C table
  // a loaded library would give.
  std::unique_ptr<HostUi> ui_ = MakeEntryHostUi(&QkProgressOpen, "linked in");
  ProgressDialog dlg_;
};
QApplication* ProgressWidgetTest::app_ = nullptr;

TEST_F(ProgressWidgetTest, ShowsTheRecordAndHidesOnDone) {
  ProgressWidget* w = Attach();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->isVisible());
  // Hidden at first, the window shows the title the host passed to create_view.
  EXPECT_EQ(w->windowTitle(), QStringLiteral("通信状況"));

  dlg_.ShowProgress(Record(0, "/pc/データ.bin", 400, 100));
  ui_->ProcessEvents();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->windowTitle(), QStringLiteral("通信状況"));
  EXPECT_EQ(w->state_label()->text(), QStringLiteral("送信中・・・"));
  EXPECT_EQ(w->file_label()->text(), QStringLiteral("/pc/データ.bin"));
  EXPECT_EQ(w->counter_label()->text(), QStringLiteral("100/400"));
  // 100 of 400 bytes gives 25 percent on the bar.
  EXPECT_EQ(w->bar()->value(), 25);
  EXPECT_FALSE(w->port_label()->isVisible());

  // Total 0: an empty counter, the bar as it was.
  dlg_.ShowProgress(Record(1, "/pc/data.bin", 0, 0));
  EXPECT_EQ(w->counter_label()->text(), QString());
  EXPECT_EQ(w->bar()->value(), 25);

  dlg_.ShowProgress(Record(3, "/pc/data.bin", 400, 400));
  ui_->ProcessEvents();
  // A record of state 3 ends the transfer; once events have run, the window is hidden.
  EXPECT_FALSE(w->isVisible());
}

TEST_F(ProgressWidgetTest, CloseBoxHidesUntilTheNextRecord) {
  ProgressWidget* w = Attach();
  ASSERT_NE(w, nullptr);
  dlg_.ShowProgress(Record(1, "a", 10, 5));
  ASSERT_TRUE(w->isVisible());
  // close() sends a close event. closeEvent ignores it and calls close_box, and the host's next
  // state hides the window until a new record shows it again.
  w->close();
  ui_->ProcessEvents();
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(dlg_.IsShown());
  dlg_.ShowProgress(Record(1, "a", 10, 6));
  EXPECT_TRUE(w->isVisible());
}

TEST_F(ProgressWidgetTest, ModeWordSetsTopmostAndPortName) {
  ProgressWidget* w = Attach();
  ASSERT_NE(w, nullptr);
  dlg_.SetPortName("QKCOM3");
  // The test expects this mode word to turn on both "always on top" and the port name; the dialog
  // logic reads its bits.
  dlg_.SetInitMode(0x54000053);
  ui_->ProcessEvents();
  EXPECT_TRUE(w->topmost_box()->isChecked());
  EXPECT_TRUE((w->windowFlags() & Qt::WindowStaysOnTopHint) != 0);
  // isVisibleTo(w) checks the label against its own window. Plain isVisible would also require the
  // window itself to be shown.
  EXPECT_TRUE(w->port_label()->isVisibleTo(w));
  EXPECT_EQ(w->port_label()->text(), QStringLiteral("QKCOM3"));
  // Clearing the box takes the dialog off the top.
  w->topmost_box()->click();
  EXPECT_FALSE(dlg_.state().topmost);
  EXPECT_FALSE((w->windowFlags() & Qt::WindowStaysOnTopHint) != 0);
}

TEST_F(ProgressWidgetTest, MinimisingAndRestoringReachTheLogic) {
  ProgressWidget* w = Attach();
  ASSERT_NE(w, nullptr);
  dlg_.ShowProgress(Record(1, "a", 10, 5));
  // This change is made outside ApplyState, so changeEvent reports it as the user minimising. The
  // title the host then applies shows the transfer's state text.
  w->setWindowState(w->windowState() | Qt::WindowMinimized);
  EXPECT_TRUE(dlg_.state().minimised);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("受信中・・・"));
  w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  EXPECT_FALSE(dlg_.state().minimised);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("通信状況"));
}

TEST(ProgressModule, TheEntryRefusesAnotherInterface) {
  const uint32_t v = QK_PROGRESS_ABI_VERSION, h = sizeof(QkProgressHostCalls), s = sizeof(QkProgressViewState),
                 m = sizeof(QkProgressModuleCalls);
  // Each row gets exactly one value wrong: the version plus one, or one of the three sizes off by
  // 8.
  const uint32_t wrong[][4] = {{v + 1, h, s, m}, {v, h + 8, s, m}, {v, h, s - 8, m}, {v, h, s, m + 8}};
  for (const auto& w : wrong) {
    QkProgressModuleCalls calls{};
    // A marker that shows a refused call left the table as it was.
    calls.version = 77;
    EXPECT_EQ(QkProgressOpen(w[0], w[1], w[2], w[3], &calls), QK_PROGRESS_MISMATCH);
    EXPECT_EQ(calls.version, 77u);  // left as it was
    EXPECT_EQ(calls.create_view, nullptr);
  }
  QkProgressModuleCalls calls{};
  ASSERT_EQ(QkProgressOpen(v, h, s, m, &calls), QK_PROGRESS_OK);
  EXPECT_EQ(calls.version, v);
  EXPECT_EQ(calls.size, m);
  // Bad arguments are refused, not followed.
  QkProgressView* view = nullptr;
  // A null host is refused, after *view has already been set to null.
  EXPECT_EQ(calls.create_view(nullptr, QkProgressText{}, &view), QK_PROGRESS_FAILED);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(calls.apply(nullptr, nullptr), QK_PROGRESS_FAILED);
  // Pairs with the one successful open; no view was made, so nothing needs destroying first.
  calls.close();
}

}  // namespace
