#pragma once
#include <functional>

// The one call behind every nested wait of the pages and the view ("dispatch
// every pending message of the thread"). The program installs a pump that
// serves both the UI thread's message queue (platform/thread_queue.h) and the
// window toolkit's events; without one, the calling thread's queue alone is
// pumped, which is what headless tests need.
namespace tesseldesk::ui {

// wait_ms > 0: when nothing was pending, waits at most that long for
// something to arrive and dispatches it.
using MessagePump = std::function<void(int wait_ms)>;

// Installs `pump` (null: the thread-queue pump again); returns the previous
// one. UI thread only.
MessagePump SetMessagePump(MessagePump pump);

// Runs the installed pump on the calling (UI) thread.
void PumpMessages(int wait_ms = 0);

// The pump without a window toolkit: the calling thread's queue.
void PumpThreadQueue(int wait_ms);

// What keeps the windows painted while the UI thread works through a loop
// (a page aborting its sessions one after the other): the pending paint and
// layout events only, never user input, timers or the thread queue. The
// program installs it with its pump; without one nothing is done.
using PaintPump = std::function<void()>;
PaintPump SetPaintPump(PaintPump pump);
void PumpPaintMessages();

}  // namespace tesseldesk::ui
