/*
 * Drives a manual file-transfer page that shows a PC folder list and one terminal drive's list,
 * and turns button, key, rename and drop events into file commands run one at a time through the
 * transfer base. ShowStep loads the document's manual parameters into the page, and StoreInto and
 * StoreAndSave write them back; OnConnect copies them into the run setting and the target list
 * before StartConnect. Queued sends, receives and deletes start through StartNext*, and
 * OnExecuteEnd reads the session's results to start the next one or refresh the terminal list with
 * a find command, whose end re-enables the controls. OnCommState switches between the connect and
 * disconnect layouts and, when the connection ends, closes open dialogs through DialogSlot under
 * the shared dialog lock.
 */
#include "tesseldesk/ui/logic/manual_comm_dlg.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/confine.h"
#include "platform/folder_handle.h"
#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/term_names.h"
#include "tesseldesk/ui/logic/comm_state_display.h"
#include "tesseldesk/ui/logic/command_dialogs.h"
#include "tesseldesk/ui/logic/file_pattern.h"
#include "tesseldesk/ui/logic/path_checks.h"
#include "tesseldesk/ui/logic/run_setting.h"
#include "tesseldesk/ui/logic/target_check_list.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// The drive list is built from this many consecutive texts starting at kStrDriveFirst; FillDrives
// drops entry 4 or entry 5 depending on LogDriveType.
constexpr uint32_t kDriveTextCount = 6;

// On these drives sending and sending to a folder are off, and receiving may use the alternate
// mode that fetches every log file at once.
bool IsLogDrive(int drive) { return drive == 3 || drive == 4; }

// A question with Yes and No (quiet mode answers Yes, the default button).
int AskYesNo(const std::string& text) {
  // Callers compare the result with IDYES, so any other answer counts as No.
  return QuietMessageBoxText(text, MB_YESNO | MB_ICONQUESTION, IDYES);
}

// An OK-only notice; its result is ignored.
void Tell(const std::string& text) { QuietMessageBoxText(text, MB_OK, IDOK); }

// The system's text of a failed file operation on `name`.
void TellSystemError(const std::string& name, int error) {
  char buffer[256];
  // Assigning the result to a pointer needs the GNU form of strerror_r, which may return a static
  // string instead of filling buffer, so the returned pointer is used rather than buffer.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  Tell(name + "\n" + text);
}

bool IsBlank(char c) {
  // The same six characters that isspace accepts in the C locale, with no dependence on the
  // current locale.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string TrimRight(std::string s) {
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  return s;
}

std::string Trim(const std::string& s) {
  // Example: "  a b \t" skips two leading blanks, then TrimRight drops " \t", giving "a b"; an
  // all-blank string ends with first == size, and substr(size) is empty.
  std::size_t first = 0;
  while (first < s.size() && IsBlank(s[first])) ++first;
  return TrimRight(s.substr(first));
}

bool EndsWithNoCase(const std::string& s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // Bytes are compared after tolower; the cast to unsigned char keeps UTF-8 bytes above 127 from
    // reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) !=
        std::tolower(static_cast<unsigned char>(tail[i])))
      return false;
  }
  return true;
}

// In UTF-8 a '\' byte is always the character itself.
bool IsFolderEntry(const std::string& name) { return !name.empty() && name.back() == '\\'; }

}  // namespace

// ------------------------------------------------------------ helpers

void DialogSlot::Publish(Poster poster) {
  // Publishing a null poster clears the slot, so IsOpen turns false.
  std::lock_guard<std::mutex> lock(lock_);
  poster_ = std::move(poster);
}

void DialogSlot::PostAndForget(uint32_t message) {
  std::lock_guard<std::mutex> lock(lock_);
  // The slot is cleared under the same lock, so a dialog gets at most one close message however
  // many times this is called.
  if (poster_) poster_(message);
  poster_ = nullptr;
}

bool DialogSlot::IsOpen() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<bool>(poster_);
}

std::string MapApplicationName(const std::string& term_path) {
  const bool xho = EndsWithNoCase(term_path, ".xho");
  // compare(0, 2, ...) also works on strings shorter than two bytes; it simply does not match.
  const bool mot = term_path.compare(0, 2, "0:") == 0 && EndsWithNoCase(term_path, ".MOT");
  if (!xho && !mot) return term_path;
  // Both tails are four bytes long, so this drops exactly the extension: "1:\DIR\P.xho" becomes
  // "1:\DIR\P.APP", "0:\A.mot" becomes "0:\A.APP", and "1:\A.MOT" is returned unchanged.
  return term_path.substr(0, term_path.size() - 4) + ".APP";
}

std::string JoinTermPath(const std::string& folder, const std::string& name) {
  // "\" plus "A.TXT" gives "\A.TXT", and "\DIR" plus "A.TXT" gives "\DIR\A.TXT"; an empty folder
  // is not a folder entry, so it also yields "\A.TXT".
  if (IsFolderEntry(folder)) return folder + name;
  return folder + "\\" + name;
}

// ------------------------------------------------------------ the page

