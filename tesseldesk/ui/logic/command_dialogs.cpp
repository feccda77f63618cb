/*
 * Holds the rules of the file-command dialog and the name checks it uses. InputFileNameLogic keeps
 * the command, a drive index and three names. SetCommand splits a CFileCmd's names, each prefixed
 * by a drive digit and ':', into these fields, and UpdateControls derives the control state and
 * pushes it to the view. The handlers change fields and call it again; GetCommand writes the
 * fields back with the prefix of the chosen digit. OnOK runs the command's checks, which turn
 * terminal names into their '\'-rooted form and PC names into paths below the folder. Free
 * functions check single terminal names and folders, map a picked file to a path below a folder,
 * and give date bounds.
 */
#include "tesseldesk/ui/logic/command_dialogs.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "platform/codepage.h"
#include "tesseldesk/engine/term_names.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// Limit of the PC name in CP932 bytes, checked in CheckSendReceive.
constexpr std::size_t kPcNameMax = 260;

void Replace(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

// Terminal names take '\' between folders and start with one.
std::string TermForm(std::string name) {
  Replace(name, '/', '\\');
  // 'a/b.txt' becomes '\a\b.txt', and an empty name becomes '\'.
  if (name.empty() || name[0] != '\\') name.insert(name.begin(), '\\');
  return name;
}

// Whether a terminal name (UTF-8) is longer than its prefix allows, counted
// in CP932 bytes. A name CP932 cannot hold is left to the name check.
bool TooLongForTerminal(const std::string& name) {
  auto cp = qk::cp::Utf8ToCp932(name);
  return cp && cp->size() > static_cast<std::size_t>(GetTermPathLimit(*cp));
}

// CheckTermFileName with drive 1 on the CP932 form of `name`; a name CP932
// cannot hold fails with the message of a bad character.
bool CheckTermName(const std::string& name, const ShowMessageFn& show) {
  auto cp = qk::cp::Utf8ToCp932(name);
  if (!cp) {
    if (show) show(kMsgBadTermNameOrPcPath);
    return false;
  }
  return CheckTermFileName(1, *cp, show);
}

// The first two checks of every command: each name is filled in (message
// 7005), and `limited` is not longer than the terminal allows (7026).
bool FilledAndShortEnough(std::initializer_list<const std::string*> names, const std::string& limited,
                          const ShowMessageFn& show) {
  // Names are checked in the order given, so the first blank one decides. The length check runs
  // only when all are filled.
  for (const std::string* n : names) {
    if (n->empty()) {
      show(kMsgEnterFileName);
      return false;
    }
  }
  if (TooLongForTerminal(limited)) {
    show(kMsgTermNameTooLong);
    return false;
  }
  return true;
}

}  // namespace

bool IsValidTermPathText(const std::string& name) {
  auto cp = qk::cp::Utf8ToCp932(name);
  return cp && IsValidTermPath(*cp);
}

const std::vector<int>& DriveDigitsFor(int command) {
  // Row i lists the drive digits command i offers, in display order. The dialog's drive index
  // points into this row and is not the digit itself.
  static const std::vector<int> kLists[kCommandCount] = {
      {0, 1, 2, 5},     // send
      {1, 2, 3, 4, 5},  // receive
      {3, 4},           // log files
      {1, 2, 5},        // rename
      {1, 2, 3, 4, 5},  // delete
  };
  static const std::vector<int> kNone;
  // A code outside 0 to kCommandCount-1 gets an empty list, which leads GetCommand to digit 0.
  return command >= 0 && command < kCommandCount ? kLists[command] : kNone;
}

