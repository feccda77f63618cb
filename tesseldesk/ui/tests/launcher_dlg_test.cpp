/*
 * Tests the launcher page by building it around a real LauncherController wired to a fake host,
 * then checking control layout, styling, status text and button routing. The Host fake records
 * each page the controller asks to show and counts close requests. Tests set its busy state and
 * stop answer to steer the controller. The fixture members are built in declaration order: the
 * sandbox, then a host whose settings file lives in the sandbox, then the controller over that
 * host, then the page over the controller. Each one must exist before the next is built.
 */
#include "tesseldesk/ui/launcher_dlg.h"

#include <gtest/gtest.h>

#include <QTest>
#include <string>
#include <vector>

#include "commapi/qkcomm.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/ui/logic/view_page.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

// The controller reads settings, busy state and the stop answer from here, and each navigation or
// close it asks for is recorded for the assertions.
class Host : public ILauncherHost {
 public:
  explicit Host(const std::string& ini) : settings(ini) {}
  const CParamData* Settings() const override { return &settings; }
  int GetBusyState() const override { return busy; }
  int StopAllAndWait() override { return stop_answer; }
  void ShowPage(int page) override { pages.push_back(page); }
  void CloseMainWindow() override { ++closes; }

  CParamData settings;
  int busy = kBusyNone;
  int stop_answer = 1;
  std::vector<int> pages;
  int closes = 0;
};

class LauncherDlgTest : public ::testing::Test {
 protected:
  // Runs once before any test of the suite, so the application object exists before the first
  // widget is built.
  static void SetUpTestSuite() { TestApp(); }
  // The fixed 786x557 geometry makes the expected rectangles absolute, and show() is needed
  // because isVisible() is true only for widgets whose ancestors are shown.
  LauncherDlgTest() {
    page_.SetBitmap(149);
    page_.setGeometry(0, 0, 786, 557);
    page_.show();
  }
  // qobject_cast yields null for a control of another type, so a wrong id crashes at the
  // dereference instead of failing an expectation.
  CStyledStatic* Static(int id) { return qobject_cast<CStyledStatic*>(page_.Control(id)); }

  // Declaration order is construction order: the page needs the controller, the controller needs
  // the host, and the host's settings path needs the sandbox root.
  testing::EngineSandbox sandbox_;
  Host host_{sandbox_.root() + "/TesselDesk.ini"};
  LauncherController controller_{host_, nullptr};
  CLauncherDlg page_{controller_};
};

TEST_F(LauncherDlgTest, ControlsSitWhereThePageHasThem) {
  struct Place {
    int id;
    QRect at;
    bool shown;
  };
  // Rectangles are x, y, width, height. The log button, maintenance label and terminal-setting
  // button are expected hidden on the default page.
  const Place places[] = {
      {kLauncherVersion, {510, 0, 273, 32}, true},       {kLauncherListenLabel, {200, 87, 184, 18}, true},
      {kLauncherListenState, {200, 108, 418, 108}, true}, {kLauncherListenButton, {548, 222, 70, 33}, true},
      {kLauncherAuto1Label, {200, 282, 333, 18}, true},   {kLauncherAuto1State, {200, 302, 418, 66}, true},
      {kLauncherAuto1Button, {548, 369, 70, 33}, true},   {kLauncherAuto2Label, {200, 374, 303, 18}, true},
      {kLauncherAuto2State, {200, 395, 418, 66}, true},   {kLauncherAuto2Button, {548, 462, 70, 33}, true},
      {kLauncherSysParamButton, {660, 108, 109, 66}, true}, {kLauncherLogButton, {660, 185, 109, 22}, false},
      {kLauncherMaintenanceLabel, {674, 272, 93, 20}, false}, {kLauncherTermSetButton, {660, 302, 117, 74}, false},
      {kLauncherManualButton, {660, 395, 109, 66}, true}, {kLauncherExitButton, {660, 509, 109, 30}, true},
  };
  for (const Place& p : places) {
    QWidget* w = page_.Control(p.id);
    // ASSERT ends the test on a missing control, so the geometry check below never dereferences
    // null.
    ASSERT_NE(w, nullptr) << p.id;
    EXPECT_EQ(w->geometry(), p.at) << p.id;
    EXPECT_EQ(w->isVisible(), p.shown) << p.id;
  }
  auto* version = qobject_cast<QLabel*>(page_.Control(kLauncherVersion));
  const std::string text = ToU8(version->text());
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Version ", 0), 0u);
  // The label must end with the comm library's version in parentheses, followed by two spaces.
  EXPECT_TRUE(text.ends_with(" (" + std::string(qkcommGetVersion()) + ")  ")) << text;
  EXPECT_EQ(version->palette().color(QPalette::WindowText), QColor(Qt::white));
  EXPECT_EQ(version->palette().color(QPalette::Window), QColor(Qt::black));

  // Label and status styles.
  CStyledStatic* label = Static(kLauncherAuto1Label);
  EXPECT_EQ(label->FontWeight(), 700);
  EXPECT_EQ(label->BkColor(), kPageColor);
  EXPECT_EQ(label->BorderStyle(), CStyledStatic::kNoBorder);
  EXPECT_EQ(label->FontFace(), "ＭＳ Ｐゴシック");
  CStyledStatic* state = Static(kLauncherAuto1State);
  EXPECT_EQ(state->FontWeight(), 400);
  EXPECT_EQ(state->BkColor(), kWhite);
  EXPECT_EQ(state->BorderStyle(), CStyledStatic::kRectangle);
  // Heights are compared relatively, so the test does not depend on the platform's point-to-pixel
  // conversion.
  EXPECT_LT(state->FontHeight(), label->FontHeight()) << "16 points against 9";
  EXPECT_EQ(Static(kLauncherMaintenanceLabel)->BkColor(), 0xD9E8EBu);
}

