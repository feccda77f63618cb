#pragma once
#include <QObject>
#include <QSocketNotifier>

// The end of the session as Linux tells it: SIGTERM (the service manager or
// the system shutting down), SIGHUP (the terminal or the login session
// going away) and SIGINT (Ctrl+C). Each becomes sessionEnding() on the UI
// thread; the signal handler itself only begins the received-file stop
// (BeginReceivedFileStop: the waits on other processes end within their
// bounds, on whichever thread they run) and writes a byte to a pipe.
//
// The program blocks these signals first thing in main
// (BlockSessionEndSignals), so every thread it starts inherits the block and
// a signal that comes during start-up waits instead of killing the process;
// the watcher unblocks them on the UI thread once it can handle them.
namespace tesseldesk::ui {

// Blocks SIGTERM, SIGHUP and SIGINT for the calling thread (and the threads
// it starts from now on). Call before any other thread exists.
void BlockSessionEndSignals();

class SessionEndWatcher : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers and unblocks the signals for the calling (UI)
  // thread: a signal that waited is handled now. When the watcher is gone
  // the signals are blocked again on that thread and their default actions
  // return: the program is ending, and a late signal waits for its end.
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
