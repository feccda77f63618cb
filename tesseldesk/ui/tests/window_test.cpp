// The tests with a real X server: Xvfb with a window manager (openbox) and,
// for the notification-area icon, a tray host (trayer). TesselDesk's real
// application object runs in a child program that drives it: the window
// check (start, minimise, restore, close) and the tray check, which clicks
// the real icon, its menu and the windows' buttons through xdotool. Each
// test skips when its X programs are not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/tempfile.h"
#include "platform/testing/child_program.h"
#include "tesseldesk/ui/tests/x_session.h"

namespace {

using qk::testing::ChildEnvironment;
using qk::testing::ChildProgram;
using tesseldesk::ui::testing::OnPath;
using tesseldesk::ui::testing::XSession;

// A sandbox for one run of the program on `display`, with `settings` as the
// [SystemParam]/[TermServerParam] lines of its settings file.
class ProgramSandbox {
 public:
  ProgramSandbox(const std::string& display, const std::string& settings) : dir_("window") {
    env_.set = {
        "DISPLAY=" + display,
        "QT_QPA_PLATFORM=xcb",
        "QT_ENABLE_HIGHDPI_SCALING=0",
        "QK_DATA_DIR=" + dir_.path() + "/data",
        "QK_COMMON_APPDATA=" + dir_.path() + "/common",
        "QK_REGISTRY_ROOT=" + dir_.path() + "/registry",
        "QK_IPC_PREFIX=window" + std::to_string(::getpid()) + "." + std::to_string(++runs_) + "."};
    // No desktop bus: the toolkit's icon is the one the tray host embeds.
    env_.unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    const std::string common = dir_.path() + "/common/ZORVANE/QK/QK-D3";
    ok_ = std::system(("mkdir -p '" + common + "'").c_str()) == 0;
    FILE* ini = std::fopen((common + "/TesselDesk.ini").c_str(), "w");
    ok_ = ok_ && ini && std::fputs(settings.c_str(), ini) >= 0;
    if (ini) std::fclose(ini);
  }
  bool ok() const { return ok_; }
  const ChildEnvironment& env() const { return env_; }

 private:
  static inline int runs_ = 0;
  qk::ScopedTempDir dir_;
  ChildEnvironment env_;
  bool ok_ = false;
};

TEST(RealWindow, StartMinimiseRestoreCloseUnderXvfb) {
  XSession x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  // TaskTrayIcon on, so minimising tries the notification area (there is
  // none here: message 106 and the plain minimise).
  ProgramSandbox box(x.display(), "[SystemParam]\r\nTaskTrayIcon=1\r\n");
  ASSERT_TRUE(box.ok());
  ChildProgram check(qk::testing::BuiltProgram("TesselDeskWindowCheck"), {}, box.env());
  const int status = check.Wait(120000);
  EXPECT_EQ(status, 0) << check.error_text();
  EXPECT_NE(check.error_text().find("window check: ok"), std::string::npos) << check.error_text();
}

// Runs one scenario of the tray check in a session of its own.
void RunTrayCheck(const std::string& scenario, bool tray, const std::string& settings) {
  if (OnPath("xdotool").empty() || OnPath("xprop").empty())
    GTEST_SKIP() << "xdotool or xprop is not installed";
  XSession x(tray);
  if (!x.ok() || (tray && !x.has_tray_host())) GTEST_SKIP() << x.why();
  ASSERT_TRUE(x.has_window_manager()) << x.why();
  ProgramSandbox box(x.display(), settings);
  ASSERT_TRUE(box.ok());
  ChildProgram check(qk::testing::BuiltProgram("TesselDeskTrayCheck"), {scenario}, box.env());
  const int status = check.Wait(280000);
  EXPECT_EQ(status, 0) << "exit status " << status << " (128 + signal for a crash)\n"
                       << check.error_text();
  EXPECT_NE(check.error_text().find("tray check: ok"), std::string::npos) << check.error_text();
}

TEST(RealTray, TheIconMenuRestoresAndExits) {
  RunTrayCheck("menu", true, "[SystemParam]\r\nTaskTrayIcon=1\r\n");
}

TEST(RealTray, MinimisingAModalDialogGoesToTheIconAndComesBackWithTheDialogOnTop) {
  RunTrayCheck("modal", true, "[SystemParam]\r\nTaskTrayIcon=1\r\n");
}

// 保存 and トップへ→はい on the listen page, clicked on the real window, with
// a settings file that refuses the write.
TEST(RealWindow, ARefusedSaveOfTheListenPageIsToldInABoxOverTheWindow) {
  RunTrayCheck("refusedsave", false, "");
}

// The manual page's トップへ, refused, then トップへ→いいえ, clicked on the real
// window: the page, a later save and closing keep the stored value.
TEST(RealWindow, NoAtTopOfTheManualPageBringsBackTheStoredValue) {
  RunTrayCheck("manualdeclined", false, "");
}

TEST(RealWindow, TheCloseBoxIsWithdrawnWhileClosingIsRefused) {
  RunTrayCheck("closebox", false, "[TermServerParam]\r\nDisableCloseOnListening=1\r\n");
}

}  // namespace