void InputFileNameLogic::SetCommand(const CFileCmd& cmd) {
  // An unknown command code falls back to send.
  command_ = cmd.code >= 0 && cmd.code < kCommandCount ? cmd.code : kCmdSend;
  pc_name_ = cmd.LocalFileName;
  const std::string& remote = cmd.RemoteFileName;
  // Names are kept without their two-character drive prefix, so '2:\a.txt' gives '\a.txt'; a name
  // of two characters or fewer becomes empty.
  term_name_ = remote.size() > 2 ? remote.substr(2) : "";
  new_name_ = cmd.NewFile.size() > 2 ? cmd.NewFile.substr(2) : "";
  // The drive list holds each digit once: the digit's index, or the index
  // stays when the list does not offer it.
  const int digit = remote.empty() ? 0 : static_cast<int>(LeadingNumber(remote.substr(0, 1)));
  const std::vector<int>& digits = DriveDigitsFor(command_);
  auto it = std::find(digits.begin(), digits.end(), digit);
  // For send (0, 1, 2, 5), a remote '5:...' sets index 3, and a remote '3:...' leaves drive_ as it
  // was.
  if (it != digits.end()) drive_ = static_cast<int>(it - digits.begin());
}

void InputFileNameLogic::GetCommand(CFileCmd* cmd) const {
  const std::vector<int>& digits = DriveDigitsFor(command_);
  // A drive index outside the list gives digit 0.
  const int digit = drive_ >= 0 && drive_ < static_cast<int>(digits.size()) ? digits[drive_] : 0;
  const std::string prefix = std::to_string(digit) + ":";
  cmd->code = command_;
  switch (command_) {
    case kCmdSend:
    case kCmdReceive:
      cmd->LocalFileName = pc_name_;
      cmd->RemoteFileName = prefix + term_name_;
      cmd->NewFile.clear();
      break;
    case kCmdReceiveLogFiles:
      cmd->LocalFileName.clear();
      // Log files need only the drive prefix, such as '3:'.
      cmd->RemoteFileName = prefix;
      cmd->NewFile.clear();
      break;
    case kCmdRename:
      cmd->LocalFileName.clear();
      cmd->RemoteFileName = prefix + term_name_;
      cmd->NewFile = prefix + new_name_;
      break;
    default:  // delete
      cmd->LocalFileName.clear();
      cmd->RemoteFileName = prefix + term_name_;
      cmd->NewFile.clear();
      break;
  }
}

void InputFileNameLogic::SetSendFolder(const std::string& folder, int sub_folder_per_terminal) {
  send_folder_ = folder;
  send_sub_ = sub_folder_per_terminal;
}

void InputFileNameLogic::SetRecvFolder(const std::string& folder, int sub_folder_per_terminal) {
  recv_folder_ = folder;
  recv_sub_ = sub_folder_per_terminal;
}

void InputFileNameLogic::OnInitDialog(View& view) {
  view_ = &view;
  UpdateControls(true);
}

void InputFileNameLogic::OnCommandChanged(int index) {
  if (index < 0 || index >= kCommandCount) return;
  command_ = index;
  UpdateControls(false);
}

void InputFileNameLogic::OnDriveChanged(int index) {
  drive_ = index;
  UpdateControls(false);
}

// Indexes 2 and 3 of the receive list are drive digits 3 and 4.
bool InputFileNameLogic::IsReceiveFromLogDrive() const { return command_ == kCmdReceive && (drive_ == 2 || drive_ == 3); }