CManualCommDlg::CManualCommDlg(CTesselDeskView* view, CTesselDeskDoc& doc, ManualCommView& widget)
    : ViewPageHost(view),
      CFileTransManagerBaseDlg(static_cast<ViewPageHost*>(this)),
      view_(view),
      doc_(doc),
      widget_(widget) {
  // The texts are registered first because FillDrives reads them through UiText.
  RegisterUiTexts();
  CreatePageWindow("CManualCommDlg", "manual");
  // The fixed part: the drive list, the idle layout, and no transfer
  // before the first connection.
  FillDrives();
  DisableFileControls();
  widget_.SetStatePicture(kPictureIdle);
  widget_.ShowControl(kMcDisconnectButton, false);
  widget_.EnableControl(kMcDisconnectButton, false);
  // DisableFileControls also turned the drive list off, so it is turned back on here for the idle
  // page.
  widget_.EnableControl(kMcDriveCombo, true);
}

// The widget is told while the logic's members are still intact, so it stops calling in before
// they are destroyed.
CManualCommDlg::~CManualCommDlg() { widget_.LogicGone(); }

CParamData& CManualCommDlg::Params() { return doc_.Params(); }

int64_t CManualCommDlg::LastState() {
  // Read under the same lock that OnCommState holds while writing the value.
  std::lock_guard<std::mutex> lock(dialog_mu_);
  return last_state_;
}

bool CManualCommDlg::IsBusy() const {
  // Calls the transfer base's IsBusy through a non-const this, because this override is const.
  return const_cast<CManualCommDlg*>(this)->CFileTransManagerBaseDlg::IsBusy();
}

// ------------------------------------------------------------ settings

void CManualCommDlg::ReadControls() { compress_ = widget_.CompressChecked(); }

// Only the folder text and the checkbox are written; the target and drive lists are set by
// FillTargets and SelectDrive.
void CManualCommDlg::WriteControls() {
  widget_.SetFolderText(folder_);
  widget_.SetCompressChecked(compress_);
}

int CManualCommDlg::ChosenEntry(const std::vector<SCommTarget>& targets) {
  // Example: Select values {0,1,1} give 2, {0,0} give 0, and an empty list gives -1.
  int chosen = targets.empty() ? -1 : 0;
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (targets[i].Select == 1) chosen = static_cast<int>(i);
  return chosen;
}

void CManualCommDlg::FillTargets() {
  // A copy is kept; StoreInto later finds each of these entries in a settings block through
  // FindListedTarget.
  entries_ = Params().ManualParam.targets;
  std::vector<std::string> texts;
  for (const SCommTarget& t : entries_) {
    const std::string label = PortKindLabel(t.head.kind);
    // An empty kind label shows the bare name, otherwise "name (label)".
    texts.push_back(label.empty() ? t.name
                                  : qk::strings::Printf("%s (%s)", t.name.c_str(), label.c_str()));
  }
  widget_.SetTargetEntries(texts, ChosenEntry(entries_));
}

void CManualCommDlg::FillDrives() {
  const int log_drive_type = Params().SysParam.LogDriveType;
  drive_entries_.clear();
  for (uint32_t i = 0; i < kDriveTextCount; ++i) {
    // LogDriveType 0 drops entry 4 and 1 drops entry 5; any other value keeps all six. Entries are
    // later matched by their first character, not by position, so the gap does no harm.
    if (i == 4 && log_drive_type == 0) continue;
    if (i == 5 && log_drive_type == 1) continue;
    drive_entries_.push_back(UiText(kStrDriveFirst + i));
  }
  widget_.SetDriveEntries(drive_entries_);
}

int CManualCommDlg::SelectedDrive() {
  const int index = widget_.DriveSelection();
  if (index < 0 || index >= static_cast<int>(drive_entries_.size())) return -1;
  const std::string& entry = drive_entries_[index];
  // Only the first character is parsed, so an entry beginning with "2" stands for drive 2; an
  // empty entry counts as drive 0.
  return entry.empty() ? 0 : static_cast<int>(LeadingNumber(entry.substr(0, 1)));
}

int CManualCommDlg::DriveEntry(int drive) const {
  // Entries are matched on one character, so only drives 0 to 9 can be found.
  if (drive < 0 || drive > 9) return -1;
  for (std::size_t i = 0; i < drive_entries_.size(); ++i)
    if (!drive_entries_[i].empty() && drive_entries_[i][0] == '0' + drive)
      return static_cast<int>(i);
  return -1;
}

bool CManualCommDlg::SelectDrive(int drive) {
  const int entry = DriveEntry(drive);
  if (entry < 0) return false;
  widget_.SetDriveSelection(entry);
  return true;
}

// Example: a stored 7 with no entry shows as drive 1; drive 1 itself is not checked against the
// list.
int CManualCommDlg::ShownDrive(int stored) const { return DriveEntry(stored) >= 0 ? stored : 1; }

void CManualCommDlg::StoreSettings() { StoreInto(Params().ManualParam); }

