/*
 * Hosts the program's pages in a fixed array, shows one at a time, and coordinates stopping their
 * work, the schedule timer and the communication log echo. OnInitialUpdate loads the settings,
 * creates pages through the factory, starts the listeners and timer, and shows the launcher;
 * OnDestroy saves the manual page and releases the timer, log mailbox and sockets. StopAndWait
 * asks, tells each busy page to stop or abort, greys the close controls and pumps messages until
 * the pages are idle or the limit passes. Timer ticks queue due scheduled runs of the two
 * automatic pages and start them one at a time.
 */
#include "tesseldesk/ui/logic/tessel_desk_view.h"

#include <algorithm>

#include "platform/string_table.h"
#include "tesseldesk/engine/file_trans_thread.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {

CTesselDeskView::CTesselDeskView(CTesselDeskDoc& doc, ViewHost& host, const qk::Clock& clock)
    : doc_(doc), host_(host), clock_(clock), sockets_(std::make_unique<NullSocketController>()) {
  RegisterUiTexts();
}

CTesselDeskView::~CTesselDeskView() {
  // The log is detached from this view before the pages go; the log view window is attached only
  // while the log page is current.
  if (auto log = InstalledCommLog()) {
    if (log_mailbox_) log->SetViewWnd(nullptr);
    if (current_ == kPageLog) log->SetLogViewWnd(nullptr);
  }
  // The pages go first: their windows may still refer to the view's handle.
  for (auto& page : pages_) page.reset();
}

void CTesselDeskView::SetSocketController(std::unique_ptr<ISocketController> controller) {
  // A null controller is replaced by NullSocketController, so sockets_ never holds null.
  sockets_ = controller ? std::move(controller) : std::make_unique<NullSocketController>();
}

bool CTesselDeskView::OnInitialUpdate(const PageFactory& create_page) {
  // Creates the window only when no handle exists yet; a failed create returns false before any
  // page is made.
  if (handle() == 0 && !Create("CTesselDeskView", "")) return false;
  int width = 0, height = 0;
  host_.GetPageSize(&width, &height);
  CParamData& params = doc_.Params();
  params.LoadAll();
  for (int n = 0; n < kPageCount; ++n) {
    // A missing factory or a null page leaves that slot empty, and GetPage returns null for it.
    pages_[n] = create_page ? create_page(n) : nullptr;
    if (!pages_[n]) continue;
    host_.ShowPageWindow(n, false);
    pages_[n]->OnCreate();
  }
  host_.FitFrame(width, height);
  // The settings loaded above supply this port and the AutoStartup value below.
  CFileTransThread::SetAddressServicePort(params.SysParam.NameIpQueryPort());
  sockets_->StartAllListeners();
  if (auto log = InstalledCommLog()) {
    // The mailbox holds this view's handle; OnCommLogEntry drains its entries later.
    log_mailbox_ = std::make_shared<CommLogMailbox>(handle());
    log->SetViewWnd(log_mailbox_);
  }
  ShowPage(kPageLauncher);
  if (params.ListenParam.AutoStartup == 1) {
    if (IViewPage* listen = GetPage(kPageListen)) listen->StartListening();
  }
  SetTimer(kScheduleTimerId, kScheduleTickMs);
  return true;
}

IViewPage* CTesselDeskView::GetPage(int n) const {
  return n >= 0 && n < kPageCount ? pages_[n].get() : nullptr;
}

IViewPage* CTesselDeskView::GetAutoCommDlg(int index) const {
  return index == 0 || index == 1 ? GetPage(kPageAuto1 + index) : nullptr;
}

void CTesselDeskView::ShowPage(int n) {
  // current_ is -1 while no page is shown; the old page is hidden and detached from the log first,
  // and current_ stays -1 when n has no page.
  if (current_ >= 0) {
    if (IViewPage* page = GetPage(current_)) page->OnHide();
    host_.ShowPageWindow(current_, false);
    if (current_ == kPageLog) {
      if (auto log = InstalledCommLog()) log->SetLogViewWnd(nullptr);
    }
    current_ = -1;
  }
  IViewPage* page = GetPage(n);
  if (!page) return;
  page->OnShow();
  current_ = n;
  host_.ShowPageWindow(n, true);
}

