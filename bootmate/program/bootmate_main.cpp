// Bootmate: installs and removes the Name-IP daemon.
#include <QApplication>

#include "bootmate/ui/installer_dialog.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  bootmate::ServiceInstaller installer(bootmate::InstallerConfig::Default());
  bootmate::CInstallerDlg dialog(installer);
  dialog.exec();
  return 0;
}
