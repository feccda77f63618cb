/*
 * Runs the listen page on top of the transfer page base. It copies the document's listen settings
 * into the page's control values and item list, checks them, stores them back, and starts
 * listening on either the stored settings or a copy holding the page's values. The document's
 * modified flag tracks unsaved edits: control handlers set it, while LoadFromSettings and a
 * successful settings write clear it. OnMessage routes the USB search timer, queued error texts,
 * disconnect notices and state messages to their handlers and passes every other message to the
 * base.
 */
#include "tesseldesk/ui/logic/listen_comm_dlg.h"

#include <algorithm>
#include <map>

#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/ui/logic/path_checks.h"
#include "tesseldesk/ui/logic/run_setting.h"
#include "tesseldesk/ui/logic/target_registration.h"
#include "tesseldesk/ui/logic/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// A folder text with the trailing '/' the page keeps; an empty text stays
// empty, so that it is refused instead of becoming the root folder.
std::string WithSlash(const std::string& folder) {
  return folder.empty() ? folder : AddBackslash(folder);
}

}  // namespace

// The private host member is an earlier base than CFileTransManagerBaseDlg, so view_page_host is
// built before its address is handed to that base. Without a given enumerator the page owns a
// CommUnitEnumerator, so units_ is never null afterwards.
CListenCommDlg::CListenCommDlg(CTesselDeskView& view, CTesselDeskDoc& doc, UnitEnumerator* units)
    : ListenPageHostMember(&view),
      CFileTransManagerBaseDlg(&view_page_host),
      view_host_(view),
      doc_(doc),
      units_(units) {
  if (units_ == nullptr) {
    own_units_ = std::make_unique<CommUnitEnumerator>();
    units_ = own_units_.get();
  }
  RegisterUiTexts();
}

CListenCommDlg::~CListenCommDlg() = default;

// An existing window is kept, so a second call creates nothing new.
bool CListenCommDlg::Create() { return handle() != 0 || CreatePageWindow("CListenCommDlg", ""); }

bool CListenCommDlg::IsBusy() const {
  // The base's test takes the page lock, which is not const.
  return const_cast<CListenCommDlg*>(this)->CFileTransManagerBaseDlg::IsBusy();
}

// ---------------------------------------------------------------- settings

void CListenCommDlg::OnCreate() {
  if (view_) view_->ShowModemCheck(doc_.Params().ListenParam.ModemMode == 1);
  LoadFromSettings();
}

void CListenCommDlg::LoadFromSettings() {
  const CParamData::CListenCommParam& p = doc_.Params().ListenParam;
  data_.AutoStartup = p.AutoStartup;
  data_.AutoSeachUSB = p.AutoSeachUSB;
  data_.ModemModeEnable = p.ModemModeEnable;
  auto_exit_ = p.AutoExitOnListening;
  FillList();
  data_.RecvDir = WithSlash(p.RecvDir);
  data_.SendDir = WithSlash(p.SendDir);
  data_.ExistSubRecvDir = p.ExistSubRecvDir;
  // A mode outside the three buttons checks none of them.
  data_.GetSameFile = p.GetSameFile >= 0 && p.GetSameFile <= 2 ? p.GetSameFile : -1;
  // Killing timer 99 first means each reload restarts the 5000 ms wait instead of leaving an older
  // one running.
  if (data_.AutoSeachUSB) {
    KillTimer(kUsbSearchTimer);
    SetTimer(kUsbSearchTimer, kUsbSearchMs);
  }
  if (view_) view_->WriteControls(data_);
  // The page now matches the stored settings, so nothing counts as unsaved.
  doc_.SetModifiedFlag(false);
}

// Rebuilds the items from the stored targets, with a row checked only when its Select is 1. This
// drops the operator's unsaved checks, so callers that must keep them save them first.
void CListenCommDlg::FillList() {
  items_.clear();
  for (const SCommTarget& t : doc_.Params().ListenParam.targets)
    items_.push_back({t, t.Select == 1});
  ShowRows();
}

void CListenCommDlg::ShowRows() {
  if (!view_) return;
  std::vector<ListenListRow> rows;
  for (const Item& item : items_)
    rows.push_back({item.target.name, PortKindLabel(item.target.head.kind), item.checked});
  view_->FillTargetList(rows);
}