void InputFileNameLogic::UpdateControls(bool at_start) {
  InputFileNameControls& c = controls_;
  // The previously chosen drive text lets the same digit stay chosen when the new command offers
  // it too. Going from receive at '2:' to send keeps '2:' at index 1; from receive at '3:' to
  // rename, the index falls back to 0.
  const std::string previous = drive_ >= 0 && drive_ < static_cast<int>(c.drives.size()) ? c.drives[drive_] : "";
  c.drives.clear();
  for (int d : DriveDigitsFor(command_)) c.drives.push_back(std::to_string(d) + ":");
  auto again = std::find(c.drives.begin(), c.drives.end(), previous);
  if (!previous.empty() && again != c.drives.end()) {
    drive_ = static_cast<int>(again - c.drives.begin());
  } else if (!at_start) {
    drive_ = 0;
  }
  // Keeps the index inside the new list; an empty list gives 0.
  drive_ = std::clamp(drive_, 0, std::max(0, static_cast<int>(c.drives.size()) - 1));

  const bool send = command_ == kCmdSend, receive = command_ == kCmdReceive, rename = command_ == kCmdRename;
  c.command = command_;
  c.command_enabled = !fixed_;
  c.drive = drive_;
  c.show_term_name = command_ != kCmdReceiveLogFiles;
  c.show_pc_name = (send || receive) && !IsReceiveFromLogDrive();
  c.show_new_name = rename;
  c.show_arrow = (send || receive || rename) && !IsReceiveFromLogDrive();
  c.arrow = send ? UiText(kStrArrowSend) : receive || rename ? UiText(kStrArrowReceive) : "";
  c.term_name = term_name_;
  c.pc_name = pc_name_;
  c.new_name = new_name_;
  c.pc_name_limit = pc_name_limit_;
  if (view_) view_->Show(c);
}

void InputFileNameLogic::OnBrowse() {
  const bool send = command_ == kCmdSend;
  // Only send and receive have a PC file to pick.
  if (!view_ || (!send && command_ != kCmdReceive)) return;
  const std::string& folder = send ? send_folder_ : recv_folder_;
  std::optional<std::string> chosen = view_->ChooseFile(folder);
  if (!chosen) return;
  std::optional<std::string> rest = PathBelowFolder(*chosen, folder);
  if (!rest) {
    view_->Message(send ? kMsgNotInSendFolder : kMsgNotInRecvFolder);
    return;
  }
  // With a sub-folder flag set, the first folder level is dropped: 'T01/data/a.csv' gives
  // 'data/a.csv'.
  if (send ? send_sub_ : recv_sub_) {
    std::size_t slash = rest->find('/');
    if (slash != std::string::npos) rest->erase(0, slash + 1);
  }
  pc_name_ = *rest;
  // A terminal name is proposed only when none is entered: the PC path with '\' separators behind
  // a leading '\'. When sending, an XHO or MOT extension in any case becomes APP, so
  // 'prog/main.mot' gives '\prog\main.APP'.
  if (term_name_.empty()) {
    std::string t = pc_name_;
    Replace(t, '/', '\\');
    const std::size_t dot = t.rfind('.'), slash = t.rfind('\\');
    if (send && dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      const std::string ext = t.substr(dot + 1);
      if (strcasecmp(ext.c_str(), "XHO") == 0 || strcasecmp(ext.c_str(), "MOT") == 0) t = t.substr(0, dot) + ".APP";
    }
    term_name_ = "\\" + t;
  }
  UpdateControls(false);
}

bool InputFileNameLogic::OnOK() {
  bool ok = true;
  switch (command_) {
    case kCmdSend:
    case kCmdReceive: ok = CheckSendReceive(); break;
    case kCmdReceiveLogFiles: break;
    case kCmdRename: ok = CheckRename(); break;
    default: ok = CheckDelete(); break;
  }
  // Runs whether or not the checks pass, so the view shows the names the checks normalised.
  UpdateControls(false);
  return ok;
}

ShowMessageFn InputFileNameLogic::Messages() {
  // Messages reach the view only while one is attached.
  return [this](uint32_t id) {
    if (view_) view_->Message(id);
  };
}