int CTesselDeskView::ValidateCurrentPage() {
  IViewPage* page = GetPage(current_);
  // With no current page validation counts as passed (1), so CanCloseFrame goes on to save.
  return page ? page->Validate() : 1;
}

void CTesselDeskView::ApplyCurrentPage() {
  if (IViewPage* page = GetPage(current_)) page->Apply();
}

void CTesselDeskView::DiscardCurrentPage() {
  if (IViewPage* page = GetPage(current_)) page->Discard();
}

bool CTesselDeskView::IsBusy(int n) const {
  IViewPage* page = GetPage(n);
  return page && page->IsBusy();
}

// Pages are checked in this order and the first busy one decides the result; the term-param page
// reports kBusyListen.
int CTesselDeskView::GetBusyState() const {
  if (IsBusy(kPageListen)) return kBusyListen;
  if (IsBusy(kPageAuto1)) return kBusyAuto1;
  if (IsBusy(kPageAuto2)) return kBusyAuto2;
  if (IsBusy(kPageTermParam)) return kBusyListen;
  if (IsBusy(kPageManual)) return kBusyManual;
  return kBusyNone;
}

void CTesselDeskView::RefreshTargetLists() {
  for (int n : {kPageTermParam, kPageManual, kPageListen, kPageAuto1, kPageAuto2}) {
    if (IViewPage* page = GetPage(n)) page->RefreshTargetList();
  }
}

int CTesselDeskView::StopAllAndWait() { return StopAndWait(true, kStopWaitLimitMs); }

int CTesselDeskView::StopAllAndWaitNoAsk(uint32_t limit_ms) { return StopAndWait(false, limit_ms); }

int CTesselDeskView::StopAndWait(bool ask, uint32_t limit_ms) {
  // Nothing busy returns 1 at once without asking. The listen page's exit flag is read and
  // cleared; when it was set, the question is skipped.
  if (GetBusyState() == kBusyNone) return 1;
  IViewPage* listen = GetPage(kPageListen);
  const int exiting = listen ? listen->ExitFlag() : 0;
  if (listen) listen->ClearExitFlag();
  if (ask && !exiting) {
    // Any answer but Yes returns 0 with nothing stopped.
    if (QuietMessageBoxText(UiText(kStrStopToContinue), MB_YESNO | MB_ICONQUESTION, IDYES) != IDYES)
      return 0;
    host_.PumpMessages(0);
  }

  if (IsBusy(kPageListen)) pages_[kPageListen]->StopAll();
  if (IsBusy(kPageAuto1)) pages_[kPageAuto1]->AbortAll();
  if (IsBusy(kPageAuto2)) pages_[kPageAuto2]->AbortAll();
  if (IsBusy(kPageManual)) pages_[kPageManual]->AbortAll();
  if (IsBusy(kPageTermParam)) pages_[kPageTermParam]->StopAll();

  IViewPage* launcher = GetPage(kPageLauncher);
  // While waiting, the close item and the launcher's exit button are greyed and stopping_ is 1, so
  // EnableCloseBox leaves them alone until they are restored below.
  host_.EnableCloseItem(false);
  if (launcher) launcher->EnableExitButton(false);
  stopping_ = 1;
  host_.SetWaitCursor(true);

  // The result is not used: 1 is returned even when pages are still busy after the limit.
  WaitUntilIdle(limit_ms);

  host_.EnableCloseItem(true);
  if (launcher) launcher->EnableExitButton(true);
  host_.SetWaitCursor(false);
  stopping_ = 0;
  return 1;
}

void CTesselDeskView::EnableCloseBox(int listening) {
  // Does nothing unless DisableCloseOnListening is set, nor during a stop, so the greyed state
  // StopAndWait set holds.
  if (doc_.Params().ListenParam.DisableCloseOnListening == 0 || stopping_) return;
  host_.EnableCloseItem(listening == 0);
  if (IViewPage* launcher = GetPage(kPageLauncher)) launcher->EnableExitButton(listening == 0);
}

void CTesselDeskView::ClearListenExitFlag() {
  if (IViewPage* listen = GetPage(kPageListen)) listen->ClearExitFlag();
}