bool CListenCommDlg::CheckFolder(const std::string& folder, uint32_t empty_message,
                                 uint32_t bad_message) {
  // FolderTextError gives 0 for a usable folder; otherwise it gives the message to show, either
  // empty_message or bad_message.
  if (const uint32_t error = FolderTextError(folder, empty_message, bad_message)) {
    QuietMessageBox(error, MB_OK, IDOK);
    return false;
  }
  return true;
}

int CListenCommDlg::Validate() {
  if (view_) view_->ReadControls(&data_);
  // Checks run in a fixed order: at least one checked target, then the receive folder, then the
  // send folder. Only the first failure is shown.
  if (std::none_of(items_.begin(), items_.end(), [](const Item& i) { return i.checked; })) {
    QuietMessageBox(kMsgChooseTarget, MB_OK, IDOK);
    return 0;
  }
  if (!CheckFolder(data_.RecvDir, kMsgEnterRecvFolder, kMsgBadRecvFolder)) return 0;
  if (!CheckFolder(data_.SendDir, kMsgEnterSendFolder, kMsgBadSendFolder)) return 0;
  return 1;
}

void CListenCommDlg::Store() { StoreInto(doc_.Params().ListenParam); }

void CListenCommDlg::StoreInto(CParamData::CListenCommParam& p) {
  if (view_) view_->ReadControls(&data_);
  // The controls may have been edited since LoadFromSettings, so the slash is added again. For
  // example, "recv" becomes "recv/", then its full path; if resolving fails, the text is kept as
  // typed.
  data_.RecvDir = WithSlash(data_.RecvDir);
  data_.SendDir = WithSlash(data_.SendDir);
  std::string recv, send;
  if (!GetFullFolderPath(data_.RecvDir, &recv)) recv = data_.RecvDir;
  if (!GetFullFolderPath(data_.SendDir, &send)) send = data_.SendDir;

  // Each row carries the page's check as Select before it is combined with the list that is stored
  // now.
  std::vector<SCommTarget> rows;
  for (const Item& item : items_) {
    rows.push_back(item.target);
    rows.back().Select = item.checked ? 1 : 0;
  }
  std::vector<SCommTarget> list = RebuildTargetList(rows, p.targets);

  p.AutoStartup = data_.AutoStartup;
  p.AutoSeachUSB = data_.AutoSeachUSB;
  p.ModemModeEnable = data_.ModemModeEnable;
  p.RecvDir = recv;
  p.SendDir = send;
  // No button checked (a stored mode outside them) keeps the stored mode.
  if (data_.GetSameFile >= 0) p.GetSameFile = data_.GetSameFile;
  p.ExistSubRecvDir = data_.ExistSubRecvDir;
  p.targets = std::move(list);
}

int CListenCommDlg::Save() {
  // A page that fails validation returns 0 before anything is stored or written.
  if (Validate() != 1) return 0;
  return WriteSettings() ? 1 : 0;
}

// The callback ignores its argument because Store writes into doc_.Params() itself.
bool CListenCommDlg::WriteSettings() {
  // A file that could not be written is told and leaves the changes in the
  // page only, marked as unsaved.
  return doc_.SaveSettings([this](CParamData&) { Store(); });
}

// ---------------------------------------------------------------- buttons

