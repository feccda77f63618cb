/*
 * Paints a label with its own font, colours and border, and turns DT_ draw-format bits into Qt
 * text flags at every paint. Each setter stores its value and schedules a repaint. The font
 * setters rebuild font_ through RecreateFont from face, height and weight together, so changing
 * one of them keeps the other two. paintEvent draws the border, shrinks the rectangle past it,
 * fills the background and then draws the text.
 */
#include "tesseldesk/ui/widgets/styled_static.h"

#include <QPainter>

#include "tesseldesk/ui/logic/font_faces.h"
#include "tesseldesk/ui/logic/toolkit_metrics.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {

// DT_CENTER wins over DT_RIGHT when both are set. With neither, the text is left-aligned.
int QtTextFlags(unsigned f) {
  int flags = 0;
  if (f & DT_CENTER) {
    flags |= Qt::AlignHCenter;
  } else if (f & DT_RIGHT) {
    flags |= Qt::AlignRight;
  } else {
    flags |= Qt::AlignLeft;
  }
  // Vertical alignment counts only on a single line: 0x24 gives AlignVCenter, but 0x04 alone stays
  // AlignTop.
  if ((f & DT_SINGLELINE) && (f & DT_VCENTER)) {
    flags |= Qt::AlignVCenter;
  } else if ((f & DT_SINGLELINE) && (f & DT_BOTTOM)) {
    flags |= Qt::AlignBottom;
  } else {
    flags |= Qt::AlignTop;
  }
  if (f & DT_SINGLELINE) flags |= Qt::TextSingleLine;
  // 0x30 gives a single line without wrapping.
  if ((f & DT_WORDBREAK) && !(f & DT_SINGLELINE)) flags |= Qt::TextWordWrap;
  if (!(f & DT_NOPREFIX)) flags |= Qt::TextShowMnemonic;
  return flags;
}

CStyledStatic::CStyledStatic(QWidget* parent)
    : QWidget(parent),
      face_(GetUIFontName()),
      height_(-12),
      text_color_(GetSysColor(SysColor::kWindowText)),
      bk_color_(GetSysColor(SysColor::kButtonFace)) {
  // Builds the font here so that a paint before any setter already has one.
  RecreateFont();
}

void CStyledStatic::setText(const QString& text) {
  text_ = text;
  update();
}

void CStyledStatic::SetBorderStyle(int style) {
  border_ = style;
  update();
}

void CStyledStatic::SetDrawFormat(unsigned flags) {
  format_ = flags;
  update();
}

void CStyledStatic::SetTextColor(ColorRef color) {
  text_color_ = color;
  update();
}

void CStyledStatic::SetBkColor(ColorRef color) {
  bk_color_ = color;
  update();
}

void CStyledStatic::SetFontSize(int points) {
  height_ = FontHeightForPoints(points, logicalDpiY());
  RecreateFont();
}

void CStyledStatic::SetFontName(const std::string& face) {
  face_ = ClampFaceName(face);
  RecreateFont();
}

void CStyledStatic::SetBold(bool on) {
  weight_ = on ? 700 : 400;
  RecreateFont();
}

void CStyledStatic::RecreateFont() {
  font_ = MakeFont(face_, height_, weight_);
  update();
}

void CStyledStatic::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = rect();  // inclusive corners: right() = width - 1
  if (border_ == kBottomLine) {
    p.setPen(QPen(Qt::black, 1));
    // The bottom row then leaves the fill area, so the background does not paint over the line.
    p.drawLine(r.left(), r.bottom(), r.right(), r.bottom());
    r.setBottom(r.bottom() - 1);
  } else if (border_ == kRectangle) {
    p.setPen(QPen(Qt::black, 1));
    // A 1-pixel pen strokes one pixel past the given size. On a 100x20 widget the shrunk rectangle
    // 0..98 therefore draws pixels 0..99.
    p.drawRect(r.adjusted(0, 0, -1, -1));
    r.adjust(1, 1, -1, -1);
  }
  p.fillRect(r, ToQColor(bk_color_));
  // Translating moves the text area without shrinking it. The clip keeps the text inside that
  // moved area.
  r.translate(2, 2);
  p.setClipRect(r);
  p.setFont(font_);
  p.setPen(ToQColor(text_color_));
  // The text goes through UTF-8 for NormalizeLineBreaks and back to QString.
  p.drawText(r, QtTextFlags(format_), U8(NormalizeLineBreaks(ToU8(text_))));
}

}  // namespace tesseldesk::ui
