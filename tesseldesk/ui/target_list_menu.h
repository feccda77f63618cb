#pragma once

class QWidget;

// Popup menu 182 "CommListPopUp" of the pages' target lists (the listen
// page, the automatic setting's target sub-page): "すべて選択", "すべて解除",
// a separator, "無線端末の追加", "ユニットの追加".
namespace tesseldesk::ui {

// Shows the menu at the cursor and waits for the choice: the chosen command
// (TargetListMenuCommand of tesseldesk/ui/logic/target_check_list.h), or 0.
// The caller raises the document's popup-menu count around it.
int TrackTargetListMenu(QWidget* owner);

}  // namespace tesseldesk::ui
