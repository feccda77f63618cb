#include "tesseldesk/ui/widgets/check_list_mouse.h"

#include <QMouseEvent>
#include <QStyle>
#include <QTreeWidget>

#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

namespace tesseldesk::ui {
namespace {
constexpr int kTipAutoPopMs = 10000;
}  // namespace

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
  if (watched != viewport_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      // A double click's second press arrives as the double click: it
      // toggles back.
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() != Qt::LeftButton) return false;
      if (QTreeWidgetItem* item = list_->itemAt(me->position().toPoint()))
        toggled_(list_->indexOfTopLevelItem(item));
      return true;
    }
    case QEvent::MouseMove:
      Track(static_cast<QMouseEvent*>(event)->position().toPoint());
      return false;
    default:
      return false;
  }
}

}  // namespace tesseldesk::ui
