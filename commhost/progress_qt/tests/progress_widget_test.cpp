// The progress dialog's window on the offscreen platform.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "commhost/progress_qt/qt_progress.h"

// Qt's font set-up keeps fontconfig caches for the process's life.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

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
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "progress_widget_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) app_ = new QApplication(argc, argv);
  }
  static QApplication* app_;
};
QApplication* ProgressWidgetTest::app_ = nullptr;

TEST_F(ProgressWidgetTest, ShowsTheRecordAndHidesOnDone) {
  ProgressDialog dlg;
  auto view = std::make_unique<QtProgressView>(&dlg);
  ProgressWidget* w = view->widget();
  dlg.SetView(std::move(view));
  EXPECT_FALSE(w->isVisible());

  dlg.ShowProgress(Record(0, "/pc/data.bin", 400, 100));
  QApplication::processEvents();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->windowTitle(), QStringLiteral("通信状況"));
  EXPECT_EQ(w->state_label()->text(), QStringLiteral("送信中・・・"));
  EXPECT_EQ(w->file_label()->text(), QStringLiteral("/pc/data.bin"));
  EXPECT_EQ(w->counter_label()->text(), QStringLiteral("100/400"));
  EXPECT_EQ(w->bar()->value(), 25);
  EXPECT_FALSE(w->port_label()->isVisible());

  dlg.ShowProgress(Record(3, "/pc/data.bin", 400, 400));
  QApplication::processEvents();
  EXPECT_FALSE(w->isVisible());
}

TEST_F(ProgressWidgetTest, CloseBoxHidesUntilTheNextRecord) {
  ProgressDialog dlg;
  auto view = std::make_unique<QtProgressView>(&dlg);
  ProgressWidget* w = view->widget();
  dlg.SetView(std::move(view));
  dlg.ShowProgress(Record(1, "a", 10, 5));
  ASSERT_TRUE(w->isVisible());
  w->close();
  QApplication::processEvents();
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(dlg.IsShown());
  dlg.ShowProgress(Record(1, "a", 10, 6));
  EXPECT_TRUE(w->isVisible());
}

TEST_F(ProgressWidgetTest, ModeWordSetsTopmostAndPortName) {
  ProgressDialog dlg;
  auto view = std::make_unique<QtProgressView>(&dlg);
  ProgressWidget* w = view->widget();
  dlg.SetView(std::move(view));
  dlg.SetPortName("QKCOM3");
  dlg.SetInitMode(0x54000053);
  QApplication::processEvents();
  EXPECT_TRUE(w->topmost_box()->isChecked());
  EXPECT_TRUE((w->windowFlags() & Qt::WindowStaysOnTopHint) != 0);
  EXPECT_TRUE(w->port_label()->isVisibleTo(w));
  EXPECT_EQ(w->port_label()->text(), QStringLiteral("QKCOM3"));
  // Clearing the box takes the dialog off the top.
  w->topmost_box()->click();
  EXPECT_FALSE(dlg.state().topmost);
  EXPECT_FALSE((w->windowFlags() & Qt::WindowStaysOnTopHint) != 0);
}

TEST_F(ProgressWidgetTest, HostUiFallsBackToOffscreen) {
  // The application object already exists here; the host UI reuses it.
  auto ui = MakeQtHostUi();
  ProgressDialog dlg;
  auto view = ui->MakeView(&dlg);
  ASSERT_NE(view, nullptr);
  ui->ProcessEvents();
}

}  // namespace
