// The setting-code printing dialog as a window (offscreen): its list and
// enabling rule, a print through a stand-in program, and that only its
// close button ends it.
#include "tesseldesk/ui/dialogs/barcode_print_dlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "platform/ini_profile.h"
#include "platform/tempfile.h"
#include "platform/testing/files.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/tests/term_setup_fakes.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

// TestApp runs once per suite; each test gets a fresh fake document and a prompter whose Take()
// returns the message shown, if any.
class BarcodePrintDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApp(); }
  testing::FakeDocument doc_;
  testing::ScopedPrompter prompter_;
};

TEST_F(BarcodePrintDialog, ClosesOnlyThroughItsButton) {
  qk::ScopedTempDir dir("bcd");
  BarcodePrintEnvironment env;
  env.ini_path = dir.path() + "/TesselDesk.ini";
  env.code_info_path = dir.path() + "/TesselCodeInfo.dat";
  env.program_folder = dir.path();
  // A fixed clock and version text keep what the dialog writes the same on every run.
  env.now = [] { return std::time_t(0); };
  env.version_text = "1.0.0.0";
  const std::string program = dir.path() + "/TesselBcdCtrl";
  // A shell script at the program's path that exits with status 1, made executable so the preview
  // can start it.
  qk::testing::WriteAll(program, "#!/bin/sh\nexit 1\n");
  ::chmod(program.c_str(), 0755);
  doc_.param.TermIP = "192.168.0.10";
  doc_.param.Authority = 3;

  CBarcodePrintDlg dlg(doc_.param, nullptr, env);
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("一括設定コード印刷"));
  // Without the system-menu hint the title bar offers no close.
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowSystemMenuHint);
  auto* combo = FindControl<QComboBox>(&dlg, kIdcPrintData);
  EXPECT_EQ(combo->count(), 3);
  EXPECT_TRUE(FindControl<QRadioButton>(&dlg, kIdcQrCode)->isChecked());
  EXPECT_TRUE(FindControl(&dlg, kIdcStartAddress)->isEnabled());
  // Choosing the wireless data disables the start address and the terminal count.
  combo->setCurrentIndex(kPrintWireless);
  EXPECT_FALSE(FindControl(&dlg, kIdcStartAddress)->isEnabled());
  EXPECT_FALSE(FindControl(&dlg, kIdcTermCount)->isEnabled());

  FindControl<QPushButton>(&dlg, kIdcPreview)->click();
  // No message is expected even though the script exits with 1.
  EXPECT_EQ(prompter_.Take(), "");
  EXPECT_TRUE(FindControl(&dlg, kIdcClose)->isEnabled()) << "enabled again after the program ended";
  EXPECT_EQ(qk::testing::ReadAll(env.code_info_path).substr(0, 10), "BCDCTRLR06");

  // Return, Escape and close() each leave the dialog open.
  QTest::keyClick(&dlg, Qt::Key_Return);
  QTest::keyClick(&dlg, Qt::Key_Escape);
  dlg.close();
  EXPECT_TRUE(dlg.isVisible());
  // Choosing Code 128 before closing is expected to be saved as CodeType 0, with ParameterType 1,
  // and the code-info file read back empty.
  FindControl<QRadioButton>(&dlg, kIdcCode128)->click();
  FindControl<QPushButton>(&dlg, kIdcClose)->click();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(qk::ini::GetInt(env.ini_path, "BarcodePrintSetting", "CodeType", -1), 0);
  EXPECT_EQ(qk::ini::GetInt(env.ini_path, "BarcodePrintSetting", "ParameterType", -1), 1);
  EXPECT_EQ(qk::testing::ReadAll(env.code_info_path), "") << "removed";
}

}  // namespace
}  // namespace tesseldesk::ui
