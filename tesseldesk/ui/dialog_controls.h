#pragma once
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tesseldesk/ui/logic/term_set_document.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// Controls of the dialog templates, placed at their pixel positions and
// known by their control id (the object name), as a dialog's controls are.
namespace tesseldesk::ui {

// Gives `w` its control id.
void SetControlId(QWidget* w, int id);
// The control with id `id` below `root`, or null.
template <class T = QWidget>
T* FindControl(const QWidget* root, int id) {
  return root->findChild<T*>(QString::number(id));
}

// A static text drawn transparent on its page.
QLabel* MakeStatic(QWidget* parent, int id, const QString& text, QRect at);
QGroupBox* MakeGroupBox(QWidget* parent, int id, const QString& text, QRect at);
QPushButton* MakeButton(QWidget* parent, int id, const QString& text, QRect at);
QCheckBox* MakeCheckBox(QWidget* parent, int id, const QString& text, QRect at);
QRadioButton* MakeRadio(QWidget* parent, int id, const QString& text, QRect at);
// A drop-down list (no typing) with `items`.
QComboBox* MakeDropDownList(QWidget* parent, int id, const QStringList& items, QRect at);
// A one-line edit, black on white; `max_length` 0: no limit of its own.
QLineEdit* MakeEdit(QWidget* parent, int id, QRect at, int max_length = 0);

// An address control's fields as the controllers hold them (-1 blank), and
// back.
IpFields FromControlFields(const std::array<std::optional<int>, 4>& fields);
std::array<std::optional<int>, 4> ToControlFields(const IpFields& fields);

// UI text `id` (ui_texts.h) as a QString.
QString UiQText(uint32_t id);

}  // namespace tesseldesk::ui
