#pragma once

#include "tesseldesk/ui/logic/listen_comm_dlg.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QRadioButton;
class QTreeWidget;

namespace tesseldesk::ui {

class CCheckListMouse;
class CHoverBitmapButton;
class CToolTipCtrlOnCursor;

// The listen page's window (dialog template 134; the view gives it
// background bitmap 153): its controls at their positions, clicks and edits
// passed to the CListenCommDlg, which puts values, rows and the state back
// through ListenPageView. Enter and Esc do nothing.
class CListenCommPage : public CBitmapDialog, public ListenPageView {
  Q_OBJECT
 public:
  // Places the controls and becomes `controller`'s view.
  CListenCommPage(CListenCommDlg& controller, QWidget* parent = nullptr);
  ~CListenCommPage() override;

  // The controller goes first: the page's events do nothing afterwards.
  void DetachController() { controller_ = nullptr; }

  // A control by its dialog id (null for an unknown id).
  QWidget* Control(int id) const;
  QTreeWidget* List() const { return list_; }
  CToolTipCtrlOnCursor* ToolTip() const;
  // The bitmap the state picture shows.
  int StatePicture() const { return picture_id_; }

  // ListenPageView
  void ReadControls(ListenControls* c) override;
  void WriteControls(const ListenControls& c) override;
  void FillTargetList(const std::vector<ListenListRow>& rows) override;
  void SetItemChecked(int index, bool checked) override;
  void ShowModemCheck(bool show) override;
  void SetStatePicture(int bitmap_id) override;
  void SetBusyLayout(bool busy) override;
  void EnableStartButton(bool enable) override;
  int BrowseFolder(const std::string& start, std::string* chosen) override;
  bool RunTargetRegistration(int mode, const std::function<void()>& on_saved) override;
  void ShowErrText(const std::string& text) override;

 protected:
  void OnOK() override {}
  void OnCancel() override {}
  void EraseBackground(QPainter& p) override;

 private:
  void ShowListMenu(const QPoint& at);
  // Runs `call` on the controller while there is one.
  template <class F>
  void Call(F call) {
    if (controller_ != nullptr) call(*controller_);
  }

  CListenCommDlg* controller_;
  QTreeWidget* list_ = nullptr;
  QCheckBox* auto_startup_ = nullptr;
  QCheckBox* auto_search_usb_ = nullptr;
  QCheckBox* modem_ = nullptr;
  QCheckBox* sub_recv_dir_ = nullptr;
  QLineEdit* recv_dir_ = nullptr;
  QLineEdit* send_dir_ = nullptr;
  QButtonGroup* same_file_ = nullptr;
  QLabel* picture_ = nullptr;
  CHoverBitmapButton* start_ = nullptr;
  CHoverBitmapButton* stop_ = nullptr;
  CCheckListMouse* mouse_ = nullptr;
  int picture_id_ = 0;
};

}  // namespace tesseldesk::ui
