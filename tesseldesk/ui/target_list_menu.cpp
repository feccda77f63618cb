/*
 * Builds the target-list menu afresh on each call and shows it modally at the cursor. Each action
 * carries its command id both as its object name and as its data, and a null text marks the
 * separator. Choosing an action returns that data, and dismissing the menu returns 0.
 */
#include "tesseldesk/ui/target_list_menu.h"

#include <QAction>
#include <QCursor>
#include <QMenu>

#include "tesseldesk/ui/logic/target_check_list.h"

namespace tesseldesk::ui {

int TrackTargetListMenu(QWidget* owner) {
  QMenu menu(owner);
  menu.setObjectName(QString::number(kTargetListMenuId));
  const struct {
    int id;
    const char* text;
  } entries[] = {{kCmdCheckAllTargets, "すべて選択"},
                 {kCmdUncheckAllTargets, "すべて解除"},
                 {0, nullptr},
                 {kCmdAddWirelessTarget, "無線端末の追加"},
                 {kCmdAddUnitTarget, "ユニットの追加"}};
  for (const auto& e : entries) {
    if (e.text == nullptr) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(QString::fromUtf8(e.text));
    a->setObjectName(QString::number(e.id));
    a->setData(e.id);
  }
  QAction* chosen = menu.exec(QCursor::pos());
  return chosen != nullptr ? chosen->data().toInt() : 0;
}

}  // namespace tesseldesk::ui
