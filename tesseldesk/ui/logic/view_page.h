#pragma once
#include <cstdint>

// The one interface through which the main view (CTesselDeskView) drives
// its eight pages. Each page's controller implements it; a step a page does
// not have keeps its default. The view calls every step on the UI thread and
// only the steps listed for the page's number:
//
//   step                       pages
//   OnCreate, OnShow, OnHide   all
//   Validate, Apply            all (launcher and log keep the defaults)
//   Discard, HasChanges        3 (the others keep the defaults)
//   IsBusy                     2, 3, 4, 5, 6
//   AbortAll                   3, 5, 6
//   StopAll                    2, 4
//   OnCommState                0, 2, 3, 4, 5, 6
//   RefreshTargetList          2, 3, 4, 5, 6
//   EnableExitButton           0
//   StartListening, ExitFlag,
//   ClearExitFlag              4
//   ComputeNextRunTime,
//   IsScheduledRunDue,
//   StartScheduledRun,
//   StartFromRemote            5, 6
namespace tesseldesk::ui {

enum ViewPageNumber : int {
  kPageLauncher = 0,
  kPageSysParam = 1,
  kPageTermParam = 2,
  kPageManual = 3,
  kPageListen = 4,
  kPageAuto1 = 5,  // automatic setting index 0
  kPageAuto2 = 6,  // automatic setting index 1
  kPageLog = 7,
  kPageCount = 8,
};

// Busy codes of CTesselDeskView::GetBusyState.
inline constexpr int kBusyNone = 0;
inline constexpr int kBusyAuto1 = 0x11;
inline constexpr int kBusyAuto2 = 0x21;
inline constexpr int kBusyListen = 0x41;  // the listen or the terminal-setup page
inline constexpr int kBusyManual = 0x101;

class IViewPage {
 public:
  virtual ~IViewPage() = default;

  // Once, right after the page was created (settings are loaded): the
  // system page loads its controls, the terminal-setup, manual and listen
  // pages run their show step, an automatic page shows its setting and
  // computes its next run time.
  virtual void OnCreate() {}
  // Each time the view switches to the page, before it is shown: the
  // launcher refreshes its state texts, the system page loads, the
  // terminal-setup, manual and listen pages run their show step, an
  // automatic page shows its setting, the log page reloads and starts
  // receiving log records.
  virtual void OnShow() {}
  // Before the view hides the page: the log page stops receiving log records
  // (the view also detaches the log's page receiver itself).
  virtual void OnHide() {}

  // The page's check before its controls are stored: 1 when valid.
  virtual int Validate() { return 1; }
  // Stores the page's controls into the settings (nothing is saved).
  virtual void Apply() {}
  // The operator declined to save the page's changes (No when closing):
  // a page whose values are written later without a question (the manual
  // page, at the view's end) takes the stored values back.
  virtual void Discard() {}
  // Whether the page shows other values than the stored ones (what its
  // show step would show), for a page whose values the view writes at its
  // end without a question.
  virtual bool HasChanges() { return false; }

  // True while the page owns a transfer session, and also while the end of
  // its last run is still to be handled (a session has left the page's
  // list but its WM_FT_QUIT_END is queued): a run must never look finished
  // to the view before the page has finished it.
  virtual bool IsBusy() const { return false; }
  // Stops the page's transfers without waiting (the transfer page base's
  // AbortAll or StopAll); the view waits for IsBusy to turn false.
  virtual void AbortAll() {}
  virtual void StopAll() {}

  // The overall communication state a transfer page posted to the view
  // (kCommState* of tesseldesk/engine/messages.h). The launcher refreshes.
  virtual void OnCommState(uint64_t /*state*/) {}
  // Refills the page's target list from the settings.
  virtual void RefreshTargetList() {}

  // Launcher: enables or greys its exit button (1014).
  virtual void EnableExitButton(bool /*enable*/) {}

  // Listen page: starts listening (start-up with AutoStartup set); its
  // exiting flag (set while it closes the program after a listened
  // connection) and the clearing of it.
  virtual void StartListening() {}
  virtual int ExitFlag() const { return 0; }
  virtual void ClearExitFlag() {}

  // Automatic pages: the schedule. IsScheduledRunDue returns 1 when a run
  // is due now (a skipped run is logged and rescheduled by the page and
  // gives 0); StartScheduledRun returns nonzero when the run started or was
  // skipped (it leaves the view's queue), 0 to be tried again at the next
  // tick.
  virtual void ComputeNextRunTime() {}
  virtual int IsScheduledRunDue() { return 0; }
  virtual int StartScheduledRun() { return 1; }
  // Starts a run now, as the page's connection-test button does.
  virtual void StartFromRemote() {}
};

}  // namespace tesseldesk::ui