int CManualCommDlg::StoreInto(CParamData::CManualCommParam& manual) {
  ReadControls();
  const int selection = widget_.TargetSelection();
  int chosen = -1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Listed entries absent from `manual` are skipped, and targets of `manual` that the list does
    // not show keep their Select value.
    const SCommTarget* listed = FindListedTarget(manual.targets, entries_[i]);
    if (listed == nullptr) continue;
    const int select = static_cast<int>(i) == selection ? 1 : 0;
    // The pointer difference is the index into manual.targets, which lets the const result be
    // written through.
    manual.targets[listed - manual.targets.data()].Select = select;
    // When the selection is -1 or matches no found target, chosen stays -1.
    if (select == 1) chosen = static_cast<int>(listed - manual.targets.data());
  }
  // -1 when the drive list has no selection.
  manual.HTDrv = SelectedDrive();
  manual.RecvDir = folder_;
  manual.IsCompressed = compress_ ? 1 : 0;
  return chosen;
}

bool CManualCommDlg::StoreAndSave() {
  // A write the file refuses leaves the settings as stored: the page's
  // values stay only in the page, marked unsaved.
  const bool saved = doc_.SaveManualSettings([this](CParamData&) { StoreSettings(); });
  // The flag is set only on failure, so a successful save also clears any earlier unsaved mark.
  doc_.SetModifiedFlag(!saved);
  return saved;
}

void CManualCommDlg::ShowStep() {
  FillTargets();
  const CParamData::CManualCommParam& manual = Params().ManualParam;
  // AddBackslash keeps a trailing separator on folder_, so folder_ + name forms a file path
  // throughout the page.
  folder_ = AddBackslash(manual.RecvDir);
  // previous_folder_ is the folder OnFolderEnter falls back to when a new one cannot be listed.
  previous_folder_ = folder_;
  RefillPcList(folder_);
  // The stored drive goes through ShownDrive, so HasChanges compares against the same corrected
  // value.
  SelectDrive(ShownDrive(manual.HTDrv));
  compress_ = manual.IsCompressed != 0;
  WriteControls();
  doc_.SetModifiedFlag(false);
}

bool CManualCommDlg::HasChanges() {
  // Compared with what the show step makes of the settings, so that its
  // own corrections (the folder's separator, a drive the list lacks, no
  // target chosen) count as nothing changed.
  const CParamData::CManualCommParam& manual = Params().ManualParam;
  // Example: a stored drive 7 shows as 1, SelectedDrive returns 1, and ShownDrive(7) is 1 too, so
  // the values count as unchanged.
  return folder_ != AddBackslash(manual.RecvDir) || SelectedDrive() != ShownDrive(manual.HTDrv) ||
         widget_.TargetSelection() != ChosenEntry(manual.targets) ||
         widget_.CompressChecked() != (manual.IsCompressed != 0);
}

void CManualCommDlg::OnCreate() { ShowStep(); }

int CManualCommDlg::Validate() {
  // Validation never refuses; it only picks up the checkbox.
  ReadControls();
  return 1;
}

// ------------------------------------------------------------ layout

void CManualCommDlg::EnableControls(bool enable) {
  // Example with enable true and a session: drive 0 leaves only Send on, drives 3 and 4 leave only
  // Receive on, and other drives leave all three on.
  const int drive = SelectedDrive();
  const bool usable = FirstSession() != nullptr && !disconnect_requested_;
  bool send = enable, receive = enable, to_folder = enable;
  if (enable) {
    if (drive == 0) receive = to_folder = false;
    if (IsLogDrive(drive)) send = to_folder = false;
    // Without a session, or after Disconnect, every file button stays off, although the drive list
    // still follows enable.
    if (!usable) send = receive = to_folder = false;
  }
  widget_.EnableControl(kMcSendButton, send);
  widget_.EnableFileDrop(send);
  widget_.EnableControl(kMcReceiveButton, receive);
  widget_.EnableControl(kMcSendToFolderButton, to_folder);
  widget_.EnableControl(kMcDriveCombo, enable);
  // The Delete key and renaming in the terminal list check this flag.
  file_ops_enabled_ = enable && usable;
}

void CManualCommDlg::DisableFileControls() {
  // Called before each command, so no second command can start until a reply enables the controls
  // again.
  widget_.EnableControl(kMcSendToFolderButton, false);
  widget_.EnableFileDrop(false);
  widget_.EnableControl(kMcSendButton, false);
  widget_.EnableControl(kMcReceiveButton, false);
  widget_.EnableControl(kMcDriveCombo, false);
  file_ops_enabled_ = false;
}

void CManualCommDlg::BusyLayout() {
  widget_.ShowControl(kMcConnectButton, false);
  widget_.EnableControl(kMcConnectButton, false);
  widget_.ShowControl(kMcDisconnectButton, true);
  widget_.EnableControl(kMcDisconnectButton, true);
  widget_.EnableControl(kMcTargetCombo, false);
}

