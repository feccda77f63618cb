/*
 * Gives a plain QTreeWidget the check-list behaviour: PrepareCheckList sets its looks,
 * AppendCheckRow and SetRowChecked manage the marks, and a CCheckListMouse event filter on the
 * viewport reports row clicks to a callback and shows the tooltip. The callback owner changes the
 * mark; nothing here toggles it. TipRule picks whether a name exactly as wide as its room gets a
 * tip.
 */
#include "tesseldesk/ui/widgets/check_list_mouse.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QStyle>
#include <QTreeWidget>

#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

namespace tesseldesk::ui {
namespace {
constexpr int kTipAutoPopMs = 10000;
}  // namespace

void PrepareCheckList(QTreeWidget* list) {
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setFocusPolicy(Qt::NoFocus);
  list->setAllColumnsShowFocus(true);
  list->header()->setSectionsClickable(false);
  list->header()->setSectionsMovable(false);
  list->setContextMenuPolicy(Qt::CustomContextMenu);
}

void AppendCheckRow(QTreeWidget* list, const QStringList& texts, bool checked) {
  auto* item = new QTreeWidgetItem(texts);
  // Without ItemIsUserCheckable the mark changes only through SetRowChecked.
  item->setFlags(Qt::ItemIsEnabled);  // the mark follows clicks on the whole row, through the owner
  item->setData(0, Qt::CheckStateRole, checked ? Qt::Checked : Qt::Unchecked);
  list->addTopLevelItem(item);
}

void SetRowChecked(QTreeWidget* list, int row, bool checked) {
  if (QTreeWidgetItem* item = list->topLevelItem(row))
    item->setData(0, Qt::CheckStateRole, checked ? Qt::Checked : Qt::Unchecked);
}

CCheckListMouse::CCheckListMouse(QTreeWidget* list, TipRule rule,
                                 std::function<void(int row)> toggled)
    : QObject(list),
      list_(list),
      viewport_(list->viewport()),
      rule_(rule),
      toggled_(std::move(toggled)),
      tip_(new CToolTipCtrlOnCursor(list)) {
  tip_->SetDelayTime(CToolTipCtrlOnCursor::TTDT_AUTOPOP, kTipAutoPopMs);
  list_->setMouseTracking(true);
  list_->viewport()->setMouseTracking(true);
  // The filter goes on the viewport, where mouse events over the rows arrive.
  viewport_->installEventFilter(this);
}

void CCheckListMouse::Reset() {
  tip_->Pop();
  tip_item_ = nullptr;
}

void CCheckListMouse::Track(const QPoint& pos) {
  QTreeWidgetItem* item = list_->itemAt(pos);
  if (item) {
    // The name's room: the first column less the check box and the margins.
    const int indicator = list_->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 8;
    const int needed = list_->fontMetrics().horizontalAdvance(item->text(0)) + indicator;
    const bool fits =
        rule_ == TipRule::kWider ? needed <= list_->columnWidth(0) : needed < list_->columnWidth(0);
    if (fits) item = nullptr;
  }
  if (!item) {
    if (tip_item_) tip_->Pop();
    tip_item_ = nullptr;
    return;
  }
  if (item == tip_item_ && tip_->isVisible()) return;
  tip_item_ = item;
  tip_->SetPosition(list_->viewport()->mapToGlobal(list_->visualItemRect(item).topLeft()));
  tip_->ShowTip(item->text(0));
}

bool CCheckListMouse::eventFilter(QObject* watched, QEvent* event) {
  // viewport_ is only compared, never dereferenced, because it may be half destroyed along with
  // the list.
  if (watched != viewport_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      // A double click's second press arrives as the double click: it
      // toggles back.
      auto* me = static_cast<QMouseEvent*>(event);
      // Right presses pass on, so the list's context-menu request still fires.
      if (me->button() != Qt::LeftButton) return false;
      if (QTreeWidgetItem* item = list_->itemAt(me->position().toPoint()))
        toggled_(list_->indexOfTopLevelItem(item));
      // Left presses are eaten even off any row, so the base never selects; releases still pass
      // through.
      return true;
    }
    case QEvent::MouseMove:
      Track(static_cast<QMouseEvent*>(event)->position().toPoint());
      // Moves pass on after tracking.
      return false;
    default:
      return false;
  }
}

}  // namespace tesseldesk::ui
