// The real Bootmate program started where it cannot show its dialog.
#include <gtest/gtest.h>

#include "platform/testing/child_program.h"

namespace bootmate {
namespace {

TEST(BootmateProgram, WithoutADisplayItSaysSoAndFails) {
  const std::string line =
      "Bootmate: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); start it in a "
      "graphical session";
  // Nothing set, and a display server named that is not there.
  for (std::vector<std::string> set : {std::vector<std::string>{}, {"QT_QPA_PLATFORM=xcb"}}) {
    const qk::testing::ProgramResult r =
        qk::testing::RunProgram(qk::testing::BuiltProgram("Bootmate"), {},
                                {set, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_error_line, line);
  }
}

}  // namespace
}  // namespace bootmate
