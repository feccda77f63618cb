// The host programs' dialog library: loaded only when a view is wanted, and
// a host without it goes on without a dialog.
#include "commhost/host_ui_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commhost/tests/host_test_util.h"

namespace {

TEST(HostUiModule, LoadsTheDialogLibraryOnTheFirstView) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The library path comes from QK_TEST_BIN_DIR and the module name; the offscreen Qt platform set
  // just above lets the library build its window with no display.
  auto ui = MakeModuleHostUi(hosttest::BinDir() + "/" + kProgressModuleName);
  ProgressDialog dialog;
  // MakeView is the first call that loads the library, so this ProcessEvents has no library to
  // pass events to.
  ui->ProcessEvents();  // nothing loaded yet: nothing to run
  auto view = ui->MakeView(&dialog);
  ASSERT_NE(view, nullptr);
  dialog.SetView(std::move(view));
  dialog.SetInitMode(0x54000053);
  dialog.Show();
  ui->ProcessEvents();
  // The second ProcessEvents runs the loaded library's events after Show, and the dialog then
  // reads as shown.
  EXPECT_TRUE(dialog.IsShown());
}

TEST(HostUiModule, AMissingLibraryGivesNoViewAndSaysWhy) {
  qk::ScopedTempDir empty("qknoui");
  auto ui = MakeModuleHostUi(empty.path() + "/" + kProgressModuleName);
  ProgressDialog dialog;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ui->MakeView(&dialog), nullptr);
  // A second MakeView after a failed load neither loads again nor writes again; the newline count
  // below checks for exactly one stderr line across both calls.
  EXPECT_EQ(ui->MakeView(&dialog), nullptr);  // tried once, said once
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(kProgressModuleName), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  ui->ProcessEvents();
  // The dialog logic still works without a window.
  dialog.Show();
  EXPECT_TRUE(dialog.IsShown());
}

TEST(HostUiModule, ALibraryOfAnotherInterfaceIsRefused) {
  const std::string version = std::to_string(QK_PROGRESS_ABI_VERSION);
  const std::string other_version = std::to_string(QK_PROGRESS_ABI_VERSION + 1);
  // Each fake library reports one mismatch: one refuses the version it is offered, one reports the
  // next version, and one reports a call table one pointer wider than QkProgressModuleCalls.
  const std::string other_size = std::to_string(sizeof(QkProgressModuleCalls) + sizeof(void*));
  const struct {
    const char* path;
    std::string says;
  } cases[] = {
      {QK_FAKE_PROGRESS_REFUSES, "refuses interface version " + version},
      {QK_FAKE_PROGRESS_VERSION, "interface version " + other_version + " with a table of"},
      {QK_FAKE_PROGRESS_SIZE, "interface version " + version + " with a table of " + other_size + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ui = MakeModuleHostUi(c.path);
    ProgressDialog dialog;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ui->MakeView(&dialog), nullptr);
    EXPECT_EQ(ui->MakeView(&dialog), nullptr);  // tried once, said once
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.path), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    ui->ProcessEvents();
    // The host goes on without a window.
    QKCOMM_TransProgress2 record{};
    record.state = QKPROGRESS_SENDING;
    std::strcpy(record.name, "/pc/a.dat");
    record.total = 10;
    record.done = 5;
    dialog.ShowProgress(record);
    EXPECT_TRUE(dialog.IsShown());
    // The counter is "done/total", so done 5 of total 10 reads "5/10" even though no window
    // exists.
    EXPECT_EQ(dialog.state().counter, "5/10");
  }
}

}  // namespace
