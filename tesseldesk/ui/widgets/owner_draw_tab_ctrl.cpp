/*
 * Draws a strip of tabs above a body panel and tracks a selected index over a list of tab texts
 * and enabled flags. GetItemRect lays the tabs out left to right from the font's text widths, and
 * both painting and mouse hit testing go through it, so the two always agree. SetCurSel changes
 * the selection silently. SelectByUser, reached from clicks and arrow keys, refuses disabled tabs
 * and emits selChange.
 */
#include "tesseldesk/ui/widgets/owner_draw_tab_ctrl.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>

#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {
constexpr int kFirstTabX = 2;
constexpr int kTabPadding = 8;
}  // namespace

// The colours are read from the palette only here; after construction they change only when the
// owner overwrites them. TabFocus lets the control take keyboard focus by tabbing but not by
// clicking.
COwnerDrawTabCtrl::COwnerDrawTabCtrl(QWidget* parent)
    : QWidget(parent),
      text_color(GetSysColor(SysColor::kWindowText)),
      back_color(GetSysColor(SysColor::kButtonFace)),
      disabled_text_color(GetSysColor(SysColor::kGrayText)) {
  setFocusPolicy(Qt::TabFocus);
  setFont(DefaultGuiFont());
}

// Keeps the same tab selected across the insert: with current_ at 1, a tab inserted at 0 or 1
// moves current_ to 2.
int COwnerDrawTabCtrl::InsertItem(int index, const QString& text) {
  if (index < 0 || index > GetItemCount()) index = GetItemCount();
  tabs_.insert(tabs_.begin() + index, Tab{text, true});
  if (current_ < 0) {
    current_ = 0;
  } else if (index <= current_) {
    ++current_;
  }
  update();
  return index;
}

QString COwnerDrawTabCtrl::GetItemText(int index) const {
  return index >= 0 && index < GetItemCount() ? tabs_[index].text : QString();
}

void COwnerDrawTabCtrl::SetItemEnabled(int index, bool enabled) {
  if (index < 0 || index >= GetItemCount()) return;
  tabs_[index].enabled = enabled;
  update();
}

// Does not check the tab's enabled flag and emits no selChange.
int COwnerDrawTabCtrl::SetCurSel(int index) {
  if (index < 0 || index >= GetItemCount()) return -1;
  int previous = current_;
  current_ = index;
  update();
  return previous;
}

// x adds up the widths of the preceding tabs, each its text width plus 16. For example, a first
// tab whose text is 40 wide spans x 2..57 from y 2, or 0..59 from y 0 when selected; every
// rectangle ends at y 19, just above the body.
QRect COwnerDrawTabCtrl::GetItemRect(int index) const {
  if (index < 0 || index >= GetItemCount()) return {};
  QFontMetrics fm(font());
  int x = kFirstTabX;
  for (int i = 0; i < index; ++i) x += fm.horizontalAdvance(tabs_[i].text) + 2 * kTabPadding;
  int w = fm.horizontalAdvance(tabs_[index].text) + 2 * kTabPadding;
  if (index == current_) return QRect(QPoint(x - 2, 0), QPoint(x + w + 1, kBodyTop - 1));
  return QRect(QPoint(x, 2), QPoint(x + w - 1, kBodyTop - 1));
}

void COwnerDrawTabCtrl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The body: outline in the current (black) pen, filled with the background.
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(ToQColor(back_color));
  p.drawRect(QRect(QPoint(0, kBodyTop), QPoint(width() - 2, height() - 2)));
  p.setBrush(Qt::NoBrush);
  for (int i = 0; i < GetItemCount(); ++i) {
    if (i != current_) DrawItem(p, i);
  }
  if (current_ >= 0) DrawItem(p, current_);  // the selected tab overlaps its neighbours
}

void COwnerDrawTabCtrl::DrawItem(QPainter& p, int index) {
  const QRect item = GetItemRect(index);
  const bool selected = index == current_;
  QRect text_rect = item;
  if (selected) {
    p.fillRect(item.adjusted(1, 1, -1, -1), ToQColor(back_color));
  } else {
    // An unselected tab is filled 2 pixels past its bottom, over the body's top outline, and its
    // text moves down 2 pixels along with its lower top.
    p.fillRect(item.adjusted(0, 0, 0, 2), ToQColor(InactiveTabColor(back_color)));
    text_rect.setTop(text_rect.top() + 2);
  }
  // The tab's own edge: light left and top, dark right.
  p.setPen(Qt::white);
  p.drawLine(item.topLeft(), item.bottomLeft());
  p.drawLine(item.topLeft(), item.topRight());
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.drawLine(item.topRight(), item.bottomRight());

  const int flags = Qt::AlignCenter | Qt::TextSingleLine;
  p.setFont(font());
  p.setPen(ToQColor(text_color));
  p.drawText(text_rect, flags, tabs_[index].text);
  const bool focused = selected && hasFocus();
  // A disabled tab's text is drawn a second time in the grey colour over the first, except on the
  // focused tab, which gets the sunken edge and focus frame instead.
  const bool disabled = !isEnabled() || !tabs_[index].enabled;
  if (focused) {
    // Sunken edge around the text, then the focus rectangle.
    QRect e = text_rect.adjusted(0, 0, -1, -1);
    p.setPen(QColor(0x80, 0x80, 0x80));
    p.drawLine(e.topLeft(), e.topRight());
    p.drawLine(e.topLeft(), e.bottomLeft());
    p.setPen(Qt::white);
    p.drawLine(e.bottomLeft(), e.bottomRight());
    p.drawLine(e.topRight(), e.bottomRight());
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = item;
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
  } else if (disabled) {
    p.setPen(ToQColor(disabled_text_color));
    p.drawText(text_rect, flags, tabs_[index].text);
  }
}

// Ignores indexes out of range, the current tab and disabled tabs. The arrow keys therefore stop
// at either end, and also at a disabled neighbour rather than skipping over it.
void COwnerDrawTabCtrl::SelectByUser(int index) {
  if (index < 0 || index >= GetItemCount() || index == current_ || !tabs_[index].enabled) return;
  current_ = index;
  update();
  emit selChange();
}

void COwnerDrawTabCtrl::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Where a selected tab's widened rectangle overlaps a neighbour, the lower index wins.
    for (int i = 0; i < GetItemCount(); ++i) {
      if (GetItemRect(i).contains(event->position().toPoint())) {
        SelectByUser(i);
        break;
      }
    }
  }
  QWidget::mousePressEvent(event);
}

void COwnerDrawTabCtrl::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Left) {
    SelectByUser(current_ - 1);
  } else if (event->key() == Qt::Key_Right) {
    SelectByUser(current_ + 1);
  } else {
    QWidget::keyPressEvent(event);
  }
}

}  // namespace tesseldesk::ui
