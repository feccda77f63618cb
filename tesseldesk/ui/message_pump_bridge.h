#pragma once
#include <QObject>
#include <QSocketNotifier>

// Joins the UI thread's message queue (platform/thread_queue.h: posted and
// sent messages, WM_TIMER) to the toolkit's event loop: a socket notifier on
// the queue's descriptor dispatches whatever arrives. While the bridge lives
// it is also the nested-wait pump of the pages and the view
// (tesseldesk/ui/logic/message_pump.h), serving both queues, and their paint
// pump.
namespace tesseldesk::ui {

class MessagePumpBridge : public QObject {
  Q_OBJECT
 public:
  // On the UI thread, after the application object exists.
  MessagePumpBridge();
  ~MessagePumpBridge() override;
  MessagePumpBridge(const MessagePumpBridge&) = delete;
  MessagePumpBridge& operator=(const MessagePumpBridge&) = delete;

  // Dispatches every pending message of the UI thread's queue and every
  // pending toolkit event; wait_ms > 0: then waits at most that long for
  // more and dispatches it.
  static void PumpAll(int wait_ms);
  // Delivers the pending layout and repaint requests of every window, and
  // nothing else: no user input, no timer, no message of the thread queue.
  static void PumpPaint();

 private:
  // Dispatches the queue; a WM_QUIT found ends the event loop with its code.
  static void PumpQueue();
  QSocketNotifier notifier_;
};

}  // namespace tesseldesk::ui
