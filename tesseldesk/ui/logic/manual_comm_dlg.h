#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tesseldesk/engine/file_trans_manager.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/logic/view_page.h"
#include "tesseldesk/ui/logic/view_page_host.h"

// The manual communication page (page 3 of the main view): two file lists,
// the PC folder on the left and one drive of a connected terminal on the
// right, with buttons, the Delete key, in-place renaming and files dropped
// from the desktop to move, delete and rename files. The page connects to
// the one target chosen in its target list and runs exactly one command per
// round trip: each command goes to the session alone, and the next queued
// send, receive or delete starts when the session answers WM_FT_EXECUTE_END.
//
// CManualCommDlg is the page's logic without widgets; the page widget
// implements ManualCommView and turns its controls' events into the On*
// calls below. Everything runs on the UI thread.
namespace tesseldesk::ui {

class CTesselDeskDoc;
class CTesselDeskView;

// Control ids of the page (dialog 133).
enum ManualCommControl : int {
  kMcTopButton = 1050,
  kMcTargetCombo = 1060,
  kMcPcList = 1052,
  kMcFolderEdit = 1054,
  kMcBrowseButton = 1055,
  kMcSendToFolderButton = 1065,
  kMcSendButton = 1056,
  kMcReceiveButton = 1057,
  kMcTermList = 1061,
  kMcDriveCombo = 1063,
  kMcStatePicture = 1032,
  kMcConnectButton = 1029,
  kMcDisconnectButton = 1008,
  kMcCompressCheck = 1146,
  kMcRenameEdit = 1064,
};

// The page's texts.
enum ManualCommTextId : uint32_t {
  kStrAskCompress = 119,        // ZIP transfers with older terminals: enable?
  kStrFilesDeleted = 126,       // "選択したファイルを削除しました。"
  kStrAskDelete = 193,          // delete the selected files?
  kStrManualHelp = 4005,        // the page's explanation
  kStrFolderWrong = 7032,       // "フォルダの指定に誤りがあります。"
  kStrAskOverwrite = 7016,      // "既に%1が存在します。上書きしますか？"
  kStrAskOverwriteLogs = 7038,  // log files overwrite same-named files: go on?
  kStrAllLogFiles = 8300,       // "ログファイル": the one entry of a log drive
  kStrDriveFirst = 8400,        // 8400..8405: the entries of the drive list
};

// The two file lists.
enum class McList { kPc, kTerm };

// A modal dialog of the page that is open right now. While a dialog runs,
// its owner publishes a way to post it a window message; the page posts the
// dialog's close message when the connection ends, under the page's dialog
// lock, so the dialog is never posted to after it was cleared.
class DialogSlot {
 public:
  using Poster = std::function<void(uint32_t message)>;
  explicit DialogSlot(std::mutex& lock) : lock_(lock) {}
  // Publishes the open dialog (null: none).
  void Publish(Poster poster);
  // Posts `message` to the dialog and forgets it; nothing when none is open.
  void PostAndForget(uint32_t message);
  bool IsOpen() const;

 private:
  std::mutex& lock_;
  Poster poster_;
};

// What the page's widget does for the logic. Texts are UTF-8.
class ManualCommView {
 public:
  virtual ~ManualCommView() = default;

  // Buttons, lists and combos by control id.
  virtual void EnableControl(int id, bool enable) = 0;
  virtual void ShowControl(int id, bool show) = 0;
  // Whether files dropped from the desktop are taken.
  virtual void EnableFileDrop(bool enable) = 0;
  virtual void SetStatePicture(int bitmap_id) = 0;

  // The target list: its entries and the selected one (-1: none).
  virtual void SetTargetEntries(const std::vector<std::string>& texts, int selection) = 0;
  virtual int TargetSelection() = 0;
  // The drive list.
  virtual void SetDriveEntries(const std::vector<std::string>& texts) = 0;
  virtual int DriveSelection() = 0;
  virtual void SetDriveSelection(int index) = 0;

  virtual std::string FolderText() = 0;
  virtual void SetFolderText(const std::string& text) = 0;
  virtual bool CompressChecked() = 0;
  virtual void SetCompressChecked(bool checked) = 0;

  // The lists show names; the widget keeps them sorted. Selections are
  // read as names, in the list's order.
  virtual void SetListItems(McList list, const std::vector<std::string>& names) = 0;
  virtual void AddListItem(McList list, const std::string& name) = 0;
  virtual void RemoveListItem(McList list, const std::string& name) = 0;
  virtual std::vector<std::string> SelectedItems(McList list) = 0;
  virtual void FocusList(McList list) = 0;

