// Drives TesselDesk's real application object under a real X server: starts
// it, minimises the frame (to the notification area, or - without one - the
// normal minimise after message 106), restores it and closes it. Started by
// the window test with DISPLAY set; exit 0 when every step happened, 1 with
// the failed step on stderr. Message boxes are answered with OK and
// recorded.
#include <QApplication>
#include <QDeadlineTimer>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <string>

#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/qt_prompter.h"
#include "tesseldesk/ui/tessel_desk_app.h"
#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/tests/suppressions.cpp"

using namespace tesseldesk::ui;

namespace {

QStringList g_boxes;

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

int Fail(const char* step) {
  std::fprintf(stderr, "window check failed: %s\n", step);
  return 1;
}

bool Shown(CMainFrame* f) {
  return f->isVisible() && !(f->windowState() & Qt::WindowMinimized) && f->windowHandle() &&
         f->windowHandle()->isExposed();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  tesseldesk::SetPrompter(std::make_shared<QtPrompter>());
  SetMessageBoxHandler([](QWidget*, const QString& text, unsigned) {
    g_boxes << text;
    return tesseldesk::IDOK;
  });

  CTesselDeskApp app({});
  if (!app.InitInstance()) return Fail("start-up");
  CMainFrame* frame = app.MainFrame();
  if (!WaitFor([&] { return Shown(frame); })) return Fail("the frame is not shown");
  std::fprintf(stderr, "shown at %dx%d\n", frame->width(), frame->height());

  frame->showMinimized();
  const QString tray_failed = QString::fromStdString(UiText(kStrTrayFailed));
  if (!WaitFor([&] {
        return (frame->IsTrayIconShown() && !frame->isVisible()) ||
               (g_boxes.contains(tray_failed) && (frame->windowState() & Qt::WindowMinimized));
      })) {
    return Fail("minimise: neither in the notification area nor minimised after message 106");
  }
  const bool in_tray = frame->IsTrayIconShown();
  std::fprintf(stderr, "minimised %s\n",
               in_tray ? "to the notification area" : "normally (message 106)");

  frame->OnRestore();
  if (!WaitFor([&] { return Shown(frame) && !frame->IsTrayIconShown(); })) return Fail("restore");
  std::fprintf(stderr, "restored\n");

  frame->close();
  if (!frame->IsDestroyed()) return Fail("close");
  if (app.Run() != 0) return Fail("run after close");
  app.ExitInstance();
  std::fprintf(stderr, "window check: ok (%s)\n", in_tray ? "tray" : "fallback");
  return 0;
}
