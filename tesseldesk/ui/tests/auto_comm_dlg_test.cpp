// The automatic page as a window (offscreen) with its controller: where the
// controls sit, that the controller's data reach the real controls and come
// back, that the operator's input reaches the controller, and that the
// widget stops calling a controller that is gone.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDropEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>
#include <fstream>

#include "tesseldesk/engine/tests/fake_units.h"
#include "tesseldesk/ui/auto_comm_dlg.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/owner_draw_list_ctrl.h"
#include "tesseldesk/ui/widgets/owner_draw_tab_ctrl.h"
#include "tesseldesk/ui/widgets/spin_button.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"
#include "tesseldesk/ui/widgets/wrapping_check_box.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::Target;

// Find matches a control whose object name is its decimal id. It searches direct children only, so
// a control on a sub-page must be found through that page, not through the window. It returns null
// when nothing matches.
template <class W = QWidget>
W* Find(QWidget* parent, int id) {
  return parent->findChild<W*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// Each test gets a fresh sandbox, document, view, window and controller. The controller is built
// with 0, the same index that Setting() reads from AutoParam.
class AutoCommWindow : public ::testing::Test {
 protected:
  // The application object must exist before any widget is made. It is created once for the whole
  // suite.
  static void SetUpTestSuite() { TestApp(); }
  // The controller is created and bound before the window is shown. The size 786x557 is the page
  // geometry the frame test expects for every page.
  void SetUp() override {
    core = std::make_unique<CAutoCommDlg>(0, view, doc, widget.Views());
    widget.Bind(core.get());
    widget.resize(786, 557);
    widget.SetBitmap(154);
    widget.show();
    // Waiting for exposure lets later isVisible and geometry checks see a mapped window. If it
    // never comes, the assertion ends the test here.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
  }
  // Asked keeps only the message texts the fake prompter recorded, in the order they were asked,
  // and drops their box types.
  std::vector<std::string> Asked() const {
    std::vector<std::string> out;
    for (const auto& [text, type] : sandbox.prompter->asked) out.push_back(text);
    return out;
  }
  // Setting is the document's live setting. Tests change it before ShowSetting and read it again
  // after ApplySetting.
  CParamData::CAutoCommParam& Setting() { return doc.Params().AutoParam[0]; }

  // Members are built in declaration order and destroyed in reverse. The sandbox therefore exists
  // before the document reads its settings path, and it outlives every other member.
  testing::ViewSandbox sandbox;
  testing::FakeHost host;
  CTesselDeskDoc doc{sandbox.SettingsPath()};
  CTesselDeskView view{doc, host, host.clock};
  // The widget is built after the document and view it uses and is destroyed before them. The
  // controller is destroyed before all three.
  CAutoCommWnd widget{doc};
  std::unique_ptr<CAutoCommDlg> core;  // goes before the widget, as in the view
};

// Each control is checked under its own parent, the window or one of the three sub-pages. 1005 and
// 1008 share one rectangle, and 1008 is among the controls that must stay unseen.
TEST_F(AutoCommWindow, ControlsSitWhereTheTemplatesPutThem) {
  struct Control {
    QWidget* parent;
    int id;
    QRect at;
  } controls[] = {
      {&widget, 1004, {30, 50, 615, 340}},  {&widget, 1005, {660, 165, 109, 30}}, {&widget, 1008, {660, 165, 109, 30}},
      {&widget, 1032, {660, 60, 112, 94}},  {&widget, 1048, {320, 3, 59, 27}},    {&widget, 1050, {690, 3, 85, 32}},
      {&widget, 1051, {400, 3, 59, 27}},    {&widget, 1042, {30, 400, 160, 18}},  {&widget, 1049, {29, 429, 722, 107}},
      {&widget, 1043, {30, 430, 720, 105}},
      {widget.SchedulePage(), 1117, {21, 8, 124, 15}},   {widget.SchedulePage(), 1081, {9, 8, 595, 231}},
      {widget.SchedulePage(), 1086, {47, 80, 31, 18}},   {widget.SchedulePage(), 1089, {144, 75, 441, 23}},
      {widget.SchedulePage(), 1097, {523, 123, 60, 15}}, {widget.SchedulePage(), 1105, {223, 209, 17, 18}},
      {widget.TargetPage(), 1067, {9, 33, 170, 213}},    {widget.TargetPage(), 1069, {207, 33, 308, 24}},
      {widget.TargetPage(), 1078, {534, 224, 46, 26}},   {widget.TargetPage(), 1079, {207, 258, 187, 20}},
      {widget.CommandPage(), 1111, {9, 8, 411, 293}},    {widget.CommandPage(), 1114, {540, 35, 17, 18}},
      {widget.CommandPage(), 1146, {439, 99, 156, 21}},  {widget.CommandPage(), 1121, {499, 268, 40, 35}},
  };
  // The assertion stops at the first missing id, and the streamed id names it.
  for (const Control& c : controls) {
    QWidget* w = Find(c.parent, c.id);
    ASSERT_NE(w, nullptr) << c.id;
    EXPECT_EQ(w->geometry(), c.at) << c.id;
  }
  // The sub-pages fill the tab control's body.
  for (QWidget* page : {static_cast<QWidget*>(widget.SchedulePage()), static_cast<QWidget*>(widget.TargetPage()),
                        static_cast<QWidget*>(widget.CommandPage())}) {
    // The sub-pages sit inside the tab control 1004, which is 615x340. The margins work out as
    // 2+611+2 = 615 wide and 25+313 = 338 high, which fits within 340.
    EXPECT_EQ(page->parentWidget(), widget.Tab());
    EXPECT_EQ(page->geometry(), QRect(2, 25, 611, 313));
  }
  // Only tab captions 0 and 2 are pinned.
  EXPECT_EQ(widget.Tab()->GetItemText(0), QString::fromUtf8("通信開始時刻の設定"));
  EXPECT_EQ(widget.Tab()->GetItemText(2), QString::fromUtf8("通信内容の設定"));
  // Never shown, or only in test mode.
  for (int id : {1008, 1051, 1113, 1114, 1115}) EXPECT_FALSE(Find(&widget, id)->isVisible()) << id;
  // isHidden holds only for a widget hidden on its own, while a plain isVisible check would also
  // pass inside a hidden page. These four must therefore be hidden themselves.
  for (int id : {1107, 1108, 1109, 1110}) EXPECT_TRUE(Find(widget.SchedulePage(), id)->isHidden()) << id;
  // The help text is matched by its opening only.
  EXPECT_TRUE(Find<QPlainTextEdit>(&widget, 1043)->toPlainText().startsWith(QString::fromUtf8("まず通信を開始する")));
}

TEST_F(AutoCommWindow, TheSettingReachesTheControlsAndComesBack) {
  CParamData::CAutoCommParam& p = Setting();
  p.Enable = 1;
  p.Cycle = 3;
  p.Day = 25;
  // Every field gets a value different from its default, so the round trip below cannot pass by
  // accident.
  p.Week = 0x41;
  p.RemoteStart = 1;
  p.ListenPort = 10007;
  p.RecvDir = "/data/recv/";
  p.SendDir = "/data/send/";
  p.GetSameFile = 2;
  p.targets = {Target(QKPORT_COM, "COM1"), Target(QKPORT_RF, "HANDY")};
  // Only the second target is selected, and its row is expected checked with the wireless type
  // text.
  p.targets[1].Select = 1;
  CFileCmd send;
  send.code = kCmdSend;
  send.RemoteFileName = "2:\\A.DAT";
  send.LocalFileName = "A.DAT";
  p.commands = {send};
  p.RetryCount = 4;
  // ShowSetting also selects the first sub-page. With this Cycle the monthly choice is expected,
  // the day field is enabled and the weekday boxes are disabled.
  core->ShowSetting(0);

  EXPECT_TRUE(widget.SchedulePage()->isVisible());
  EXPECT_FALSE(widget.TargetPage()->isVisible());
  EXPECT_TRUE(Find<QCheckBox>(widget.SchedulePage(), kIdAutoEnable)->isChecked());
  EXPECT_TRUE(Find<QAbstractButton>(widget.SchedulePage(), kIdAutoMonthly)->isChecked());
  EXPECT_EQ(Find<QLineEdit>(widget.SchedulePage(), kIdAutoDay)->text(), QStringLiteral("25"));
  EXPECT_TRUE(Find<QWidget>(widget.SchedulePage(), kIdAutoDay)->isEnabled());
  EXPECT_FALSE(Find<QWidget>(widget.SchedulePage(), kIdAutoSunday)->isEnabled());
  QTreeWidget* list = widget.TargetPage()->List();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(1)->text(1), QString::fromUtf8("無線"));
  EXPECT_TRUE((list->topLevelItem(1)->checkState(0) == Qt::Checked));
  EXPECT_EQ(Find<QLineEdit>(widget.TargetPage(), kIdAutoRecvDir)->text(), QStringLiteral("/data/recv/"));
  EXPECT_TRUE(Find<QAbstractButton>(widget.TargetPage(), kIdAutoSameFileOverwrite)->isChecked());
  ASSERT_EQ(widget.CommandPage()->List()->GetItemCount(), 1);
  // The expected first-column text ends in a space, and the match is exact.
  EXPECT_EQ(widget.CommandPage()->List()->GetItemText(0, 0), QString::fromUtf8("送信 "));
  EXPECT_EQ(Find<QLineEdit>(widget.CommandPage(), kIdAutoRetryCount)->text(), QStringLiteral("4"));

  // Stored back unchanged, including the hidden remote-start controls.
  const CParamData::CAutoCommParam before = p;
  // ApplySetting reads the controls back into p. Each field must come back exactly as ShowSetting
  // put it out, including values no visible control shows.
  core->ApplySetting();
  EXPECT_EQ(p.Cycle, before.Cycle);
  EXPECT_EQ(p.Day, before.Day);
  EXPECT_EQ(p.Week, before.Week);
  EXPECT_EQ(p.RemoteStart, 1);
  EXPECT_EQ(p.ListenPort, 10007);
  EXPECT_EQ(p.GetSameFile, 2);
  EXPECT_EQ(p.RetryCount, 4);
  EXPECT_EQ(p.targets[1].Select, 1);
  EXPECT_EQ(p.commands.size(), 1u);
}