void CManualCommDlg::OnCommState(uint64_t state) {
  int64_t previous;
  {
    std::lock_guard<std::mutex> lock(dialog_mu_);
    previous = last_state_;
    // The previous value is swapped out under the lock, so each state is compared with the one
    // received just before it.
    last_state_ = static_cast<int64_t>(state);
  }
  const StateDisplay shown = DisplayOfState(
      previous < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(previous)), state);
  if (!shown.changes) return;
  // A picture id of 0 keeps the current picture.
  if (shown.picture != 0) widget_.SetStatePicture(shown.picture);
  if (state == kCommStateEnding) {
    // A dialog of this page open in a nested loop closes itself.
    folder_dialog_.PostAndForget(kMsgCloseSelectDirDlg);
    name_dialog_.PostAndForget(kMsgCloseInputTermFileNameDlg);
  }
  if (shown.busy) {
    BusyLayout();
    return;
  }
  // The idle layout: connect back, targets and drives selectable, and the file buttons left as
  // they are.
  widget_.ShowControl(kMcDisconnectButton, false);
  widget_.EnableControl(kMcDisconnectButton, false);
  widget_.ShowControl(kMcConnectButton, true);
  widget_.EnableControl(kMcConnectButton, true);
  widget_.EnableControl(kMcTargetCombo, true);
  widget_.EnableControl(kMcDriveCombo, true);
}

// ------------------------------------------------------------ the PC list

bool CManualCommDlg::RefillPcList(const std::string& folder) {
  std::vector<std::string> names;
  // Every name in the folder matching "*.*" is listed.
  const int listed = ListMatchingFiles(folder + "*.*", names);
  // pc_items_ mirrors the widget's list, so HasPcItem and RemovePcItem work without asking the
  // widget.
  pc_items_ = names;
  widget_.SetListItems(McList::kPc, names);
  // Any nonzero result counts as a folder that could be read.
  return listed != 0;
}

bool CManualCommDlg::HasPcItem(const std::string& name) const {
  return std::find(pc_items_.begin(), pc_items_.end(), name) != pc_items_.end();
}

void CManualCommDlg::AddPcItem(const std::string& name) {
  // No duplicate check here; callers check HasPcItem first.
  pc_items_.push_back(name);
  widget_.AddListItem(McList::kPc, name);
}

void CManualCommDlg::RemovePcItem(const std::string& name) {
  auto it = std::find(pc_items_.begin(), pc_items_.end(), name);
  if (it == pc_items_.end()) return;
  pc_items_.erase(it);
  widget_.RemoveListItem(McList::kPc, name);
}

std::optional<std::string> CManualCommDlg::PcPathOf(const std::string& name) const {
  // A name that came from the terminal names one file of the folder, or
  // nothing at all.
  std::optional<std::string> path =
      qk::ConfinePeerName(folder_, name, qk::NameEncoding::kUtf8, qk::PeerNameKind::kFile);
  if (!path) return std::nullopt;
  std::string base = folder_;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (*path != base + "/" + name) return std::nullopt;
  return path;
}

void CManualCommDlg::UpdatePcItem(const std::string& name) {
  auto is_file = [this](const std::string& n) {
    std::optional<std::string> path = PcPathOf(n);
    // A CheckFolder result of 0 is what OnDropFiles accepts as an existing file rather than a
    // folder or a missing path.
    return path && CheckFolder(*path) == 0;
  };
  if (is_file(name)) {
    if (!HasPcItem(name)) AddPcItem(name);
    return;
  }
  // "NAME    .EXT" as a terminal pads it; the PC file has no blanks.
  if (name.size() == 12 && name[8] == '.' && name[7] == ' ') {
    const std::string joined = TrimRight(name.substr(0, 8)) + TrimRight(name.substr(8));
    if (is_file(joined) && !HasPcItem(joined)) AddPcItem(joined);
  }
}

void CManualCommDlg::SetTermItems(std::vector<std::string> items) {
  term_items_ = std::move(items);
  widget_.SetListItems(McList::kTerm, term_items_);
}

// ------------------------------------------------------------ commands

void CManualCommDlg::RunOne(const CFileCmd& cmd) {
  // The base's command list is replaced by this one command, so every round trip carries exactly
  // one command.
  commands.clear();
  commands.push_back(cmd);
  RunCommands();
}

void CManualCommDlg::RefreshTermList() {
  // Clearing first makes FillTermList fetch the list that this find produces.
  found_files.clear();
  CFileCmd find;
  find.code = kCmdFind;
  find.RemoteFileName = qk::strings::Printf("%d:", SelectedDrive());
  RunOne(find);
}

void CManualCommDlg::FillTermList() {
  // The list is fetched only when nothing is cached yet.
  if (found_files.empty()) FetchFileList();
  std::vector<std::string> items;
  if (IsLogDrive(SelectedDrive()) && alternate_) {
    // A log drive in alternate mode shows one entry for all its log files, and only when the
    // terminal listed at least one.
    if (!found_files.empty()) items.push_back(UiText(kStrAllLogFiles));
  } else {
    for (const FoundFile& f : found_files) items.push_back(TrimTermFileName(f.name));
  }
  SetTermItems(std::move(items));
}

void CManualCommDlg::ClearQueues() {
  sends_.clear();
  receives_.clear();
  deletes_.clear();
}

