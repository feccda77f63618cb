/*
 * Controller logic for the target sub-page of an automatic setting. rows_ is a working copy of the
 * setting's target list with Select reduced to 0 or 1; check clicks change only rows_ and the view
 * until StoreInto merges them into the stored list through RebuildTargetList. Folder texts are
 * shown with a trailing slash and stored as full paths. The sub-folder boxes are the exception:
 * clicks write them straight into the setting's Loaded flags at once.
 */
#include "tesseldesk/ui/logic/auto_target_page.h"

#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/ui/logic/path_checks.h"
#include "tesseldesk/ui/logic/target_check_list.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// A folder text with its trailing '/'. An empty text stays empty: it must
// not turn into the root folder.
std::string WithSlash(const std::string& folder) { return folder.empty() ? folder : AddBackslash(folder); }

// The full path of a checked folder text, or the text itself when it has
// none (it is then stored as typed rather than lost).
std::string FullFolder(const std::string& text) {
  // When GetFullFolderPath fails or yields an empty path, the text is returned unchanged.
  std::string full;
  return GetFullFolderPath(text, &full) && !full.empty() ? full : text;
}

void ShowMessage(uint32_t id) { ShowMessageBox(UiText(id), MB_OK | MB_ICONEXCLAMATION); }

}  // namespace

// Each view row holds the name, the port-kind label and whether Select is exactly 1.
void CAutoSetCommDlg::ShowRows() {
  std::vector<TargetRow> rows;
  rows.reserve(rows_.size());
  for (const SCommTarget& t : rows_) rows.push_back({t.name, PortKindLabel(t.head.kind), t.Select == 1});
  view_.ShowTargets(rows);
}

// Recopies the stored targets, so any unsaved check changes in rows_ are lost; any Select other
// than 1 becomes 0.
void CAutoSetCommDlg::Refill() {
  rows_ = doc_.Params().AutoParam[index_].targets;
  for (SCommTarget& t : rows_) t.Select = t.Select == 1 ? 1 : 0;
  ShowRows();
}

// A GetSameFile outside 0-2 shows no radio button (-1), and StoreInto then keeps the stored value.
void CAutoSetCommDlg::Load(int index) {
  index_ = index == 1 ? 1 : 0;
  Refill();
  CParamData::CAutoCommParam& p = doc_.Params().AutoParam[index_];
  AutoTargetControls c;
  c.recv_dir = WithSlash(p.RecvDir);
  c.send_dir = WithSlash(p.SendDir);
  c.recv_sub = p.ExistSubRecvDir != 0;
  c.send_sub = p.ExistSubSendDir != 0;
  c.same_file = p.GetSameFile >= 0 && p.GetSameFile <= 2 ? p.GetSameFile : -1;
  // The command dialog's sub-folder flags follow the boxes from here on.
  p.LoadedExistSubRecvDir = c.recv_sub ? 1 : 0;
  p.LoadedExistSubSendDir = c.send_sub ? 1 : 0;
  view_.WriteControls(c);
  doc_.SetModifiedFlag(false);
}

// At least one row must be checked. The receive folder is then checked before the send folder, and
// only the first error is shown.
int CAutoSetCommDlg::Validate() {
  const AutoTargetControls c = view_.ReadControls();
  bool any = false;
  for (const SCommTarget& t : rows_) any = any || t.Select == 1;
  if (!any) {
    ShowMessage(kMsgChooseTarget);
    return 0;
  }
  uint32_t error = FolderTextError(c.recv_dir, kMsgEnterRecvFolder, kMsgBadRecvFolder);
  if (error == 0) error = FolderTextError(c.send_dir, kMsgEnterSendFolder, kMsgBadSendFolder);
  if (error != 0) {
    ShowMessage(error);
    return 0;
  }
  return 1;
}

void CAutoSetCommDlg::Store() { StoreInto(doc_.Params().AutoParam[index_]); }

