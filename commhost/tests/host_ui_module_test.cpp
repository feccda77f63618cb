// The host programs' dialog library: loaded only when a view is wanted, and
// a host without it goes on without a dialog.
#include "commhost/host_ui_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "commhost/tests/host_test_util.h"

namespace {

TEST(HostUiModule, LoadsTheDialogLibraryOnTheFirstView) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto ui = MakeModuleHostUi(hosttest::BinDir() + "/" + kProgressModuleName);
  ProgressDialog dialog;
  ui->ProcessEvents();  // nothing loaded yet: nothing to run
  auto view = ui->MakeView(&dialog);
  ASSERT_NE(view, nullptr);
  dialog.SetView(std::move(view));
  dialog.SetInitMode(0x54000053);
  dialog.Show();
  ui->ProcessEvents();
  EXPECT_TRUE(dialog.IsShown());
}

TEST(HostUiModule, AMissingLibraryGivesNoViewAndSaysWhy) {
  qk::ScopedTempDir empty("qknoui");
  auto ui = MakeModuleHostUi(empty.path() + "/" + kProgressModuleName);
  ProgressDialog dialog;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ui->MakeView(&dialog), nullptr);
  EXPECT_EQ(ui->MakeView(&dialog), nullptr);  // tried once, said once
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(kProgressModuleName), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  ui->ProcessEvents();
  // The dialog logic still works without a window.
  dialog.Show();
  EXPECT_TRUE(dialog.IsShown());
}

}  // namespace
