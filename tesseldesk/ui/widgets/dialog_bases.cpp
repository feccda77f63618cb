/*
 * Paints page and form backgrounds: each paintEvent calls a virtual EraseBackground, which
 * CColoringDialog and CColorFormView fill with a colour (button face at first) and CBitmapDialog
 * covers with a bitmap drawn at (0, 0). CPageDialog also keeps a dialog with a parent and no
 * window flags as a child widget.
 */
#include "tesseldesk/ui/widgets/dialog_bases.h"

#include <QPainter>

#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {

CPageDialog::CPageDialog(int template_id, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), template_id_(template_id) {
  // QDialog makes itself a window whatever the flags say; a page is a child.
  if (parent && (flags & Qt::WindowType_Mask) == Qt::Widget) setWindowFlags(Qt::Widget);
  setObjectName(QString::number(template_id));
  // Background auto-fill is off so the paintEvent alone paints the page.
  setAutoFillBackground(false);
}

void CPageDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  EraseBackground(p);
}

CColoringDialog::CColoringDialog(int template_id, QWidget* parent, Qt::WindowFlags flags)
    : CPageDialog(template_id, parent, flags), color_(GetSysColor(SysColor::kButtonFace)) {}

void CColoringDialog::SetColor(ColorRef color) {
  color_ = color;
  // update() schedules a repaint with the new colour.
  update();
}

void CColoringDialog::EraseBackground(QPainter& p) { p.fillRect(rect(), ToQColor(color_)); }

CBitmapDialog::CBitmapDialog(int template_id, QWidget* parent, Qt::WindowFlags flags)
    : CPageDialog(template_id, parent, flags) {}

int CBitmapDialog::SetBitmap(int bitmap_id) {
  bitmap_ = LoadBitmapResource(bitmap_id);
  update();
  // Always returns 1, even when the bitmap failed to load.
  return 1;
}

void CBitmapDialog::EraseBackground(QPainter& p) {
  // Without a bitmap nothing is drawn, so the area stays unpainted.
  if (!bitmap_.isNull()) p.drawPixmap(0, 0, bitmap_);
}

CColorFormView::CColorFormView(int form_template_id, QWidget* parent)
    : QWidget(parent), template_id_(form_template_id), color_(GetSysColor(SysColor::kButtonFace)) {
  setObjectName(QString::number(form_template_id));
}

void CColorFormView::EraseBackground(QPainter& p) { p.fillRect(rect(), ToQColor(color_)); }

void CColorFormView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  EraseBackground(p);
}

}  // namespace tesseldesk::ui
