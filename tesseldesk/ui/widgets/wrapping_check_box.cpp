/*
 * Implements a check box whose caption wraps. TextRect places the caption right of the indicator
 * over the full height. WrappedTextBounds measures the wrapped caption there, and sizeHint uses it
 * to grow the height. paintEvent draws the indicator alone through the style, then the wrapped
 * text, then a focus frame around the text. hitButton makes the whole control clickable.
 */
#include "tesseldesk/ui/widgets/wrapping_check_box.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace tesseldesk::ui {
namespace {
// Word wrap breaks the caption at the control's width; mnemonic display draws an '&' marker as an
// underline.
constexpr int kTextFlags =
    Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap | Qt::TextShowMnemonic;
}  // namespace

CWrappingCheckBox::CWrappingCheckBox(QWidget* parent) : QCheckBox(parent) {}

QRect CWrappingCheckBox::TextRect() const {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, &opt, this);
  const int spacing = style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &opt, this);
  QRect r = rect();
  // The caption starts after the indicator width plus the style's label spacing.
  r.setLeft(indicator + spacing);
  return r;
}

QRect CWrappingCheckBox::WrappedTextBounds() const {
  return fontMetrics().boundingRect(TextRect(), kTextFlags, text());
}

QSize CWrappingCheckBox::sizeHint() const {
  const QSize one_line = QCheckBox::sizeHint();
  // The width stays the single-line width; the height grows to the wrapped caption when that is
  // taller.
  return QSize(one_line.width(), std::max(one_line.height(), WrappedTextBounds().height()));
}

void CWrappingCheckBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOptionButton opt;
  initStyleOption(&opt);
  // The indicator alone, centred vertically as the lines are.
  const QRect text_rect = TextRect();
  // Clearing the text makes CE_CheckBox draw only the indicator. Its rect is centred vertically:
  // height 40 and indicator 13 give y 13.
  opt.text.clear();
  const int indicator_h = style()->pixelMetric(QStyle::PM_IndicatorHeight, &opt, this);
  opt.rect = QRect(0, (height() - indicator_h) / 2, text_rect.left(), indicator_h);
  style()->drawControl(QStyle::CE_CheckBox, &opt, &p, this);

  p.setPen(
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  p.drawText(text_rect, kTextFlags, text());
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    // The focus frame hugs the wrapped text, widened by one pixel on each side and clipped to the
    // control.
    focus.rect = WrappedTextBounds().adjusted(-1, 0, 1, 0) & rect();
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
  }
}

// Any point inside the control counts as a hit, caption included.
bool CWrappingCheckBox::hitButton(const QPoint& pos) const { return rect().contains(pos); }

}  // namespace tesseldesk::ui
