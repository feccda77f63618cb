/*
 * Holds the system settings page's logic apart from its window, which it reaches only through
 * SysParamView. SysParamCore moves values between the document's CParamData and the
 * SysParamControls snapshot the window reads and writes. LoadFromSettings fills the controls,
 * StoreToSettings copies them back, and Save validates the time-outs, stores through the
 * document's SaveSettings and then lets the log-echo listener follow the saved values. The free
 * helpers convert LogFormat bits to check boxes and parse the numeric edits.
 */
#include "tesseldesk/ui/logic/sys_param_page.h"

#include <cctype>

#include "commapi/qkcomm.h"
#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/ui/logic/dialog_texts.h"
#include "tesseldesk/ui/logic/program_version.h"
#include "tesseldesk/ui/logic/remote_control.h"
#include "tesseldesk/ui/logic/socket_controller.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {

// A box is checked when its bit is clear. For example, LogFormat 0x80000001 gives date and
// separator unchecked and the other three checked.
LogFormatChecks LogFormatToChecks(int log_format) {
  // Works on the unsigned pattern, so bit 31, the separator, is tested like the others.
  const auto bits = static_cast<uint32_t>(log_format);
  LogFormatChecks checks{};
  for (size_t i = 0; i < checks.size(); ++i) checks[i] = (bits & (1u << kLogFormatBits[i])) == 0;
  return checks;
}

int ChecksToLogFormat(const LogFormatChecks& checks) {
  uint32_t bits = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    if (!checks[i]) bits |= 1u << kLogFormatBits[i];
  }
  // Bit 31 becomes the sign bit of the returned int.
  return static_cast<int>(bits);
}

std::string LogPreviewText(const LogFormatChecks& checks) {
  static constexpr const char* kColumns[4] = {"YYYYMMDD", "hhmm", "ss", "XXXXX"};
  // For example, the checks date, seconds and separator give "YYYYMMDD,ss,data1,data2,...".
  // Without the separator the same two columns give "YYYYMMDDssdata1data2...".
  const char* separator = checks[4] ? "," : "";
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    if (checks[i]) text.append(kColumns[i]).append(separator);
  }
  text.append("data1").append(separator).append("data2").append(separator).append("...");
  return text;
}

