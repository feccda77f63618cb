// The up-down control of the number edits and the targets' check list.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "tesseldesk/ui/widgets/check_list_ctrl.h"
#include "tesseldesk/ui/widgets/spin_button.h"
#include "qt_test_env.h"

namespace tesseldesk::ui {
namespace {

class SpinAndCheckListTest : public ::testing::Test {
 protected:
  // Runs TestApp once before any test of this suite, so every widget below is built after it.
  static void SetUpTestSuite() { TestApp(); }
};

TEST_F(SpinAndCheckListTest, ArrowsStepTheBuddysNumberWithinTheRange) {
  QWidget page;
  auto* edit = new QLineEdit(&page);
  auto* spin = new CSpinButtonCtrl(&page);
  spin->setGeometry(0, 0, 17, 18);
  spin->SetBuddy(edit);
  spin->SetRange(1, 365);
  QSignalSpy stepped(spin, &CSpinButtonCtrl::stepped);
  // Each case sets the buddy's text, steps by delta and expects the text after: out-of-range text
  // is expected to be pulled into 1..365 ("0" up gives "1", "999" down gives "365"), empty text to
  // count from below ("" up gives "1"), and trailing junk to be dropped ("12x" up gives "13").
  struct Case {
    const char* text;
    int delta;
    const char* after;
  } cases[] = {{"5", 1, "6"},     {"5", -1, "4"},   {"365", 1, "365"}, {"1", -1, "1"},
               {"0", 1, "1"},     {"999", -1, "365"}, {"", 1, "1"},    {"12x", 1, "13"}};
  for (const Case& k : cases) {
    edit->setText(QString::fromUtf8(k.text));
    spin->Step(k.delta);
    EXPECT_EQ(edit->text(), QString::fromUtf8(k.after)) << k.text << " " << k.delta;
  }
  EXPECT_EQ(stepped.count(), 6);  // the two steps that changed nothing are silent

  edit->setText(QStringLiteral("7"));
  // The control is expected to own exactly two arrow buttons; only the one drawn with an up arrow
  // is clicked, moving 7 to 8.
  auto arrows = spin->findChildren<QToolButton*>();
  ASSERT_EQ(arrows.size(), 2);
  for (QToolButton* arrow : arrows)
    if (arrow->arrowType() == Qt::UpArrow) QTest::mouseClick(arrow, Qt::LeftButton);
  EXPECT_EQ(edit->text(), QStringLiteral("8"));
}

TEST_F(SpinAndCheckListTest, RowClicksAreReportedAndTheOwnerSetsTheMark) {
  CCheckListCtrl list;
  list.resize(170, 213);
  // Only the first width is given; the second column is expected to take what is left of the
  // viewport.
  list.SetColumns({QStringLiteral("Name"), QStringLiteral("Ttype")}, {120});
  list.AppendRow({QStringLiteral("COM1"), QStringLiteral("COM")}, false);
  list.AppendRow({QStringLiteral("HANDY"), QStringLiteral("無線")}, true);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  EXPECT_EQ(list.columnWidth(0), 120);
  EXPECT_EQ(list.columnWidth(1), list.viewport()->width() - 120);  // the rest of the width
  EXPECT_TRUE(list.IsChecked(1));

  QSignalSpy clicked(&list, &CCheckListCtrl::rowClicked);
  // Offset 60 pixels right of the row's centre to land in the second column rather than the
  // 120-pixel first one.
  const QPoint on_type = list.visualItemRect(list.topLevelItem(0)).center() + QPoint(60, 0);
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, on_type);
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.at(0).at(0).toInt(), 0);
  EXPECT_FALSE(list.IsChecked(0));  // left to the owner
  EXPECT_TRUE(list.selectedItems().isEmpty());
  // A double click: a click, then the second press arriving as a double click.
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, on_type);
  // The count was already 2 after the single click above, so the double-click event adds no
  // further report.
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, on_type);
  EXPECT_EQ(clicked.count(), 2);  // reported once
  list.SetChecked(0, true);
  EXPECT_TRUE(list.IsChecked(0));
}

}  // namespace
}  // namespace tesseldesk::ui
