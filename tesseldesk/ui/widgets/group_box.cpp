#include "tesseldesk/ui/widgets/group_box.h"

#include <QPainter>

namespace tesseldesk::ui {
namespace {

constexpr int kTitleIndent = 8;  // the caption's start, from the left edge
constexpr int kTitlePad = 2;     // the line's gap on each side of the caption

}  // namespace

CGroupBox::CGroupBox(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CGroupBox::setTitle(const QString& title) {
  title_ = title;
  update();
}

void CGroupBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QFontMetrics fm(font());
  const int top = fm.height() / 2;
  const int right = width() - 2;
  const int bottom = height() - 2;
  const int text_width = title_.isEmpty() ? 0 : fm.horizontalAdvance(title_);
  const int gap_from = kTitleIndent - kTitlePad;
  const int gap_to = kTitleIndent + text_width + kTitlePad;

  // Etched: a shadow line with a light line one pixel below and right.
  const QColor colors[2] = {palette().color(QPalette::Mid), palette().color(QPalette::Light)};
  for (int i = 0; i < 2; ++i) {
    p.setPen(colors[i]);
    const int o = i;
    if (text_width > 0) {
      p.drawLine(o, top + o, gap_from, top + o);
      p.drawLine(gap_to, top + o, right + o, top + o);
    } else {
      p.drawLine(o, top + o, right + o, top + o);
    }
    p.drawLine(o, top + o, o, bottom + o);
    p.drawLine(o, bottom + o, right + o, bottom + o);
    p.drawLine(right + o, top + o, right + o, bottom + o);
  }
  if (text_width > 0) {
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(kTitleIndent, 0, text_width, fm.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
               title_);
  }
}

}  // namespace tesseldesk::ui
