#pragma once
#include <QDialog>
#include <functional>

#include "bootmate/service_installer.h"

class QLineEdit;
class QPushButton;

namespace bootmate {

// Shows one message box; injectable so tests need no one to click.
using Prompter = std::function<void(QWidget* parent, const Message&)>;
void ShowMessageBox(QWidget* parent, const Message& message);

// The installer dialog: a service-name field and two buttons over
// ServiceInstaller.
class CInstallerDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CInstallerDlg(ServiceInstaller& installer, Prompter prompter = ShowMessageBox,
                         QWidget* parent = nullptr);

  QLineEdit* nameEdit() const { return m_name; }
  QPushButton* installButton() const { return m_install; }
  QPushButton* uninstallButton() const { return m_uninstall; }

 private slots:
  void OnInstall();
  void OnUninstall();

 private:
  std::string ServiceName() const;

  ServiceInstaller& m_installer;
  Prompter m_prompt;
  QLineEdit* m_name = nullptr;
  QPushButton* m_install = nullptr;
  QPushButton* m_uninstall = nullptr;
};

}  // namespace bootmate
