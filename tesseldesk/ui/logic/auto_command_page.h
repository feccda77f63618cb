#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/command_list_rows.h"

// The command sub-page of an automatic setting ("通信内容の設定", template
// 138): the command list (at most 32 rows) with add, edit, delete, move and
// dropped files, the retry count, stop-on-error and compression.
namespace tesseldesk::ui {

class CTesselDeskDoc;

// Control ids of the command sub-page.
enum AutoCommandControlId : int {
  kIdAutoCommandList = 1111,
  kIdAutoRetryLabel = 1112,
  kIdAutoRetryCount = 1113,  // spin 1114 (0-10)
  kIdAutoRetrySpin = 1114,
  kIdAutoRetryUnit = 1115,
  kIdAutoStopOnErr = 1116,
  kIdAutoFailureGroup = 1122,
  kIdAutoCompress = 1146,
  kIdAutoAddCommand = 1028,
  kIdAutoEditCommand = 1118,
  kIdAutoDeleteCommand = 1119,
  kIdAutoCommandUp = 1120,
  kIdAutoCommandDown = 1121,
};

// Texts of the command sub-page.
enum AutoCommandTextId : uint32_t {
  kMsgCompressQuestion = 119,   // compression may garble transfers of older terminals
  kMsgNotInTransferFolder = 7100,  // "送信フォルダ･受信フォルダ内のファイルではありません。"
};

inline constexpr std::size_t kMaxAutoCommands = 32;

// A command's row (CommandRowTexts), except that a receive from drive 3 or
// 4 (the terminal name begins with "3:" or "4:") shows no PC name.
std::array<std::string, 3> AutoCommandRowTexts(const CFileCmd& cmd);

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
  // The same into `p` (a copy of the setting).
  void StoreInto(CParamData::CAutoCommParam& p);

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
