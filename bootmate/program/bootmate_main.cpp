// Bootmate: installs and removes the Name-IP daemon.
#include <QApplication>
#include <iostream>

#include "bootmate/ui/installer_dialog.h"
#include "platform/display.h"

int main(int argc, char** argv) {
  // The installer is a dialog and nothing else: without a display it says
  // so instead of letting the toolkit abort.
  if (!qk::display::HasDisplay()) {
    std::cerr << qk::display::NoDisplayMessage("Bootmate", "start it in a graphical session")
              << "\n";
    return 1;
  }
  QApplication app(argc, argv);
  bootmate::ServiceInstaller installer(bootmate::InstallerConfig::Default());
  bootmate::CInstallerDlg dialog(installer);
  dialog.exec();
  return 0;
}
