#pragma once
#include <QObject>
#include <QSocketNotifier>

// The end of the session as Linux tells it: SIGTERM (the service manager or
// the system shutting down), SIGHUP (the terminal or the login session
// going away) and SIGINT (Ctrl+C). Each becomes sessionEnding() on the UI
// thread; the signal handler itself only writes a byte to a pipe.
namespace tesseldesk::ui {

class SessionEndWatcher : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers (the default actions return when it is gone).
  SessionEndWatcher();
  ~SessionEndWatcher() override;
  SessionEndWatcher(const SessionEndWatcher&) = delete;
  SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;

 signals:
  void sessionEnding();

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tesseldesk::ui
