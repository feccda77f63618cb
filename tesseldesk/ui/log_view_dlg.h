#pragma once
#include <QString>

#include "tesseldesk/ui/logic/log_view_core.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QButtonGroup;
class QRadioButton;
class QTreeWidget;

namespace tesseldesk::ui {

class CHoverBitmapButton;

// Page 7 of the main view (dialog 177): the communication log as a list,
// simple ("簡易", summary records only) or detailed ("詳細", every record).
// The view creates it with the other pages and gives it background bitmap
// 175; it calls Start when it shows the page and Stop before it hides it.
// Enter and Esc do nothing.
class CLogViewDlg : public CBitmapDialog, private LogViewView {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 177;
  static constexpr int kPageNumber = 7;

  explicit CLogViewDlg(QWidget* parent = nullptr);
  ~CLogViewDlg() override;

  // Reloads the list from "commlog.txt" and receives the new records.
  void Reload() { core_.Reload(); }
  // The view's show and hide steps for this page.
  void Start() { core_.Start(); }
  void Stop() { core_.Stop(); }

  LogViewCore& Core() { return core_; }
  QTreeWidget* List() const { return list_; }                // 1178
  QRadioButton* SimpleButton() const { return simple_; }     // 1179
  QRadioButton* DetailButton() const { return detail_; }     // 1180
  CHoverBitmapButton* TopButton() const { return top_; }     // 1050

 signals:
  // "トップへ" was clicked: the view shows page 0 (the page then writes its
  // log line).
  void topPageRequested();

 protected:
  void OnOK() override {}
  void OnCancel() override {}
  void EraseBackground(QPainter& p) override;

 private:
  // LogViewView
  int ReadMode() override;
  void SetWaitCursor(bool on) override;
  void DeleteAllRows() override;
  void AppendRow(const CCommLogEntry& entry) override;
  void DeleteFirstRow() override;
  void ScrollToLastRow() override;
  void ShowTopPage() override { emit topPageRequested(); }

  QTreeWidget* list_ = nullptr;
  QRadioButton* simple_ = nullptr;
  QRadioButton* detail_ = nullptr;
  QButtonGroup* mode_group_ = nullptr;
  CHoverBitmapButton* top_ = nullptr;
  bool wait_cursor_ = false;
  LogViewCore core_{*this};
};

}  // namespace tesseldesk::ui
