/*
 * Builds an IP address entry from four borderless line edits and three dot labels in a sunken
 * frame, laid out by hand on each resize. Each field takes up to three digits. Clamp holds it to
 * its entry in ranges_ when editing finishes, on a third digit or when the range is narrowed, and
 * GetFields clamps the values it reads. An event filter on the fields moves between them on dot,
 * space, Backspace and the arrow keys. Edits are reported through fieldChanged.
 */
#include "tesseldesk/ui/widgets/ip_address_ctrl.h"

#include <QEvent>
#include <algorithm>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "tesseldesk/ui/widgets/edits.h"

namespace tesseldesk::ui {

CIpAddressCtrl::CIpAddressCtrl(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setAutoFillBackground(true);
  ApplyEditColors(this);
  // One validator serves all four fields. It allows blank and up to three digits, so values up to
  // 999 can be typed before clamping.
  auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
  for (int i = 0; i < 4; ++i) {
    auto* f = new QLineEdit(this);
    f->setFrame(false);
    f->setAlignment(Qt::AlignCenter);
    f->setValidator(digits);
    f->setMaxLength(3);
    ApplyEditColors(f);
    f->installEventFilter(this);
    // textEdited fires only for operator edits, not for SetFields or ClearAddress.
    connect(f, &QLineEdit::textEdited, this, [this, i](const QString& text) {
      // Example: typing "300" in field 0 with range 0..255 clamps it to "255" and moves the focus
      // to field 1. The last field keeps the focus.
      if (text.size() == 3 && i < 3) {
        Clamp(i);
        fields_[i + 1]->setFocus();
        fields_[i + 1]->selectAll();
      }
      // Sent after any clamp above, so value is the clamped one, or -1 for a blank field.
      emit fieldChanged(i, FieldValue(i));
    });
    connect(f, &QLineEdit::editingFinished, this, [this, i] { Clamp(i); });
    fields_[i] = f;
  }
  for (int i = 0; i < 3; ++i) {
    dots_[i] = new QLabel(QStringLiteral("."), this);
    dots_[i]->setAlignment(Qt::AlignCenter);
  }
  // Focus given to the control goes to the first field.
  setFocusProxy(fields_[0]);
}

// The fields outlive this object's own part of the destruction and may
// still report losing the focus: they must find nothing connected.
CIpAddressCtrl::~CIpAddressCtrl() {
  for (QLineEdit* f : fields_) {
    f->removeEventFilter(this);
    f->disconnect(this);
  }
}

int CIpAddressCtrl::FieldValue(int field) const {
  const QString t = fields_[field]->text();
  // The validator keeps the text to digits, so any non-empty text converts.
  return t.isEmpty() ? -1 : t.toInt();
}

void CIpAddressCtrl::Clamp(int field) {
  const int v = FieldValue(field);
  if (v < 0) return;
  const int clamped = std::clamp(v, ranges_[field][0], ranges_[field][1]);
  if (clamped != v) {
    fields_[field]->setText(QString::number(clamped));
    emit fieldChanged(field, clamped);
  }
}

CIpAddressCtrl::Fields CIpAddressCtrl::GetFields() const {
  Fields out;
  for (int i = 0; i < 4; ++i) {
    const int v = FieldValue(i);
    // Clamped here too, so a field still holding e.g. "300" reads as 255.
    if (v >= 0) out[i] = std::clamp(v, ranges_[i][0], ranges_[i][1]);
  }
  return out;
}

void CIpAddressCtrl::SetFields(const Fields& values) {
  for (int i = 0; i < 4; ++i) {
    // A nullopt or out-of-range value blanks the field instead of being clamped.
    const bool in_range = values[i] && *values[i] >= ranges_[i][0] && *values[i] <= ranges_[i][1];
    fields_[i]->setText(in_range ? QString::number(*values[i]) : QString());
  }
}

void CIpAddressCtrl::ClearAddress() {
  for (QLineEdit* f : fields_) f->clear();
}

bool CIpAddressCtrl::IsBlank() const {
  for (QLineEdit* f : fields_)
    if (!f->text().isEmpty()) return false;
  return true;
}

void CIpAddressCtrl::SetFieldRange(int field, int lo, int hi) {
  if (field < 0 || field > 3 || lo > hi) return;
  // Bounds are pulled into 0..255, so (-5, 300) becomes 0..255. A bad field index or lo > hi
  // leaves everything unchanged.
  ranges_[field] = {std::clamp(lo, 0, 255), std::clamp(hi, 0, 255)};
  // Re-clamps the current value: a field showing 200 narrowed to 0..127 becomes 127 and
  // fieldChanged reports it.
  Clamp(field);
}

void CIpAddressCtrl::SetFieldFocus(int field) {
  // An index outside 0..3 falls back to field 0.
  if (field < 0 || field > 3) field = 0;
  fields_[field]->setFocus();
  fields_[field]->selectAll();
}

bool CIpAddressCtrl::eventFilter(QObject* watched, QEvent* event) {
  // Non-key events keep QFrame's default handling.
  if (event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
  int i = 0;
  while (i < 4 && fields_[i] != watched) ++i;
  if (i == 4) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  QLineEdit* f = fields_[i];
  // Dot and space are consumed in fields 0-2, but move on only from a non-empty field. In the last
  // field they pass to the edit, whose validator refuses a dot.
  if ((key->text() == QStringLiteral(".") || key->key() == Qt::Key_Space) && i < 3) {
    if (!f->text().isEmpty()) SetFieldFocus(i + 1);
    return true;
  }
  if (key->key() == Qt::Key_Backspace && f->text().isEmpty() && i > 0) {
    fields_[i - 1]->setFocus();
    // Moves the cursor to the end without selecting.
    fields_[i - 1]->end(false);
    return true;
  }
  // Right and Left cross to a neighbour only at the text's edges; elsewhere the edit moves the
  // cursor itself.
  if (key->key() == Qt::Key_Right && f->cursorPosition() == f->text().size() && i < 3) {
    fields_[i + 1]->setFocus();
    fields_[i + 1]->home(false);
    return true;
  }
  if (key->key() == Qt::Key_Left && f->cursorPosition() == 0 && i > 0) {
    fields_[i - 1]->setFocus();
    fields_[i - 1]->end(false);
    return true;
  }
  // Other keys reach the field's own handling.
  return false;
}

void CIpAddressCtrl::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) {
    for (QLabel* d : dots_) d->setEnabled(isEnabled());
  }
}

void CIpAddressCtrl::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  Layout();
}

void CIpAddressCtrl::Layout() {
  const QRect r = contentsRect();
  const int dot = 6;
  // Example: 100 pixels of content give fields of (100 - 18) / 4 = 20, ending at 98. Integer
  // division leaves up to 3 pixels unused at the right.
  const int w = (r.width() - 3 * dot) / 4;
  int x = r.x();
  for (int i = 0; i < 4; ++i) {
    fields_[i]->setGeometry(x, r.y(), w, r.height());
    x += w;
    if (i < 3) {
      dots_[i]->setGeometry(x, r.y(), dot, r.height());
      x += dot;
    }
  }
}

}  // namespace tesseldesk::ui