// The slash is added before the full-path lookup, so an empty text stays empty rather than
// becoming the root folder.
void CAutoSetCommDlg::StoreInto(CParamData::CAutoCommParam& p) {
  const AutoTargetControls c = view_.ReadControls();
  p.RecvDir = FullFolder(WithSlash(c.recv_dir));
  p.SendDir = FullFolder(WithSlash(c.send_dir));
  p.ExistSubRecvDir = c.recv_sub ? 1 : 0;
  p.ExistSubSendDir = c.send_sub ? 1 : 0;
  if (c.same_file >= 0) p.GetSameFile = c.same_file;
  p.targets = RebuildTargetList(rows_, p.targets);
}

// Clicks outside the rows are ignored; a valid row toggles between 0 and 1.
void CAutoSetCommDlg::OnItemClicked(int row) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return;
  SCommTarget& t = rows_[row];
  t.Select = t.Select == 1 ? 0 : 1;
  view_.SetTargetCheck(row, t.Select == 1);
  doc_.SetModifiedFlag(true);
}

// The scope object lives only while the menu is tracked, so the chosen command runs after it has
// ended.
void CAutoSetCommDlg::OnContextMenu() {
  int command = 0;
  {
    PopupMenuScope scope(doc_);
    command = view_.TrackTargetMenu();
  }
  OnMenuCommand(command);
}

void CAutoSetCommDlg::OnMenuCommand(int command) {
  switch (command) {
    case kCmdCheckAllTargets:
      SetAllChecks(true);
      break;
    case kCmdUncheckAllTargets:
      SetAllChecks(false);
      break;
    case kCmdAddWirelessTarget:
      AddTargets(true);
      break;
    case kCmdAddUnitTarget:
      AddTargets(false);
      break;
    default:
      break;
  }
}

void CAutoSetCommDlg::SetAllChecks(bool checked) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i].Select = checked ? 1 : 0;
    view_.SetTargetCheck(static_cast<int>(i), checked);
  }
  doc_.SetModifiedFlag(true);
}

// The target dialog may reload the list, so the checked rows and the modified flag are saved
// first. Afterwards the flag is restored to its earlier value, and each reloaded row is checked
// only if WasChecked finds it among the saved rows.
void CAutoSetCommDlg::AddTargets(bool wireless) {
  std::vector<SCommTarget> checked_before;
  for (const SCommTarget& t : rows_)
    if (t.Select == 1) checked_before.push_back(t);
  const bool modified = doc_.IsModified();
  if (view_.RunTargetDialog(wireless)) {
    if (app_view_ != nullptr)
      app_view_->RefreshTargetLists();
    else
      Refill();
  }
  doc_.SetModifiedFlag(modified);
  for (SCommTarget& t : rows_) t.Select = WasChecked(checked_before, t) ? 1 : 0;
  ShowRows();
}

// Cancelling changes nothing. A chosen folder gets its trailing slash, and all the controls are
// written back with it.
void CAutoSetCommDlg::OnBrowse(bool receive) {
  AutoTargetControls c = view_.ReadControls();
  std::string& folder = receive ? c.recv_dir : c.send_dir;
  std::optional<std::string> chosen = view_.BrowseFolder(folder);
  if (!chosen) return;
  folder = AddBackslash(*chosen);
  view_.WriteControls(c);
  doc_.SetModifiedFlag(true);
}

// The setting is updated straight away, before Store runs, so the command dialog sees the box's
// new state.
void CAutoSetCommDlg::OnSubFolderClicked(bool receive, bool checked) {
  CParamData::CAutoCommParam& p = doc_.Params().AutoParam[index_];
  (receive ? p.LoadedExistSubRecvDir : p.LoadedExistSubSendDir) = checked ? 1 : 0;
  doc_.SetModifiedFlag(true);
}

void CAutoSetCommDlg::OnEdited() { doc_.SetModifiedFlag(true); }

}  // namespace tesseldesk::ui