void CManualCommDlg::SendOne(const FilePair& pair) {
  DisableFileControls();
  CFileCmd cmd;
  cmd.code = kCmdSend;
  cmd.LocalFileName = pair.first;
  // Only the terminal name is mapped; the PC file is sent under its own path.
  cmd.RemoteFileName = MapApplicationName(pair.second);
  cmd.compress = compress_ ? 1 : 0;
  RunOne(cmd);
}

void CManualCommDlg::ReceiveOne(const FilePair& pair) {
  DisableFileControls();
  const int drive = SelectedDrive();
  CFileCmd cmd;
  // In alternate mode on a log drive `pair` is ignored: the whole drive is received into folder_.
  if (IsLogDrive(drive) && alternate_) {
    cmd.code = kCmdReceiveLogFiles;
    cmd.RemoteFileName = qk::strings::Printf("%d:", drive);
    cmd.recv_folder = folder_;
  } else {
    cmd.code = kCmdReceive;
    cmd.LocalFileName = pair.first;
    cmd.RemoteFileName = pair.second;
    cmd.compress = compress_ ? 1 : 0;
  }
  RunOne(cmd);
}

void CManualCommDlg::DeleteOne(const std::string& name) {
  DisableFileControls();
  CFileCmd cmd;
  cmd.code = kCmdDelete;
  // Terminal names already begin with '\', so "2:" plus "\A.TXT" gives "2:\A.TXT".
  cmd.RemoteFileName = std::to_string(SelectedDrive()) + ":" + name;
  RunOne(cmd);
}

void CManualCommDlg::StartNextSend() {
  if (sends_.empty()) return;
  // The head is removed before it runs, so the reply's StartNextSend sees only the remaining
  // entries.
  FilePair next = sends_.front();
  sends_.pop_front();
  SendOne(next);
}

void CManualCommDlg::StartNextReceive() {
  if (receives_.empty()) return;
  FilePair next = receives_.front();
  receives_.pop_front();
  ReceiveOne(next);
}

void CManualCommDlg::StartNextDelete() {
  if (deletes_.empty()) return;
  std::string next = deletes_.front();
  deletes_.pop_front();
  DeleteOne(next);
}

std::optional<std::string> CManualCommDlg::TermPathFor(const std::string& prefix,
                                                       const std::string& sub,
                                                       const std::string& name) {
  const std::string candidate = JoinTermPath(sub, name);
  if (IsValidTermPathText(candidate)) return prefix + candidate;
  std::string typed;
  // The folder part with its separator: sub "\DIR" and name "A.TXT" give first "\DIR\" and second
  // "A.TXT" for the dialog.
  const std::string first = candidate.substr(0, candidate.size() - name.size());
  if (!widget_.AskTermFileName(name_dialog_, first, name, &typed)) return std::nullopt;
  // The typed name is used as given, joined only to the drive prefix.
  return prefix + typed;
}

// ------------------------------------------------------------ the buttons

void CManualCommDlg::OnTopButton() {
  // Nothing happens unless the view exists and every transfer has stopped (a result of 1).
  if (view_ == nullptr || view_->StopAllAndWait() != 1) return;
  // After a save the file refused, the page asks as the other pages do
  // (save again, leave without writing, or stay), so a file that stays
  // unwritable never holds the operator here. Leaving without writing puts
  // the stored values back on the page: nothing declined is written later,
  // at the view's end.
  const int answer = doc_.IsModified() ? doc_.AskSave() : IDYES;
  if (answer == IDCANCEL) return;
  if (answer == IDNO) {
    Discard();
  } else if (!StoreAndSave()) {
    return;  // told; the page stays with its change marked unsaved
  }
  // The page is left only after a successful save or a discard; Cancel and a failed save return
  // above.
  view_->ShowPage(kPageLauncher);
  WriteCommLogRes(kLogDetail, kStrTopButtonPressed);
}

void CManualCommDlg::OnBrowse() {
  std::string chosen;
  // Any result other than 1 (2 is cancel) keeps the current folder.
  if (widget_.BrowseForFolder(folder_, &chosen) != 1) return;
  folder_ = AddBackslash(chosen);
  previous_folder_ = folder_;
  RefillPcList(folder_);
  WriteControls();
}

void CManualCommDlg::OnConnect(bool shift) {
  // A write the file refuses is told and stays marked unsaved; the
  // connection goes on all the same. It runs on the page's values, which
  // are then in the page only: the file merely keeps them for the next
  // start.
  StoreAndSave();
  CParamData& params = Params();
  // The values are taken from a copy, so the connection uses the page's values whether or not the
  // save succeeded.
  CParamData::CManualCommParam values = params.ManualParam;
  const int chosen = StoreInto(values);
  // Error boxes are shown for this connection; OnDisconnect turns them off.
  show_error = 1;
  // Shift chooses the alternate mode, which later affects FillTermList and ReceiveOne on the log
  // drives.
  alternate_ = shift;
  // The fields of the block that the section does not store keep their
  // constructor values.
  FillRunSetting(params, values, setting);
  setting.notify_window = 0;  // synchronous library calls
  setting.notify_message = 0;
  // Exactly the target the list shows as chosen takes part.
  targets = values.targets;
  for (std::size_t i = 0; i < targets.size(); ++i)
    targets[i].Select = static_cast<int>(i) == chosen ? 1 : 0;
  // The connection starts with no commands queued; each command runs later through RunOne.
  run_commands = 0;
  StartConnect();
  // These stay off until OnCommState applies the busy or idle layout.
  widget_.EnableControl(kMcConnectButton, false);
  widget_.EnableControl(kMcTargetCombo, false);
  widget_.EnableControl(kMcDriveCombo, false);
  // Cleared here because EnableControls keeps the file buttons off while it is set.
  disconnect_requested_ = false;
}