void CListenCommDlg::OnStartClicked() {
  // Validation comes first, so an invalid page never listens or asks to save. Answering anything
  // but Yes to the save question returns without listening.
  if (Validate() != 1) return;
  if (doc_.IsModified()) {
    if (ShowMessageBox(UiText(kStrSaveChanges), MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    if (!WriteSettings()) {
      // Told. Listening does not need the file: it runs on the page's
      // values, which stay in the page only, still marked unsaved.
      CParamData::CListenCommParam values = doc_.Params().ListenParam;
      StoreInto(values);
      StartListening(values);
      return;
    }
  }
  StartListening();
}

// Returns without waiting for the transfers to end.
void CListenCommDlg::OnStopClicked() { CFileTransManagerBaseDlg::StopAll(); }

void CListenCommDlg::OnSaveClicked() {
  // Saves only after StopAllAndWait reports with 1 that no page is busy any more.
  if (view_host_.StopAllAndWait() == 1) Save();
}

void CListenCommDlg::OnResetClicked() {
  // The order is stop, confirm, then reset in the file; the page is reloaded only after the file
  // took the reset.
  if (view_host_.StopAllAndWait() != 1) return;
  if (ShowMessageBox(UiText(kMsgResetListen), MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  // A reset the file did not take is told and did not happen: the settings
  // and the page stay as they were.
  if (!doc_.SaveSettings([](CParamData& p) { p.ResetListenCommParam(); })) return;
  LoadFromSettings();
}

void CListenCommDlg::OnTopClicked() {
  // Cancel stays on the page. Yes stops and saves. Any other answer drops the page's edits,
  // because the flag is cleared and the next show reloads from settings.
  const int answer = doc_.AskSave();
  if (answer == IDCANCEL) return;
  if (answer == IDYES) {
    if (view_host_.StopAllAndWait() != 1) return;
    // An invalid page or a refused write (told) stays, still marked
    // unsaved, so the next press asks again.
    if (Save() != 1) return;
  }
  doc_.SetModifiedFlag(false);
  // The timer is armed only while AutoSeachUSB is set, so only then is there one to kill.
  if (data_.AutoSeachUSB) KillTimer(kUsbSearchTimer);
  view_host_.ShowPage(kPageLauncher);
  WriteCommLogRes(kLogDetail, kStrTopButtonPressed);
}

void CListenCommDlg::OnBrowseClicked(bool receive_folder) {
  if (!view_) return;
  // The controls are read first so that WriteControls below does not overwrite edits made in other
  // controls.
  view_->ReadControls(&data_);
  std::string& folder = receive_folder ? data_.RecvDir : data_.SendDir;
  std::string chosen;
  if (view_->BrowseFolder(folder, &chosen) != 1) return;
  folder = AddBackslash(chosen);
  view_->WriteControls(data_);
  doc_.SetModifiedFlag(true);
}

void CListenCommDlg::OnAutoSearchUsbClicked() {
  // The check box's new value is read first. The timer is always killed and then rearmed only when
  // the box is now checked.
  if (view_) view_->ReadControls(&data_);
  doc_.SetModifiedFlag(true);
  KillTimer(kUsbSearchTimer);
  if (data_.AutoSeachUSB) SetTimer(kUsbSearchTimer, kUsbSearchMs);
}

void CListenCommDlg::OnControlEdited() { doc_.SetModifiedFlag(true); }

void CListenCommDlg::OnItemClicked(int index) {
  // A negative index or one past the last item is ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return;
  Item& item = items_[static_cast<std::size_t>(index)];
  item.checked = !item.checked;
  if (view_) view_->SetItemChecked(index, item.checked);
  doc_.SetModifiedFlag(true);
}

void CListenCommDlg::SetAllChecked(bool checked) {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    items_[i].checked = checked;
    if (view_) view_->SetItemChecked(static_cast<int>(i), checked);
  }
  doc_.SetModifiedFlag(true);
}

void CListenCommDlg::OnMenuCommand(int command) {
  switch (command) {
    case kCmdListenCheckAll:
      SetAllChecked(true);
      break;
    case kCmdListenUncheckAll:
      SetAllChecked(false);
      break;
    case kCmdListenAddWireless:
      AddTargets(kUCAddIpMode);
      break;
    case kCmdListenAddUnit:
      AddTargets(kUCAddPortMode);
      break;
    default:
      break;
  }
}

// Registration may save the settings, and its callback clears the modified flag. Afterwards the
// flag is set back to its value from before the dialog, and the earlier checks are reapplied to
// whatever rows the refresh left.
void CListenCommDlg::AddTargets(int mode) {
  if (!view_) return;
  std::vector<SCommTarget> checked_before;
  for (const Item& item : items_)
    if (item.checked) checked_before.push_back(item.target);
  const bool was_modified = doc_.IsModified();
  // The lambda captures only the document, not the page.
  CTesselDeskDoc& doc = doc_;
  if (view_->RunTargetRegistration(mode, [&doc] { doc.SetModifiedFlag(false); }))
    view_host_.RefreshTargetLists();
  doc_.SetModifiedFlag(was_modified);
  RestoreChecks(checked_before);
}

// Every item is set, so items that match nothing in checked_before end up unchecked.
void CListenCommDlg::RestoreChecks(const std::vector<SCommTarget>& checked_before) {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    items_[i].checked = WasChecked(checked_before, items_[i].target);
    if (view_) view_->SetItemChecked(static_cast<int>(i), items_[i].checked);
  }
}

// --------------------------------------------------------------- listening

void CListenCommDlg::StartListening() { StartListening(doc_.Params().ListenParam); }

// The notify window is the page's own handle, so the library's notifications arrive at OnMessage.
// The targets are copied so that turning COM ports into modems changes this run only.
// EnableCloseBox(1) is undone by EnableCloseBox(0) once the state becomes idle or ending.
void CListenCommDlg::StartListening(const CParamData::CListenCommParam& p) {
  FillRunSetting(doc_.Params(), p, setting);
  setting.notify_window = handle();
  setting.notify_message = kListenNotifyBase;
  targets = p.targets;
  // Modem mode turns the COM ports into modems for this run only.
  if (p.ModemModeEnable)
    for (SCommTarget& t : targets)
      if (t.head.kind == QKPORT_COM) t.head.kind = QKPORT_MODEM;
  run_commands = 0;
  socket_server = p.SocketServerMode;
  StartListen();
  if (view_) view_->EnableStartButton(false);
  view_host_.EnableCloseBox(1);
}

void CListenCommDlg::OnCommState(uint64_t state) {
  // last_state_ is updated even when the display does not change. A picture of 0 leaves the
  // current picture in place.
  const StateDisplay display = DisplayOfState(last_state_, state);
  last_state_ = state;
  if (!display.changes) return;
  if (view_ && display.picture != 0) view_->SetStatePicture(display.picture);
  // Idle and ending give the close box back.
  if (state == kCommStateIdle || state == kCommStateEnding) view_host_.EnableCloseBox(0);
  if (view_) view_->SetBusyLayout(display.busy);
}

void CListenCommDlg::OnUsbSearchTimer() {
  // The timer is killed on entry and rearmed only at the end. The next search is therefore counted
  // from the end of this one, and the search stops if the flag was cleared in the meantime.
  KillTimer(kUsbSearchTimer);
  CParamData& params = doc_.Params();
  std::vector<SCommTarget> found;
  bool too_many = false;
  SearchUnits(*units_, {}, found, {}, too_many);
  // Found units are merged into the document's stored listen targets, and only a result of 1
  // refills the list.
  if (MergeFoundUnits(found, params.ListenParam.targets, kSelectComAndUsb,
                      params.SysParam.DefRfPort) == 1) {
    // The operator's checks not saved yet stay on the targets that remain.
    std::map<std::string, bool> checks;
    // Checks are kept by TargetKey. A target the operator checked but has not saved stays checked,
    // while a row with no earlier key keeps the check its stored Select gives.
    for (const Item& item : items_) checks[TargetKey(item.target)] = item.checked;
    FillList();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      auto it = checks.find(TargetKey(items_[i].target));
      if (it == checks.end() || it->second == items_[i].checked) continue;
      items_[i].checked = it->second;
      if (view_) view_->SetItemChecked(static_cast<int>(i), it->second);
    }
  }
  if (data_.AutoSeachUSB) SetTimer(kUsbSearchTimer, kUsbSearchMs);
}

void CListenCommDlg::OnListenDisconnected() {
  // Exiting needs auto exit enabled and exactly one selected target in the running list; with two
  // selected targets, for example, nothing happens. A set exiting_ makes any later disconnection
  // return here.
  if (auto_exit_ == 0) return;
  const auto selected = std::count_if(targets.begin(), targets.end(),
                                      [](const SCommTarget& t) { return t.Select == 1; });
  if (selected != 1 || exiting_ != 0 || doc_.IsClosing() != 0) return;
  if (!view_host_.Host().IsMainWindowEnabled() || doc_.PopupMenuCount() > 0) return;
  exiting_ = 1;
  if (IsBusy()) CFileTransManagerBaseDlg::StopAll();
  // Reloading from settings drops the page's unsaved values and clears the modified flag before
  // the close is posted.
  LoadFromSettings();
  view_host_.Host().PostCloseMainWindow();
}

void CListenCommDlg::ShowErrTexts() {
  // Every queued text is taken. Without a view, the texts are taken and dropped.
  for (const std::string& text : TakeErrTexts())
    if (view_) view_->ShowErrText(text);
}

int64_t CListenCommDlg::OnMessage(qk::Message& m) {
  switch (m.message) {
    case qk::WM_TIMER:
      if (m.wparam == kUsbSearchTimer) {
        OnUsbSearchTimer();
        return 0;
      }
      break;
    case WM_FT_ERRTEXT:
      ShowErrTexts();
      return 0;
    case WM_FT_LISTEN_DISCONNECTED:
      OnListenDisconnected();
      return 0;
    case WM_COMM_STATE:
      // The message is treated as idle whatever it carries. Timer ids other than 99 fall through
      // to the base.
      OnCommState(kCommStateIdle);
      return 0;
    default:
      break;
  }
  return CFileTransManagerBaseDlg::OnMessage(m);
}

}  // namespace tesseldesk::ui
