#include "tesseldesk/ui/widgets/ip_address_ctrl.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

namespace tesseldesk::ui {

CIpAddressCtrl::CIpAddressCtrl(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 1, 2, 1);
  row->setSpacing(0);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) {
      auto* dot = new QLabel(QStringLiteral("."), this);
      dot->setAlignment(Qt::AlignCenter);
      row->addWidget(dot);
    }
    auto* f = new QLineEdit(this);
    f->setFrame(false);
    f->setAlignment(Qt::AlignCenter);
    f->setMaxLength(3);
    f->setValidator(new QIntValidator(0, 255, f));
    f->installEventFilter(this);
    connect(f, &QLineEdit::textEdited, this, [this, i](const QString& text) {
      if (text.size() == 3 && i + 1 < fields_.size()) SetFieldFocus(static_cast<int>(i + 1));
    });
    fields_[i] = f;
    row->addWidget(f, 1);
  }
  setFocusProxy(fields_[0]);
}

void CIpAddressCtrl::ClearAddress() {
  for (QLineEdit* f : fields_) f->clear();
}

bool CIpAddressCtrl::IsBlank() const {
  for (QLineEdit* f : fields_)
    if (!f->text().isEmpty()) return false;
  return true;
}

CIpAddressCtrl::Fields CIpAddressCtrl::GetFields() const {
  Fields out;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    bool ok = false;
    int v = fields_[i]->text().toInt(&ok);
    if (ok) out[i] = v;
  }
  return out;
}

void CIpAddressCtrl::SetFields(const Fields& fields) {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    fields_[i]->setText(fields[i] ? QString::number(*fields[i]) : QString());
}

void CIpAddressCtrl::SetFieldFocus(int index) {
  if (index < 0 || index >= static_cast<int>(fields_.size())) return;
  QLineEdit* f = fields_[static_cast<std::size_t>(index)];
  f->setFocus();
  f->selectAll();
}

bool CIpAddressCtrl::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    for (std::size_t i = 0; i + 1 < fields_.size(); ++i) {
      if (watched == fields_[i] && key->text() == QLatin1String(".")) {
        if (!fields_[i]->text().isEmpty()) SetFieldFocus(static_cast<int>(i + 1));
        return true;
      }
    }
  }
  return QFrame::eventFilter(watched, event);
}

void CIpAddressCtrl::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) setBackgroundRole(isEnabled() ? QPalette::Base : QPalette::Window);
  QFrame::changeEvent(event);
}

}  // namespace tesseldesk::ui
