// TesselDesk: the transfer program.
//   TesselDesk       the window (needs a display)
//   TesselDesk -d    hidden and quiet, drawn off screen when there is no
//                    display; runs until SIGTERM, SIGINT or SIGHUP
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/paths.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/ui/logic/app_startup.h"
#include "tesseldesk/ui/qt_prompter.h"
#include "tesseldesk/ui/session_end.h"
#include "tesseldesk/ui/tessel_desk_app.h"
#include "tesseldesk/ui/widgets/qt_support.h"

int main(int argc, char** argv) {
  using namespace tesseldesk::ui;
  // Before any thread and before the single-instance lock: a session end
  // that comes during start-up waits for the application to handle it.
  BlockSessionEndSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (IsHiddenQuietCommandLine(args)) {
    qk::display::UseOffscreenWithoutDisplay();
  } else if (!qk::display::HasDisplay()) {
    std::fprintf(
        stderr, "%s\n",
        qk::display::NoDisplayMessage("TesselDesk", "start \"TesselDesk -d\" to run hidden")
            .c_str());
    return 1;
  }

  // The toolkit keeps its runtime files where the suite keeps its own.
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt == nullptr || *rt == '\0') {
    ::setenv("XDG_RUNTIME_DIR", qk::paths::RuntimeFolder().c_str(), 1);
  }
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  InstallToolkitTranslations();
  tesseldesk::SetPrompter(std::make_shared<QtPrompter>());

  CTesselDeskApp app(args);
  if (!app.InitInstance()) {
    app.ExitInstance();
    return 1;
  }
  const int code = app.Run();
  app.ExitInstance();
  if (app.PagesStillBusy()) QuickExit(code);
  return code;
}
