/*
 * Keeps one process-wide message pump and one paint pump in function-local statics. The setters
 * swap in a new callback and return the old one. PumpMessages runs the installed pump or falls
 * back to the calling thread's queue; PumpPaintMessages does nothing when none is installed.
 */
#include "tesseldesk/ui/logic/message_pump.h"

#include "platform/thread_queue.h"

namespace tesseldesk::ui {
namespace {

MessagePump& Installed() {
  static MessagePump pump;
  return pump;
}

PaintPump& InstalledPaint() {
  static PaintPump pump;
  return pump;
}

}  // namespace

PaintPump SetPaintPump(PaintPump pump) {
  PaintPump previous = std::move(InstalledPaint());
  InstalledPaint() = std::move(pump);
  return previous;
}

void PumpPaintMessages() {
  if (InstalledPaint()) InstalledPaint()();
}

MessagePump SetMessagePump(MessagePump pump) {
  MessagePump previous = std::move(Installed());
  Installed() = std::move(pump);
  return previous;
}

void PumpMessages(int wait_ms) {
  if (Installed()) {
    Installed()(wait_ms);
  } else {
    PumpThreadQueue(wait_ms);
  }
}

void PumpThreadQueue(int wait_ms) {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  qk::Message m;
  // Waits only when wait_ms is positive and the peek finds nothing pending. Either way,
  // PumpPending then dispatches whatever is queued.
  if (wait_ms > 0 && !q.PeekMessage(&m, false)) q.WaitMessage(wait_ms);
  q.PumpPending();
}

}  // namespace tesseldesk::ui