  // The in-place editor: opened over entry `item` of `list` with `text`
  // (every entry deselected, the editor focused with its text selected); its
  // text; hidden.
  virtual void OpenRenameEditor(McList list, const std::string& item, const std::string& text) = 0;
  virtual void HideRenameEditor() = 0;

  // CSelectDirDlg: true with the terminal folder ("\" for the root) after
  // OK. The dialog is published in `slot` while it runs.
  virtual bool AskTermFolder(DialogSlot& slot, std::string* folder) = 0;
  // CInputTermFileNameDlg starting with first + second: true with the name
  // ("\DIR\NAME") after OK. Published in `slot` while it runs.
  virtual bool AskTermFileName(DialogSlot& slot, const std::string& first,
                               const std::string& second, std::string* name) = 0;
  // The folder browser starting at `start`: 1 with the folder in `*out`,
  // 2 when cancelled.
  virtual int BrowseForFolder(const std::string& start, std::string* out) = 0;
  // A received-file storing message, in its own modeless window.
  virtual void ShowStoreError(const std::string& text) = 0;
  // The page's logic is being destroyed: no more calls into it.
  virtual void LogicGone() {}
};

// The view's page host is the first base, so it exists before the transfer
// page base that is handed a pointer to it.
class CManualCommDlg : private ViewPageHost, public CFileTransManagerBaseDlg, public IViewPage {
 public:
  // A pending send: the PC file and the terminal path; a pending receive:
  // the PC path and the terminal name.
  using FilePair = std::pair<std::string, std::string>;

  // `view` may be null (then the top button shows nothing); `doc` and
  // `widget` must outlive the page. Creates the page's window and sets the
  // widget's fixed part: the drive list, the idle layout with the
  // disconnect button hidden, and the transfer controls disabled until a
  // connection lists a drive.
  CManualCommDlg(CTesselDeskView* view, CTesselDeskDoc& doc, ManualCommView& widget);
  // Tells the widget first (LogicGone).
  ~CManualCommDlg() override;

  // --- The view's steps ----------------------------------------------------
  void OnCreate() override;
  void OnShow() override { ShowStep(); }
  int Validate() override;
  void Apply() override { StoreSettings(); }
  // The operator declined the page's unsaved values: the show step brings
  // back the stored ones (and clears the modified flag), so the view's end
  // writes nothing that was declined.
  void Discard() override { ShowStep(); }
  // Whether the folder, the drive, the chosen target or the compression
  // differs from what the show step would show.
  bool HasChanges() override;
  bool IsBusy() const override;
  void AbortAll() override { CFileTransManagerBaseDlg::AbortAll(); }
  void OnCommState(uint64_t state) override;
  void RefreshTargetList() override { FillTargets(); }

  // --- The widget's events -------------------------------------------------
  void OnTopButton();
  void OnBrowse();
  void OnSend(bool to_folder);
  void OnReceive();
  // `shift`: Shift was held down (the alternate mode of the log drives).
  void OnConnect(bool shift);
  void OnDisconnect();
  void OnDriveChanged();
  // The folder edit gained or lost the focus.
  void OnFolderEditFocus(bool gained);
  void OnCompressClicked();
  // Delete key in a list.
  void OnDeleteKey(McList list);
  // F2 or a second click on the selected entry.
  void OnRenameRequest(McList list);
  // The in-place editor lost the focus (not to the page itself), with its
  // text.
  void OnRenameFinished(const std::string& text);
  // Enter in the folder edit.
  void OnFolderEnter();
  // Files dropped from the desktop (full paths).
  void OnDropFiles(const std::vector<std::string>& paths);

  int64_t OnMessage(qk::Message& m) override;

  // --- State the widget and tests read -------------------------------------
  // The drive of the drive list's selection (its entry's first digit), -1
  // when none is selected.
  int SelectedDrive();
  const std::string& Folder() const { return folder_; }
  bool FileOperationsEnabled() const { return file_ops_enabled_; }
  bool AlternateMode() const { return alternate_; }
  int LastGoodDrive() const { return last_good_drive_; }
  bool IsRenaming() const { return rename_list_.has_value(); }
  const std::deque<FilePair>& PendingSends() const { return sends_; }
  const std::deque<FilePair>& PendingReceives() const { return receives_; }
  const std::deque<std::string>& PendingDeletes() const { return deletes_; }
  const std::vector<std::string>& PcItems() const { return pc_items_; }
  const std::vector<std::string>& TermItems() const { return term_items_; }
  // The last overall state code received (-1: none).
  int64_t LastState();
  // Whether a dialog of the page is open (published) right now.
  bool IsFolderDialogOpen() const { return folder_dialog_.IsOpen(); }
  bool IsNameDialogOpen() const { return name_dialog_.IsOpen(); }

