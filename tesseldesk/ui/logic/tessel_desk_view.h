#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/message_window.h"
#include "platform/tick.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/ui/logic/socket_controller.h"
#include "tesseldesk/ui/logic/view_page.h"

// TesselDesk's main view without its widgets: it owns the eight page
// controllers, switches between them, tells whether a page is transferring,
// stops every transfer and waits for the end, runs the 10-second schedule
// tick of the two automatic settings and hands every communication-log
// record to the log-echo clients.
//
// The view is a window of platform/message_window.h (created by
// OnInitialUpdate on the UI thread): transfer pages post WM_COMM_STATE to
// handle(), the log's records arrive as WM_COMMLOG_ENTRY, and timer 1 is the
// schedule tick. Everything runs on the UI thread.
namespace tesseldesk::ui {

class CTesselDeskDoc;

// What the view needs of its windows: the page widgets, the main frame and
// the message pump. The program implements it with widgets, tests with a
// fake.
class ViewHost {
 public:
  virtual ~ViewHost() = default;
  // The size of every page: the size of background bitmap 149.
  virtual void GetPageSize(int* width, int* height) = 0;
  // Sizes the main frame around a page of that size, centred on the screen.
  virtual void FitFrame(int width, int height) = 0;
  // Page window n: shown and enabled, or disabled and hidden.
  virtual void ShowPageWindow(int n, bool show) = 0;
  // The close item of the main window (and what depends on it: the close
  // box, the notification-area menu's exit item).
  virtual void EnableCloseItem(bool enable) = 0;
  virtual bool IsCloseItemEnabled() const = 0;
  // False while a modal dialog disables the main window.
  virtual bool IsMainWindowEnabled() const = 0;
  // Brings the modal dialog that disables the main window to the front.
  virtual void BringEnabledPopupToFront() = 0;
  // Asks the main window to close (WM_CLOSE posted: it happens later).
  virtual void PostCloseMainWindow() = 0;
  virtual void SetWaitCursor(bool on) = 0;
  // Dispatches every pending message of the UI thread; wait_ms > 0: when
  // nothing was pending, first waits at most that long for something.
  virtual void PumpMessages(int wait_ms) = 0;
};

class CTesselDeskView : public qk::MessageWindow {
 public:
  static constexpr uint32_t kScheduleTimerId = 1;
  static constexpr uint32_t kScheduleTickMs = 10000;
  // How long StopAllAndWait waits for the pages to become idle.
  static constexpr uint32_t kStopWaitLimitMs = 300000;
  // How long one pass of the wait sleeps when no message is pending.
  static constexpr int kStopWaitSliceMs = 50;

  // `clock` gives the tick of StopAllAndWait's limit. The document, the host
  // and the clock must outlive the view.
  CTesselDeskView(CTesselDeskDoc& doc, ViewHost& host,
                  const qk::Clock& clock = qk::Clock::System());
  // Destroys the pages. REQUIRES: GetBusyState() is 0 (WaitUntilIdle), so no
  // transfer thread is left reporting to a destroyed page.
  ~CTesselDeskView() override;

  CTesselDeskDoc& GetDocument() { return doc_; }
  ViewHost& Host() { return host_; }

  // Replaces the TCP servers' controller (default: NullSocketController).
  // Before OnInitialUpdate.
  void SetSocketController(std::unique_ptr<ISocketController> controller);
  ISocketController& GetSocketController() { return *sockets_; }

  // Creates page n's controller (and its widget); null when the page could
  // not be created, which leaves that page out.
  using PageFactory = std::function<std::unique_ptr<IViewPage>(int n)>;

  // The first update: creates the view's window, loads every setting,
  // creates the pages in order (each hidden and disabled, then its
  // OnCreate), fits the frame to the page size, opens the listeners, becomes
  // the log's second receiver, shows page 0, starts listening when
  // AutoStartup is 1 and arms the schedule tick. False when the window
  // cannot be made (nothing else is done then).
  bool OnInitialUpdate(const PageFactory& create_page);

  // Hides the current page (the log page stops receiving records), runs
  // page n's OnShow and shows it. An n outside 0-7, or a page that was not
  // created, only hides the current page.
  void ShowPage(int n);
  // The page shown, or -1.
  int CurrentPageNumber() const { return current_; }
  IViewPage* GetPage(int n) const;
  // The automatic page of setting 0 or 1; null for any other index.
  IViewPage* GetAutoCommDlg(int index) const;

  int ValidateCurrentPage();
  void ApplyCurrentPage();
  // The shown page's Discard step.
  void DiscardCurrentPage();

  // The first that applies: listen page busy 0x41, automatic setting 0
  // 0x11, setting 1 0x21, terminal-setup page 0x41, manual page 0x101, else 0.
  int GetBusyState() const;

  // The terminal-setup, manual, listen and automatic pages refill their
  // target lists.
  void RefreshTargetLists();

  // Stops every busy page and waits until all are idle, at most
  // kStopWaitLimitMs: 1 when nothing was busy or the wait ended (also by the
  // limit), 0 when the operator refused message 7000. The question is not
  // asked when the listen page is closing the program. While waiting the
  // close item and the launcher's exit button are greyed.
  int StopAllAndWait();
  // The same without the question, waiting at most `limit_ms` (the end of
  // the session).
  int StopAllAndWaitNoAsk(uint32_t limit_ms = kStopWaitLimitMs);
  // 1 while StopAllAndWait waits.
  int IsStopping() const { return stopping_; }

  // The listen page: greys (listening) or enables the close item and the
  // launcher's exit button, when DisableCloseOnListening is set and no stop
  // is in progress.
  void EnableCloseBox(int listening);
  void ClearListenExitFlag();

  // The view's end (WM_DESTROY): the manual page's settings are stored and
  // written, the schedule tick stops, the log stops posting to the view and
  // the sockets close. The pages stay until the view is destroyed. A write
  // the file refuses is told (CTesselDeskDoc::SaveManualSettings) when the
  // page showed other values than the stored ones (IViewPage::HasChanges)
  // and `tell_failure` is set (false: the end of the session, when nobody
  // may be there to answer); the log line only otherwise.
  void OnDestroy(bool tell_failure = true);

  // Pumps messages until no page is busy or `limit_ms` passed: true when
  // idle. The program calls it after the window closed, so pages whose
  // transfers outlived StopAllAndWait's limit are destroyed only once their
  // sessions have ended.
  bool WaitUntilIdle(uint32_t limit_ms);

  // The schedule tick (timer 1): queues every due automatic setting once
  // and tries to start the one at the head of the queue.
  void OnScheduleTick();
  const std::deque<int>& RunQueue() const { return run_queue_; }

  int64_t OnMessage(qk::Message& m) override;

  // The log-echo line of a record: "%c\t%s\t%s\t%s\t%s\r\n".
  static std::string LogEchoLine(const CCommLogEntry& entry);

 private:
  bool IsBusy(int n) const;
  int StopAndWait(bool ask, uint32_t limit_ms);
  void OnCommLogEntry();

  CTesselDeskDoc& doc_;
  ViewHost& host_;
  const qk::Clock& clock_;
  std::array<std::unique_ptr<IViewPage>, kPageCount> pages_;
  int current_ = -1;
  std::unique_ptr<ISocketController> sockets_;
  int stopping_ = 0;
  std::deque<int> run_queue_;
  std::shared_ptr<CommLogMailbox> log_mailbox_;
};

}  // namespace tesseldesk::ui