TEST_F(AutoCommWindow, OperatorInputReachesTheController) {
  Setting().targets = {Target(QKPORT_COM, "COM1")};
  Setting().Week = 0x01;
  Setting().Enable = 1;
  Setting().Cycle = 2;
  // All setup goes into the setting before ShowSetting, so the controls start from these values.
  core->ShowSetting(0);

  // The only weekday cannot be unticked.
  QTest::mouseClick(Find<QCheckBox>(widget.SchedulePage(), kIdAutoSunday), Qt::LeftButton);
  // The refusal reaches the operator through the prompter. The box is re-checked and the document
  // stays unmodified.
  EXPECT_EQ(Asked(), std::vector<std::string>{"曜日を指定してください。"});
  EXPECT_TRUE(Find<QCheckBox>(widget.SchedulePage(), kIdAutoSunday)->isChecked());
  EXPECT_FALSE(doc.IsModified());
  // A step of the hour's arrows is an edit.
  auto* hour = Find<QLineEdit>(widget.SchedulePage(), kIdAutoHour);
  hour->setText(QStringLiteral("7"));
  // One step up from "7" gives "8" and marks the document modified, the same as typing.
  Find<CSpinButtonCtrl>(widget.SchedulePage(), kIdAutoHourSpin)->Step(+1);
  EXPECT_EQ(hour->text(), QStringLiteral("8"));
  EXPECT_TRUE(doc.IsModified());

  // The tab shows the target sub-page; a click on a row checks it.
  QTest::mouseClick(widget.Tab(), Qt::LeftButton, {}, widget.Tab()->GetItemRect(1).center());
  EXPECT_EQ(core->CurrentSubPage(), 1);
  EXPECT_TRUE(widget.TargetPage()->isVisible());
  EXPECT_FALSE(widget.SchedulePage()->isVisible());
  QTreeWidget* list = widget.TargetPage()->List();
  // A click in the row's centre, not only on its box, checks the row. The controller's rows then
  // show Select 1.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->topLevelItem(0)).center());
  EXPECT_TRUE((list->topLevelItem(0)->checkState(0) == Qt::Checked));
  EXPECT_EQ(core->TargetPage().Rows()[0].Select, 1);

  // Ticking compression asks first; No unticks it again.
  QTest::mouseClick(widget.Tab(), Qt::LeftButton, {}, widget.Tab()->GetItemRect(2).center());
  // The answer must be queued before the click, because the question is asked inside the click
  // handler.
  sandbox.prompter->answers = {IDNO};
  auto* compress = Find<QCheckBox>(widget.CommandPage(), kIdAutoCompress);
  QTest::mouseClick(compress, Qt::LeftButton);
  EXPECT_FALSE(compress->isChecked());

  // A file from outside both folders is refused when dropped.
  const std::string outside = sandbox.box.root() + "/c.txt";
  // The file is written at the sandbox root, while the send folder is set to root/send/, so the
  // file lies outside it.
  std::ofstream(outside) << "x";
  Setting().SendDir = sandbox.box.root() + "/send/";
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(outside))});
  QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget.CommandPage(), &enter);
  // The drag is accepted on entry, so the refusal comes only when the file is dropped.
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget.CommandPage(), &drop);
  // The refusal is the last message asked, after any earlier prompts in this test.
  EXPECT_EQ(Asked().back(), "送信フォルダ･受信フォルダ内のファイルではありません。");
}

