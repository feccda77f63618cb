// The listen page as the program builds it (page 4 of the view's form, on
// the offscreen platform): its controls, the list's clicks and menu, the
// edits that mark the settings modified and the state's buttons.
#include "tesseldesk/ui/listen_comm_page.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "tesseldesk/engine/tests/fake_units.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/main_frame.h"
#include "tesseldesk/ui/view_form.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::Target;

// The main window with the real pages; the listen settings are written
// before the view reads them.
class PageRig {
 public:
  // The listen settings are edited and saved to disk before the frame and view exist, so the view
  // loads the edited values. A null edit leaves the file's defaults. OnInitialUpdate gets a
  // factory that builds page n on the frame's form, and its result is kept in started. The casts
  // leave page or controller null if page 4 has another type, which the tests assert.
  explicit PageRig(const std::function<void(CParamData::CListenCommParam&)>& edit) {
    TestApp();
    CParamData file(sandbox.SettingsPath());
    if (edit) edit(file.ListenParam);
    file.SaveAll();
    frame = std::make_unique<CMainFrame>(doc);
    view = std::make_unique<CTesselDeskView>(doc, *frame);
    frame->SetView(view.get());
    started =
        view->OnInitialUpdate([this](int n) { return frame->Form()->CreatePage(n, *view, doc); });
    page = qobject_cast<CListenCommPage*>(frame->Form()->PageWidget(kPageListen));
    controller = dynamic_cast<CListenCommDlg*>(view->GetPage(kPageListen));
    frame->show();
    view->ShowPage(kPageListen);
  }
  // The view is released before the frame because it was constructed holding a reference to the
  // frame.
  ~PageRig() {
    view.reset();
    frame.reset();
  }
  // Controls are found by an object name equal to their decimal id. A null result for a wrong type
  // lets the edit loop below fall back to buttons.
  template <class W>
  W* Find(int id) {
    return page->findChild<W*>(QString::number(id));
  }

  // The sandbox is declared first so its settings path exists when the document is built from it.
  testing::ViewSandbox sandbox;
  CTesselDeskDoc doc{sandbox.SettingsPath()};
  std::unique_ptr<CMainFrame> frame;
  std::unique_ptr<CTesselDeskView> view;
  CListenCommPage* page = nullptr;
  CListenCommDlg* controller = nullptr;
  bool started = false;
};

TEST(ListenPageWindow, ControlsSitWhereThePageBelongs) {
  // The visibility flags in the table below hold for modem mode 1.
  PageRig rig([](auto& p) { p.ModemMode = 1; });
  ASSERT_TRUE(rig.started);
  ASSERT_NE(rig.page, nullptr) << "page 4 is the listen page";
  ASSERT_NE(rig.controller, nullptr);
  // Some ids share a rectangle with only one of the pair visible, such as 1006 and 1033, and 1152
  // and 1116.
  const struct {
    int id;
    QRect at;
    bool visible;
  } controls[] = {
      {1048, {320, 3, 59, 27}, true},     {1051, {400, 3, 59, 27}, false},
      {1050, {690, 3, 85, 27}, true},     {1066, {30, 60, 90, 15}, true},
      {1067, {30, 85, 170, 210}, true},   {1080, {30, 305, 145, 20}, true},
      {1152, {30, 330, 170, 20}, false},  {1116, {40, 330, 135, 20}, true},
      {1068, {215, 65, 410, 87}, true},   {1069, {230, 85, 310, 24}, true},
      {1070, {555, 85, 46, 24}, true},    {1071, {230, 120, 190, 20}, true},
      {1072, {215, 165, 408, 60}, true},  {1076, {215, 250, 410, 87}, true},
      {1077, {230, 275, 310, 24}, true},  {1078, {555, 275, 46, 24}, true},
      {1032, {660, 60, 112, 94}, true},   {1006, {660, 165, 109, 30}, true},
      {1033, {660, 165, 109, 30}, false}, {1042, {30, 400, 160, 18}, true},
      {1049, {29, 429, 722, 107}, true},  {1043, {30, 430, 720, 105}, true},
  };
  for (const auto& c : controls) {
    QWidget* w = rig.page->Control(c.id);
    ASSERT_NE(w, nullptr) << c.id;
    EXPECT_EQ(w->geometry(), c.at) << c.id;
    EXPECT_EQ(w->isVisible(), c.visible) << c.id;
  }
  // The three buttons share one row at y 190 and differ only in x.
  for (int id : {1073, 1074, 1075}) EXPECT_EQ(rig.page->Control(id)->y(), 190);
  EXPECT_EQ(rig.page->Control(1073)->x(), 230);
  EXPECT_EQ(rig.page->Control(1074)->x(), 370);
  EXPECT_EQ(rig.page->Control(1075)->x(), 530);
  EXPECT_EQ(rig.Find<QAbstractButton>(1080)->text(), QStringLiteral("待ち受け状態で起動"));
  EXPECT_EQ(rig.Find<QAbstractButton>(1074)->text(), QStringLiteral("名前を変えて保存"));
  EXPECT_TRUE(rig.Find<QPlainTextEdit>(1043)->toPlainText().startsWith(
      QStringLiteral("端末からの接続を待ち受けて")));
  QTreeWidget* list = rig.page->List();
  EXPECT_TRUE(list->isHeaderHidden());
  EXPECT_EQ(list->columnWidth(0), 120);
  EXPECT_EQ(rig.page->StatePicture(), kPictureIdle);
  EXPECT_FALSE(rig.Find<QLabel>(1032)->pixmap().isNull());
}

