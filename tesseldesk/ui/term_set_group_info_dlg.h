/*
 * Declares the group tab page as a coloring dialog that also implements ITermSetGroupInfoView. Its
 * controller fills, reads and focuses the page only through these overrides.
 */
#pragma once
#include "tesseldesk/ui/logic/term_set_group_info.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

// The group tab page of the terminal setup page (template 149): a child
// dialog on the page colour, its logic in TermSetGroupInfoController.
namespace tesseldesk::ui {

class CIpAddressCtrl;

class CTermSetGroupInfoDlg : public CColoringDialog, public ITermSetGroupInfoView {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 149;
  CTermSetGroupInfoDlg(ITermSetDocument& doc, QWidget* parent = nullptr);

  TermSetGroupInfoController& Controller() { return controller_; }

  void WriteGroupValues(const TermSetGroupValues& values) override;
  TermSetGroupValues ReadGroupValues() override;
  void FillTargetCombo(const std::vector<std::string>& items, int selection) override;
  void FocusControl(int control_id, int field) override;

 protected:
  // Empty overrides, so OK and Cancel requests that reach this embedded page take no action here.
  void OnOK() override {}
  void OnCancel() override {}

 private:
  QLineEdit* ssid_ = nullptr;
  QCheckBox* send_term_ip_ = nullptr;
  CIpAddressCtrl* term_ip_ = nullptr;
  CIpAddressCtrl* host_ip_ = nullptr;
  CIpAddressCtrl* subnet_ = nullptr;
  CIpAddressCtrl* gateway_ = nullptr;
  QComboBox* targets_ = nullptr;
  // Built in the initializer list before the constructor body creates the widgets, so the view
  // methods work only after the constructor has finished.
  TermSetGroupInfoController controller_;
};

}  // namespace tesseldesk::ui
