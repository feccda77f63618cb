#pragma once
#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <functional>

// The application object of the widget tests (offscreen platform).
inline QApplication& TestApp() {
  static int argc = 1;
  static char name[] = "tesseldesk_widgets_tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Processes events until `done` holds or `ms` pass; whether it held.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The widget as it paints itself.
inline QImage Render(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }
