#pragma once
#include <QPoint>
#include <QStringList>
#include <QTreeWidget>
#include <vector>

// A report list of targets with check marks (the pages' "接続先一覧"): a left
// click anywhere on a row reports the row and leaves the mark to the owner,
// rows never show a selection, a context-menu request is reported at the
// cursor, and a first-column text too wide for its column shows whole in a
// tooltip over its row.
namespace tesseldesk::ui {

class CToolTipCtrlOnCursor;

class CCheckListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  static constexpr int kToolTipAutoPopMs = 10000;

  explicit CCheckListCtrl(QWidget* parent = nullptr);

  // The headings and widths of the columns; the last column takes the rest
  // of the list's width.
  void SetColumns(const QStringList& headings, const std::vector<int>& widths);
  void AppendRow(const QStringList& texts, bool checked);
  void SetChecked(int row, bool checked);
  bool IsChecked(int row) const;
  int RowCount() const { return topLevelItemCount(); }
  CToolTipCtrlOnCursor* ToolTip() const { return tip_; }

 signals:
  void rowClicked(int row);
  void menuRequested(const QPoint& global);

 protected:
  bool viewportEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void FitLastColumn();
  void TrackToolTip(const QPoint& pos);

  std::vector<int> widths_;
  CToolTipCtrlOnCursor* tip_ = nullptr;
  QTreeWidgetItem* tip_item_ = nullptr;
};

}  // namespace tesseldesk::ui
