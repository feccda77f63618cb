#include "tesseldesk/ui/message_pump_bridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include "platform/thread_queue.h"
#include "tesseldesk/ui/logic/message_pump.h"

namespace tesseldesk::ui {

MessagePumpBridge::MessagePumpBridge()
    : notifier_(qk::ThreadQueue::Current().fd(), QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [] { PumpQueue(); });
  SetMessagePump([](int wait_ms) { PumpAll(wait_ms); });
  SetPaintPump([] { PumpPaint(); });
}

MessagePumpBridge::~MessagePumpBridge() {
  SetPaintPump(nullptr);
  SetMessagePump(nullptr);
}

void MessagePumpBridge::PumpQueue() {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  if (q.PumpPending()) return;
  qk::Message quit;
  q.PeekMessage(&quit, true);
  QCoreApplication::exit(static_cast<int>(quit.wparam));
}

void MessagePumpBridge::PumpAll(int wait_ms) {
  PumpQueue();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (wait_ms > 0) {
    // Wakes the wait below at the latest after wait_ms; a message for the
    // queue wakes it earlier through the notifier.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(wait_ms);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    PumpQueue();
  }
}

void MessagePumpBridge::PumpPaint() {
  // A layout first, so the paint shows the widgets where they now are.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

}  // namespace tesseldesk::ui