void CManualCommDlg::OnDisconnect() {
  DisableFileControls();
  // show_error 0 also covers the failures that the abort itself causes.
  show_error = 0;  // no boxes for the operator's own abort
  CFileTransManagerBaseDlg::AbortAll();
  disconnect_requested_ = true;
}

void CManualCommDlg::OnDriveChanged() {
  // Without a session the drive change waits; the next connection lists the selected drive.
  if (FirstSession() == nullptr) return;
  const int drive = SelectedDrive();
  // Drives 0 to 4 are remembered, while 5 and -1 are not, so a failed transfer on drive 5 can
  // return to the last one that worked.
  if (drive >= 0 && drive < 5) last_good_drive_ = drive;
  DisableFileControls();
  RefreshTermList();
}

void CManualCommDlg::OnFolderEditFocus(bool gained) {
  // The folder changes only when it is applied (Enter) or chosen; text
  // typed and left is replaced by the folder in use.
  if (!gained) WriteControls();
}

void CManualCommDlg::OnCompressClicked() {
  // Checking the box needs a Yes; any other answer unchecks it. Unchecking never asks.
  if (widget_.CompressChecked() && AskYesNo(UiText(kStrAskCompress)) != IDYES)
    widget_.SetCompressChecked(false);
  compress_ = widget_.CompressChecked();
}

void CManualCommDlg::OnSend(bool to_folder) {
  if (widget_.SelectedItems(McList::kPc).empty()) return;
  const int drive = SelectedDrive();
  if (IsLogDrive(drive)) return;
  const std::string prefix = qk::strings::Printf("%d:", drive);
  std::string sub;
  // Cancelling the folder dialog cancels the whole send; without to_folder, sub stays empty and
  // names go to the root.
  if (to_folder && !widget_.AskTermFolder(folder_dialog_, &sub)) return;
  const std::vector<std::string> items = widget_.SelectedItems(McList::kPc);
  sends_.clear();
  for (const std::string& name : items) {
    // A file whose name dialog is cancelled is skipped, and the rest still go.
    std::optional<std::string> term = TermPathFor(prefix, sub, name);
    if (term) sends_.emplace_back(folder_ + name, *term);
  }
  StartNextSend();
}

void CManualCommDlg::OnDropFiles(const std::vector<std::string>& paths) {
  ReadControls();
  const int drive = SelectedDrive();
  if (IsLogDrive(drive)) return;
  const std::string prefix = qk::strings::Printf("%d:", drive);
  sends_.clear();
  bool asked = false;
  std::string sub;
  for (const std::string& path : paths) {
    // CheckFolder must return 0, meaning an existing file, so folders and missing paths are
    // skipped.
    if (CheckFolder(path) != 0) continue;  // folders and missing paths
    if (!asked) {
      asked = true;
      // The folder is asked once, at the first usable file, and cancelling drops the whole drop.
      if (!widget_.AskTermFolder(folder_dialog_, &sub)) {
        sends_.clear();
        return;
      }
    }
    const std::size_t slash = path.rfind('/');
    // The PC path is split on '/', keeping only the file name for the terminal.
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::optional<std::string> term = TermPathFor(prefix, sub, base);
    if (term) sends_.emplace_back(path, *term);
    // The connection may have ended while a dialog was open.
    if (LastState() <= static_cast<int64_t>(0x100)) {
      sends_.clear();
      return;
    }
  }
  StartNextSend();
}

void CManualCommDlg::OnReceive() {
  std::vector<std::string> items = widget_.SelectedItems(McList::kTerm);
  if (items.empty()) return;
  const int drive = SelectedDrive();
  const std::string prefix = qk::strings::Printf("%d:", drive);
  // Entries ending in '\' are folders and are never received.
  items.erase(std::remove_if(items.begin(), items.end(), IsFolderEntry), items.end());
  if (items.empty()) return;
  // The log drives ask once for the whole selection; other drives ask per existing file below.
  if (IsLogDrive(drive) && AskYesNo(UiText(kStrAskOverwriteLogs)) != IDYES) return;
  receives_.clear();
  for (const std::string& item : items) {
    const std::size_t backslash = item.rfind('\\');
    // The PC name is the terminal name after its last '\', so "\DIR\A.TXT" arrives as "A.TXT" in
    // folder_.
    const std::string base = backslash == std::string::npos ? item : item.substr(backslash + 1);
    if (!IsLogDrive(drive) && HasPcItem(base) &&
        AskYesNo(qk::strings::FormatPositional(UiText(kStrAskOverwrite), {base})) != IDYES)
      continue;
    // A terminal name that does not confine to one file of the folder is reported and skipped.
    std::optional<std::string> local = PcPathOf(base);
    if (!local) {
      Tell(UiText(kMsgBadFileName) + "\n" + item);
      continue;
    }
    // Example: drive 1 and item "\DIR\A.TXT" pair folder_'s "A.TXT" with "1:\DIR\A.TXT".
    receives_.emplace_back(*local, prefix + item);
  }
  StartNextReceive();
}

