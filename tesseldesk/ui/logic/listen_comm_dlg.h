#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/engine/file_trans_manager.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/comm_state_display.h"
#include "tesseldesk/ui/logic/target_check_list.h"
#include "tesseldesk/ui/logic/view_page.h"
#include "tesseldesk/ui/logic/view_page_host.h"

// The listen page (page 4 of the main view) without its widgets: the
// settings editor of section TermServerParam, its checks, the start of
// listening (the transfer page base listens and stores what terminals send),
// the periodic search for USB units, the list's commands that register
// wireless terminals and units, and the end of the program after a single
// listened connection.
//
// The page is a window of platform/message_window.h (Create on the UI
// thread): it is the notify window handed to the communication library, so
// the library's notifications, the sessions' replies and timer 99 arrive at
// OnMessage. Everything runs on the UI thread.
namespace tesseldesk::ui {

class CTesselDeskDoc;
class CTesselDeskView;
class UnitEnumerator;

// Control ids of dialog 134.
enum ListenControlId : int {
  kIdListenStart = 1006,
  kIdListenState = 1032,
  kIdListenStop = 1033,
  kIdListenHelpTitle = 1042,
  kIdListenHelpText = 1043,
  kIdListenSave = 1048,
  kIdListenHelpFrame = 1049,
  kIdListenTop = 1050,
  kIdListenReset = 1051,
  kIdListenListTitle = 1066,
  kIdListenList = 1067,
  kIdListenRecvGroup = 1068,
  kIdListenRecvDir = 1069,
  kIdListenRecvBrowse = 1070,
  kIdListenSubRecvDir = 1071,
  kIdListenSameGroup = 1072,
  kIdListenSameAppend = 1073,  // 1073 + GetSameFile
  kIdListenSameRename = 1074,
  kIdListenSameOverwrite = 1075,
  kIdListenSendGroup = 1076,
  kIdListenSendDir = 1077,
  kIdListenSendBrowse = 1078,
  kIdListenAutoStartup = 1080,
  kIdListenModemEnable = 1116,
  kIdListenAutoSearchUsb = 1152,
};

// Commands of the list's popup menu 182 ("CommListPopUp").
enum ListenMenuCommand : int {
  kListenMenuId = kTargetListMenuId,
  kCmdListenCheckAll = kCmdCheckAllTargets,
  kCmdListenUncheckAll = kCmdUncheckAllTargets,
  kCmdListenAddWireless = kCmdAddWirelessTarget,
  kCmdListenAddUnit = kCmdAddUnitTarget,
};

// Texts and messages of the page.
enum ListenTextId : uint32_t {
  kStrListenHelp = 4000,
  kMsgResetListen = 7021,  // "設定を削除しますか？"
  // The list's and folders' messages: TargetListMessageId.
};

// Timer 99: the search for new USB units while AutoSeachUSB is set.
inline constexpr uint32_t kUsbSearchTimer = 99;
inline constexpr uint32_t kUsbSearchMs = 5000;

// The values the page's controls hold (what its data exchange moves).
struct ListenControls {
  int AutoStartup = 0;      // 1080
  int AutoSeachUSB = 0;     // 1152
  int ModemModeEnable = 0;  // 1116
  int ExistSubRecvDir = 0;  // 1071
  int GetSameFile = 0;      // the checked radio button less 1073; -1 none
  std::string RecvDir;      // 1069
  std::string SendDir;      // 1077
};

// One row of the target list.
struct ListenListRow {
  std::string name;  // column "Name"
  std::string type;  // column "Type": PortKindLabel of the target
  bool checked = false;
};

// What the page needs of its widget. The widget implements it; tests use a
// fake.
class ListenPageView {
 public:
  virtual ~ListenPageView() = default;
  // The controls' values into `*c` / `c` into the controls.
  virtual void ReadControls(ListenControls* c) = 0;
  virtual void WriteControls(const ListenControls& c) = 0;
  // Replaces the rows of the target list.
  virtual void FillTargetList(const std::vector<ListenListRow>& rows) = 0;
  virtual void SetItemChecked(int index, bool checked) = 0;
  // Shows the modem check box (1116); it is hidden otherwise.
  virtual void ShowModemCheck(bool show) = 0;
  // The communication-state picture (a StatePicture).
  virtual void SetStatePicture(int bitmap_id) = 0;
  // Busy: the start button hidden and disabled, the stop button shown and
  // enabled; idle: the reverse.
  virtual void SetBusyLayout(bool busy) = 0;
  virtual void EnableStartButton(bool enable) = 0;
  // Asks for a folder starting at `start`: 1 with the chosen path in
  // `*chosen`, anything else when cancelled.
  virtual int BrowseFolder(const std::string& start, std::string* chosen) = 0;
  // Runs the target registration dialog modally in `mode` (kUCAddIpMode or
  // kUCAddPortMode); `on_saved` runs when its OK saved the settings. True
  // after OK.
  virtual bool RunTargetRegistration(int mode, const std::function<void()>& on_saved) = 0;
  // Shows a received-file storing error in its own modeless window.
  virtual void ShowErrText(const std::string& text) = 0;
};

namespace detail {
// The page's host, made before the transfer page base that is handed it.
struct ListenPageHostMember {
  explicit ListenPageHostMember(CTesselDeskView* view) : view_page_host(view) {}
  ViewPageHost view_page_host;
};
}  // namespace detail

class CListenCommDlg : private detail::ListenPageHostMember,
                       public CFileTransManagerBaseDlg,
                       public IViewPage {
 public:
  static constexpr int kTemplateId = 134;

  // `view` and `doc` outlive the page; `units` serves the USB search (null:
  // the communication library).
  CListenCommDlg(CTesselDeskView& view, CTesselDeskDoc& doc, UnitEnumerator* units = nullptr);
  ~CListenCommDlg() override;
  CListenCommDlg(const CListenCommDlg&) = delete;
  CListenCommDlg& operator=(const CListenCommDlg&) = delete;

  // Creates the page's window (the library's notify window). False when it
  // cannot be made.
  bool Create();
  // The widget (null: none; nothing is shown then). The widget outlives its
  // registration or clears it.
  void SetView(ListenPageView* view) { view_ = view; }
  CTesselDeskDoc& Document() { return doc_; }

  // --- The view's steps ----------------------------------------------------
  // Start-up: shows the modem check box when ModemMode is 1, then the show
  // step.
  void OnCreate() override;
  // The show step: LoadFromSettings.
  void OnShow() override { LoadFromSettings(); }
  // 1 when a target is checked and both folders are usable; otherwise the
  // first failure's message (7033, 7004, 7029, 7031, 7030) and 0.
  int Validate() override;
  // Stores the controls into the listen settings (nothing is written).
  void Apply() override { Store(); }
  bool IsBusy() const override;
  void AbortAll() override { CFileTransManagerBaseDlg::AbortAll(); }
  void StopAll() override { CFileTransManagerBaseDlg::StopAll(); }
  // The state switch of an overall state code (kCommState*).
  void OnCommState(uint64_t state) override;
  // Refills the target list from the listen settings.
  void RefreshTargetList() override { FillList(); }
  // Listens on the selected targets of the listen settings.
  void StartListening() override;
  // Listens on the selected targets of `p`.
  void StartListening(const CParamData::CListenCommParam& p);
  int ExitFlag() const override { return exiting_; }
  void ClearExitFlag() override { exiting_ = 0; }

  // --- The page's controls --------------------------------------------------
  void OnStartClicked();                      // 1006
  void OnStopClicked();                       // 1033
  void OnSaveClicked();                       // 1048
  void OnResetClicked();                      // 1051
  void OnTopClicked();                        // 1050
  void OnBrowseClicked(bool receive_folder);  // 1070 / 1078
  void OnAutoSearchUsbClicked();              // 1152
  // An edit changed, a check box or radio button clicked.
  void OnControlEdited();
  // A click on row `index` toggles its check.
  void OnItemClicked(int index);
  // A command of the popup menu (ListenMenuCommand).
  void OnMenuCommand(int command);

  // --- Steps the buttons share ----------------------------------------------
  // Controls and settings -> page: the page's copies of AutoStartup,
  // AutoSeachUSB, ModemModeEnable and AutoExitOnListening, the list, the
  // folders (with a trailing '/'), the sub-folder flag and the same-file
  // mode; re-arms timer 99 when AutoSeachUSB is set; clears the document's
  // modified flag.
  void LoadFromSettings();
  // Validate, Store, write the settings file; the modified flag is cleared
  // only when the file was written. 1 when all of it succeeded. A write the
  // file refuses is told; the settings stay as they were and the page keeps
  // its values, still marked unsaved.
  int Save();
  // Controls -> listen settings: the flags, both folders as full paths with
  // a trailing '/', the same-file mode and the target list in list order
  // with each item's check as Select.
  void Store();
  // The same into `p` (a copy of the listen settings).
  void StoreInto(CParamData::CListenCommParam& p);

  // The rows' targets and checks, in list order.
  struct Item {
    SCommTarget target;
    bool checked = false;
  };
  const std::vector<Item>& Items() const { return items_; }
  // The last state code of OnCommState (none yet: nullopt).
  std::optional<uint64_t> LastState() const { return last_state_; }
  const ListenControls& Controls() const { return data_; }
  int AutoExitOnListening() const { return auto_exit_; }

  int64_t OnMessage(qk::Message& m) override;

 private:
  // Store and write the settings file (Save without the checks).
  bool WriteSettings();
  void FillList();
  void ShowRows();
  void SetAllChecked(bool checked);
  void AddTargets(int mode);
  // Checks the items whose keys are in `keys` (or whose COM port a modem of
  // `keys` carries, and the reverse); every other item is unchecked.
  void RestoreChecks(const std::vector<SCommTarget>& checked_before);
  void OnUsbSearchTimer();
  void OnListenDisconnected();
  void ShowErrTexts();
  bool CheckFolder(const std::string& folder, uint32_t empty_message, uint32_t bad_message);

  CTesselDeskView& view_host_;
  CTesselDeskDoc& doc_;
  std::unique_ptr<UnitEnumerator> own_units_;
  UnitEnumerator* units_;
  ListenPageView* view_ = nullptr;
  ListenControls data_;
  int auto_exit_ = 0;  // the page's copy of AutoExitOnListening
  std::vector<Item> items_;
  std::optional<uint64_t> last_state_;
  int exiting_ = 0;
};

}  // namespace tesseldesk::ui
