// The one test with a real X server: Xvfb (and openbox when installed) with
// TesselDesk's application object driven through start, minimise, restore
// and close by the window-check program. Skips without Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "platform/tempfile.h"
#include "platform/testing/child_program.h"

namespace {

using qk::testing::ChildEnvironment;
using qk::testing::ChildProgram;

// The program `name` on PATH, or "".
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

TEST(RealWindow, StartMinimiseRestoreCloseUnderXvfb) {
  const std::string xvfb = OnPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  // Xvfb chooses a free display and writes its number to stderr.
  ChildProgram server(xvfb,
                      {"-displayfd", "2", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
  std::string line, display;
  while (!(line = server.ReadErrorLine(30000)).empty()) {
    if (AllDigits(line)) {
      display = ":" + line;
      break;
    }
  }
  ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << server.error_text();

  std::unique_ptr<ChildProgram> wm;
  const std::string openbox = OnPath("openbox");
  ChildEnvironment x;
  x.set = {"DISPLAY=" + display};
  if (!openbox.empty()) {
    wm = std::make_unique<ChildProgram>(openbox, std::vector<std::string>{}, x);
    ::usleep(500000);
  }

  qk::ScopedTempDir dir("window");
  ChildEnvironment env;
  env.set = {"DISPLAY=" + display,
             "QT_QPA_PLATFORM=xcb",
             "QK_DATA_DIR=" + dir.path() + "/data",
             "QK_COMMON_APPDATA=" + dir.path() + "/common",
             "QK_REGISTRY_ROOT=" + dir.path() + "/registry",
             "QK_IPC_PREFIX=window" + std::to_string(::getpid()) + "."};
  env.unset = {"WAYLAND_DISPLAY"};
  // TaskTrayIcon on, so minimising tries the notification area.
  const std::string common = dir.path() + "/common/ZORVANE/QK/QK-D3";
  ASSERT_EQ(std::system(("mkdir -p '" + common + "'").c_str()), 0);
  FILE* ini = std::fopen((common + "/TesselDesk.ini").c_str(), "w");
  ASSERT_NE(ini, nullptr);
  std::fputs("[SystemParam]\r\nTaskTrayIcon=1\r\n", ini);
  std::fclose(ini);

  ChildProgram check(qk::testing::BuiltProgram("TesselDeskWindowCheck"), {}, env);
  const int status = check.Wait(120000);
  EXPECT_EQ(status, 0) << check.error_text();
  EXPECT_NE(check.error_text().find("window check: ok"), std::string::npos) << check.error_text();
}

}  // namespace
