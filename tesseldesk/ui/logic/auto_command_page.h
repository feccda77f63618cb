#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/trans_records.h"

// The command sub-page of an automatic setting ("通信内容の設定", template
// 138): the command list (at most 32 rows) with add, edit, delete, move and
// dropped files, the retry count, stop-on-error and compression.
namespace tesseldesk::ui {

class CTesselDeskDoc;

// Control ids of the command sub-page.
enum AutoCommandControlId : int {
  kIdcCommandList = 1111,
  kIdcRetryLabel = 1112,
  kIdcRetryCount = 1113,  // spin 1114 (0-10)
  kIdcRetrySpin = 1114,
  kIdcRetryUnit = 1115,
  kIdcStopOnErr = 1116,
  kIdcFailureGroup = 1122,
  kIdcCompress = 1146,
  kIdcAddCommand = 1028,
  kIdcEditCommand = 1118,
  kIdcDeleteCommand = 1119,
  kIdcCommandUp = 1120,
  kIdcCommandDown = 1121,
};

// Texts of the command sub-page.
enum AutoCommandTextId : uint32_t {
  kMsgCompressQuestion = 119,   // compression may garble transfers of older terminals
  kStrCommandColumn = 8000,     // 8000-8002: the list's column headings
  kStrCommandName = 8100,       // 8100 + code: "送信 " .. "削除 "
  kMsgNotInTransferFolder = 7100,  // "送信フォルダ･受信フォルダ内のファイルではありません。"
  kStrRenameArrow = 61270,      // "→"
};

inline constexpr std::size_t kMaxAutoCommands = 32;

// The list's columns: heading string and width (all left-aligned).
struct CommandListColumn {
  uint32_t heading;
  int width;
};
inline constexpr std::array<CommandListColumn, 3> kAutoCommandColumns = {{{8000, 80}, {8001, 160}, {8002, 160}}};

// A command's row: the command's name (string 8100 + code for codes 0-4,
// else empty); the terminal name ("%s %s %s" of the name, "→" and the new
// name for a rename); the PC name, empty for a receive from drive 3 or 4
// (the terminal name begins with "3:" or "4:", either case).
std::array<std::string, 3> CommandRowTexts(const CFileCmd& cmd);

// Where a dropped file belongs: below the send folder it is a send, below
// the receive folder a receive; `relative` is its path below that folder
// ('/' between folders).
struct DroppedFile {
  enum Kind { kSend, kReceive, kElsewhere } kind = kElsewhere;
  std::string relative;
};
DroppedFile ClassifyDroppedFile(const std::string& path, const std::string& send_dir, const std::string& recv_dir);

// The new command a dropped file opens the command dialog with: a send on
// terminal drive 2 (entry 2 of the send drives) or a receive on drive 2
// (entry 1 of the receive drives); the PC name is the relative path, the
// terminal name "\" followed by it with '\' between folders.
CFileCmd CommandForDroppedFile(const DroppedFile& file);

struct AutoCommandControls {
  std::string retry;         // 1113
  bool stop_on_err = false;  // 1116
  bool compressed = false;   // 1146
};

// What the command dialog needs besides the command.
struct CommandDialogFolders {
  std::string send_dir;
  int send_sub = 0;
  std::string recv_dir;
  int recv_sub = 0;
};

class IAutoCommandView {
 public:
  virtual ~IAutoCommandView() = default;
  virtual void WriteControls(const AutoCommandControls& c) = 0;
  virtual AutoCommandControls ReadControls() = 0;
  virtual void SetCompressCheck(bool checked) = 0;
  // Replaces every row.
  virtual void ShowRows(const std::vector<std::array<std::string, 3>>& rows) = 0;
  // The selected row, -1 when none.
  virtual int SelectedRow() = 0;
  // Selects, focuses and scrolls to `row` (-1: no selection) and gives the
  // list the focus.
  virtual void SelectRow(int row) = 0;
  // The command dialog on `*cmd`; true (and `*cmd` changed) on OK.
  virtual bool EditCommand(CFileCmd* cmd, const CommandDialogFolders& folders) = 0;
};

class CAutoSelFileDlg {
 public:
  static constexpr int kTemplateId = 138;

  // The view (the sub-page's widget) must outlive the controller.
  CAutoSelFileDlg(CTesselDeskDoc& doc, IAutoCommandView& view) : doc_(doc), view_(view) {}
  CAutoSelFileDlg(const CAutoSelFileDlg&) = delete;
  CAutoSelFileDlg& operator=(const CAutoSelFileDlg&) = delete;

  // Shows automatic setting `index` and clears the document's modified flag.
  void Load(int index);
  // 1 when the retry count is 0-10; else 0 after message 7003.
  int Validate();
  // RetryCount, StopOnErr, IsCompressed and a copy of the command list into
  // the setting.
  void Store();

  // Handlers.
  void OnAdd();
  void OnEdit();
  void OnDelete();
  void OnMoveUp();
  void OnMoveDown();
  void OnCompressClicked(bool checked);
  // 1113 changed or 1116 clicked.
  void OnEdited();
  // Files dropped on the sub-page, in order (full paths).
  void OnDropFiles(const std::vector<std::string>& paths);

  const std::vector<CFileCmd>& Commands() const { return commands_; }

 private:
  void ShowRows();
  CommandDialogFolders Folders() const;
  bool RunDialog(CFileCmd* cmd);
  void Swap(int row, int other);

  CTesselDeskDoc& doc_;
  IAutoCommandView& view_;
  int index_ = 0;
  std::vector<CFileCmd> commands_;
};

}  // namespace tesseldesk::ui
