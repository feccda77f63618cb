/*
 * Builds the installer window, with a name field and Install and Uninstall buttons in a grid. Each
 * button slot reads the field at click time, calls ServiceInstaller, and passes the resulting
 * Message to the injected Prompter. ShowMessageBox is the default Prompter: it maps the Message's
 * icon to a QMessageBox kind and blocks until the box is dismissed. Uninstall prompts message 5
 * before it acts.
 */
#include "bootmate/ui/installer_dialog.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

namespace bootmate {
namespace {

// The program icon: a small drawing of our own.
QIcon ProgramIcon() {
  // The same drawing is made at 16 and 32 pixels, and QIcon picks the pixmap closest to the size
  // it needs.
  QIcon icon;
  for (int size : {16, 32}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x2F, 0x6D, 0xB5));
    p.setPen(Qt::NoPen);
    // Inset by half a pixel, with the size reduced by one, so the antialiased edge stays inside
    // the pixmap.
    p.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(size / 2);
    f.setBold(true);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, "IP");
    // Painting must end before the pixmap is handed to the icon.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace

void ShowMessageBox(QWidget* parent, const Message& message) {
  // Only kExclamation gives a warning box, and every other icon shows as information.
  QMessageBox box(message.icon == Icon::kExclamation ? QMessageBox::Warning : QMessageBox::Information,
                  QString::fromUtf8(kDialogTitle), QString::fromUtf8(message.text.c_str()), QMessageBox::Ok,
                  parent);
  box.exec();
}

CInstallerDlg::CInstallerDlg(ServiceInstaller& installer, Prompter prompter, QWidget* parent)
    : QDialog(parent), m_installer(installer), m_prompt(std::move(prompter)) {
  setWindowTitle(QString::fromUtf8(kDialogTitle));
  setWindowIcon(ProgramIcon());

  auto* label = new QLabel(QString::fromUtf8(kServiceNameLabel), this);
  m_name = new QLineEdit(this);
  // Object names let code find these widgets with findChild.
  m_name->setObjectName("edit1004");
  m_install = new QPushButton(QString::fromUtf8(kInstallButton), this);
  m_install->setObjectName("button1002");
  m_uninstall = new QPushButton(QString::fromUtf8(kUninstallButton), this);
  m_uninstall->setObjectName("button1003");

  auto* grid = new QGridLayout(this);
  grid->addWidget(label, 0, 0);
  // The field spans two columns, sitting above both buttons.
  grid->addWidget(m_name, 0, 1, 1, 2);
  grid->addWidget(m_install, 1, 1);
  grid->addWidget(m_uninstall, 1, 2);

  m_name->setText(QString::fromUtf8(kDefaultServiceName));
  connect(m_install, &QPushButton::clicked, this, &CInstallerDlg::OnInstall);
  connect(m_uninstall, &QPushButton::clicked, this, &CInstallerDlg::OnUninstall);
}

// Read at click time, so edits made after construction count. toStdString gives UTF-8.
std::string CInstallerDlg::ServiceName() const { return m_name->text().toStdString(); }

void CInstallerDlg::OnInstall() { m_prompt(this, m_installer.OnInstall(ServiceName())); }

void CInstallerDlg::OnUninstall() {
  // Message 5 is prompted before the uninstall runs, whatever its result. With ShowMessageBox, the
  // uninstall waits until that box is closed.
  m_prompt(this, MessageById(5));
  m_prompt(this, m_installer.OnUninstall(ServiceName()));
}

}  // namespace bootmate