TEST_F(LauncherDlgTest, RefreshPutsTextsAndStylesIntoTheStatics) {
  // Only the second auto slot is enabled, with port 10001, so the Auto2 status reports the failed
  // listen with that port while Auto1 stays unset.
  host_.settings.AutoParam[1].Enable = 1;
  host_.settings.AutoParam[1].RemoteStart = 1;
  host_.settings.AutoParam[1].ListenPort = 10001;
  page_.RefreshStatus();
  EXPECT_EQ(ToU8(Static(kLauncherListenState)->text()), "待ち受けしていません");
  EXPECT_EQ(ToU8(Static(kLauncherAuto1State)->text()), "未設定です");
  EXPECT_EQ(ToU8(Static(kLauncherAuto2State)->text()), "通信していません\nソケット接続 待ち受け失敗(10001)");
  // Marking the first auto slot busy switches its status to the running text, bold weight and
  // running colour.
  host_.busy = kBusyAuto1;
  page_.RefreshStatus();
  CStyledStatic* running = Static(kLauncherAuto1State);
  EXPECT_EQ(ToU8(running->text()), "通信中");
  EXPECT_EQ(running->FontWeight(), 700);
  EXPECT_EQ(running->BkColor(), kRunningColor);
  // Painted in the running colour.
  QImage img = Render(*running);
  // The pixel is sampled five pixels inside the bottom-right corner, clear of the rectangle
  // border.
  EXPECT_EQ(img.pixel(img.width() - 5, img.height() - 5), ToQColor(kRunningColor).rgb());
}

TEST_F(LauncherDlgTest, ButtonsReachTheControllerAndEnterOrEscCloseNothing) {
  QTest::mouseClick(page_.Control(kLauncherSysParamButton), Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseClick(page_.Control(kLauncherAuto2Button), Qt::LeftButton, {}, QPoint(10, 10));
  // Pages are recorded in click order, so the vector pins both the routing and the sequence.
  EXPECT_EQ(host_.pages, (std::vector<int>{kPageSysParam, kPageAuto2}));
  QTest::mouseClick(page_.Control(kLauncherExitButton), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(host_.closes, 1);
  // A disabled button ignores the click, so the close count must stay at one.
  page_.EnableExitButton(false);
  QTest::mouseClick(page_.Control(kLauncherExitButton), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(host_.closes, 1) << "a disabled exit button does nothing";
  page_.EnableExitButton(true);
  EXPECT_TRUE(page_.Control(kLauncherExitButton)->isEnabled());

  // Escape and Return would close a default dialog; the page must stay visible.
  QTest::keyClick(&page_, Qt::Key_Escape);
  QTest::keyClick(&page_, Qt::Key_Return);
  EXPECT_TRUE(page_.isVisible());
}

}  // namespace
}  // namespace tesseldesk::ui