// Only outer blanks are trimmed. " -12 " gives -12, while "1 2", "+" and "12a" give nullopt.
std::optional<int64_t> ParseEditNumber(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  bool negative = false;
  if (begin < end && (text[begin] == '-' || text[begin] == '+')) negative = text[begin++] == '-';
  if (begin == end) return std::nullopt;
  int64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    // Saturate: anything this long is out of every range the page checks.
    if (value < (int64_t{1} << 40)) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// For example, "60" passes, while "061" (61), "-5" and "" fail.
bool IsTimeoutText(const std::string& text) {
  const std::optional<int64_t> v = ParseEditNumber(text);
  return v && *v >= kTimeoutMin && *v <= kTimeoutMax;
}

// The detail store is built over the document's settings, not the controls.
SysParamCore::SysParamCore(CTesselDeskView& view, CTesselDeskDoc& doc, SysParamView* page)
    : view_(view), doc_(doc), page_(page), detail_store_(doc.Params()) {}

// Only a still attached window is told to stop calling in.
SysParamCore::~SysParamCore() {
  if (page_) page_->DetachCore();
}

CParamData& SysParamCore::Params() { return doc_.Params(); }

void SysParamCore::LoadFromSettings() {
  if (!page_) return;
  const CParamData& p = Params();
  SysParamControls c;
  c.search_timeout = std::to_string(p.SysParam.SearchTimeout);
  c.comm_timeout = std::to_string(p.SysParam.CommTimeout);
  c.log_format = LogFormatToChecks(p.SysParam.LogFormat);
  c.echo_log = p.SysParam.EchoLog != 0;
  c.echo_log_port = std::to_string(p.SysParam.EchoLogPort);
  c.adjust_time = p.SysParam.AdjustTime != 0;
  c.popup_comm_state = p.SysParam.PopupCommState != 0;
  c.minimize_start = p.SysParam.MinimizeStart != 0;
  c.task_tray_icon = p.SysParam.TaskTrayIcon != 0;
  c.socket_server_mode = p.ListenParam.SocketServerMode != 0;
  c.disable_close_on_listening = p.ListenParam.DisableCloseOnListening != 0;
  c.auto_exit_on_listening = p.ListenParam.AutoExitOnListening != 0;
  c.confirm_delete = p.ManualParam.ConfirmDelete != 0;
  page_->WriteControls(c);
  // The preview reads the boxes back from the window, so it must follow WriteControls.
  UpdatePreview();
  // This comes last because WriteControls may fire change notifications that reach OnEdited and
  // set the flag.
  doc_.SetModifiedFlag(false);
}

void SysParamCore::StoreToSettings() {
  if (!page_) return;
  const SysParamControls c = page_->ReadControls();
  CParamData& p = Params();
  // Validate has passed: both edits hold numbers of 5 to 60.
  p.SysParam.SearchTimeout = static_cast<int>(ParseEditNumber(c.search_timeout).value_or(p.SysParam.SearchTimeout));
  p.SysParam.CommTimeout = static_cast<int>(ParseEditNumber(c.comm_timeout).value_or(p.SysParam.CommTimeout));
  p.SysParam.LogFormat = ChecksToLogFormat(c.log_format);
  p.SysParam.EchoLog = c.echo_log ? 1 : 0;
  // The port edit is never shown; an entry that is no number keeps the port.
  const std::optional<int64_t> port = ParseEditNumber(c.echo_log_port);
  // A number outside 0..65535, such as 70000, also leaves the port unchanged.
  if (port && *port >= 0 && *port <= 0xFFFF) p.SysParam.EchoLogPort = static_cast<int>(*port);
  p.SysParam.AdjustTime = c.adjust_time ? 1 : 0;
  p.SysParam.PopupCommState = c.popup_comm_state ? 1 : 0;
  p.SysParam.MinimizeStart = c.minimize_start ? 1 : 0;
  p.SysParam.TaskTrayIcon = c.task_tray_icon ? 1 : 0;
  p.ListenParam.AutoExitOnListening = c.auto_exit_on_listening ? 1 : 0;
  p.ListenParam.DisableCloseOnListening = c.disable_close_on_listening ? 1 : 0;
  p.ListenParam.SocketServerMode = c.socket_server_mode ? 1 : 0;
  p.ManualParam.ConfirmDelete = c.confirm_delete ? 1 : 0;
}

bool SysParamCore::CheckTimeouts(const SysParamControls& c) {
  if (IsTimeoutText(c.search_timeout) && IsTimeoutText(c.comm_timeout)) return true;
  // The close of the program validates too, which may run in quiet mode.
  QuietMessageBoxText(FormatStringResource(kStrEnterInRange, {std::to_string(kTimeoutMin), std::to_string(kTimeoutMax)}),
                      MB_OK | MB_ICONEXCLAMATION, IDOK);
  return false;
}

int SysParamCore::Validate() {
  // Without a window there is nothing to check, so the view's close steps go on.
  if (!page_) return 1;
  return CheckTimeouts(page_->ReadControls()) ? 1 : 0;
}

int SysParamCore::Save() {
  if (!page_ || !Validate()) return 0;
  CParamData& p = Params();
  // These are captured before SaveSettings stores the controls, so the listener step can see what
  // changed.
  const int old_echo = p.SysParam.EchoLog;
  const int old_port = p.SysParam.EchoLogPort;
  // Values the file does not take go back out of the settings: the
  // program runs with what is stored, and the listener follows that.
  const bool saved = doc_.SaveSettings([this](CParamData&) { StoreToSettings(); });
  // This runs whether or not the write succeeded, against p.SysParam as SaveSettings left it.
  UpdateEchoLogListener(view_.GetSocketController(), old_echo, old_port, p.SysParam);
  // Not written: the page stays, its changes marked unsaved.
  return saved ? 1 : 0;
}

void SysParamCore::UpdatePreview() {
  if (page_) page_->SetPreview(LogPreviewText(page_->ReadControls().log_format));
}

void SysParamCore::OnTopButton() {
  const int answer = doc_.AskSave();
  // An answer other than Cancel, Yes or No goes straight to the launcher.
  if (answer == IDCANCEL) return;
  // Invalid entries or a failed write keep the page.
  if (answer == IDYES && !Save()) return;
  // Nothing was stored, so clearing the flag drops the edits; OnShow reloads the controls from the
  // settings next time.
  if (answer == IDNO) doc_.SetModifiedFlag(false);
  view_.ShowPage(kPageLauncher);
  RegisterUiTexts();
  WriteCommLogRes(kLogDetail, kStrTopButtonPressed);
}

void SysParamCore::OnLogFormatClicked() {
  doc_.SetModifiedFlag(true);
  UpdatePreview();
}

void SysParamCore::OnEdited() { doc_.SetModifiedFlag(true); }

void SysParamCore::OnRegister(int mode) {
  if (!page_) return;
  // The dialog saves the settings itself. Restoring the earlier flag afterwards keeps the page's
  // own unsaved edits marked, whatever the dialog did to the flag.
  const bool modified = doc_.IsModified();
  if (page_->RunRegistration(mode)) view_.RefreshTargetLists();
  doc_.SetModifiedFlag(modified);
}

void SysParamCore::OnCheckConnection(int mode) {
  if (!page_) return;
  const SysParamControls c = page_->ReadControls();
  // The dereferences below rely on this check having just parsed both edits. The check uses the
  // edits' unsaved values, while the Name-IP port comes from the stored settings.
  if (!CheckTimeouts(c)) return;
  page_->RunConnectionCheck(mode, static_cast<int>(*ParseEditNumber(c.search_timeout)),
                            static_cast<int>(*ParseEditNumber(c.comm_timeout)),
                            Params().SysParam.NameIpQueryPort());
}

void SysParamCore::OnDetailButton() {
  if (page_) page_->RunDetailDialog(detail_store_);
}

// CVersion supplies the product name and file version, and qkcommGetVersion supplies the
// communication library version.
std::string SysParamCore::GetVersionText() {
  RegisterUiTexts();
  const CVersion version;
  return qk::strings::Printf("%s\r\n%s\r\n%s\r\nVer %s (%s)", version.GetProductName().c_str(),
                             UiText(kStrVersionLine1).c_str(), UiText(kStrVersionLine2).c_str(),
                             version.GetFileVersion().c_str(), qkcommGetVersion());
}

}  // namespace tesseldesk::ui