TEST_F(AutoCommWindow, StateAndButtonsShowWhatTheControllerSays) {
  core->OnCommState(0x101);
  // With this state value the connect-test button is hidden and the disconnect button shown. With
  // 0 the layout reverses.
  EXPECT_EQ(widget.StatePictureId(), kPictureCommunicating);
  EXPECT_FALSE(widget.Button(kIdAutoConnectTest)->isVisible());
  EXPECT_TRUE(widget.Button(kIdAutoDisconnect)->isVisible());
  // A non-null pixmap shows the state picture was actually loaded, not just its id set.
  EXPECT_FALSE(widget.StatePicture()->pixmap().isNull());
  core->OnCommState(0);
  EXPECT_EQ(widget.StatePictureId(), kPictureIdle);
  EXPECT_TRUE(widget.Button(kIdAutoConnectTest)->isVisible() && widget.Button(kIdAutoConnectTest)->isEnabled());
  EXPECT_FALSE(widget.Button(kIdAutoDisconnect)->isVisible());

  doc.Params().TestMode = 1;
  // The test-mode flag is read when the setting is shown, so ShowSetting is called again to reveal
  // the repeat control.
  core->ShowSetting(0);
  EXPECT_TRUE(Find(&widget, kIdAutoRepeat)->isVisible());
  // The caption is kept as it is; the control wraps it within its size, and
  // a click on its second line ticks it.
  auto* repeat = Find<CWrappingCheckBox>(&widget, kIdAutoRepeat);
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->text(), QStringLiteral("繰り返して通信を行う(テストモード)"));
  const QRect lines = repeat->WrappedTextBounds();
  EXPECT_GE(lines.height(), 2 * repeat->fontMetrics().height());
  EXPECT_TRUE(repeat->rect().contains(lines)) << lines.width() << "x" << lines.height();
  // The click lands 4 px in from the left and 3 px above the bottom of the wrapped text. That is
  // on its second line, so the whole wrapped area toggles the box.
  QTest::mouseClick(repeat, Qt::LeftButton, {}, QPoint(lines.left() + 4, lines.bottom() - 3));
  EXPECT_TRUE(repeat->isChecked());
  Find<QLineEdit>(&widget, kIdAutoRepeatDelay)->setText(QStringLiteral("250"));
  EXPECT_TRUE(widget.IsRepeatChecked());
  // The delay typed as 250 gives 100 ms from RepeatDelayMs. The test pins this result.
  EXPECT_EQ(CAutoCommDlg::RepeatDelayMs(widget.RepeatDelayText()), 100);
}

