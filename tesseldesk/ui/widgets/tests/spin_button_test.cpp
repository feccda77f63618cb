/*
 * Tests CSpinButtonCtrl with a QLineEdit buddy. The control is expected to sit on the edit's right
 * edge, show and hide with the edit, and keep steps inside its range. The edit is written only
 * when a step changes the number. Steps come from Step(), from the arrow buttons and from the
 * edit's Up and Down keys. With no range set, the test expects "up" to lower the number.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "qt_test_env.h"
#include "tesseldesk/ui/widgets/spin_button.h"

namespace tesseldesk::ui {
namespace {

class SpinButtonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApp(); }
};

TEST_F(SpinButtonTest, SitsOnTheEditsRightEdgeAndFollowsItsVisibility) {
  QWidget page;
  auto* edit = new QLineEdit(&page);
  edit->setGeometry(165, 80, 45, 20);
  auto* spin = new CSpinButtonCtrl(&page);
  spin->SetBuddy(edit);
  // The edit spans x 165..209, so the 16-wide control starts at 165 + 45 − 16 = 194; the edit
  // shrinks to 31, ending at 196 and leaving 2 pixels under the control.
  EXPECT_EQ(spin->geometry(), QRect(194, 80, 16, 20));
  EXPECT_EQ(edit->geometry(), QRect(165, 80, 31, 20));
  page.show();
  EXPECT_TRUE(spin->isVisible());
  edit->hide();
  EXPECT_FALSE(spin->isVisible());
  edit->show();
  EXPECT_TRUE(spin->isVisible());
}

TEST_F(SpinButtonTest, StepsStayInTheRangeAndLeaveOtherEntriesUntilUsed) {
  QWidget page;
  auto* edit = new QLineEdit(&page);
  auto* spin = new CSpinButtonCtrl(&page);
  spin->SetBuddy(edit);
  spin->SetRange(5, 60);
  struct Case {
    const char* before;
    int delta;
    const char* after;
    bool written;
  };
  // The cases run in order on one edit, and the last relies on that: "abc" holds no number, so the
  // 8 left by the " 7 " case moves on to 9; reordering them changes that expectation.
  const Case cases[] = {
      {"30", 1, "31", true},   {"30", -1, "29", true}, {"60", 1, "60", false}, {"5", -1, "5", false},
      {"4", 1, "5", true},     {"61", -1, "60", true}, {" 7 ", 1, "8", true},
      {"abc", 1, "9", true},  // no number: the last position (8) moves on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    edit->setText(QString::fromUtf8(c.before));
    // Created after setText so that only a write made by Step is counted.
    QSignalSpy changed(edit, &QLineEdit::textChanged);
    spin->Step(c.delta);
    EXPECT_EQ(edit->text(), QString::fromUtf8(c.after));
    EXPECT_EQ(changed.count(), c.written ? 1 : 0);
  }

  // The arrows and the edit's Up and Down keys step too.
  edit->setText(QStringLiteral("20"));
  spin->UpButton()->click();
  EXPECT_EQ(edit->text(), QStringLiteral("21"));
  spin->DownButton()->click();
  spin->DownButton()->click();
  EXPECT_EQ(edit->text(), QStringLiteral("19"));
  QTest::keyClick(edit, Qt::Key_Up);
  EXPECT_EQ(edit->text(), QStringLiteral("20"));
  QTest::keyClick(edit, Qt::Key_Down);
  EXPECT_EQ(edit->text(), QStringLiteral("19"));
}

// Expects the default range to run from 100 down to 0, so a step of +1 lowers 50 to 49 and stops
// at 0.
TEST_F(SpinButtonTest, WithoutARangeTheUpArrowCountsDownFrom100To0) {
  QWidget page;
  auto* edit = new QLineEdit(QStringLiteral("50"), &page);
  CSpinButtonCtrl spin(&page);
  spin.SetBuddy(edit);
  spin.Step(1);
  EXPECT_EQ(edit->text(), QStringLiteral("49"));
  edit->setText(QStringLiteral("0"));
  spin.Step(1);
  EXPECT_EQ(edit->text(), QStringLiteral("0"));
}

}  // namespace
}  // namespace tesseldesk::ui
