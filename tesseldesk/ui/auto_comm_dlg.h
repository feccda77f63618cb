#pragma once
#include <QPointer>
#include <array>
#include <string>
#include <vector>

#include "tesseldesk/ui/logic/auto_comm_page.h"
#include "tesseldesk/ui/view_pages.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

// The widgets of the automatic pages (5 and 6): the page (template 135) with
// its tab control, state picture and buttons, and the three sub-pages shown
// in the tab control (templates 136, 137, 138). Each widget places its
// controls, hands the operator's clicks and edits to its controller
// (tesseldesk/ui/logic/auto_comm_page.h and the sub-pages' headers) and
// shows what the controller tells it. Every control carries its dialog id as
// object name.
namespace tesseldesk::ui {

class CCheckListMouse;
class COwnerDrawListCtrl;
class COwnerDrawTabCtrl;
class CHoverBitmapButton;

// The schedule sub-page ("通信開始時刻の設定").
class CAutoScheduleWnd : public CColoringDialog, public IAutoScheduleView {
  Q_OBJECT
 public:
  explicit CAutoScheduleWnd(QWidget* parent = nullptr);
  void Bind(CAutoScheduleDlg* core) { core_ = core; }

  void WriteControls(const AutoScheduleControls& c) override;
  AutoScheduleControls ReadControls() override;
  void EnableControl(int id, bool enable) override;
  void SetWeekdayCheck(int weekday, bool checked) override;
  void SetStartDateText(const std::string& text) override;
  std::optional<int64_t> PickDate(int64_t date) override;

 protected:
  void OnOK() override {}
  void OnCancel() override {}

 private:
  QLineEdit* NumberEdit(int id, const QRect& at, int spin_id, const QRect& spin_at, int lower, int upper);

  CAutoScheduleDlg* core_ = nullptr;
  QCheckBox* enable_ = nullptr;
  QButtonGroup* cycles_ = nullptr;
  std::array<QCheckBox*, 7> week_{};
  QPushButton* start_date_ = nullptr;
  QCheckBox* remote_ = nullptr;
  QLineEdit* every_n_ = nullptr;
  QLineEdit* day_ = nullptr;
  QLineEdit* hour_ = nullptr;
  QLineEdit* minute_ = nullptr;
  QLineEdit* port_ = nullptr;
};

// The target sub-page ("接続先の設定").
class CAutoSetCommWnd : public CColoringDialog, public IAutoTargetView {
  Q_OBJECT
 public:
  // `doc`'s settings are what the target registration dialog edits.
  CAutoSetCommWnd(CTesselDeskDoc& doc, QWidget* parent = nullptr);
  void Bind(CAutoSetCommDlg* core) { core_ = core; }
  QTreeWidget* List() const { return list_; }

  void ShowTargets(const std::vector<TargetRow>& rows) override;
  void SetTargetCheck(int row, bool checked) override;
  void WriteControls(const AutoTargetControls& c) override;
  AutoTargetControls ReadControls() override;
  int TrackTargetMenu() override;
  std::optional<std::string> BrowseFolder(const std::string& start) override;
  bool RunTargetDialog(bool wireless) override;

 protected:
  void OnOK() override {}
  void OnCancel() override {}

 private:
  CTesselDeskDoc& doc_;
  CAutoSetCommDlg* core_ = nullptr;
  QTreeWidget* list_ = nullptr;
  CCheckListMouse* mouse_ = nullptr;
  QLineEdit* recv_ = nullptr;
  QLineEdit* send_ = nullptr;
  QCheckBox* recv_sub_ = nullptr;
  QCheckBox* send_sub_ = nullptr;
  QButtonGroup* same_file_ = nullptr;
};

// The command sub-page ("通信内容の設定"); files dropped on it become
// commands.
class CAutoSelFileWnd : public CColoringDialog, public IAutoCommandView {
  Q_OBJECT
 public:
  explicit CAutoSelFileWnd(QWidget* parent = nullptr);
  void Bind(CAutoSelFileDlg* core) { core_ = core; }
  COwnerDrawListCtrl* List() const { return list_; }

  void WriteControls(const AutoCommandControls& c) override;
  AutoCommandControls ReadControls() override;
  void SetCompressCheck(bool checked) override;
  void ShowRows(const std::vector<std::array<std::string, 3>>& rows) override;
  int SelectedRow() override;
  void SelectRow(int row) override;
  bool EditCommand(CFileCmd* cmd, const CommandDialogFolders& folders) override;

 protected:
  void OnOK() override {}
  void OnCancel() override {}
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  CAutoSelFileDlg* core_ = nullptr;
  COwnerDrawListCtrl* list_ = nullptr;
  QLineEdit* retry_ = nullptr;
  QCheckBox* stop_on_err_ = nullptr;
  QCheckBox* compress_ = nullptr;
};

// The page of one automatic setting.
class CAutoCommWnd : public CBitmapDialog, public IAutoCommView {
  Q_OBJECT
 public:
  CAutoCommWnd(CTesselDeskDoc& doc, QWidget* parent = nullptr);
  // Connects the page and its sub-pages to `core` (null: disconnects).
  void Bind(CAutoCommDlg* core);
  AutoCommViews Views() { return {*this, *schedule_, *targets_, *commands_}; }

  COwnerDrawTabCtrl* Tab() const { return tab_; }
  CAutoScheduleWnd* SchedulePage() const { return schedule_; }
  CAutoSetCommWnd* TargetPage() const { return targets_; }
  CAutoSelFileWnd* CommandPage() const { return commands_; }
  CHoverBitmapButton* Button(int id) const;
  QLabel* StatePicture() const { return picture_; }
  int StatePictureId() const { return picture_id_; }

  void SelectTab(int tab) override;
  void ShowSubPage(int tab, bool show) override;
  void ShowTestModeControls(bool show) override;
  void ShowStatePicture(int bitmap_id) override;
  void ShowButton(int id, bool show) override;
  void EnableButton(int id, bool enable) override;
  bool IsRepeatChecked() override;
  std::string RepeatDelayText() override;
  void ShowTransErrText(const std::string& text) override;
  void Unbind() override { Bind(nullptr); }

 protected:
  void OnOK() override {}
  void OnCancel() override {}
  void EraseBackground(QPainter& p) override;

 private:
  QWidget* SubPage(int tab) const;

  CAutoCommDlg* core_ = nullptr;
  COwnerDrawTabCtrl* tab_ = nullptr;
  CAutoScheduleWnd* schedule_ = nullptr;
  CAutoSetCommWnd* targets_ = nullptr;
  CAutoSelFileWnd* commands_ = nullptr;
  CHoverBitmapButton* connect_test_ = nullptr;
  CHoverBitmapButton* disconnect_ = nullptr;
  CHoverBitmapButton* save_ = nullptr;
  CHoverBitmapButton* top_ = nullptr;
  CHoverBitmapButton* delete_ = nullptr;
  QLabel* picture_ = nullptr;
  int picture_id_ = 0;
  QCheckBox* repeat_ = nullptr;
  QLabel* repeat_label_ = nullptr;
  QLineEdit* repeat_delay_ = nullptr;
};

// Page 5 or 6 of the main view: the widget and its controller.
PageParts CreateAutoCommPage(const PageContext& ctx);

}  // namespace tesseldesk::ui