TEST_F(AutoCommWindow, AGoneControllerIsNotCalled) {
  // With the controller destroyed, a tab click, a button click and a checkbox click would each
  // have reached it if it were still bound. None of them may mark the document modified.
  core.reset();
  QTest::mouseClick(widget.Tab(), Qt::LeftButton, {}, widget.Tab()->GetItemRect(2).center());
  QTest::mouseClick(widget.Button(kIdAutoConnectTest), Qt::LeftButton);
  QTest::mouseClick(Find<QCheckBox>(widget.SchedulePage(), kIdAutoEnable), Qt::LeftButton);
  EXPECT_FALSE(doc.IsModified());
}

TEST_F(AutoCommWindow, ThePageTableMakesPagesFiveAndSix) {
  for (int n : {kPageAuto1, kPageAuto2}) {
    // The page table is called once for each automatic page number, with no parent widget.
    PageContext ctx;
    ctx.number = n;
    ctx.template_id = 135;
    ctx.view = &view;
    ctx.doc = &doc;
    ctx.parent = nullptr;
    PageParts parts = CreateViewPage(ctx);
    auto* page = dynamic_cast<CAutoCommDlg*>(parts.controller.get());
    ASSERT_NE(page, nullptr);
    // Index counts from the first automatic page, so kPageAuto1 gives 0.
    EXPECT_EQ(page->Index(), n - kPageAuto1);
    EXPECT_NE(qobject_cast<CAutoCommWnd*>(parts.widget), nullptr);
    // The caller owns both parts. The controller is released before the widget is deleted, in the
    // same order as the fixture.
    parts.controller.reset();
    delete parts.widget;
  }
}

}  // namespace
}  // namespace tesseldesk::ui
