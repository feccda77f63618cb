/*
 * Implements a tooltip window placed at a point the owner sets, plus a helper that shows it over
 * cut list entries. ShowTip sizes and shows the window, then starts the auto-pop timer. Leaving
 * the tooltip starts the leave timer; moving back in before it fires stops it. Either timer ends
 * in Pop. A left or right press pops the tooltip and is replayed to the widget beneath; that
 * widget is remembered so the matching release follows it there.
 */
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

#include <QApplication>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {
constexpr int kMarginX = 4;
constexpr int kMarginY = 2;
}  // namespace

CToolTipCtrlOnCursor::CToolTipCtrlOnCursor(QWidget* owner)
    : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setMouseTracking(true);
  setFont(DefaultGuiFont());
  autopop_timer_.setSingleShot(true);
  leave_timer_.setSingleShot(true);
  connect(&autopop_timer_, &QTimer::timeout, this, [this] { Pop(); });
  connect(&leave_timer_, &QTimer::timeout, this, [this] { Pop(); });
}

void CToolTipCtrlOnCursor::SetDelayTime(int which, int milliseconds) {
  // Only the auto-pop and reshow kinds are stored; the other kinds are ignored.
  if (which == TTDT_AUTOPOP) autopop_ms_ = milliseconds;
  if (which == TTDT_RESHOW) reshow_ms_ = milliseconds;
}

void CToolTipCtrlOnCursor::SetPosition(const QPoint& screen_point) { position_ = screen_point; }

void CToolTipCtrlOnCursor::ShowTip(const QString& text) {
  text_ = text;
  QFontMetrics fm(font());
  // Text width plus a 4-pixel margin on each side and a 1-pixel border on each side: 100-pixel
  // text in a 13-pixel font gives 110 × 19.
  resize(fm.horizontalAdvance(text_) + 2 * kMarginX + 2, fm.height() + 2 * kMarginY + 2);
  move(position_);
  inside_ = false;
  show();
  raise();
  update();
  // Only the low 16 bits count: 70000 gives 4464. A time of 0 makes the single-shot timer fire on
  // the next pass of the event loop.
  autopop_timer_.start(autopop_ms_ & 0xFFFF);
}

void CToolTipCtrlOnCursor::Pop() {
  autopop_timer_.stop();
  leave_timer_.stop();
  inside_ = false;
  hide();
}

void CToolTipCtrlOnCursor::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0xFF, 0xFF, 0xE1));
  p.setPen(Qt::black);
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.setFont(font());
  p.drawText(rect().adjusted(kMarginX + 1, kMarginY + 1, -kMarginX - 1, -kMarginY - 1),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
}

void CToolTipCtrlOnCursor::Enter() {
  // Mouse moves call this repeatedly; the guard means only the first entry after leaving stops the
  // leave timer.
  if (inside_) return;
  leave_timer_.stop();
  inside_ = true;
}

void CToolTipCtrlOnCursor::mouseMoveEvent(QMouseEvent* event) {
  Enter();
  QWidget::mouseMoveEvent(event);
}

void CToolTipCtrlOnCursor::enterEvent(QEnterEvent* event) {
  Enter();
  QWidget::enterEvent(event);
}

void CToolTipCtrlOnCursor::leaveEvent(QEvent* event) {
  // The reshow time serves as the grace period after leaving; Enter cancels it if the mouse comes
  // back in time.
  leave_timer_.start(reshow_ms_ & 0xFFFF);
  inside_ = false;
  QWidget::leaveEvent(event);
}

void CToolTipCtrlOnCursor::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) {
    // Hidden first so that widgetAt in Replay finds the widget below instead of the tooltip.
    Pop();
    Replay(event);
    return;
  }
  QWidget::mousePressEvent(event);
}

void CToolTipCtrlOnCursor::mouseReleaseEvent(QMouseEvent* event) {
  if (replay_target_) {
    Replay(event);
    // The release goes to the widget that got the press, and the target is then cleared so later
    // releases are handled normally.
    replay_target_ = nullptr;
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void CToolTipCtrlOnCursor::Replay(QMouseEvent* event) {
  const QPoint global = event->globalPosition().toPoint();
  QWidget* target = replay_target_;
  // Only a press looks up the target; a release reuses the one stored at the press, even if the
  // mouse has moved elsewhere.
  if (event->type() == QEvent::MouseButtonPress) {
    target = QApplication::widgetAt(global);
    replay_target_ = target;
  }
  if (!target || target == this) return;
  // The position is mapped into the target's coordinates; the screen position, button, buttons and
  // modifiers carry over unchanged.
  QMouseEvent copy(event->type(), target->mapFromGlobal(global), QPointF(global), event->button(), event->buttons(),
                   event->modifiers());
  QApplication::sendEvent(target, &copy);
}

void FollowCutListItem(CToolTipCtrlOnCursor& tip, QListWidget& list, const QPoint& at,
                       QString& shown) {
  if (QListWidgetItem* item = list.itemAt(at)) {
    // The item's rectangle ends at the list's edge, as the text is cut there.
    QRect rect = list.visualItemRect(item);
    // Clipped to the viewport, so an entry wider than the list counts as cut at the visible edge.
    rect.setRight(std::min(rect.right(), list.viewport()->width() - 1));
    const QString text = item->text();
    if (list.fontMetrics().horizontalAdvance(text) > rect.width()) {
      // Comparing with `shown` keeps repeated moves over the same entry from re-showing the
      // tooltip and restarting its auto-pop timer.
      if (text != shown) {
        shown = text;
        tip.SetPosition(list.viewport()->mapToGlobal(rect.topLeft()));
        tip.ShowTip(text);
      }
      return;
    }
  }
  // Pops only when something was shown, so moves over empty space or uncut entries cost nothing.
  if (!shown.isEmpty()) {
    shown.clear();
    tip.Pop();
  }
}

}  // namespace tesseldesk::ui