void CManualCommDlg::OnDeleteKey(McList list) {
  const std::vector<std::string> items = widget_.SelectedItems(list);
  if (items.empty()) return;
  // The terminal list needs enabled file operations and a session; PC files can be deleted at any
  // time.
  if (list == McList::kTerm && (!file_ops_enabled_ || FirstSession() == nullptr)) return;
  // With ConfirmDelete set to 1, one question covers the whole selection.
  const bool confirm = Params().ManualParam.ConfirmDelete == 1;
  if (confirm && AskYesNo(UiText(kStrAskDelete)) != IDYES) return;
  if (list == McList::kPc) {
    bool all_deleted = true;
    for (const std::string& name : items) {
      // Each failure is reported with its system text and its name stays listed; the rest are
      // still deleted.
      if (::unlink((folder_ + name).c_str()) != 0) {
        all_deleted = false;
        TellSystemError(name, errno);
        continue;
      }
      RemovePcItem(name);
    }
    // The notice appears only when every file went and confirmation is on.
    if (all_deleted && confirm) Tell(UiText(kStrFilesDeleted));
    return;
  }
  deletes_.clear();
  for (const std::string& name : items)
    if (!IsFolderEntry(name)) deletes_.push_back(name);
  StartNextDelete();
}

void CManualCommDlg::OnRenameRequest(McList list) {
  const std::vector<std::string> items = widget_.SelectedItems(list);
  // Renaming needs exactly one selected entry.
  if (items.size() != 1) return;
  if (list == McList::kTerm) {
    const int drive = SelectedDrive();
    // On the terminal, renaming is offered only on drives 1, 2 and 5 while file operations are
    // enabled.
    if (!file_ops_enabled_ || (drive != 1 && drive != 2 && drive != 5)) return;
  }
  const std::string& item = items.front();
  if (IsFolderEntry(item)) return;
  // Example: the terminal entry "\A.TXT" is edited as "A.TXT".
  rename_old_ = list == McList::kTerm ? item.substr(1) : item;  // without the root '\'
  // Setting the list marks a rename in progress; OnRenameFinished ignores calls while it is unset.
  rename_list_ = list;
  widget_.OpenRenameEditor(list, item, rename_old_);
}

void CManualCommDlg::OnRenameFinished(const std::string& text) {
  if (!rename_list_) return;
  const McList list = *rename_list_;
  // Reset before anything else, so a second focus loss from the same editor does nothing.
  rename_list_.reset();
  widget_.HideRenameEditor();
  if (text == rename_old_) return;
  if (text.empty()) {
    Tell(UiText(kMsgEnterFileName));
    widget_.FocusList(list);
    return;
  }
  const bool valid = list == McList::kPc ? IsValidFileName(text) : IsValidTermPathText(text);
  if (!valid) {
    Tell(UiText(kMsgBadFileName));
    widget_.FocusList(list);
    return;
  }
  if (list == McList::kPc) {
    // Trimmed only after validation; a name that trims back to the old one does nothing.
    const std::string name = Trim(text);
    if (name == rename_old_) return;
    // Never over an existing file.
    const qk::FolderHandle anywhere = qk::FolderHandle::Anywhere();
    if (!anywhere.Rename(folder_ + rename_old_, anywhere, folder_ + name, false)) {
      TellSystemError(name, errno);
      return;
    }
    // The list follows the disk only after the rename succeeded.
    RemovePcItem(rename_old_);
    AddPcItem(name);
    return;
  }
  if (FirstSession() == nullptr) return;
  DisableFileControls();
  const std::string drive = std::to_string(SelectedDrive());
  CFileCmd cmd;
  cmd.code = kCmdRename;
  // Example: drive 2, old name "A.TXT" and text "B.TXT" give "2:\A.TXT" renamed to "2:\B.TXT".
  cmd.RemoteFileName = drive + ":\\" + rename_old_;
  cmd.NewFile = drive + ":\\" + text;
  RunOne(cmd);
}

void CManualCommDlg::OnFolderEnter() {
  const std::string text = Trim(widget_.FolderText());
  std::string full;
  // The text must resolve to a non-empty full path of an existing folder; otherwise the edit shows
  // the folder in use again.
  if (!GetFullFolderPath(text, &full) || full.empty() || !FolderExists(full)) {
    Tell(UiText(kStrFolderWrong));
    widget_.SetFolderText(folder_);
    return;
  }
  folder_ = AddBackslash(full);
  if (RefillPcList(folder_)) {
    previous_folder_ = folder_;
  } else {
    // A folder that exists but cannot be listed is abandoned, and the previous folder is listed
    // again.
    folder_ = previous_folder_;
    RefillPcList(folder_);
  }
  WriteControls();
}

