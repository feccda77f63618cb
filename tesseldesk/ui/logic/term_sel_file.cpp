/*
 * Keeps a page-local copy of the terminal-setup command list, retry count and stop-on-error flag:
 * Load fills it, the handlers edit it and mark the document modified, and only Store writes it
 * back to the settings. The send folder lives only in the view's control; Store and Folders turn
 * its text into a full path through FolderFromControl. Validate calls the refusal hook before each
 * message, so the tab is in front when the message and focus appear.
 */
#include "tesseldesk/ui/logic/term_sel_file.h"

#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/ui/logic/dialog_texts.h"
#include "tesseldesk/ui/logic/path_checks.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

enum : uint32_t {
  kMsgOutOfRange = 7003,
  kMsgBadSendFolder = 7030,
  kMsgNoSendFolder = 7031,
};
// The upper bound of RetryCount, also shown as the "10" of message 7003.
constexpr int kMaxRetryCount = 10;

}  // namespace

// Rebuilds every row from commands_, so list row indexes always equal command indexes, which the
// handlers rely on.
void TermSelFileController::ShowRows() {
  std::vector<std::array<std::string, 3>> rows;
  for (const CFileCmd& cmd : commands_) rows.push_back(CommandRowTexts(cmd));
  view_.ShowRows(rows);
}

void TermSelFileController::Load() {
  const auto& p = doc_.TermSetParam();
  retry_count_ = p.RetryCount;
  stop_on_err_ = p.StopOnErr;
  view_.WriteFolder(AddBackslash(p.SendDir));
  commands_ = p.commands;
  ShowRows();
  doc_.SetModifiedFlag(false);
}

bool TermSelFileController::Validate() {
  const std::string folder = view_.ReadFolder();
  if (retry_count_ < 0 || retry_count_ > kMaxRetryCount) {
    if (on_refusal_) on_refusal_();
    ShowMessageBox(FormatStringResource(kMsgOutOfRange, {"0", std::to_string(kMaxRetryCount)}),
                   MB_OK | MB_ICONEXCLAMATION);
    return false;
  }
  std::string full;
  uint32_t message = 0;
  // The empty case is checked first so GetFullFolderPath never sees an empty folder.
  if (folder.empty()) message = kMsgNoSendFolder;
  else if (!GetFullFolderPath(folder, &full)) message = kMsgBadSendFolder;
  if (message == 0) return true;
  if (on_refusal_) on_refusal_();
  ShowErrorMessage(message);
  view_.FocusControl(kIdcSendFolder);
  return false;
}

std::string TermSelFileController::FolderFromControl() {
  const std::string folder = AddBackslash(view_.ReadFolder());
  std::string full;
  // When GetFullFolderPath fails, the text with its trailing separator is returned as typed, so
  // Store still writes the folder.
  return GetFullFolderPath(folder, &full) ? full : folder;
}

CommandDialogFolders TermSelFileController::Folders() {
  CommandDialogFolders folders;
  // An empty control leaves send_dir at its default.
  if (!view_.ReadFolder().empty()) folders.send_dir = AddBackslash(FolderFromControl());
  folders.send_sub = doc_.TermSetParam().ExistSubSendDir;
  return folders;
}

void TermSelFileController::Store() {
  auto& p = doc_.TermSetParam();
  p.SendDir = FolderFromControl();
  p.RetryCount = retry_count_;
  p.StopOnErr = stop_on_err_;
  p.commands = commands_;
  // Derived from the stored SendDir, so the receive folder always follows the send folder.
  p.RecvDir = AddBackslash(p.SendDir) + "Recv/";
}

void TermSelFileController::OnAdd() {
  // A list already at kMaxSetupCommands (32) silently ignores Add.
  if (commands_.size() >= kMaxSetupCommands) return;
  CFileCmd cmd;
  if (!view_.EditCommand(&cmd, Folders())) return;
  commands_.push_back(cmd);
  ShowRows();
  doc_.SetModifiedFlag(true);
}

void TermSelFileController::OnEdit() {
  const int row = view_.SelectionMark();
  // No selection (-1) or a stale row past the end does nothing.
  if (row < 0 || row >= static_cast<int>(commands_.size())) return;
  CFileCmd cmd = commands_[row];
  if (!view_.EditCommand(&cmd, Folders())) return;
  commands_[row] = cmd;
  ShowRows();
  doc_.SetModifiedFlag(true);
  view_.SelectRow(row);
}

void TermSelFileController::OnDelete() {
  const int row = view_.SelectionMark();
  if (row < 0 || row >= static_cast<int>(commands_.size())) return;
  commands_.erase(commands_.begin() + row);
  ShowRows();
  doc_.SetModifiedFlag(true);
  const int count = static_cast<int>(commands_.size());
  // Selects the row that moved into the deleted place, or the new last row, for example deleting
  // row 2 of 3 selects row 1; an empty list just gets the focus.
  if (count > 0) view_.SelectRow(row < count ? row : count - 1);
  else view_.FocusControl(kIdcCommandList);
}

// The selection follows the moved command to b.
void TermSelFileController::Swap(int a, int b) {
  std::swap(commands_[a], commands_[b]);
  ShowRows();
  doc_.SetModifiedFlag(true);
  view_.SelectRow(b);
}

void TermSelFileController::OnUp() {
  const int row = view_.SelectionMark();
  // Row 0 and no selection (-1) both fail the check.
  if (row > 0 && row < static_cast<int>(commands_.size())) Swap(row, row - 1);
}

void TermSelFileController::OnDown() {
  const int row = view_.SelectionMark();
  // The last row cannot move down.
  if (row >= 0 && row + 1 < static_cast<int>(commands_.size())) Swap(row, row + 1);
}

void TermSelFileController::OnBrowse() {
  auto chosen = view_.BrowseFolder(view_.ReadFolder());
  if (!chosen) return;
  view_.WriteFolder(AddBackslash(*chosen));
  doc_.SetModifiedFlag(true);
}

}  // namespace tesseldesk::ui