void CTesselDeskView::OnDestroy(bool tell_failure) {
  if (IViewPage* manual = GetPage(kPageManual)) {
    // The program ends either way; the operator learns that the page's
    // folder, drive, target or compression did not reach the file. A page
    // that shows only the stored values loses nothing: the log says it.
    const bool changed = manual->HasChanges();
    manual->Apply();
    // A failed write is told only when tell_failure is set and the page had changes before Apply.
    doc_.SaveManualSettings({}, tell_failure && changed);
  }
  KillTimer(kScheduleTimerId);
  if (log_mailbox_) {
    if (auto log = InstalledCommLog()) log->SetViewWnd(nullptr);
    log_mailbox_.reset();
  }
  sockets_->CloseAllSockets();
}

bool CTesselDeskView::WaitUntilIdle(uint32_t limit_ms) {
  // Elapsed time uses unsigned 32-bit subtraction, so a tick wrap still gives the right
  // difference: start 0xFFFFFF00 and now 0x100 give 0x200.
  const uint32_t start = clock_.Tick32();
  for (;;) {
    // Each pass pumps once, checks for idle, tests the limit, then waits up to kStopWaitSliceMs in
    // PumpMessages.
    host_.PumpMessages(0);
    if (GetBusyState() == kBusyNone) return true;
    if (static_cast<uint32_t>(clock_.Tick32() - start) > limit_ms) return false;
    host_.PumpMessages(kStopWaitSliceMs);
  }
}

void CTesselDeskView::OnScheduleTick() {
  // The timer is stopped during the tick and rearmed at the end, so a slow scheduled start cannot
  // overlap the next tick.
  KillTimer(kScheduleTimerId);
  for (int index : {0, 1}) {
    IViewPage* page = GetAutoCommDlg(index);
    // An automatic page already waiting in run_queue_ is not queued twice.
    if (!page || std::find(run_queue_.begin(), run_queue_.end(), index) != run_queue_.end())
      continue;
    if (page->IsScheduledRunDue() == 1) run_queue_.push_back(index);
  }
  if (!run_queue_.empty()) {
    IViewPage* head = GetAutoCommDlg(run_queue_.front());
    // Only the head is tried each tick; it leaves the queue only when StartScheduledRun returns
    // nonzero, otherwise it is retried next tick and the other page waits behind it.
    if (head && head->StartScheduledRun() != 0) run_queue_.pop_front();
  }
  SetTimer(kScheduleTimerId, kScheduleTickMs);
}

std::string CTesselDeskView::LogEchoLine(const CCommLogEntry& e) {
  // One tab-separated line per entry: level character, date, time, id and text, ended by CRLF.
  return qk::strings::Printf("%c\t%s\t%s\t%s\t%s\r\n", e.level, e.date.c_str(), e.time.c_str(),
                             e.id.c_str(), e.text.c_str());
}

void CTesselDeskView::OnCommLogEntry() {
  if (!log_mailbox_) return;
  // All pending entries are taken at once, and each is passed to BroadcastLogLine as one line.
  for (const CCommLogEntry& entry : log_mailbox_->TakeAll())
    sockets_->BroadcastLogLine(LogEchoLine(entry));
}

int64_t CTesselDeskView::OnMessage(qk::Message& m) {
  switch (m.message) {
    case qk::WM_TIMER:
      if (m.wparam == kScheduleTimerId) OnScheduleTick();
      return 0;
    case WM_COMM_STATE:
      // The launcher gets the state first, then the other pages in this fixed order.
      if (IViewPage* launcher = GetPage(kPageLauncher)) launcher->OnCommState(m.wparam);
      for (int n : {kPageTermParam, kPageManual, kPageListen, kPageAuto1, kPageAuto2}) {
        if (IViewPage* page = GetPage(n)) page->OnCommState(m.wparam);
      }
      return 0;
    case WM_COMMLOG_ENTRY:
      OnCommLogEntry();
      return 0;
    case qk::WM_CLOSE:
      // The view goes with the main window, never on its own.
      return 0;
    default:
      return DefaultOnMessage(m);
  }
}

}  // namespace tesseldesk::ui