// ------------------------------------------------------------ replies

void CManualCommDlg::OnConnectEnd(uint64_t session_id, int result) {
  // The base handles the end first, so FindSession sees the session's state after it.
  CFileTransManagerBaseDlg::OnConnectEnd(session_id, result);
  const auto session = FindSession(session_id);
  if (result != QKCOMM_OK || session == nullptr || session->ended()) return;
  // The watchdog timer runs only for a connection that succeeded.
  SetTimer(kWatchdogTimer, kWatchdogMs);
  // Each connection starts with drive 0 as the one to fall back to.
  last_good_drive_ = 0;
  // The first find fills the terminal list, and its end enables the file controls.
  RefreshTermList();
}

void CManualCommDlg::OnCommandFailed(int error) {
  bool refresh = false;
  // Conversion, incomplete, not-found and too-big errors enable the controls and relist the drive;
  // timeout and other errors only enable them; any other error does neither.
  switch (error) {
    case QKCOMM_CONVERT_FAILED:
    case QKCOMM_INCOMPLETE:
    case QKCOMM_FILENOTFOUND:
    case QKCOMM_BIGDATA:
      refresh = true;
      [[fallthrough]];
    case QKCOMM_TIMEOUT:
    case QKCOMM_OTHER:
      EnableControls(true);
      // An incomplete transfer from the external memory: back to the drive
      // that last worked.
      if (error == QKCOMM_INCOMPLETE && SelectedDrive() == 5) SelectDrive(last_good_drive_);
      break;
    default:
      break;
  }
  // Queues are cleared on every failure, so the rest of a batch is dropped.
  ClearQueues();
  if (refresh) RefreshTermList();
}

void CManualCommDlg::OnExecuteEnd(uint64_t session_id, int result) {
  CFileTransManagerBaseDlg::OnExecuteEnd(session_id, result);
  const auto session = FirstSession();
  // With no session left the controls are still released; EnableControls then keeps the file
  // buttons off.
  if (session == nullptr) {
    EnableControls(true);
    return;
  }
  std::vector<CFileCmd> results;
  session->GetCommandResults(&results);
  for (const CFileCmd& cmd : results) {
    // A command that did not complete goes to OnCommandFailed and nothing further starts from it.
    if (cmd.done != 1) {
      OnCommandFailed(cmd.error);
      continue;
    }
    switch (cmd.code) {
      case kCmdSend:
        if (!sends_.empty()) {
          StartNextSend();
        } else {
          // After the last send the terminal list is refreshed to show the new files.
          RefreshTermList();
        }
        break;
      case kCmdReceive:
        UpdatePcItem(cmd.LocalFileName);  // the session left the bare name
        if (!receives_.empty()) {
          StartNextReceive();
        } else {
          // Receives do not change the terminal, so no find is needed after the last one.
          EnableControls(true);
        }
        break;
      case kCmdReceiveLogFiles:
        FetchFileList();
        for (const FoundFile& f : found_files) {
          // Example: "3:\A.LOG" is cut at 3 and "3:A.LOG" at 2; both give "A.LOG".
          const std::size_t cut = f.name.size() > 2 && f.name[2] == '\\' ? 3 : 2;
          if (f.name.size() > cut) UpdatePcItem(f.name.substr(cut));
        }
        RefreshTermList();
        break;
      case kCmdRename:
        RefreshTermList();
        // Returns rather than breaks, so any results after a rename are not handled.
        return;
      case kCmdDelete:
        // The notice is cleared at every delete and set only after the last one succeeded with
        // confirmation on; it is then shown by the find end that follows.
        deleted_notice_ = false;
        if (!deletes_.empty()) {
          StartNextDelete();
        } else {
          RefreshTermList();
          deleted_notice_ = result == QKCOMM_OK && Params().ManualParam.ConfirmDelete == 1;
        }
        break;
      case kCmdFind:
        // compress_ picks up the checkbox again before the controls come back.
        compress_ = widget_.CompressChecked();
        FillTermList();
        EnableControls(true);
        if (deleted_notice_) {
          deleted_notice_ = false;
          Tell(UiText(kStrFilesDeleted));
        }
        break;
      default:
        break;
    }
  }
}

void CManualCommDlg::OnQuitEnd(uint64_t session_id, int result) {
  CFileTransManagerBaseDlg::OnQuitEnd(session_id, result);
  // When the session quits, pending commands are dropped, the terminal list empties and the file
  // controls go off.
  ClearQueues();
  SetTermItems({});
  DisableFileControls();
}

int64_t CManualCommDlg::OnMessage(qk::Message& m) {
  if (m.message == WM_FT_ERRTEXT) {
    // Each queued error text gets its own window; the message is consumed and returns 0.
    for (const std::string& text : TakeErrTexts()) widget_.ShowStoreError(text);
    return 0;
  }
  // Every other message goes to the transfer base.
  return CFileTransManagerBaseDlg::OnMessage(m);
}

}  // namespace tesseldesk::ui
