/*
 * Controls one automatic-communication setting page: it edits AutoParam[index_] through three
 * sub-page controllers, saves through the document, reschedules the setting, and starts runs on
 * the file-transfer manager base it inherits. Edits flow from the sub-pages' controls into a
 * setting by ApplySetting or ApplySettingTo; WriteSetting saves them, then updates the remote
 * listener from the old RemoteStart and ListenPort. A run fills the base's setting, targets and
 * commands and calls StartConnect. The session-end callbacks set the remote result to 0 on
 * failure, and OnQuitEnd finishes the remote request once no session is busy, then may repeat in
 * test mode. Time is read through now_ and waits go through sleep_.
 */
#include "tesseldesk/ui/logic/auto_comm_page.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/ui/logic/auto_schedule.h"
#include "tesseldesk/ui/logic/remote_control.h"
#include "tesseldesk/ui/logic/run_setting.h"
#include "tesseldesk/ui/logic/socket_controller.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

constexpr int kSubPageCount = 3;
constexpr int kMaxRepeatDelayMs = 100;

}  // namespace

// The host is a private base declared first, so page_host exists before CFileTransManagerBaseDlg
// receives its address; any index other than 1 becomes 0.
CAutoCommDlg::CAutoCommDlg(int index, CTesselDeskView& view, CTesselDeskDoc& doc, const AutoCommViews& views)
    : AutoPageHostMember(&view),
      CFileTransManagerBaseDlg(&page_host),
      view_(view),
      doc_(doc),
      index_(index == 1 ? 1 : 0),
      page_view_(views.page),
      schedule_page_(doc, views.schedule),
      target_page_(doc, &view, views.targets),
      command_page_(doc, views.commands),
      now_([] { return static_cast<int64_t>(std::time(nullptr)); }),
      sleep_([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {
  RegisterUiTexts();
  // Failures of automatic runs never open message boxes.
  show_error = 0;
  CreatePageWindow("CAutoCommDlg", "");
}

// Unbind keeps the widget from calling back into this controller after it is destroyed.
CAutoCommDlg::~CAutoCommDlg() { page_view_.Unbind(); }

CParamData::CAutoCommParam& CAutoCommDlg::Setting() { return doc_.Params().AutoParam[index_]; }

// ------------------------------------------------------------ editing

void CAutoCommDlg::ShowSubPage(int tab) {
  // Out-of-range tabs are ignored and the current sub-page stays shown; current_sub_ is -1 before
  // the first call, so nothing is hidden then.
  if (tab < 0 || tab >= kSubPageCount) return;
  if (current_sub_ >= 0) page_view_.ShowSubPage(current_sub_, false);
  current_sub_ = tab;
  page_view_.ShowSubPage(tab, true);
}

void CAutoCommDlg::OnTabSelChange(int tab) { ShowSubPage(tab); }

void CAutoCommDlg::ShowSetting(int index) {
  index_ = index == 1 ? 1 : 0;
  schedule_page_.Load(index_);
  target_page_.Load(index_);
  command_page_.Load(index_);
  page_view_.SelectTab(0);
  ShowSubPage(0);
  // Outside test mode the repeat controls are left as they are.
  if (doc_.Params().TestMode == 1) page_view_.ShowTestModeControls(true);
}

void CAutoCommDlg::ApplySetting() { ApplySettingTo(Setting()); }

void CAutoCommDlg::ApplySettingTo(CParamData::CAutoCommParam& p) {
  schedule_page_.StoreInto(p, now_());
  target_page_.StoreInto(p);
  command_page_.StoreInto(p);
}

int CAutoCommDlg::ValidateSetting() {
  // Hidden mode skips every check and counts as valid.
  if (IsHiddenMode()) return 1;
  // The checks run in order and stop at the first failure: the schedule must give a positive value
  // and the targets exactly 1, and the commands' result becomes the page's result.
  if (schedule_page_.Validate() > 0 && target_page_.Validate() == 1) return command_page_.Validate();
  return 0;
}

int CAutoCommDlg::SaveSetting() {
  if (ValidateSetting() != 1) return 0;
  return WriteSetting(CTesselDeskDoc::SaveTell::kBox) ? 1 : 0;
}

bool CAutoCommDlg::WriteSetting(CTesselDeskDoc::SaveTell tell) {
  CParamData::CAutoCommParam& p = Setting();
  // RemoteStart and ListenPort are captured before the save applies the page, so the listener
  // update can compare the old and new values.
  const int old_remote = p.RemoteStart;
  const int old_port = p.ListenPort;
  // A settings file that cannot be written is told and keeps the document
  // modified and the changes in the page only, so they are asked about
  // again rather than silently lost or saved later with another page.
  if (!doc_.SaveSettings([this](CParamData&) { ApplySetting(); }, tell)) return false;
  // p refers to the document's setting, so after the save it holds the values just applied.
  UpdateRemoteListener(view_.GetSocketController(), index_, old_remote, old_port, p);
  return true;
}

void CAutoCommDlg::RefreshTargets() { target_page_.Refill(); }

void CAutoCommDlg::OnCreate() {
  ShowSetting(index_);
  // On creation the next run time is computed once from the loaded setting.
  ComputeNextRunTime();
}

void CAutoCommDlg::OnShow() { ShowSetting(index_); }

void CAutoCommDlg::OnSave() {
  if (view_.StopAllAndWait() == 1) SaveSetting();
}

void CAutoCommDlg::OnTop() {
  if (view_.StopAllAndWait() != 1) return;
  if (doc_.IsModified()) {
    const int answer = doc_.AskSave();
    // Cancel keeps the page; No goes on and drops the edits.
    if (answer == IDCANCEL) return;
    // An invalid page or a refused write (told) stays, still modified, so
    // the next press asks again.
    if (answer == IDYES && SaveSetting() == 0) return;
  }
  // Unsaved edits stay only in the controls; they are reloaded next time.
  doc_.SetModifiedFlag(false);
  // The next run is computed from the document's setting, which holds the page's edits only if
  // they were saved.
  ComputeNextRunTime();
  view_.ShowPage(kPageLauncher);
  WriteCommLogRes(kLogDetail, kStrTopButtonPressed);
}

// ------------------------------------------------------------- runs

bool CAutoCommDlg::StartRun(bool operator_start, CParamData::CAutoCommParam& p) {
  // A run in progress keeps its lists: sessions still connecting take the
  // page's command list.
  if (IsBusy()) {
    // A busy page refuses the run and posts the overall state again instead of replacing the
    // running lists.
    PostOverallState();
    return false;
  }
  FillRunSetting(doc_.Params(), p, setting);
  // Library calls stay synchronous on the session threads.
  setting.notify_window = 0;
  // Only an operator start clears notify_message; a scheduled start keeps what FillRunSetting
  // gave.
  if (operator_start) setting.notify_message = 0;
  targets = p.targets;
  commands.clear();
  // Each command of p itself gets the setting's folders and compression before it is copied, so p
  // keeps those values afterwards.
  for (CFileCmd& cmd : p.commands) {
    cmd.send_folder = p.SendDir;
    cmd.recv_folder = p.RecvDir;
    cmd.compress = p.IsCompressed;
    commands.push_back(cmd);
  }
  // Example: with two targets, both with Select 0, the run is logged as skipped with the
  // choose-target text and false is returned without connecting.
  if (std::none_of(targets.begin(), targets.end(), [](const SCommTarget& t) { return t.Select == 1; })) {
    WriteCommLog(kLogSummary, 0,
                 qk::strings::Printf(UiText(kStrRunSkipped).c_str(), index_ + 1,
                                     UiText(kMsgChooseTarget).c_str()),
                 0);
    return false;
  }
  run_commands = 1;
  StartConnect();
  // The result is whether StartConnect left a session running, so it can be false even with a
  // selected target.
  return IsBusy();
}

bool CAutoCommDlg::RunNow() {
  if (ValidateSetting() != 1) return false;
  bool saved = true;
  if (doc_.IsModified()) {
    // Asked through the quiet-mode box (a remote start in quiet mode answers
    // Yes unseen); a refused write is told the same way.
    if (QuietMessageBox(kStrSaveChanges, MB_YESNO | MB_ICONQUESTION, IDYES) != IDYES) return false;
    saved = WriteSetting(CTesselDeskDoc::SaveTell::kQuietBox);
  }
  bool started = false;
  if (saved) {
    started = StartRun(true, Setting());
  } else {
    // The run does not need the file: it runs on the page's values, which
    // stay in the page only, still marked unsaved.
    CParamData::CAutoCommParam values = Setting();
    // The copy takes the page's values, so the run uses what is on screen while the document's
    // setting stays unchanged.
    ApplySettingTo(values);
    started = StartRun(true, values);
  }
  // ShowButton also enables, so the button becomes usable again when OnCommState next shows it.
  if (started) page_view_.EnableButton(kIdAutoConnectTest, false);
  return started;
}

void CAutoCommDlg::OnConnectTest() { RunNow(); }

void CAutoCommDlg::StartFromRemote() {
  // A started run answers the remote client when its last session ends; here nothing started, so
  // the result is set to 0 and the request finished at once.
  if (RunNow()) return;
  // No session will report an end: the requester hears now that nothing ran.
  ISocketController& sockets = view_.GetSocketController();
  sockets.SetRemoteResult(0);
  sockets.FinishRemoteRequest();
}

void CAutoCommDlg::OnDisconnectClicked() { CFileTransManagerBaseDlg::AbortAll(); }

void CAutoCommDlg::AbortAll() { CFileTransManagerBaseDlg::AbortAll(); }

// The base's IsBusy is not const, hence the cast.
bool CAutoCommDlg::IsBusy() const { return const_cast<CAutoCommDlg*>(this)->CFileTransManagerBaseDlg::IsBusy(); }

// ---------------------------------------------------------- schedule

void CAutoCommDlg::ComputeNextRunTime() {
  CParamData::CAutoCommParam& p = Setting();
  // The schedule fields are copied into a separate struct; only NextRunTime and OpeningDay are
  // copied back after the shared computation.
  AutoScheduleFields f;
  f.Enable = p.Enable;
  f.Cycle = p.Cycle;
  f.WhatEveryDay = p.WhatEveryDay;
  f.Week = p.Week;
  f.Day = p.Day;
  f.OpeningDay = p.OpeningDay;
  f.StartTime = p.StartTime;
  f.RemoteStart = p.RemoteStart;
  f.NextRunTime = p.NextRunTime;
  const NextRunOutcome outcome = tesseldesk::ComputeNextRunTime(index_, f, now_());
  p.NextRunTime = f.NextRunTime;
  p.OpeningDay = f.OpeningDay;
  // Any text the computation returns is logged at detail level.
  if (!outcome.log_text.empty()) WriteCommLog(kLogDetail, 0, outcome.log_text, 0);
}

void CAutoCommDlg::SkipScheduledRun(uint32_t reason, bool post_state) {
  WriteCommLog(kLogSummary, 0,
               qk::strings::Printf(UiText(kStrRunSkipped).c_str(), index_ + 1, UiText(reason).c_str()), 0);
  ComputeNextRunTime();
  if (post_state) qk::PostMessage(view_.handle(), WM_COMM_STATE, static_cast<uint64_t>(view_.GetBusyState()), 0);
}

int CAutoCommDlg::IsScheduledRunDue() {
  const CParamData::CAutoCommParam& p = Setting();
  // Disabled settings and remote-start settings are never due by schedule.
  if (p.Enable != 1 || p.RemoteStart != 0) return 0;
  switch (ClassifyRunTime(p.NextRunTime, now_())) {
    case RunWindow::kDue: {
      if (view_.GetBusyState() == kBusyListen) {
        SkipScheduledRun(kStrReasonListening, true);
        return 0;
      }
      // Example: a due setting while the view shows kPageManual is logged as manual and
      // rescheduled; only the launcher and log pages let it run, and any other page counts as
      // editing.
      const int page = view_.CurrentPageNumber();
      if (page == kPageManual) {
        SkipScheduledRun(kStrReasonManual, true);
        return 0;
      }
      if (page == kPageLauncher || page == kPageLog) return 1;
      SkipScheduledRun(kStrReasonEditing, true);
      return 0;
    }
    case RunWindow::kMissed:
      SkipScheduledRun(kStrReasonMissed, true);
      return 0;
    default:
      return 0;
  }
}

// Gives 1 when the due run was dealt with, started or skipped, and 0 only while the view is busy
// with something other than listening.
int CAutoCommDlg::StartScheduledRun() {
  const int page = view_.CurrentPageNumber();
  if (page != kPageLauncher && page != kPageLog) {
    SkipScheduledRun(kStrReasonEditing, false);
    return 1;
  }
  const int busy = view_.GetBusyState();
  if (busy == kBusyListen) {
    SkipScheduledRun(kStrReasonListening, true);
    return 1;
  }
  if (busy != kBusyNone) return 0;  // tried again at the next tick
  StartRun(false, Setting());
  // The next run is computed after the start, whether or not StartRun started a session.
  ComputeNextRunTime();
  return 1;
}

// ------------------------------------------------------- run's end

bool CAutoCommDlg::SessionFailed(CFileTransThread* session, int result) {
  if (result != QKCOMM_OK) return true;
  // Without a session object only the result code decides.
  if (session == nullptr) return false;
  // A failed command counts even when a later one of the list succeeded.
  std::vector<CFileCmd> done;
  session->GetCommandResults(&done);
  // Example: a session with result QKCOMM_OK whose second of three commands has done 0 counts as
  // failed.
  return std::any_of(done.begin(), done.end(), [](const CFileCmd& c) { return c.done == 0; });
}

void CAutoCommDlg::OnConnectEnd(uint64_t session_id, int result) {
  // Only a failed connect of a session found here sets the remote result to 0; the base's handler
  // runs either way.
  if (result != QKCOMM_OK && FindSession(session_id) != nullptr) view_.GetSocketController().SetRemoteResult(0);
  CFileTransManagerBaseDlg::OnConnectEnd(session_id, result);
}

void CAutoCommDlg::OnDisconnectEnd(uint64_t session_id, int result) {
  if (auto s = FindSession(session_id); s != nullptr && SessionFailed(s.get(), result))
    view_.GetSocketController().SetRemoteResult(0);
  CFileTransManagerBaseDlg::OnDisconnectEnd(session_id, result);
}

int CAutoCommDlg::RepeatDelayMs(const std::string& text) {
  const long long n = LeadingNumber(text);
  // The number is clamped to 32 bits and compared unsigned, so negatives count as huge: "50" gives
  // 50, "250" gives 100, "-5" gives 100, "0" gives 0.
  const int32_t value = static_cast<int32_t>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
  return static_cast<uint32_t>(value) < static_cast<uint32_t>(kMaxRepeatDelayMs) ? value : kMaxRepeatDelayMs;
}

void CAutoCommDlg::OnQuitEnd(uint64_t session_id, int result) {
  // The base handles the session end first, so IsBusy below tells whether any session remains.
  CFileTransManagerBaseDlg::OnQuitEnd(session_id, result);
  // The run ends with the end of its last session.
  if (IsBusy()) return;
  // The remote request is finished at the end of every run, whatever started it.
  view_.GetSocketController().FinishRemoteRequest();
  if (doc_.Params().TestMode != 1 || !page_view_.IsRepeatChecked()) return;
  const int delay = RepeatDelayMs(page_view_.RepeatDelayText());
  if (delay != 0) {
    // A nonzero delay first pumps pending messages and then sleeps on the UI thread; the next run
    // goes through the connect-test path, which validates again and may ask about saving.
    page_host.PumpMessages();
    sleep_(delay);
  }
  OnConnectTest();
}

// ----------------------------------------------------------- display

void CAutoCommDlg::OnCommState(uint64_t state) {
  // A state that is not accepted leaves last_state_ unchanged, so the next state is compared with
  // the same earlier value.
  const StateDisplay display = AutoDisplayOfState(last_state_, state);
  if (!display.changes) return;  // listening shown only right after a start
  if (display.picture != 0) page_view_.ShowStatePicture(display.picture);
  // Exactly one of connect-test and disconnect is shown, chosen by busy.
  page_view_.ShowButton(kIdAutoConnectTest, !display.busy);
  page_view_.ShowButton(kIdAutoDisconnect, display.busy);
  last_state_ = state;
}

void CAutoCommDlg::OnTransErrText() {
  // Each taken text gets its own error window.
  for (const std::string& text : TakeErrTexts()) page_view_.ShowTransErrText(text);
}

int64_t CAutoCommDlg::OnMessage(qk::Message& m) {
  switch (m.message) {
    case WM_FT_ERRTEXT:
      OnTransErrText();
      return 0;
    case WM_COMM_STATE:
      // A plain WM_COMM_STATE message is handled as idle, whatever its parameters.
      OnCommState(kCommStateIdle);
      return 0;
    default:
      return CFileTransManagerBaseDlg::OnMessage(m);
  }
}

}  // namespace tesseldesk::ui
