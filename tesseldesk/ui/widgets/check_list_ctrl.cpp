/*
 * Builds a check-mark list widget that reports rows instead of toggling them: viewportEvent turns
 * a left press on a row into rowClicked and swallows the rest of the click, leaving the mark to
 * the owner's SetChecked. Columns take stored widths, with the last filling the rest on each
 * resize. Mouse moves drive a tooltip that shows a first-column text too wide for its column.
 */
#include "tesseldesk/ui/widgets/check_list_ctrl.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QStyle>

#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

namespace tesseldesk::ui {

CCheckListCtrl::CCheckListCtrl(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  // No selection and no focus keep rows from ever being highlighted.
  setAllColumnsShowFocus(true);
  header()->setSectionsClickable(false);
  header()->setSectionsMovable(false);
  header()->setStretchLastSection(false);
  setContextMenuPolicy(Qt::CustomContextMenu);
  // Tracking on both list and viewport is needed for move events with no button held, which the
  // tooltip needs.
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { emit menuRequested(viewport()->mapToGlobal(at)); });
  tip_ = new CToolTipCtrlOnCursor(this);
  tip_->SetDelayTime(CToolTipCtrlOnCursor::TTDT_AUTOPOP, kToolTipAutoPopMs);
}

void CCheckListCtrl::SetColumns(const QStringList& headings, const std::vector<int>& widths) {
  widths_ = widths;
  setHeaderLabels(headings);
  for (int i = 0; i < headings.size(); ++i)
    headerItem()->setTextAlignment(i, Qt::AlignLeft | Qt::AlignVCenter);
  FitLastColumn();
}

void CCheckListCtrl::FitLastColumn() {
  const int count = columnCount();
  int used = 0;
  for (int i = 0; i + 1 < count; ++i) {
    // A column without a stored width gets 80; any stored width for the last column is ignored.
    const int w = i < static_cast<int>(widths_.size()) ? widths_[i] : 80;
    setColumnWidth(i, w);
    used += w;
  }
  // The last column fills the viewport: widths {120, 50} in a 296-pixel viewport give it 126,
  // clamped at 0 if the others overflow.
  if (count > 0) setColumnWidth(count - 1, std::max(0, viewport()->width() - used));
}

void CCheckListCtrl::resizeEvent(QResizeEvent* event) {
  QTreeWidget::resizeEvent(event);
  FitLastColumn();
}

void CCheckListCtrl::AppendRow(const QStringList& texts, bool checked) {
  auto* item = new QTreeWidgetItem(texts);
  // Without ItemIsUserCheckable Qt never flips the mark by itself.
  item->setFlags(Qt::ItemIsEnabled);  // the mark follows clicks on the whole row, through the owner
  item->setData(0, Qt::CheckStateRole, checked ? Qt::Checked : Qt::Unchecked);
  addTopLevelItem(item);
}

void CCheckListCtrl::SetChecked(int row, bool checked) {
  if (QTreeWidgetItem* item = topLevelItem(row))
    item->setData(0, Qt::CheckStateRole, checked ? Qt::Checked : Qt::Unchecked);
}

bool CCheckListCtrl::IsChecked(int row) const {
  QTreeWidgetItem* item = topLevelItem(row);
  // A missing row reads as unchecked.
  return item && item->data(0, Qt::CheckStateRole).toInt() == Qt::Checked;
}

void CCheckListCtrl::TrackToolTip(const QPoint& pos) {
  QTreeWidgetItem* item = itemAt(pos);
  if (item) {
    // The name's room: the first column less the check mark and the margins.
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth) + 8;
    // The tip shows when text plus indicator reaches the column width: 100 + 21 in a 120-pixel
    // column shows it, 98 + 21 does not.
    if (fontMetrics().horizontalAdvance(item->text(0)) + indicator < columnWidth(0)) item = nullptr;
  }
  if (!item) {
    // Only a tip this list showed is popped.
    if (tip_item_) tip_->Pop();
    tip_item_ = nullptr;
    return;
  }
  // Staying on the same row with the tip up does not re-show it.
  if (item == tip_item_ && tip_->isVisible()) return;
  tip_item_ = item;
  tip_->SetPosition(viewport()->mapToGlobal(visualItemRect(item).topLeft()));
  tip_->ShowTip(item->text(0));
}

bool CCheckListCtrl::viewportEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() != Qt::LeftButton) break;
      // The left press is consumed even off any row, so a click on empty space neither reports nor
      // selects.
      if (QTreeWidgetItem* item = itemAt(me->position().toPoint())) emit rowClicked(indexOfTopLevelItem(item));
      return true;
    }
    case QEvent::MouseButtonDblClick:
      // The second press of a double click: the row was reported once.
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) return true;
      break;
    case QEvent::MouseButtonRelease:
      // The left release is swallowed too, so the base never sees half a click.
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) return true;
      break;
    case QEvent::MouseMove:
      // Move events still reach the base after tooltip tracking.
      TrackToolTip(static_cast<QMouseEvent*>(event)->position().toPoint());
      break;
    default:
      break;
  }
  return QTreeWidget::viewportEvent(event);
}

}  // namespace tesseldesk::ui