 protected:
  void OnConnectEnd(uint64_t session_id, int result) override;
  void OnExecuteEnd(uint64_t session_id, int result) override;
  void OnQuitEnd(uint64_t session_id, int result) override;

 private:
  CParamData& Params();
  void ReadControls();
  void WriteControls();
  void FillTargets();
  void FillDrives();
  // The index of the drive list's entry for `drive`, -1 when it has none.
  int DriveEntry(int drive) const;
  bool SelectDrive(int drive);
  // The drive the show step selects for the stored `stored`: drive 1 when
  // the list has no entry for it.
  int ShownDrive(int stored) const;
  // The entry of a target list the page shows as chosen: the last target
  // whose Select is set, else the first (-1 for an empty list).
  static int ChosenEntry(const std::vector<SCommTarget>& targets);
  // The apply step: the page's values into the settings.
  void StoreSettings();
  // The page's values into `manual`; returns the index in its target list
  // of the target the selected entry stands for (-1: none).
  int StoreInto(CParamData::CManualCommParam& manual);
  // StoreSettings, then the section written. A write the file refuses is
  // told and marks the document modified; the settings keep the stored
  // values and the page its own; false then.
  bool StoreAndSave();
  void ShowStep();

  void EnableControls(bool enable);
  void DisableFileControls();
  void BusyLayout();

  void RefreshTermList();
  void FillTermList();
  void RunOne(const CFileCmd& cmd);
  void SendOne(const FilePair& pair);
  void ReceiveOne(const FilePair& pair);
  void DeleteOne(const std::string& name);
  // Each takes the head of its queue and runs it (nothing when empty).
  void StartNextSend();
  void StartNextReceive();
  void StartNextDelete();
  void ClearQueues();
  // A failed command of an execute-end: what to enable and refresh again.
  void OnCommandFailed(int error);
  // The terminal path of a PC file for `candidate`: prefix + candidate when
  // it is a valid terminal path, else what the name dialog gives; nullopt
  // when the dialog was cancelled.
  std::optional<std::string> TermPathFor(const std::string& prefix, const std::string& sub,
                                         const std::string& name);

  // Lists the files of `folder` (ending in '/'); false when it cannot be
  // read.
  bool RefillPcList(const std::string& folder);
  // The path of `name` in the folder, for a name that names one file there
  // (names from the terminal are confined to the folder); nullopt for
  // anything else.
  std::optional<std::string> PcPathOf(const std::string& name) const;
  void AddPcItem(const std::string& name);
  void RemovePcItem(const std::string& name);
  bool HasPcItem(const std::string& name) const;
  // The PC-list update after a file arrived under `name`.
  void UpdatePcItem(const std::string& name);
  void SetTermItems(std::vector<std::string> items);

  CTesselDeskView* view_;
  CTesselDeskDoc& doc_;
  ManualCommView& widget_;

  // The target each entry of the target list stands for.
  std::vector<SCommTarget> entries_;
  std::vector<std::string> drive_entries_;
  std::string folder_;
  std::string previous_folder_;
  bool compress_ = false;
  std::vector<std::string> pc_items_;
  std::vector<std::string> term_items_;

  mutable std::mutex dialog_mu_;
  int64_t last_state_ = -1;  // guarded by dialog_mu_
  DialogSlot folder_dialog_{dialog_mu_};
  DialogSlot name_dialog_{dialog_mu_};

  bool disconnect_requested_ = false;
  bool file_ops_enabled_ = false;
  bool alternate_ = false;
  bool deleted_notice_ = false;
  int last_good_drive_ = 0;

  std::optional<McList> rename_list_;
  std::string rename_old_;

  std::deque<FilePair> sends_;
  std::deque<FilePair> receives_;
  std::deque<std::string> deletes_;
};

// A terminal name for a PC file: ".xho" (any case) becomes ".APP" on every
// drive, ".MOT" (any case) on drive 0 ("0:..."); other names stay.
std::string MapApplicationName(const std::string& term_path);

// folder + "\" + name for terminal paths: a folder that already ends in a
// backslash (the root "\") gets none added.
std::string JoinTermPath(const std::string& folder, const std::string& name);

}  // namespace tesseldesk::ui
