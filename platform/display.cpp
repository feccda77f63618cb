#include "platform/display.h"

#include <cstdlib>

namespace qk::display {
namespace {

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

// Platforms that draw into memory, a VNC socket or a console device.
bool NeedsNoDisplayServer(std::string_view name) {
  for (std::string_view p :
       {"offscreen", "minimal", "minimalegl", "vnc", "linuxfb", "eglfs", "vkkhrdisplay"}) {
    if (name == p) return true;
  }
  return false;
}

}  // namespace

Environment Environment::Current() {
  return Environment{std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                     std::getenv("QT_QPA_PLATFORM")};
}

bool HasDisplay(const Environment& env) {
  if (IsSet(env.display) || IsSet(env.wayland_display)) return true;
  if (!IsSet(env.qpa_platform)) return false;
  // The toolkit tries the listed platforms in turn; one that needs no
  // display server is enough.
  std::string_view list = env.qpa_platform;
  while (!list.empty()) {
    const std::size_t end = list.find(';');
    std::string_view entry = list.substr(0, end);
    if (NeedsNoDisplayServer(entry.substr(0, entry.find(':')))) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

std::string NoDisplayMessage(std::string_view program, std::string_view hint) {
  std::string line(program);
  line += ": no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  if (!hint.empty()) {
    line += "; ";
    line += hint;
  }
  return line;
}

void UseOffscreenWithoutDisplay() {
  if (!HasDisplay()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace qk::display
