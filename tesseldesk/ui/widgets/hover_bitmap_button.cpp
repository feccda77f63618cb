/*
 * Draws a picture button by copying one frame out of a bitmap strip. SelectButtonFrame picks the
 * frame from the enabled state and the pressed and hovering flags kept here. The mouse and
 * enter/leave handlers update those flags and repaint, while click detection and clicked() are
 * left to QAbstractButton.
 */
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"

#include <QMouseEvent>
#include <QPainter>

#include "tesseldesk/ui/logic/toolkit_metrics.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {

CHoverBitmapButton::CHoverBitmapButton(QWidget* parent) : QAbstractButton(parent) {
  // Tracking delivers moves without a button held, so hovering starts on any move over the button.
  setMouseTracking(true);
  setAttribute(Qt::WA_NoSystemBackground);  // transparent: the page shows through
}

int CHoverBitmapButton::SetBitmap(int bitmap_id, bool four_frames) {
  strip_ = LoadBitmapResource(bitmap_id);
  four_frames_ = four_frames;
  frame_width_ = StripFrameWidth(strip_.width(), four_frames);
  frame_height_ = strip_.height();
  update();
  return 1;
}

int CHoverBitmapButton::CurrentFrame() const {
  return SelectButtonFrame(!isEnabled(), pressed_, hovering_, four_frames_);
}

void CHoverBitmapButton::paintEvent(QPaintEvent*) {
  if (strip_.isNull()) return;
  QPainter p(this);
  // Frame n starts at x = n * frame_width_; with 24-pixel frames, frame 2 is copied from x 48 to
  // 71.
  p.drawPixmap(QPoint(0, 0), strip_, QRect(CurrentFrame() * frame_width_, 0, frame_width_, frame_height_));
}

void CHoverBitmapButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = true;
    // repaint rather than update, so the pressed frame is painted at once, before the base handler
    // runs.
    repaint();
  }
  QAbstractButton::mousePressEvent(event);
}

void CHoverBitmapButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = false;
    repaint();
  }
  QAbstractButton::mouseReleaseEvent(event);
}

void CHoverBitmapButton::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second click of a double click presses the button without showing
  // the pressed frame.
  QAbstractButton::mousePressEvent(event);
}

void CHoverBitmapButton::StartHover() {
  // Skips the repaint when already hovering, so not every move redraws.
  if (hovering_) return;
  hovering_ = true;
  update();
}

void CHoverBitmapButton::mouseMoveEvent(QMouseEvent* event) {
  StartHover();
  QAbstractButton::mouseMoveEvent(event);
}

void CHoverBitmapButton::enterEvent(QEnterEvent* event) {
  StartHover();
  QAbstractButton::enterEvent(event);
}

void CHoverBitmapButton::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void CHoverBitmapButton::changeEvent(QEvent* event) {
  // The disabled frame depends on isEnabled, so an enable change needs a redraw.
  if (event->type() == QEvent::EnabledChange) update();
  QAbstractButton::changeEvent(event);
}

}  // namespace tesseldesk::ui
