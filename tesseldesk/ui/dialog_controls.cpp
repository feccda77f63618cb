/*
 * Builds the controls of the dialog templates: each Make helper creates a widget under its parent,
 * gives it its control id as object name and its pixel geometry through Place, and returns it so
 * the caller can keep the pointer, while FindControl finds it again by that name. The address
 * helpers convert between the controllers' fields, where -1 is blank, and the address control's
 * optional fields.
 */
#include "tesseldesk/ui/dialog_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {

// The id is stored as decimal text, so FindControl must be given the same number; -1 becomes the
// name "-1" like any other id.
void SetControlId(QWidget* w, int id) { w->setObjectName(QString::number(id)); }

namespace {
template <class T>
T* Place(T* w, int id, QRect at) {
  SetControlId(w, id);
  w->setGeometry(at);
  return w;
}
}  // namespace

QLabel* MakeStatic(QWidget* parent, int id, const QString& text, QRect at) {
  auto* l = Place(new QLabel(text, parent), id, at);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

QGroupBox* MakeGroupBox(QWidget* parent, int id, const QString& text, QRect at) {
  auto* g = Place(new QGroupBox(text, parent), id, at);
  g->lower();  // behind the controls it frames, which are its siblings
  return g;
}

QPushButton* MakeButton(QWidget* parent, int id, const QString& text, QRect at) {
  auto* b = Place(new QPushButton(text, parent), id, at);
  // With auto-default off, a focused button does not become the dialog's default, so Enter does
  // not press whichever button last had focus.
  b->setAutoDefault(false);
  return b;
}

QCheckBox* MakeCheckBox(QWidget* parent, int id, const QString& text, QRect at) {
  return Place(new QCheckBox(text, parent), id, at);
}

QRadioButton* MakeRadio(QWidget* parent, int id, const QString& text, QRect at) {
  return Place(new QRadioButton(text, parent), id, at);
}

QComboBox* MakeDropDownList(QWidget* parent, int id, const QStringList& items, QRect at) {
  auto* c = Place(new QComboBox(parent), id, at);
  c->addItems(items);
  return c;
}

QLineEdit* MakeEdit(QWidget* parent, int id, QRect at, int max_length) {
  auto* e = Place(new CColorEdit(parent), id, at);
  // A max_length of zero or below leaves QLineEdit's own default limit in place.
  if (max_length > 0) e->setMaxLength(max_length);
  return e;
}

IpFields FromControlFields(const std::array<std::optional<int>, 4>& fields) {
  IpFields out = kBlankIpFields;
  // Fields the control reports as empty keep the blank value, so {192, empty, 0, 1} becomes 192,
  // -1, 0, 1.
  for (int i = 0; i < 4; ++i)
    if (fields[i]) out[i] = *fields[i];
  return out;
}

std::array<std::optional<int>, 4> ToControlFields(const IpFields& fields) {
  std::array<std::optional<int>, 4> out;
  for (int i = 0; i < 4; ++i)
    if (fields[i] >= 0) out[i] = fields[i];
  return out;
}

QString UiQText(uint32_t id) { return U8(UiText(id)); }

}  // namespace tesseldesk::ui
