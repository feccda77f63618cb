/*
 * Drives the launcher window. It builds the three status rows (listening, automatic settings 1 and
 * 2) from the host's busy state and settings, and it turns button clicks into page switches. Where
 * a button's table entry says so, a click first asks the host to stop running work, then shows the
 * page and writes a detail line to the communication log. The view is optional: the status is kept
 * even when none is attached.
 */
#include "tesseldesk/ui/logic/launcher_controller.h"

#include <ctime>
#include <limits>

#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

enum : uint32_t {
  kStrNotSetUp = 6000,
  kStrCommunicating = 6001,
  kStrNotCommunicating = 6002,
  kStrNextRun = 6003,
  kStrRemoteListening = 6004,
  kStrRemoteNotListening = 6005,
  kStrListening = 6006,
  kStrNotListening = 6007,
  kStrListenClicked = 9044,
  kStrAutoClicked = 9045,
  kStrSysParamClicked = 9047,
  kStrTermSetClicked = 9048,
  kStrManualClicked = 9049,
  kStrExitClicked = 9050,
  kStrLogViewClicked = 9116,
};

// When a page button may switch pages.
enum class Stop {
  kAsk,            // only after StopAllAndWait agreed
  kUnlessListen,   // at once while listening, else as kAsk
  kNever,          // nothing is stopped; the click is logged before the switch
};

struct PageButton {
  int id;
  int page;
  uint32_t log;
  Stop stop;
};

// Both automatic pages log the same click text, and only the log button switches pages without
// stopping anything.
constexpr PageButton kPageButtons[] = {
    {kLauncherSysParamButton, kPageSysParam, kStrSysParamClicked, Stop::kAsk},
    {kLauncherTermSetButton, kPageTermParam, kStrTermSetClicked, Stop::kAsk},
    {kLauncherManualButton, kPageManual, kStrManualClicked, Stop::kAsk},
    {kLauncherListenButton, kPageListen, kStrListenClicked, Stop::kUnlessListen},
    {kLauncherAuto1Button, kPageAuto1, kStrAutoClicked, Stop::kAsk},
    {kLauncherAuto2Button, kPageAuto2, kStrAutoClicked, Stop::kAsk},
    {kLauncherLogButton, kPageLog, kStrLogViewClicked, Stop::kNever},
};

// CR LF and "次回 ..." of a next run time in local time; "" for a time that
// does not convert (a schedule that gives no run).
std::string NextRunLine(int64_t next_run_time) {
  // The next run time is 64-bit; a value outside time_t's range, or one localtime_r cannot
  // convert, gives no line rather than a wrong date.
  if (next_run_time < std::numeric_limits<std::time_t>::min() ||
      next_run_time > std::numeric_limits<std::time_t>::max())
    return "";
  const auto t = static_cast<std::time_t>(next_run_time);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return "";
  // The UI text is the format string for the local time.
  return qk::strings::StrftimeMsvc(UiText(kStrNextRun), tm);
}

// A detail line of UI text `id` (terminal id 0, code 0).
void LogClick(uint32_t id) { WriteCommLog(kLogDetail, 0, UiText(id), 0); }

}  // namespace

LauncherController::LauncherController(ILauncherHost& host, const ISocketController* sockets)
    : host_(host), sockets_(sockets) {}

std::string LauncherController::AutoText(int index, bool remote_listener) const {
  const CParamData::CAutoCommParam& a = host_.Settings()->AutoParam[index];
  // Any Enable value other than 1 counts as not set up.
  if (a.Enable != 1) return UiText(kStrNotSetUp);
  if (remote_listener && a.RemoteStart == 1) {
    // Without a socket controller, the port is always shown as not listening.
    const bool open = sockets_ != nullptr && sockets_->IsListening(a.ListenPort, kSocketKindRemote, index);
    return qk::strings::Printf(UiText(open ? kStrRemoteListening : kStrRemoteNotListening).c_str(), a.ListenPort);
  }
  return UiText(kStrNotCommunicating) + NextRunLine(a.NextRunTime);
}

void LauncherController::RefreshStatus() {
  // Row 0 is listening; rows 1 and 2 are automatic settings 0 and 1.
  const LauncherStatus running{UiText(kStrCommunicating), true, kRunningColor};
  const bool settings = host_.Settings() != nullptr;
  switch (host_.GetBusyState()) {
    case kBusyNone:
      status_[0] = {UiText(kStrNotListening), false, kWhite};
      // Without settings, the automatic rows keep their previous texts.
      if (settings)
        for (int i = 0; i < 2; ++i) status_[1 + i] = {AutoText(i, true), false, kWhite};
      break;
    // Only the running row changes; the other rows keep what the last idle or listening refresh
    // wrote.
    case kBusyAuto1:
      status_[1] = running;
      break;
    case kBusyAuto2:
      status_[2] = running;
      break;
    case kBusyListen:
      // The schedule texts only: a remote-started setting shows its next run too.
      status_[0] = {UiText(kStrListening), true, kRunningColor};
      if (settings)
        for (int i = 0; i < 2; ++i) status_[1 + i] = {AutoText(i, false), false, kWhite};
      break;
    default:  // the manual page runs: everything stays
      break;
  }
  if (view_ != nullptr) view_->ShowStatus(status_);
}

void LauncherController::EnableExitButton(bool enable) {
  if (view_ != nullptr) view_->EnableExitButton(enable);
}

void LauncherController::OnClicked(int control_id) {
  if (control_id == kLauncherExitButton) {
    LogClick(kStrExitClicked);
    host_.CloseMainWindow();
    return;
  }
  for (const PageButton& b : kPageButtons) {
    if (b.id != control_id) continue;
    switch (b.stop) {
      case Stop::kNever:
        LogClick(b.log);
        host_.ShowPage(b.page);
        return;
      case Stop::kUnlessListen:
        // While already listening, the listen page opens without stopping anything; otherwise a
        // StopAllAndWait result other than 1 cancels the switch.
        if (host_.GetBusyState() != kBusyListen && host_.StopAllAndWait() != 1) return;
        break;
      case Stop::kAsk:
        if (host_.StopAllAndWait() != 1) return;
        break;
    }
    // Buttons that stop work switch first and log afterwards; a control id not in the table does
    // nothing.
    host_.ShowPage(b.page);
    LogClick(b.log);
    return;
  }
}

std::string LauncherController::VersionLine(const std::string& file_version, const std::string& library_version) {
  return qk::strings::Printf("Version %s (%s)  ", file_version.c_str(), library_version.c_str());
}

}  // namespace tesseldesk::ui
