/*
 * Implements the up-down control that writes numbers into its buddy edit. Two auto-repeating arrow
 * buttons fill the widget, and each click calls Step. An event filter on the buddy turns its Up
 * and Down keys into Step calls and mirrors its show and hide. Step does nothing until SetBuddy
 * has given it an edit. SetRange only stores the bounds, which are read again at every step.
 */
#include "tesseldesk/ui/widgets/spin_button.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <algorithm>

namespace tesseldesk::ui {
namespace {

// NoFocus keeps the keyboard focus in the edit. Auto-repeat re-emits clicked while an arrow is
// held, so holding it steps again and again.
QToolButton* MakeArrow(QWidget* parent, Qt::ArrowType arrow) {
  auto* b = new QToolButton(parent);
  b->setArrowType(arrow);
  b->setAutoRepeat(true);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

}  // namespace

CSpinButtonCtrl::CSpinButtonCtrl(QWidget* parent) : QWidget(parent) {
  up_ = MakeArrow(this, Qt::UpArrow);
  down_ = MakeArrow(this, Qt::DownArrow);
  connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
  connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
}

void CSpinButtonCtrl::SetBuddy(QLineEdit* buddy) {
  // Without this, a rebind would leave the old edit's keys driving this control.
  if (buddy_) buddy_->removeEventFilter(this);
  buddy_ = buddy;
  buddy_object_ = buddy;
  if (!buddy) return;
  QRect r = buddy->geometry();
  // Example: a buddy at x=10 with width 100 has right()=109, so the arrows take x=94..109. The
  // edit shrinks to 86 pixels and covers 10..95, which overlaps the arrows by 2 pixels.
  setGeometry(r.right() + 1 - kWidth, r.y(), kWidth, r.height());
  r.setWidth(std::max(0, r.width() - kWidth + 2));
  buddy->setGeometry(r);
  // Sets only the initial visibility. Later changes arrive as ShowToParent and HideToParent in
  // eventFilter.
  setVisible(buddy->isVisibleTo(parentWidget()));
  buddy->installEventFilter(this);
  // Puts the overlapping pixels of the arrows above the edit.
  raise();
}

void CSpinButtonCtrl::SetRange(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
}

void CSpinButtonCtrl::Step(int delta) {
  if (!buddy_) return;
  bool ok = false;
  // toInt fails on empty text, non-digits or out-of-int values. The last written position is then
  // used instead.
  const int shown = buddy_->text().trimmed().toInt(&ok);
  const int from = ok ? shown : pos_;
  const int low = std::min(lower_, upper_);
  const int high = std::max(lower_, upper_);
  const int step = upper_ >= lower_ ? delta : -delta;
  // The sum is taken in long long, so INT_MAX plus one cannot wrap. Example with the default range
  // 100..0: text "150" and the up arrow give 149, which is clamped to 100.
  const int to = static_cast<int>(std::clamp<long long>(static_cast<long long>(from) + step, low, high));
  pos_ = to;
  // At a bound the number is unchanged, so the edit is not rewritten.
  if (!ok || to != shown) buddy_->setText(QString::number(to));
}

bool CSpinButtonCtrl::eventFilter(QObject* watched, QEvent* event) {
  // Compared as objects only: the buddy may be in its destructor here.
  if (watched != buddy_object_) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress: {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Up || key == Qt::Key_Down) {
        Step(key == Qt::Key_Up ? 1 : -1);
        // Consuming the key keeps the edit from handling it as well.
        return true;
      }
      break;
    }
    case QEvent::ShowToParent:
      show();
      break;
    case QEvent::HideToParent:
      hide();
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void CSpinButtonCtrl::resizeEvent(QResizeEvent*) {
  // Example: a height of 21 gives the up arrow 10 pixels and the down arrow 11. The odd pixel goes
  // to the lower arrow.
  const int half = height() / 2;
  up_->setGeometry(0, 0, width(), half);
  down_->setGeometry(0, half, width(), height() - half);
}

}  // namespace tesseldesk::ui
