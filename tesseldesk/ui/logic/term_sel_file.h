#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/command_list_rows.h"
#include "tesseldesk/ui/logic/term_set_document.h"

// The file tab page of the terminal setup page ("通信内容の設定"): the send
// folder and the list of files the terminal is to take.
namespace tesseldesk::ui {

// Control ids of the page (dialog template 147).
enum TermSelFileControl : int {
  kIdcSendFolder = 1077,
  kIdcBrowseSendFolder = 1078,
  kIdcCommandList = 1111,
  kIdcAddCommand = 1028,
  kIdcEditCommand = 1118,
  kIdcDeleteCommand = 1119,
  kIdcCommandUp = 1120,
  kIdcCommandDown = 1121,
};

inline constexpr std::size_t kMaxSetupCommands = 32;

class ITermSelFileView {
 public:
  virtual ~ITermSelFileView() = default;
  virtual void WriteFolder(const std::string& folder) = 0;
  virtual std::string ReadFolder() = 0;
  // Replaces every row.
  virtual void ShowRows(const std::vector<std::array<std::string, 3>>& rows) = 0;
  // The list's selection mark, -1 when none.
  virtual int SelectionMark() = 0;
  // Selects, focuses, marks and scrolls to `row`, and gives the list the
  // focus.
  virtual void SelectRow(int row) = 0;
  virtual void FocusControl(int control_id) = 0;
  // The transfer-command input dialog on `*cmd` over `folders`; true (and
  // `*cmd` changed) on OK.
  virtual bool EditCommand(CFileCmd* cmd, const CommandDialogFolders& folders) = 0;
  // The folder browser opened at `start`; the chosen folder, or nullopt.
  virtual std::optional<std::string> BrowseFolder(const std::string& start) = 0;
};

class TermSelFileController {
 public:
  TermSelFileController(ITermSetDocument& doc, ITermSelFileView& view) : doc_(doc), view_(view) {}

  // The folder (SendDir with a trailing '/') and the page's copy of the
  // command list from the settings; RetryCount and StopOnErr are carried;
  // the document's modified flag is cleared.
  void Load();
  // RetryCount outside 0-10 (7003 "0" "10"), an empty folder (7031), a
  // folder GetFullFolderPath refuses (7030). True when all pass.
  bool Validate();
  // Called when Validate refuses a value, before its message: the page
  // brings this tab to the front, so the message and the focus land on a
  // shown field.
  void SetOnRefusal(std::function<void()> on_refusal) { on_refusal_ = std::move(on_refusal); }
  // SendDir = the folder's full path with a trailing '/', RecvDir =
  // SendDir + "Recv/", the command list, RetryCount and StopOnErr.
  void Store();

  // Handlers.
  void OnAdd();
  void OnEdit();
  void OnDelete();
  void OnUp();
  void OnDown();
  void OnBrowse();
  void OnFolderChanged() { doc_.SetModifiedFlag(true); }

  const std::vector<CFileCmd>& Commands() const { return commands_; }

  // What Add and Edit hand the command dialog: the send folder the page
  // shows (its full path, with a trailing '/') and the settings'
  // ExistSubSendDir.
  CommandDialogFolders Folders();

 private:
  // The folder text with a trailing '/', as a full path when it is one.
  std::string FolderFromControl();
  void ShowRows();
  void Swap(int a, int b);

  ITermSetDocument& doc_;
  ITermSelFileView& view_;
  std::function<void()> on_refusal_;
  std::vector<CFileCmd> commands_;
  int retry_count_ = 0;
  int stop_on_err_ = 0;
};

}  // namespace tesseldesk::ui