TEST(ListenPageWindow, ClicksEditsAndTheListMenu) {
  PageRig rig([](auto& p) {
    p.targets = {Target(QKPORT_COM, "COM1"), Target(QKPORT_USB, "USB(COM2)"),
                 Target(QKPORT_RF, "HT-A-VERY-LONG-TERMINAL-NAME")};
    p.targets[1].Select = 1;
    p.GetSameFile = 9;  // outside the buttons: none is checked
  });
  QTreeWidget* list = rig.page->List();
  // Each saved target becomes one row, and column 1 shows the port kind.
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("COM"));
  EXPECT_EQ(list->topLevelItem(2)->text(1), QStringLiteral("無線"));
  EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Checked);
  ListenControls read;
  rig.page->ReadControls(&read);
  // With 9 outside the buttons, reading back gives -1.
  EXPECT_EQ(read.GetSameFile, -1);
  // Filling the controls at load must not count as an edit.
  EXPECT_FALSE(rig.doc.IsModified());

  // A click anywhere on a row toggles its check; the list shows no selection.
  const QRect row0 = list->visualItemRect(list->topLevelItem(0));
  // The click lands near the row's right edge, away from the check box, yet row 0 goes from
  // unchecked to checked.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    QPoint(row0.right() - 5, row0.center().y()));
  EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
  EXPECT_TRUE(rig.controller->Items()[0].checked);
  EXPECT_TRUE(list->selectedItems().isEmpty());
  EXPECT_TRUE(rig.doc.IsModified());

  // The menu: four commands; the popup-menu count is raised while it is open.
  rig.doc.SetModifiedFlag(false);
  int count_while_open = -1;
  QStringList entries;
  // The context menu runs its own event loop, so this timer fires while it is open. It records the
  // open-menu count, lists the entries with separators as "-", then activates the check-all
  // command with Return.
  QTimer::singleShot(100, [&] {
    count_while_open = rig.doc.PopupMenuCount();
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return;
    for (QAction* a : menu->actions())
      entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
    for (QAction* a : menu->actions())
      if (a->data().toInt() == kCmdListenCheckAll) menu->setActiveAction(a);
    QTest::keyClick(menu, Qt::Key_Return);
  });
  // The emit runs the handler synchronously and returns only after the menu has closed.
  emit list->customContextMenuRequested(QPoint(5, 5));
  EXPECT_EQ(count_while_open, 1);
  EXPECT_EQ(rig.doc.PopupMenuCount(), 0);
  EXPECT_EQ(entries, (QStringList{QStringLiteral("すべて選択"), QStringLiteral("すべて解除"),
                                  QStringLiteral("-"), QStringLiteral("無線端末の追加"),
                                  QStringLiteral("ユニットの追加")}));
  // Check-all leaves all three rows checked, including the one checked by the click.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list->topLevelItem(i)->checkState(0), Qt::Checked) << i;
  EXPECT_TRUE(rig.doc.IsModified());

  // Edits and buttons mark the settings modified; writing the controls does not.
  for (int id : {1069, 1077, 1071, 1074, 1080}) {
    rig.doc.SetModifiedFlag(false);
    if (auto* edit = rig.Find<QLineEdit>(id))
      QTest::keyClicks(edit, QStringLiteral("x"));
    else
      rig.Find<QAbstractButton>(id)->click();
    EXPECT_TRUE(rig.doc.IsModified()) << id;
  }
  rig.doc.SetModifiedFlag(false);
  // Writing back the values read earlier is a programmatic change and must leave the flag clear.
  rig.page->WriteControls(read);
  EXPECT_FALSE(rig.doc.IsModified());

  // A name wider than its column gets a tooltip over the row.
  const QRect row2 = list->visualItemRect(list->topLevelItem(2));
  // A synthetic move sent straight to the viewport drives the hover handling without moving the
  // real cursor.
  QMouseEvent move(QEvent::MouseMove, QPointF(row2.center()),
                   QPointF(list->viewport()->mapToGlobal(row2.center())), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &move);
  EXPECT_TRUE(rig.page->ToolTip()->isVisible());
  EXPECT_EQ(rig.page->ToolTip()->Text(), QStringLiteral("HT-A-VERY-LONG-TERMINAL-NAME"));
}

TEST(ListenPageWindow, StartAndStopSwapWithTheState) {
  // A null edit keeps the default listen settings.
  PageRig rig(nullptr);
  QWidget* start = rig.page->Control(kIdListenStart);
  QWidget* stop = rig.page->Control(kIdListenStop);
  // State 1 swaps the start button for an enabled stop button and shows the starting picture;
  // state 0 reverses both.
  rig.controller->OnCommState(1);
  EXPECT_FALSE(start->isVisible());
  EXPECT_TRUE(stop->isVisible() && stop->isEnabled());
  EXPECT_EQ(rig.page->StatePicture(), kPictureStarting);
  rig.controller->OnCommState(0);
  EXPECT_TRUE(start->isVisible() && start->isEnabled());
  EXPECT_FALSE(stop->isVisible());
  EXPECT_EQ(rig.page->StatePicture(), kPictureIdle);
  // Enter and Esc leave the page alone.
  QTest::keyClick(rig.page, Qt::Key_Escape);
  QTest::keyClick(rig.page, Qt::Key_Return);
  EXPECT_TRUE(rig.page->isVisible());
}

}  // namespace
}  // namespace tesseldesk::ui
