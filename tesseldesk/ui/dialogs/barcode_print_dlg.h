#pragma once
#include "tesseldesk/ui/logic/barcode_print.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QComboBox;
class QLineEdit;
class QRadioButton;
class QSpinBox;

// The setting-code printing dialog (template 179, "一括設定コード印刷"): a
// modal dialog with a caption and no system menu; Enter, Esc and the window
// manager's close do nothing, only 閉じる ends it. Its logic is in
// BarcodePrintController.
namespace tesseldesk::ui {

class CIpAddressCtrl;

class CBarcodePrintDlg : public CPageDialog, public IBarcodePrintView {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 179;
  // `settings`: the document's terminal-setup settings.
  CBarcodePrintDlg(const CParamData::CTermSetParam& settings, QWidget* parent = nullptr,
                   BarcodePrintEnvironment env = DefaultBarcodePrintEnvironment());

  BarcodePrintController& Controller() { return controller_; }

  void FillPrintDataCombo(const std::vector<std::string>& items) override;
  void WriteValues(const BarcodePrintValues& values) override;
  bool ReadValues(BarcodePrintValues* values) override;
  int SelectedPrintData() override;
  void EnableTermIpControls(bool enable) override;
  void EnableAllControls(bool enable) override;
  void FocusControl(int control_id) override;
  void PumpMessages() override;
  void EndDialog() override;

 protected:
  void OnOK() override {}
  void OnCancel() override {}
  void closeEvent(QCloseEvent* event) override;

 private:
  QComboBox* print_data_ = nullptr;
  CIpAddressCtrl* start_address_ = nullptr;
  QSpinBox* count_ = nullptr;
  QRadioButton* code128_ = nullptr;
  QRadioButton* qr_ = nullptr;
  QLineEdit* comment_ = nullptr;
  BarcodePrintController controller_;
};

}  // namespace tesseldesk::ui
