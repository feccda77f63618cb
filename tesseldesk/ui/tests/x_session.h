#pragma once
// A private X session for the window tests: Xvfb on a display number it
// chooses itself (so parallel runs never meet), a window manager (openbox)
// and, when asked, a tray host (trayer). Every program is a child of the
// test and ends with it.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/child_program.h"

namespace tesseldesk::ui::testing {

// The program `name` on PATH, or "".
inline std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class XSession {
 public:
  // Starts Xvfb and, when installed, openbox; with `tray` also the tray
  // host. ok() tells whether the server runs; why() says what is missing.
  explicit XSession(bool tray = false) {
    const std::string xvfb = OnPath("Xvfb");
    if (xvfb.empty()) {
      why_ = "Xvfb is not installed";
      return;
    }
    // Xvfb picks a free display and writes its number to stderr.
    server_ = std::make_unique<qk::testing::ChildProgram>(
        xvfb, std::vector<std::string>{"-displayfd", "2", "-screen", "0", "1280x1024x24", "-dpi",
                                       "96", "-nolisten", "tcp"});
    std::string line;
    while (!(line = server_->ReadErrorLine(60000)).empty()) {
      if (AllDigits(line)) {
        display_ = ":" + line;
        break;
      }
    }
    if (display_.empty()) {
      why_ = "Xvfb did not start: " + server_->error_text();
      return;
    }
    qk::testing::ChildEnvironment env;
    env.set = {"DISPLAY=" + display_};
    env.unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    const std::string openbox = OnPath("openbox");
    // A manager that ended before it announced itself is started again (a
    // few times): what it said on stderr goes into why() when it never
    // comes up.
    for (int attempt = 0; !openbox.empty() && !has_wm_ && attempt < 3; ++attempt) {
      wm_ = std::make_unique<qk::testing::ChildProgram>(openbox, std::vector<std::string>{}, env);
      has_wm_ = WaitForWindowManager();
      if (!has_wm_) why_ = "openbox did not start: " + wm_->error_text();
    }
    if (tray) {
      const std::string trayer = OnPath("trayer");
      if (trayer.empty()) {
        why_ = "trayer is not installed";
      } else {
        tray_ = Quiet(trayer,
                      {"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                       "32", "--SetDockType", "true", "--expand", "true"},
                      env);
      }
    }
  }

  bool ok() const { return !display_.empty(); }
  // The window manager is up (it announced itself on the root window).
  bool has_window_manager() const { return has_wm_; }
  bool has_tray_host() const { return tray_ != nullptr; }
  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }

 private:
  static bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }

  // Starts `path` with its stderr on /dev/null: nobody reads it, and a full
  // pipe would stop the program.
  static std::unique_ptr<qk::testing::ChildProgram> Quiet(
      const std::string& path, std::vector<std::string> args,
      const qk::testing::ChildEnvironment& env) {
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>/dev/null", path});
    return std::make_unique<qk::testing::ChildProgram>("/bin/sh", args, env);
  }

  // Waits until the window manager has set _NET_SUPPORTING_WM_CHECK on the
  // root window (xprop), or a generous deadline passes; without xprop it
  // gives the manager a moment.
  bool WaitForWindowManager() {
    const std::string xprop = OnPath("xprop");
    if (xprop.empty()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return true;
    }
    qk::testing::ChildEnvironment env;
    env.set = {"DISPLAY=" + display_};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      // Reads what the manager has said; an end it has reached is no wait.
      if (wm_->Wait(5) != -1) return false;
      qk::testing::ChildProgram probe(
          "/bin/sh",
          {"-c", xprop + " -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || exit 1"}, env);
      if (probe.Wait(30000) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string display_;
  std::string why_;
  bool has_wm_ = false;
  std::unique_ptr<qk::testing::ChildProgram> server_;
  std::unique_ptr<qk::testing::ChildProgram> wm_;
  std::unique_ptr<qk::testing::ChildProgram> tray_;
};

}  // namespace tesseldesk::ui::testing
