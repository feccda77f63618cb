#pragma once
#include <QListWidget>
#include <QPersistentModelIndex>

#include "tesseldesk/ui/widgets/text_drop_target.h"

// The sorted, extended-selection file lists of the manual page. They report
// to the page instead of acting themselves:
//   deleteRequested  Delete pressed while the list has an anchor item (posted)
//   renameRequested  F2 with exactly one selected item and an anchor item, or
//                    a click on the item that already was the anchor (posted)
//   dragBegins / dragEnded  around the drag of the anchor item's text (sent;
//                    only while dragging is enabled)
// Delete and F2 never reach the list's own key handling.
namespace tesseldesk::ui {

class CFileListBox : public QListWidget {
  Q_OBJECT
 public:
  explicit CFileListBox(QWidget* parent = nullptr);

  // Adds an entry. The list keeps its entries sorted ignoring case, as the
  // system's sorted list boxes do ("big.bin" before "GETME.TXT"); names
  // differing only in case keep a fixed order among themselves.
  using QListWidget::addItem;
  void addItem(const QString& label);

  // Adds the name of every entry matching `pattern` ("<folder>/<wildcards>")
  // that is not a folder. 1 when the listing ran to its end with at least
  // one match, 0 when nothing matched or listing failed (names found until
  // then stay added).
  int AddFiles(const QString& pattern);

  // The anchor item of the selection (the item last clicked or moved to
  // without Shift), -1 when there is none.
  int AnchorIndex() const;
  int SelectedCount() const;

  void SetDragEnabled(bool on) { drag_enabled_ = on; }
  bool IsDragEnabled() const { return drag_enabled_; }
  CTextDropTarget& DropTarget() { return drop_target_; }

 signals:
  void deleteRequested(tesseldesk::ui::CFileListBox* list);
  void renameRequested(tesseldesk::ui::CFileListBox* list);
  void dragBegins(tesseldesk::ui::CFileListBox* list);
  void dragEnded(tesseldesk::ui::CFileListBox* list);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Post(void (CFileListBox::*signal)(CFileListBox*));

  CTextDropTarget drop_target_;
  QPersistentModelIndex anchor_;
  int press_index_ = -1;
  bool armed_ = false;
  bool drag_enabled_ = false;
};

}  // namespace tesseldesk::ui
