/*
 * Runs the commands sub-page of an automatic setting: it keeps a working copy of the setting's
 * command list in commands_, shows it through the view and edits it by dialog, deletion, moves and
 * dropped files. Load copies the list and the retry, stop-on-error and compression controls from
 * the document and clears the modified flag; each later edit sets it again. StoreInto writes the
 * controls and the working list back into a setting. A dropped file becomes a send or receive
 * command according to which transfer folder it lies below.
 */
#include "tesseldesk/ui/logic/auto_command_page.h"

#include <strings.h>

#include <algorithm>
#include <climits>

#include "platform/string_table.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/ui/logic/command_dialogs.h"
#include "tesseldesk/ui/logic/path_checks.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

constexpr uint32_t kMsgOutOfRangeText = 7003;  // "%1～%2の範囲で入力してください。"

// Only the first two characters are compared, case-insensitively, so "3:" and "4:x" match while
// "3" does not.
bool FromLogDrive(const std::string& remote) {
  return remote.size() >= 2 && (strncasecmp(remote.c_str(), "3:", 2) == 0 || strncasecmp(remote.c_str(), "4:", 2) == 0);
}

}  // namespace

std::array<std::string, 3> AutoCommandRowTexts(const CFileCmd& cmd) {
  std::array<std::string, 3> row = CommandRowTexts(cmd);
  // Receive commands whose remote name is on drive 3 or 4 show an empty third column.
  if (cmd.code == kCmdReceive && FromLogDrive(cmd.RemoteFileName)) row[2].clear();
  return row;
}

DroppedFile ClassifyDroppedFile(const std::string& path, const std::string& send_dir, const std::string& recv_dir) {
  // The send folder is tried first, so a file below both folders becomes a send.
  if (!send_dir.empty()) {
    if (auto rel = PathBelowFolder(path, send_dir)) return {DroppedFile::kSend, *rel};
  }
  if (!recv_dir.empty()) {
    if (auto rel = PathBelowFolder(path, recv_dir)) return {DroppedFile::kReceive, *rel};
  }
  return {};
}

CFileCmd CommandForDroppedFile(const DroppedFile& file) {
  CFileCmd cmd;
  cmd.code = file.kind == DroppedFile::kReceive ? kCmdReceive : kCmdSend;
  std::string term = file.relative;
  // Example: relative "a/b.txt" gives remote "2:\a\b.txt" and local "a/b.txt".
  std::replace(term.begin(), term.end(), '/', '\\');
  cmd.RemoteFileName = "2:\\" + term;
  cmd.LocalFileName = file.relative;
  return cmd;
}

void CAutoSelFileDlg::ShowRows() {
  std::vector<std::array<std::string, 3>> rows;
  rows.reserve(commands_.size());
  for (const CFileCmd& c : commands_) rows.push_back(AutoCommandRowTexts(c));
  view_.ShowRows(rows);
}

void CAutoSelFileDlg::Load(int index) {
  index_ = index == 1 ? 1 : 0;
  const CParamData::CAutoCommParam& p = doc_.Params().AutoParam[index_];
  view_.WriteControls({std::to_string(p.RetryCount), p.StopOnErr != 0, p.IsCompressed != 0});
  commands_ = p.commands;
  ShowRows();
  // Loading counts as unmodified, since the controls now match the document.
  doc_.SetModifiedFlag(false);
}

int CAutoSelFileDlg::Validate() {
  const long long retry = LeadingNumber(view_.ReadControls().retry);
  // Example: "7" passes; "11" or "-1" shows the 0～10 range message and gives 0.
  if (retry >= 0 && retry <= 10) return 1;
  ShowMessageBox(qk::strings::FormatPositional(UiText(kMsgOutOfRangeText), {"0", "10"}), MB_OK | MB_ICONEXCLAMATION);
  return 0;
}

void CAutoSelFileDlg::Store() { StoreInto(doc_.Params().AutoParam[index_]); }

void CAutoSelFileDlg::StoreInto(CParamData::CAutoCommParam& p) {
  const AutoCommandControls c = view_.ReadControls();
  // The retry text is clamped only to the int range here; the 0-10 range is kept by Validate
  // alone.
  p.RetryCount = static_cast<int>(std::clamp<long long>(LeadingNumber(c.retry), INT_MIN, INT_MAX));
  p.StopOnErr = c.stop_on_err ? 1 : 0;
  p.IsCompressed = c.compressed ? 1 : 0;
  p.commands = commands_;
}

