#pragma once
#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>

#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/logic/uc_search_core.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tesseldesk::ui {

class CCheckListMouse;
class CToolTipCtrlOnCursor;

// Dialog 141 "接続確認": checks which of the manual block's communication
// targets are reachable (see UCSearchCore). The system settings page opens
// it modally:
//   CUCSearchDlg dlg(doc_settings, this);
//   dlg.SetMode(UCSearchCore::kPortMode);            // or kAddressMode
//   dlg.SetTimeouts(search_seconds, comm_seconds);   // from the page's edits
//   dlg.SetNameIpPort(doc_settings.SysParam.NameIpQueryPort());
//   dlg.SetPopupMenuCounter(...);                    // the document's count
//   dlg.DoModal();
// The dialog closes only when no check runs: Esc, the close box and "戻る"
// cancel the checks first and wait for them.
class CUCSearchDlg : public QDialog, private UCSearchView {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 141;
  static constexpr int kMenuId = 191;

  // `settings` (the document's) outlives the dialog.
  explicit CUCSearchDlg(const CParamData& settings, QWidget* parent = nullptr);
  ~CUCSearchDlg() override;

  void SetMode(int mode) { core_.mode = mode; }
  void SetTimeouts(int search_timeout, int comm_timeout) {
    core_.search_timeout = search_timeout;
    core_.comm_timeout = comm_timeout;
  }
  void SetNameIpPort(uint16_t port) { core_.ni_port = port; }
  // Called with +1 when the list's menu opens and -1 when it has closed (the
  // document's popup-menu count).
  void SetPopupMenuCounter(std::function<void(int)> counter) { popup_counter_ = std::move(counter); }

  // Fills the list, then runs the dialog: QDialog::Accepted after "戻る".
  int DoModal();
  // Fills the list (DoModal does it; for showing the dialog modeless).
  void OnInitDialog();

  UCSearchCore& Core() { return core_; }
  QTreeWidget* List() const { return list_; }             // 1128
  QPushButton* CheckButton() const { return check_; }     // 1129
  QPushButton* BackButton() const { return back_; }       // 1
  CToolTipCtrlOnCursor* ToolTip() const;

  void reject() override;

 private:
  // UCSearchView
  void AppendItem(const std::string& name, const std::string& type) override;
  void SetItemRes(int index, const std::string& text) override;
  void SetItemChecked(int index, bool checked) override;
  void SetCheckButtonText(const std::string& text) override;
  void EnableCheckButton(bool enable) override;
  void EnableBackButton(bool enable) override;
  void PumpMessages() override;
  void EndDialog() override;

  void ShowListMenu(const QPoint& at);

  QLabel* caption_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* check_ = nullptr;
  QPushButton* back_ = nullptr;
  CCheckListMouse* mouse_ = nullptr;
  std::function<void(int)> popup_counter_;
  UCSearchCore core_;
};

}  // namespace tesseldesk::ui
