#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread_queue.h"
#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/path_checks.h"

// The logic of the four transfer-command input dialogs: the command editor
// (CInputFileNameDlg), the terminal file name prompt
// (CInputTermFileNameDlg), the terminal folder prompt (CSelectDirDlg) and
// the date picker (CInputDateDlg). Texts are UTF-8 as the widgets hold them;
// terminal names are checked in their CP932 form, so a character CP932
// cannot hold makes a name invalid. PC names of a command are relative to
// the send or receive folder and use '/' between folders.
namespace tesseldesk::ui {

// Posted to an open CSelectDirDlg / CInputTermFileNameDlg: it closes itself
// as if Cancel was pressed (the manual page posts them when its connection
// ends while the dialog is open).
inline constexpr uint32_t kMsgCloseSelectDirDlg = qk::WM_USER + 4725;
inline constexpr uint32_t kMsgCloseInputTermFileNameDlg = qk::WM_USER + 4726;

// Texts and messages of the dialogs.
enum CommandDialogTextId : uint32_t {
  kStrBrowseFileTitle = 3006,      // "ファイルの参照"
  kMsgEnterFileName = 7005,        // "ファイル名を指定してください。"
  kMsgEnterTermFileName = 7025,    // "端末のファイル名を入力してください。"
  kMsgTermNameTooLong = 7026,      // "\n端末のファイル名は半角で最大253文字です。"
  kMsgNotInSendFolder = 7101,      // "送信フォルダ内のファイルではありません。"
  kMsgNotInRecvFolder = 7102,      // "受信フォルダ内のファイルではありません。"
  kMsgBadFolderName = 7107,        // "フォルダ名に誤りがあります。"
  kStrChangeTermFileName = 7109,   // the prompt of CInputTermFileNameDlg
  kStrArrowSend = 61269,           // "←"
  kStrArrowReceive = 61270,        // "→"
  kStrAllFilesFilter = 61271,      // "全てのファイル(*.*)|*.*||"
};

// The commands of the editor's command list, by index (= command code).
inline constexpr int kCommandCount = 5;
// Longest terminal name and new name the edits take.
inline constexpr int kTermNameEditLimit = 253;

// The drive digits the drive list offers for a command (0 send .. 4
// delete); empty for any other code.
const std::vector<int>& DriveDigitsFor(int command);

// Everything CInputFileNameDlg shows.
struct InputFileNameControls {
  int command = 0;                  // index of list 1132 (= command code)
  bool command_enabled = true;      // false when the command is fixed
  std::vector<std::string> drives;  // entries of list 1133: "0:", "1:", ...
  int drive = 0;                    // index into `drives`
  std::string term_name;            // edit 1135
  std::string pc_name;              // edit 1137
  std::string new_name;             // edit 1138 (in the place of 1137)
  std::string arrow;                // static 1140
  bool show_term_name = false;      // 1135 and its label 1134
  bool show_pc_name = false;        // 1137, its label 1136 and the browse button 1118
  bool show_new_name = false;       // 1138 and its label 1139
  bool show_arrow = false;          // 1140
  int pc_name_limit = 260;          // length limit of 1137
};

// The command editor. The caller sets the command, the folders and the
// flags, then the dialog runs: OnInitDialog, edits and list changes as they
// happen, OnOK until it returns true; GetCommand then gives the command.
class InputFileNameLogic {
 public:
  class View {
   public:
    virtual ~View() = default;
    // Writes every control from `c`.
    virtual void Show(const InputFileNameControls& c) = 0;
    // An OK box with the text of string `id`.
    virtual void Message(uint32_t id) = 0;
    // A file-open dialog (title string 3006, filter string 61271) starting
    // in `folder`: the chosen file's full path, or nullopt when cancelled.
    virtual std::optional<std::string> ChooseFile(const std::string& folder) = 0;
  };

  // Takes the command's code (codes outside 0-4, a new command among them,
  // open as a send), the drive of RemoteFileName ("<digit>:<name>"), the
  // terminal name after its drive, LocalFileName as the PC name and NewFile
  // after its drive as the new name.
  void SetCommand(const CFileCmd& cmd);
  // Writes code, LocalFileName, RemoteFileName and NewFile of `cmd` from
  // the dialog's state (valid after OnOK returned true); other fields stay.
  void GetCommand(CFileCmd* cmd) const;
  void SetCommandFixed(bool fixed) { fixed_ = fixed; }
  // The PC folders the browse button starts in and checks against, and
  // whether each holds one sub-folder per terminal id.
  void SetSendFolder(const std::string& folder, int sub_folder_per_terminal);
  void SetRecvFolder(const std::string& folder, int sub_folder_per_terminal);
  void SetPcNameLimit(int limit) { pc_name_limit_ = limit; }

  void OnInitDialog(View& view);
  void OnCommandChanged(int index);
  void OnDriveChanged(int index);
  void SetTermName(const std::string& text) { term_name_ = text; }
  void SetPcName(const std::string& text) { pc_name_ = text; }
  void SetNewName(const std::string& text) { new_name_ = text; }
  void OnBrowse();
  // Checks the fields for the command; false (with one message shown) keeps
  // the dialog open. On success the names are in their stored form.
  bool OnOK();

  const InputFileNameControls& Controls() const { return controls_; }

 private:
  void UpdateControls(bool at_start);
  bool IsReceiveFromLogDrive() const;
  // Shows a message through the view.
  ShowMessageFn Messages();
  bool CheckSendReceive();
  bool CheckRename();
  bool CheckDelete();

  View* view_ = nullptr;
  int command_ = 0;
  int drive_ = 0;
  std::string term_name_, pc_name_, new_name_;
  std::string send_folder_, recv_folder_;
  int send_sub_ = 0, recv_sub_ = 0;
  bool fixed_ = false;
  int pc_name_limit_ = 260;
  InputFileNameControls controls_;
};

// The path of `path` below `folder`, compared folder by folder ("." and
// empty components ignored, case-sensitive): "/a/b/c.txt" below "/a/" is
// "b/c.txt"; nullopt when the path does not lie below the folder.
std::optional<std::string> PathBelowFolder(const std::string& path, const std::string& folder);

// IsValidTermPath on the CP932 form of a UTF-8 name; a name CP932 cannot
// hold is not valid.
bool IsValidTermPathText(const std::string& name);

// CInputTermFileNameDlg's OK: `name` must not be empty (message 7025) nor
// longer than GetTermPathLimit (7026); '/' becomes '\', a leading '\' is
// added, and the name must pass IsValidTermPath (7024). True with `*name`
// in that form; false after one message, `*name` unchanged.
bool AcceptTermFileName(std::string* name, const ShowMessageFn& show);

// CSelectDirDlg's OK: an empty folder becomes "\" (the root). Otherwise '/'
// becomes '\', trailing backslashes go, a leading '\' is added, and the
// folder must pass IsValidTermPath (message 7107). True with `*folder` in
// that form; false after the message, `*folder` unchanged.
bool AcceptTermFolder(std::string* folder, const ShowMessageFn& show);

// CInputDateDlg: the calendar offers 365 days before to 365 days after
// `now`; OK keeps the chosen day at 00:00:00 local time.
struct DateRange {
  std::time_t first;
  std::time_t last;
};
DateRange InputDateRange(std::time_t now);
// Midnight (local time, daylight saving as the system decides) that starts
// the day; -1 when the date cannot be represented.
std::time_t LocalDayStart(int year, int month, int day);

}  // namespace tesseldesk::ui
