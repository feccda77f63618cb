#pragma once
// What a host program's window system gives its skeleton: the progress
// dialog's window and a way to run its events on the main thread. The
// skeleton works without one (no dialog is ever shown).
#include <memory>

#include "commcore/proxy/progress_dialog.h"

class HostUi {
 public:
  virtual ~HostUi() = default;
  // The dialog's window, made on the main thread the first time a nonzero
  // progress mode asks for it; null when none can be made.
  virtual std::unique_ptr<ProgressView> MakeView(ProgressDialog* dialog) = 0;
  // Runs the window system's pending events (main thread); only called
  // while a view exists.
  virtual void ProcessEvents() = 0;
};