bool InputFileNameLogic::CheckSendReceive() {
  const ShowMessageFn show = Messages();
  // A receive from drive 3 or 4 stores under the terminal's name; its PC
  // name field is hidden, so it is taken before the fields are checked.
  if (IsReceiveFromLogDrive()) pc_name_ = term_name_;
  // Both names must be filled, but only the terminal name's length is limited.
  if (!FilledAndShortEnough({&pc_name_, &term_name_}, term_name_, show)) return false;
  std::string term = TermForm(term_name_);
  // The PC name is a path below the folder in the PC's form.
  std::string pc = pc_name_;
  Replace(pc, '\\', '/');
  // '\sub\a.txt' becomes 'sub/a.txt'.
  if (!pc.empty() && pc[0] == '/') pc.erase(0, 1);
  if (pc.empty()) {
    show(kMsgBadFileName);
    return false;
  }
  if (!CheckTermName(term, show)) return false;
  if (!CheckPcPath("/" + pc, show)) return false;
  auto pc_bytes = qk::cp::Utf8ToCp932(pc);
  // The name must fit in 260 CP932 bytes and must not end in '/', which would name a folder.
  if (!pc_bytes || pc_bytes->size() > kPcNameMax || pc.back() == '/') {
    show(kMsgBadFileName);
    return false;
  }
  // The fields are replaced only after every check has passed.
  term_name_ = term;
  pc_name_ = pc;
  return true;
}

bool InputFileNameLogic::CheckRename() {
  const ShowMessageFn show = Messages();
  // Here the new name is the one whose length is limited.
  if (!FilledAndShortEnough({&new_name_, &term_name_}, new_name_, show)) return false;
  std::string term = TermForm(term_name_), renamed = TermForm(new_name_);
  if (!CheckTermName(term, show) || !CheckTermName(renamed, show)) return false;
  term_name_ = term;
  new_name_ = renamed;
  return true;
}

bool InputFileNameLogic::CheckDelete() {
  const ShowMessageFn show = Messages();
  if (!FilledAndShortEnough({&term_name_}, term_name_, show)) return false;
  std::string term = TermForm(term_name_);
  if (!CheckTermName(term, show)) return false;
  term_name_ = term;
  return true;
}

std::optional<std::string> PathBelowFolder(const std::string& path, const std::string& folder) {
  std::string full;
  // Only absolute paths are accepted, and the folder must resolve through GetFullFolderPath.
  if (folder.empty() || path.empty() || path[0] != '/' || !GetFullFolderPath(folder, &full)) return std::nullopt;
  if (full.back() != '/') full += '/';
  const std::string p = NormaliseAbsolutePath(path, false);
  // The path must be longer than the folder with its trailing '/'. Folder '/data' with path
  // '/data/a/b.txt' gives 'a/b.txt'; '/data/' and '/database/x' give nullopt.
  if (p.size() <= full.size() || p.compare(0, full.size(), full) != 0) return std::nullopt;
  return p.substr(full.size());
}

bool AcceptTermFileName(std::string* name, const ShowMessageFn& show) {
  auto say = [&](uint32_t id) {
    if (show) show(id);
    return false;
  };
  // Checked in order: empty, then too long, then not a valid terminal path after TermForm.
  if (name->empty()) return say(kMsgEnterTermFileName);
  if (TooLongForTerminal(*name)) return say(kMsgTermNameTooLong);
  std::string term = TermForm(*name);
  if (!IsValidTermPathText(term)) return say(kMsgBadFileName);
  *name = std::move(term);
  return true;
}

bool AcceptTermFolder(std::string* folder, const ShowMessageFn& show) {
  // An empty folder means the terminal's root '\'.
  if (folder->empty()) {
    *folder = "\\";
    return true;
  }
  std::string f = *folder;
  Replace(f, '/', '\\');
  while (!f.empty() && f.back() == '\\') f.pop_back();  // never part of a UTF-8 character
  // 'logs/old/' becomes '\logs\old'.
  f = TermForm(f);
  if (!IsValidTermPathText(f)) {
    if (show) show(kMsgBadFolderName);
    return false;
  }
  *folder = std::move(f);
  return true;
}

DateRange InputDateRange(std::time_t now) {
  // 365 days in seconds, leap days ignored; the range spans that much before and after now.
  constexpr std::time_t kYear = 31536000;
  return {now - kYear, now + kYear};
}

std::time_t LocalDayStart(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // tm_isdst -1 lets mktime decide daylight saving. Out-of-range days roll over into the next
  // month, and mktime returns -1 when the time cannot be represented.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace tesseldesk::ui
