/*
 * Implements the manual page's file list: entries sorted case-insensitively, with an anchor row
 * tracked apart from Qt's current index. A mouse press records the anchor as it was and arms a
 * drag. The release posts renameRequested when the anchor did not move; the first move while armed
 * starts a text drag. Delete and F2 become posted signals and never reach the list's own key
 * handling.
 */
#include "tesseldesk/ui/widgets/file_list_box.h"

#include <QDrag>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMimeData>
#include <QMouseEvent>
#include <vector>

#include "tesseldesk/ui/logic/file_pattern.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

class FileListItem : public QListWidgetItem {
 public:
  using QListWidgetItem::QListWidgetItem;
  bool operator<(const QListWidgetItem& other) const override {
    const int order = text().compare(other.text(), Qt::CaseInsensitive);
    // Names equal ignoring case fall back to the case-sensitive comparison, so "A.txt" always
    // sorts before "a.txt".
    return order != 0 ? order < 0 : text() < other.text();
  }
};

}  // namespace

CFileListBox::CFileListBox(QWidget* parent) : QListWidget(parent), drop_target_(this) {
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSortingEnabled(true);
  setDragEnabled(false);  // dragging is ours (below), never the view's own
  setEditTriggers(QAbstractItemView::NoEditTriggers);
}

// Only this overload creates FileListItem; items added through the inherited overloads use the
// default ordering.
void CFileListBox::addItem(const QString& label) { QListWidget::addItem(new FileListItem(label)); }

int CFileListBox::AddFiles(const QString& pattern) {
  std::vector<std::string> names;
  // The result of ListMatchingFiles is passed through; names gathered before a failure are still
  // added.
  int result = ListMatchingFiles(ToU8(pattern), names);
  for (const std::string& n : names) addItem(U8(n));
  return result;
}

int CFileListBox::AnchorIndex() const { return anchor_.isValid() ? anchor_.row() : -1; }

int CFileListBox::SelectedCount() const { return static_cast<int>(selectedItems().size()); }

void CFileListBox::Post(void (CFileListBox::*signal)(CFileListBox*)) {
  // Queued, so the page's slot runs after the mouse or key handler has returned.
  QMetaObject::invokeMethod(this, [this, signal] { emit(this->*signal)(this); }, Qt::QueuedConnection);
}

void CFileListBox::mousePressEvent(QMouseEvent* event) {
  // Read before the base handler and the anchor update below, so this holds the anchor from before
  // the click, or -1 when nothing was selected.
  press_index_ = SelectedCount() > 0 ? AnchorIndex() : -1;
  if (press_index_ >= 0) armed_ = true;
  QListWidget::mousePressEvent(event);
  if (event->button() == Qt::LeftButton && !(event->modifiers() & Qt::ShiftModifier)) {
    QModelIndex hit = indexAt(event->position().toPoint());
    // A Shift-click extends the selection and leaves the anchor where it was.
    if (hit.isValid()) anchor_ = hit;
  }
}

void CFileListBox::mouseReleaseEvent(QMouseEvent* event) {
  armed_ = false;
  // Example: with the anchor on row 3, clicking row 3 again posts a rename; clicking row 5 moves
  // the anchor to 5 and posts nothing.
  if (press_index_ >= 0 && AnchorIndex() == press_index_) Post(&CFileListBox::renameRequested);
  QListWidget::mouseReleaseEvent(event);
}

void CFileListBox::mouseMoveEvent(QMouseEvent* event) {
  // armed_ is cleared before exec, so only the first move after a press can start a drag.
  if (armed_ && drag_enabled_ && AnchorIndex() >= 0) {
    armed_ = false;
    auto* data = new QMimeData;
    data->setText(item(AnchorIndex())->text());
    auto* drag = new QDrag(this);  // owns the data; deleted with the drag
    drag->setMimeData(data);
    emit dragBegins(this);
    // exec blocks until the drop or cancellation, so dragEnded follows the whole drag.
    drag->exec(Qt::CopyAction);
    emit dragEnded(this);
    drag->deleteLater();
  }
  QListWidget::mouseMoveEvent(event);
}

void CFileListBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete) {
    if (AnchorIndex() >= 0) Post(&CFileListBox::deleteRequested);
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_F2) {
    // F2 asks for a rename only with exactly one selected item.
    if (SelectedCount() == 1 && AnchorIndex() >= 0) Post(&CFileListBox::renameRequested);
    event->accept();
    return;
  }
  QListWidget::keyPressEvent(event);
  // Keyboard moves set the anchor just as clicks do; moves with Shift extend the selection and
  // keep it.
  if (!(event->modifiers() & Qt::ShiftModifier) && currentIndex().isValid()) anchor_ = currentIndex();
}

}  // namespace tesseldesk::ui
