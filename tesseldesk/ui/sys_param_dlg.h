#pragma once
#include <array>

#include "tesseldesk/ui/logic/sys_param_page.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QCheckBox;
class QLineEdit;

namespace tesseldesk::ui {

class CHoverBitmapButton;
class CSpinButtonCtrl;
class CTesselDeskDoc;

// Page 1 of the main view (dialog 131, background bitmap 150): the system
// settings. The controls sit at their fixed places; every event goes to the
// page's controller (SysParamCore), which the view owns and destroys before
// this window. The echo options, the detail button, the version text and the
// explanation exist but are never shown. Enter and Esc do nothing.
class CSysParamDlg : public CBitmapDialog, public SysParamView {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 131;

  // `doc` outlives the page.
  CSysParamDlg(CTesselDeskDoc& doc, QWidget* parent = nullptr);
  ~CSysParamDlg() override;

  // The controller the events go to (null: none).
  void SetCore(SysParamCore* core) { core_ = core; }

  // The control of a dialog id; null for an id the page does not have.
  QWidget* Control(int id) const;
  QCheckBox* Check(int id) const;
  QLineEdit* Edit(int id) const;

  // SysParamView
  SysParamControls ReadControls() override;
  void WriteControls(const SysParamControls& controls) override;
  void SetPreview(const std::string& text) override;
  bool RunRegistration(int mode) override;
  void RunConnectionCheck(int mode, int search_timeout, int comm_timeout, uint16_t ni_port) override;
  void RunDetailDialog(IDetailSettingsStore& store) override;
  void DetachCore() override { core_ = nullptr; }

 protected:
  void OnOK() override {}
  void OnCancel() override {}
  void EraseBackground(QPainter& p) override;

 private:
  template <class F>
  void OnClick(int id, F call);

  CTesselDeskDoc& doc_;
  SysParamCore* core_ = nullptr;
  std::array<QCheckBox*, 5> log_checks_{};
};

}  // namespace tesseldesk::ui
