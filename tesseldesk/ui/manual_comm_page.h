#pragma once
#include <QPointer>
#include <QString>

#include "tesseldesk/ui/logic/manual_comm_dlg.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace tesseldesk::ui {

class CFileListBox;
class CHoverBitmapButton;
class CNotifyEdit;
class CToolTipCtrlOnCursor;

// Page 3 of the main view (dialog 133): the widgets of the manual
// communication page. Its logic (CManualCommDlg) is made with the page and
// attached by SetLogic; the widget turns its controls' events into the
// logic's On* calls and implements ManualCommView for it. Files dropped from
// the desktop are taken while the logic allows it; the lists' own drags are
// not enabled. Enter and Esc do nothing on the page itself.
class CManualCommPage : public CBitmapDialog, public ManualCommView {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 133;

  explicit CManualCommPage(QWidget* parent = nullptr);
  ~CManualCommPage() override;

  // The logic the controls report to (null: none; events are dropped).
  void SetLogic(CManualCommDlg* logic) { logic_ = logic; }
  CManualCommDlg* Logic() const { return logic_; }

  // The control of dialog id `id` (the ids of ManualCommControl and 1051,
  // 1053, 1058, 1059, 1062, 1042, 1049, 1043); null for another id.
  QWidget* Control(int id) const;
  CFileListBox* List(McList list) const;
  int StatePictureId() const { return picture_id_; }

  // ManualCommView
  void EnableControl(int id, bool enable) override;
  void ShowControl(int id, bool show) override;
  void EnableFileDrop(bool enable) override;
  void SetStatePicture(int bitmap_id) override;
  void SetTargetEntries(const std::vector<std::string>& texts, int selection) override;
  int TargetSelection() override;
  void SetDriveEntries(const std::vector<std::string>& texts) override;
  int DriveSelection() override;
  void SetDriveSelection(int index) override;
  std::string FolderText() override;
  void SetFolderText(const std::string& text) override;
  bool CompressChecked() override;
  void SetCompressChecked(bool checked) override;
  void SetListItems(McList list, const std::vector<std::string>& names) override;
  void AddListItem(McList list, const std::string& name) override;
  void RemoveListItem(McList list, const std::string& name) override;
  std::vector<std::string> SelectedItems(McList list) override;
  void FocusList(McList list) override;
  void OpenRenameEditor(McList list, const std::string& item, const std::string& text) override;
  void HideRenameEditor() override;
  bool AskTermFolder(DialogSlot& slot, std::string* folder) override;
  bool AskTermFileName(DialogSlot& slot, const std::string& first, const std::string& second,
                       std::string* name) override;
  int BrowseForFolder(const std::string& start, std::string* out) override;
  void ShowStoreError(const std::string& text) override;
  void LogicGone() override { logic_ = nullptr; }

 protected:
  void OnOK() override {}
  void OnCancel() override {}
  void EraseBackground(QPainter& p) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // The rename editor gives the focus back to where it was.
  void EndRenameEditing(bool restore_text);
  // The tooltip over a list item whose text is cut.
  void CheckToolTip(CFileListBox* list, const QPoint& at);

  CManualCommDlg* logic_ = nullptr;
  QComboBox* target_ = nullptr;
  CFileListBox* pc_list_ = nullptr;
  CNotifyEdit* folder_ = nullptr;
  QPushButton* browse_ = nullptr;
  QPushButton* send_to_folder_ = nullptr;
  QPushButton* send_ = nullptr;
  QPushButton* receive_ = nullptr;
  CFileListBox* term_list_ = nullptr;
  QComboBox* drive_ = nullptr;
  QLabel* picture_ = nullptr;
  CHoverBitmapButton* connect_ = nullptr;
  CHoverBitmapButton* disconnect_ = nullptr;
  QCheckBox* compress_ = nullptr;
  CHoverBitmapButton* top_ = nullptr;
  CNotifyEdit* rename_ = nullptr;
  CToolTipCtrlOnCursor* tip_ = nullptr;
  QPointer<QWidget> focus_before_rename_;
  QString rename_original_;
  int picture_id_ = 0;
};

}  // namespace tesseldesk::ui
