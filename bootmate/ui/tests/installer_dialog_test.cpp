/*
 * Drives CInstallerDlg on Qt's offscreen platform. A prompter records message ids instead of
 * showing boxes, so the button clicks run the installer with no one present.
 */
#include "bootmate/ui/installer_dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <cstdlib>
#include <vector>

#include "platform/tempfile.h"

// The font library keeps its caches to the end; not our leak.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // Tells LeakSanitizer to ignore leaks reported inside libfontconfig.
  return "leak:libfontconfig.so\n";
}

namespace bootmate {
namespace {

// The platform variable must be set before QApplication is built. The static app means only the
// first call constructs it, and later calls reuse it.
QApplication& App() {
  static int argc = 1;
  static char name[] = "bootmate_ui_tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return app;
}

TEST(CInstallerDlg, ButtonsDriveTheInstallerAndShowItsMessages) {
  App();
  qk::ScopedTempDir dir("bootmate_ui");
  ::setenv("QK_REGISTRY_ROOT", (dir.path() + "/reg").c_str(), 1);
  ::mkdir((dir.path() + "/units").c_str(), 0755);
  InstallerConfig config;
  config.unit_folder = dir.path() + "/units";
  // This path does not exist, so no systemctl runs and no systemctl path is needed.
  config.systemd_marker = dir.path() + "/none";
  config.program_folder = dir.path();
  config.data_folder = dir.path();
  ServiceInstaller installer(config);

  std::vector<int> shown;
  // Captures shown by reference. The dialog is destroyed before shown, so the reference stays
  // valid.
  CInstallerDlg dlg(installer, [&](QWidget*, const Message& m) { shown.push_back(m.id); });
  EXPECT_EQ(dlg.windowTitle().toStdString(), "IPアドレス管理サービス インストーラ");
  EXPECT_EQ(dlg.nameEdit()->text().toStdString(), "Addrkeeper");
  EXPECT_EQ(dlg.installButton()->text().toStdString(), "インストール");
  EXPECT_EQ(dlg.uninstallButton()->text().toStdString(), "アンインストール");
  dlg.show();

  dlg.installButton()->click();
  dlg.installButton()->click();
  dlg.nameEdit()->setText("Other");
  dlg.uninstallButton()->click();
  dlg.nameEdit()->setText("Addrkeeper");
  dlg.uninstallButton()->click();
  // The sequence is install (2), install again (1), uninstall Other (5 then 3), then uninstall
  // Addrkeeper (5 then 4).
  EXPECT_EQ(shown, (std::vector<int>{2, 1, 5, 3, 5, 4}));
  ::unsetenv("QK_REGISTRY_ROOT");
}

}  // namespace
}  // namespace bootmate
