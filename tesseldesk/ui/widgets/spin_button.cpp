#include "tesseldesk/ui/widgets/spin_button.h"

#include <QLineEdit>
#include <QToolButton>
#include <algorithm>

namespace tesseldesk::ui {
namespace {

// The edit's number as the pages read it: leading blanks, a sign and
// decimal digits; 0 when there are none.
long long LeadingValue(const QString& text) {
  const QString t = text.trimmed();
  int i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) negative = t[i++] == u'-';
  long long v = 0;
  for (; i < t.size() && t[i].isDigit() && t[i].unicode() < 0x80 && v < 1000000000LL; ++i)
    v = v * 10 + (t[i].unicode() - u'0');
  return negative ? -v : v;
}

QToolButton* Arrow(QWidget* parent, Qt::ArrowType type) {
  auto* b = new QToolButton(parent);
  b->setArrowType(type);
  b->setAutoRepeat(true);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

}  // namespace

CSpinButtonCtrl::CSpinButtonCtrl(QWidget* parent) : QWidget(parent) {
  up_ = Arrow(this, Qt::UpArrow);
  down_ = Arrow(this, Qt::DownArrow);
  connect(up_, &QToolButton::clicked, this, [this] { Step(+1); });
  connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
}

void CSpinButtonCtrl::SetRange(int lower, int upper) {
  lower_ = std::min(lower, upper);
  upper_ = std::max(lower, upper);
}

void CSpinButtonCtrl::Step(int delta) {
  if (!buddy_) return;
  const long long value = std::clamp<long long>(LeadingValue(buddy_->text()) + delta, lower_, upper_);
  const QString text = QString::number(value);
  if (text == buddy_->text()) return;
  buddy_->setText(text);
  emit stepped();
}

void CSpinButtonCtrl::resizeEvent(QResizeEvent*) {
  const int half = height() / 2;
  up_->setGeometry(0, 0, width(), half);
  down_->setGeometry(0, half, width(), height() - half);
}

}  // namespace tesseldesk::ui
