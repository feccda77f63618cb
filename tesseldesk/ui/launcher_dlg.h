#pragma once
#include <QLabel>
#include <map>

#include "tesseldesk/ui/logic/launcher_controller.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/styled_static.h"

// The launcher page (page 0, dialog template 130): a bitmap page (the view
// gives it background bitmap 149) with the version line, three state texts
// and the page buttons. Clicks go to the LauncherController; the controller
// puts the state texts back through ILauncherView.
namespace tesseldesk::ui {

class CLauncherDlg : public CBitmapDialog, public ILauncherView {
  Q_OBJECT
 public:
  // Places every control at its position (the dialog's initialisation) and
  // becomes the controller's view.
  explicit CLauncherDlg(LauncherController& controller, QWidget* parent = nullptr);
  ~CLauncherDlg() override;

  // The controller's refresh (the view calls it when it shows the page and on
  // every overall state change).
  void RefreshStatus() {
    if (controller_ != nullptr) controller_->RefreshStatus();
  }
  // The controller is going away first: clicks do nothing any more.
  void DetachController() { controller_ = nullptr; }
  void ShowStatus(const LauncherStatusSet& status) override;

  // The exit button is disabled by the view (through the controller) while it
  // stops all transfers and while listening keeps the window from closing.
  void EnableExitButton(bool enable) override;

  // A control by its id (null for an unknown id).
  QWidget* Control(int id) const;

 protected:
  // Enter and Esc never close a page.
  void OnOK() override {}
  void OnCancel() override {}

 private:
  CStyledStatic* AddStatic(int id, const QString& text, QRect at);
  CHoverBitmapButton* AddButton(int id, int bitmap, QRect at, const QString& caption = {});

  LauncherController* controller_;
  std::map<int, QWidget*> controls_;
};

}  // namespace tesseldesk::ui
