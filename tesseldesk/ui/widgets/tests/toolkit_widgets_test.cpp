/*
 * Tests the drawn toolkit widgets by rendering them to images and reading pixels. It covers
 * COLORREF conversion, CStyledStatic borders, fill and fonts, and the frame that
 * CHoverBitmapButton takes from its strip. It also covers cell shortening in COwnerDrawListCtrl,
 * tab fills and user-only selChange in COwnerDrawTabCtrl, and the background bases. Expected
 * colours come from the same helpers the widgets use (GetSysColor, InactiveTabColor, StripPixel),
 * so the tests hold under any theme.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHeaderView>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include "tesseldesk/ui/logic/toolkit_metrics.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/owner_draw_list_ctrl.h"
#include "tesseldesk/ui/widgets/owner_draw_tab_ctrl.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/styled_static.h"
#include "qt_test_env.h"

namespace tesseldesk::ui {
namespace {

class ToolkitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApp(); }
};

TEST_F(ToolkitTest, ColorRefConvertsRedFromTheLowByte) {
  // Red sits in the low byte, so 0xF0FBFF has red 0xFF, green 0xFB and blue 0xF0; the reverse
  // packs (0x12, 0x34, 0x56) as 0x563412.
  EXPECT_EQ(ToQColor(0xF0FBFF), QColor(0xFF, 0xFB, 0xF0));
  EXPECT_EQ(ToColorRef(QColor(0x12, 0x34, 0x56)), 0x563412u);
}

TEST_F(ToolkitTest, StyledStaticRectangleBorderFillAndTextOffset) {
  CStyledStatic s;
  s.resize(100, 20);
  s.SetBorderStyle(CStyledStatic::kRectangle);
  s.SetBkColor(0x00FF00);
  s.SetTextColor(0xFF0000);  // blue
  s.setText(QStringLiteral("WWW"));
  QImage img = Render(s);
  const QRgb black = qRgb(0, 0, 0), green = qRgb(0, 0xFF, 0);
  // Every outermost pixel is expected black, and the fill is expected to start one pixel in.
  for (QPoint p : {QPoint(0, 0), QPoint(99, 0), QPoint(0, 19), QPoint(50, 19), QPoint(99, 10)})
    EXPECT_EQ(img.pixel(p), black) << p.x() << "," << p.y();
  for (QPoint p : {QPoint(1, 1), QPoint(98, 1), QPoint(1, 18), QPoint(2, 10)})
    EXPECT_EQ(img.pixel(p), green) << p.x() << "," << p.y();
  int text_pixels = 0, min_x = 100, min_y = 20;
  for (int y = 1; y < 19; ++y) {
    for (int x = 1; x < 99; ++x) {
      QColor c(img.pixel(x, y));
      // Blue above 100 with green below 200 catches the text and its blended edges; it leaves out
      // both the fill (green 255) and the border (blue 0).
      if (c.blue() > 100 && c.green() < 200) {
        ++text_pixels;
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
      }
    }
  }
  EXPECT_GT(text_pixels, 20);
  // The first text pixel lies at least 3 in from the left and the top, past the one-pixel border.
  EXPECT_GE(min_x, 3);
  EXPECT_GE(min_y, 3);
}

TEST_F(ToolkitTest, StyledStaticBottomLineAndFontSetters) {
  CStyledStatic s;
  s.resize(40, 10);
  s.SetBorderStyle(CStyledStatic::kBottomLine);
  s.SetBkColor(0xFFFFFF);
  QImage img = Render(s);
  // Only the last row (y 9) is the line; the row above keeps the white fill.
  EXPECT_EQ(img.pixel(0, 9), qRgb(0, 0, 0));
  EXPECT_EQ(img.pixel(39, 9), qRgb(0, 0, 0));
  EXPECT_EQ(img.pixel(39, 8), qRgb(255, 255, 255));

  s.SetFontSize(16);
  EXPECT_EQ(s.FontHeight(), FontHeightForPoints(16, s.logicalDpiY()));
  // The font's pixel size is expected to be FontHeight with its sign flipped.
  EXPECT_EQ(s.DrawFont().pixelSize(), -s.FontHeight());
  s.SetFontName("ＭＳ ゴシック");
  s.SetBold(true);
  // The full-width font name given is expected to resolve to the IPAGothic family.
  EXPECT_EQ(s.DrawFont().family(), QStringLiteral("IPAGothic"));
  EXPECT_TRUE(s.DrawFont().bold());
  EXPECT_EQ(s.FontWeight(), 700);
  s.SetBold(false);
  EXPECT_EQ(s.FontWeight(), 400);
}

// Frame `frame` of the strip at the button's (x, y), as the strip holds it.
QRgb StripPixel(int id, int frame_width, int frame, int x, int y) {
  return LoadBitmapResource(id).toImage().convertToFormat(QImage::Format_RGB32).pixel(frame * frame_width + x, y);
}

TEST_F(ToolkitTest, HoverButtonShowsTheFrameOfItsState) {
  CHoverBitmapButton b;
  EXPECT_EQ(b.SetBitmap(157, true), 1);
  // A four-frame strip: 436 / 4 = 109. The test expects frame 0 to be normal, 1 pressed, 2
  // disabled and 3 hover.
  EXPECT_EQ(b.FrameWidth(), 109);  // a 436-pixel strip
  EXPECT_EQ(b.FrameHeight(), 66);
  b.resize(109, 66);
  b.show();
  // Renders afresh on each call, so each check sees the current state's frame.
  auto shown = [&] { return Render(b).pixel(54, 12); };
  EXPECT_EQ(shown(), StripPixel(157, 109, 0, 54, 12));

  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&b, &enter);
  EXPECT_TRUE(b.IsHovering());
  EXPECT_EQ(shown(), StripPixel(157, 109, 3, 54, 12));

  QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(50, 30));
  EXPECT_EQ(b.CurrentFrame(), kFramePressed);
  EXPECT_EQ(shown(), StripPixel(157, 109, 1, 54, 12));
  QSignalSpy clicked(&b, &QAbstractButton::clicked);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(50, 30));
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_FALSE(b.IsPressed());

  // The second click of a double click presses the button without the pressed frame.
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(50, 30), b.mapToGlobal(QPointF(50, 30)), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
  // A raw double-click event is sent, without a press, to check that it sets the button down while
  // IsPressed stays false; the following release still counts as a click.
  QApplication::sendEvent(&b, &dbl);
  EXPECT_TRUE(b.isDown());
  EXPECT_FALSE(b.IsPressed());
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(50, 30));
  EXPECT_EQ(clicked.count(), 2);

  b.setEnabled(false);  // disabled wins over hovering
  EXPECT_EQ(shown(), StripPixel(157, 109, 2, 54, 12));
  b.setEnabled(true);

  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&b, &leave);
  EXPECT_FALSE(b.IsHovering());
  EXPECT_EQ(shown(), StripPixel(157, 109, 0, 54, 12));
}

TEST_F(ToolkitTest, HoverButtonThreeFramesAndMissingBitmap) {
  CHoverBitmapButton b;
  b.SetBitmap(157, false);
  // A three-frame strip; the width truncates 145.33 to 145.
  EXPECT_EQ(b.FrameWidth(), 145);  // 436 / 3
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&b, &enter);
  EXPECT_EQ(b.CurrentFrame(), kFrameNormal);  // no hover frame in a three-frame strip

  CHoverBitmapButton none;
  // Even an id that loads nothing returns 1, leaving the frame width at 0.
  EXPECT_EQ(none.SetBitmap(9999, true), 1);
  EXPECT_EQ(none.FrameWidth(), 0);
  none.resize(20, 20);
  Render(none);  // draws nothing, no failure
}

TEST_F(ToolkitTest, ListCellsAreShortenedToFitTheirColumn) {
  COwnerDrawListCtrl list;
  list.resize(400, 120);
  EXPECT_EQ(list.InsertColumn(0, QStringLiteral("名前"), COwnerDrawListCtrl::kLeft, 80), 0);
  EXPECT_EQ(list.InsertColumn(1, QStringLiteral("Size"), COwnerDrawListCtrl::kRight, 120), 1);
  EXPECT_EQ(list.InsertItem(0, QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ")), 0);
  list.SetItemText(0, 1, QStringLiteral("12"));
  list.InsertItem(1, QStringLiteral("短い"));
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));

  QFontMetrics fm(list.font());
  auto cut = list.CellFor(0, 0);
  ASSERT_TRUE(cut.text.endsWith(QStringLiteral("...")));
  // The cut text, "..." included, must fit in the column width less 5, here 75 pixels.
  EXPECT_LE(fm.horizontalAdvance(cut.text), 80 - 5);
  // Builds the next longer cut: if cut is "ABCDEFG...", this gives "ABCDEFGZ...", and the next
  // line puts the original's 'H' in place of 'Z'; that must not fit.
  QString longer = cut.text.left(cut.text.size() - 3) + QStringLiteral("Z...");
  longer[cut.text.size() - 3] = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ")[cut.text.size() - 3];
  EXPECT_GT(fm.horizontalAdvance(longer), 80 - 5);  // the longest prefix that fits
  EXPECT_TRUE(cut.flags & Qt::AlignLeft);
  // Text is inset 6 from the cell's left and 7 from its right, so column 1 spans 86..193.
  EXPECT_EQ(cut.rect.left(), 6);

  auto fits = list.CellFor(0, 1);
  EXPECT_EQ(fits.text, QStringLiteral("12"));
  EXPECT_TRUE(fits.flags & Qt::AlignRight);
  EXPECT_EQ(fits.rect.left(), 80 + 6);
  EXPECT_EQ(fits.rect.right(), 80 + 120 - 7);
  EXPECT_TRUE(list.CellFor(1, 1).text.isEmpty());  // empty cells draw nothing

  list.setColumnWidth(0, 4);  // narrower than one character and "..."
  // Even at 4 pixels the first character is kept before "...".
  EXPECT_EQ(list.CellFor(0, 0).text, QStringLiteral("A..."));

  list.setCurrentItem(list.topLevelItem(1));
  QRect row = list.visualItemRect(list.topLevelItem(1));
  QImage img = list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The current row is expected to be filled with the system highlight colour at x 60.
  EXPECT_EQ(img.pixel(60, row.center().y()), ToQColor(GetSysColor(SysColor::kHighlight)).rgb());
}

TEST_F(ToolkitTest, TabsFillSelectedAndOtherTabsAndReportUserSelection) {
  COwnerDrawTabCtrl tabs;
  tabs.back_color = kPageColor;
  tabs.resize(400, 150);
  tabs.InsertItem(0, QStringLiteral("通信開始時刻の設定"));
  tabs.InsertItem(1, QStringLiteral("接続先の設定"));
  tabs.InsertItem(2, QStringLiteral("通信内容の設定"));
  EXPECT_EQ(tabs.GetCurSel(), 0);
  QImage img = Render(tabs);
  QRect sel = tabs.GetItemRect(0), other = tabs.GetItemRect(1);
  // The selected tab takes back_color, the others InactiveTabColor of it, and the page body
  // back_color inside a black outline.
  EXPECT_EQ(img.pixel(sel.left() + 3, sel.top() + 3), ToQColor(kPageColor).rgb());
  EXPECT_EQ(img.pixel(other.left() + 3, other.top() + 3), ToQColor(InactiveTabColor(kPageColor)).rgb());
  EXPECT_EQ(img.pixel(200, 100), ToQColor(kPageColor).rgb());  // body
  EXPECT_EQ(img.pixel(0, 100), qRgb(0, 0, 0));                  // body outline

  QSignalSpy changed(&tabs, &COwnerDrawTabCtrl::selChange);
  // SetCurSel returns the previous selection, 0; an out-of-range index returns -1 and leaves the
  // selection at 2.
  EXPECT_EQ(tabs.SetCurSel(1), 0);
  EXPECT_EQ(changed.count(), 0);  // selecting by program sends nothing
  QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.GetItemRect(2).center());
  EXPECT_EQ(tabs.GetCurSel(), 2);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(tabs.SetCurSel(7), -1);
  EXPECT_EQ(tabs.GetCurSel(), 2);
}

TEST_F(ToolkitTest, BackgroundBases) {
  CColoringDialog coloring(136);
  coloring.resize(60, 40);
  EXPECT_EQ(coloring.Color(), GetSysColor(SysColor::kButtonFace));
  coloring.SetColor(0x0000FF);
  // 0x0000FF has its red in the low byte, so the fill reads as pure red.
  EXPECT_EQ(Render(coloring).pixel(30, 20), qRgb(0xFF, 0, 0));
  EXPECT_EQ(coloring.TemplateId(), 136);
  // Given a parent, the dialog is expected to be a child page rather than a window.
  CColoringDialog sub_page(137, &coloring);  // a page inside its owner, not a window
  EXPECT_FALSE(sub_page.isWindow());

  CBitmapDialog bitmap(130);
  bitmap.resize(500, 80);
  EXPECT_EQ(bitmap.SetBitmap(157), 1);
  // The whole strip is drawn from the top-left, so the pixel matches frame 0 of the strip.
  EXPECT_EQ(Render(bitmap).pixel(54, 12), StripPixel(157, 109, 0, 54, 12));
  bitmap.SetBitmap(9999);  // does not load: no bitmap
  EXPECT_TRUE(bitmap.Bitmap().isNull());

  CColorFormView view(101);
  view.resize(30, 30);
  // Both corners are sampled to show the whole view takes the button-face colour.
  EXPECT_EQ(Render(view).pixel(0, 0), ToQColor(GetSysColor(SysColor::kButtonFace)).rgb());
  EXPECT_EQ(Render(view).pixel(29, 29), ToQColor(GetSysColor(SysColor::kButtonFace)).rgb());
}

}  // namespace
}  // namespace tesseldesk::ui