CommandDialogFolders CAutoSelFileDlg::Folders() const {
  const CParamData::CAutoCommParam& p = doc_.Params().AutoParam[index_];
  return {p.SendDir, p.LoadedExistSubSendDir, p.RecvDir, p.LoadedExistSubRecvDir};
}

bool CAutoSelFileDlg::RunDialog(CFileCmd* cmd) {
  if (!view_.EditCommand(cmd, Folders())) return false;
  doc_.SetModifiedFlag(true);
  return true;
}

void CAutoSelFileDlg::OnAdd() {
  // Add does nothing once the list holds kMaxAutoCommands.
  if (commands_.size() >= kMaxAutoCommands) return;
  CFileCmd cmd;
  if (!RunDialog(&cmd)) return;
  commands_.push_back(cmd);
  ShowRows();
}

void CAutoSelFileDlg::OnEdit() {
  const int row = view_.SelectedRow();
  if (row < 0 || row >= static_cast<int>(commands_.size())) return;
  // The dialog edits a copy, so a cancelled dialog leaves the row unchanged; the row is selected
  // again either way.
  CFileCmd cmd = commands_[row];
  if (RunDialog(&cmd)) {
    commands_[row] = cmd;
    ShowRows();
  }
  view_.SelectRow(row);
}

void CAutoSelFileDlg::OnDelete() {
  const int row = view_.SelectedRow();
  if (row < 0 || row >= static_cast<int>(commands_.size())) return;
  commands_.erase(commands_.begin() + row);
  doc_.SetModifiedFlag(true);
  ShowRows();
  const int count = static_cast<int>(commands_.size());
  // After the last row is deleted the new last row is selected; an emptied list selects -1.
  view_.SelectRow(row < count ? row : count - 1);
}

void CAutoSelFileDlg::Swap(int row, int other) {
  std::swap(commands_[row], commands_[other]);
  doc_.SetModifiedFlag(true);
  ShowRows();
  view_.SelectRow(other);
}

void CAutoSelFileDlg::OnMoveUp() {
  const int row = view_.SelectedRow();
  // The first row cannot move up; a selection of -1 does nothing.
  if (row > 0 && row < static_cast<int>(commands_.size())) Swap(row, row - 1);
}

void CAutoSelFileDlg::OnMoveDown() {
  const int row = view_.SelectedRow();
  // The last row cannot move down.
  if (row >= 0 && row + 1 < static_cast<int>(commands_.size())) Swap(row, row + 1);
}

void CAutoSelFileDlg::OnCompressClicked(bool checked) {
  // Declining the question unticks the box; the page is marked modified either way.
  if (checked && ShowMessageBox(UiText(kMsgCompressQuestion), MB_YESNO | MB_ICONQUESTION) != IDYES)
    view_.SetCompressCheck(false);
  doc_.SetModifiedFlag(true);
}

void CAutoSelFileDlg::OnEdited() { doc_.SetModifiedFlag(true); }

void CAutoSelFileDlg::OnDropFiles(const std::vector<std::string>& paths) {
  const CParamData::CAutoCommParam& p = doc_.Params().AutoParam[index_];
  for (const std::string& path : paths) {
    // Once the list is full the remaining paths are ignored without a message.
    if (commands_.size() >= kMaxAutoCommands) break;
    if (CheckFolder(path) != 0) continue;  // existing files only
    const DroppedFile file = ClassifyDroppedFile(path, p.SendDir, p.RecvDir);
    if (file.kind == DroppedFile::kElsewhere) {
      ShowMessageBox(UiText(kMsgNotInTransferFolder), MB_OK | MB_ICONEXCLAMATION);
      continue;
    }
    CFileCmd cmd = CommandForDroppedFile(file);
    // A cancelled dialog drops that file and goes on with the next.
    if (!RunDialog(&cmd)) continue;
    commands_.push_back(cmd);
    ShowRows();
  }
}

}  // namespace tesseldesk::ui
