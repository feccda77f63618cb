#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/target_check_list.h"

// The target sub-page of an automatic setting ("接続先の設定", template
// 137): the communication targets (a check-box list, see
// target_check_list.h), the receive and send folders with their
// per-terminal sub-folder flags, and what happens to a received file that
// already exists.
namespace tesseldesk::ui {

class CTesselDeskDoc;
class CTesselDeskView;

// Control ids of the target sub-page.
enum AutoTargetControlId : int {
  kIdAutoTargetTitle = 1066,
  kIdAutoTargetList = 1067,
  kIdAutoRecvGroup = 1068,
  kIdAutoRecvDir = 1069,
  kIdAutoRecvBrowse = 1070,
  kIdAutoRecvSubFolder = 1071,
  kIdAutoSameFileGroup = 1072,
  kIdAutoSameFileAppend = 1073,  // radio buttons 1073-1075 = GetSameFile 0-2
  kIdAutoSameFileRename = 1074,
  kIdAutoSameFileOverwrite = 1075,
  kIdAutoSendGroup = 1076,
  kIdAutoSendDir = 1077,
  kIdAutoSendBrowse = 1078,
  kIdAutoSendSubFolder = 1079,
};

// One row of the list: "Name", "Ttype" and the check box.
struct TargetRow {
  std::string name;
  std::string type;
  bool checked = false;
};

// The folder and option controls (their data exchange).
struct AutoTargetControls {
  std::string recv_dir;      // 1069
  std::string send_dir;      // 1077
  bool recv_sub = false;     // 1071
  bool send_sub = false;     // 1079
  int same_file = 0;         // the ticked radio button - 1073; -1: none
};

class IAutoTargetView {
 public:
  virtual ~IAutoTargetView() = default;
  // Replaces every row of the list.
  virtual void ShowTargets(const std::vector<TargetRow>& rows) = 0;
  virtual void SetTargetCheck(int row, bool checked) = 0;
  virtual void WriteControls(const AutoTargetControls& c) = 0;
  virtual AutoTargetControls ReadControls() = 0;
  // Popup menu 182 at the cursor: the chosen command
  // (TargetListMenuCommand), or 0.
  virtual int TrackTargetMenu() = 0;
  // The folder browser opened at `start`: the chosen folder, or nullopt.
  virtual std::optional<std::string> BrowseFolder(const std::string& start) = 0;
  // The target registration dialog in wireless-terminal mode (`wireless`)
  // or in unit mode; true when it ended with OK (the settings were saved).
  virtual bool RunTargetDialog(bool wireless) = 0;
};

class CAutoSetCommDlg {
 public:
  static constexpr int kTemplateId = 137;

  // `view` (the sub-page's widget) must outlive the controller. `app_view`
  // (the main view, null in tests that do without) refreshes every page's
  // target list after a registration.
  CAutoSetCommDlg(CTesselDeskDoc& doc, CTesselDeskView* app_view, IAutoTargetView& view)
      : doc_(doc), app_view_(app_view), view_(view) {}
  CAutoSetCommDlg(const CAutoSetCommDlg&) = delete;
  CAutoSetCommDlg& operator=(const CAutoSetCommDlg&) = delete;

  // Shows automatic setting `index` and clears the document's modified flag.
  void Load(int index);
  // The list again from the setting's target list (after a registration).
  void Refill();
  // 1 when a target is checked and both folders are given and usable;
  // else 0 after the message of the first failure.
  int Validate();
  // Folders (full paths with a trailing '/'), sub-folder flags, same-file
  // rule and the target list (rebuilt from the rows) into the setting.
  void Store();
  // The same into `p` (a copy of the setting).
  void StoreInto(CParamData::CAutoCommParam& p);

  // Handlers.
  void OnItemClicked(int row);
  void OnContextMenu();
  void OnMenuCommand(int command);
  void OnBrowse(bool receive);
  void OnSubFolderClicked(bool receive, bool checked);
  // 1069 or 1077 changed, or a radio button 1073-1075 clicked.
  void OnEdited();

  // The rows' targets (Select = the check box), in row order.
  const std::vector<SCommTarget>& Rows() const { return rows_; }

 private:
  void ShowRows();
  void SetAllChecks(bool checked);
  void AddTargets(bool wireless);

  CTesselDeskDoc& doc_;
  CTesselDeskView* app_view_;
  IAutoTargetView& view_;
  int index_ = 0;
  std::vector<SCommTarget> rows_;
};

}  // namespace tesseldesk::ui
