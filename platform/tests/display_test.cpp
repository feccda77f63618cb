/*
 * Tests the display decision: HasDisplay judges an Environment holding DISPLAY, WAYLAND_DISPLAY
 * and QT_QPA_PLATFORM, and UseOffscreenWithoutDisplay sets QT_QPA_PLATFORM to offscreen only when
 * no display is found.
 */
#include "platform/display.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qk::display {
namespace {

TEST(Display, DecidedFromTheEnvironment) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* platform;
    bool shown;
  };
  // Null and empty values both count as unset. The platform list is split on ';' and options after
  // ':' are ignored, so one display-free entry anywhere in the list is enough, while offscreenx
  // shows that the name must match in full.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},
      {"", "", "", false},
      {":0", nullptr, nullptr, true},
      {nullptr, "wayland-0", nullptr, true},
      {":0", nullptr, "xcb", true},
      // A platform that needs a display server, without one.
      {nullptr, nullptr, "xcb", false},
      {nullptr, nullptr, "wayland;xcb", false},
      // Platforms that need none, with options and in a fallback list.
      {nullptr, nullptr, "offscreen", true},
      {nullptr, nullptr, "vnc:size=800x600", true},
      {nullptr, nullptr, "xcb;minimal", true},
      {nullptr, nullptr, "offscreenx", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasDisplay(Environment{c.display, c.wayland, c.platform}), c.shown)
        << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-") << " "
        << (c.platform ? c.platform : "-");
  }
}

TEST(Display, OffscreenOnlyWhenThereIsNone) {
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", ":7", 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  UseOffscreenWithoutDisplay();
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb") << "a real display is kept";

  ::unsetenv("DISPLAY");
  // With DISPLAY now unset, xcb has no display server, so the platform is replaced.
  UseOffscreenWithoutDisplay();
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
  ::unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
}  // namespace qk::display
