#pragma once
#include <QObject>
#include <QPoint>
#include <QStringList>
#include <functional>

class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

// The mouse on a list of targets with check boxes (the listen page's list,
// the connection check's list): a left click anywhere on a row toggles its
// check mark (the owner is told the row and changes the mark itself), and
// the row under the mouse whose name does not fit its first column shows
// the name in a tooltip over the row, which stays 10 seconds.
namespace tesseldesk::ui {

class CToolTipCtrlOnCursor;

// Makes `list` a list of targets with check boxes: no tree decoration, one
// line per row, never a selection or a focus frame, a header (when shown)
// that neither sorts nor moves, and context-menu requests for its owner
// (customContextMenuRequested).
void PrepareCheckList(QTreeWidget* list);
// Appends a row of `texts` whose check mark shows `checked`; only the owner
// changes the mark (SetRowChecked), on the row clicks it is told of.
void AppendCheckRow(QTreeWidget* list, const QStringList& texts, bool checked);
void SetRowChecked(QTreeWidget* list, int row, bool checked);

class CCheckListMouse : public QObject {
  Q_OBJECT
 public:
  enum class TipRule {
    kWider,          // a name wider than the column
    kAtLeastAsWide,  // a name at least as wide as the column
  };
  // Watches `list` (its viewport) for the life of the list, which owns this
  // object.
  CCheckListMouse(QTreeWidget* list, TipRule rule, std::function<void(int row)> toggled);

  CToolTipCtrlOnCursor* ToolTip() const { return tip_; }
  // Pops the tooltip and forgets its row (before the rows are replaced).
  void Reset();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Track(const QPoint& viewport_pos);

  QTreeWidget* list_;
  QWidget* viewport_;  // compared only: it may be half destroyed with the list
  TipRule rule_;
  std::function<void(int)> toggled_;
  CToolTipCtrlOnCursor* tip_;
  QTreeWidgetItem* tip_item_ = nullptr;
};

}  // namespace tesseldesk::ui
