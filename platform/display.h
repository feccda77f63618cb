#pragma once
#include <string>
#include <string_view>

// Whether a window can be shown, decided from the environment alone (no GUI
// toolkit here), so that a window program can say so and stop before its
// toolkit aborts, and a program whose windows nobody has to see can draw
// them off screen instead.
namespace qk::display {

// The variables the decision reads; nullptr or "" counts as unset.
struct Environment {
  const char* display = nullptr;          // DISPLAY
  const char* wayland_display = nullptr;  // WAYLAND_DISPLAY
  const char* qpa_platform = nullptr;     // QT_QPA_PLATFORM
  // The calling process's values.
  static Environment Current();
};

// True when DISPLAY or WAYLAND_DISPLAY is set, or when QT_QPA_PLATFORM
// (a ';'-separated list of platforms, each optionally followed by
// ":options") names a platform that draws without a display server:
// offscreen, minimal, minimalegl, vnc, linuxfb, eglfs or vkkhrdisplay.
bool HasDisplay(const Environment& env = Environment::Current());

// The one line a window program prints on stderr when there is no display:
// "<program>: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)",
// followed by "; <hint>" when a hint is given. No line end.
std::string NoDisplayMessage(std::string_view program, std::string_view hint = {});

// For windows nobody has to see (a host program's progress window, a run
// without a user): selects the offscreen platform when there is no display.
// Call it before the application object is made.
void UseOffscreenWithoutDisplay();

}  // namespace qk::display
