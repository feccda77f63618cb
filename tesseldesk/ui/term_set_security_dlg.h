#pragma once
#include <array>

#include "tesseldesk/ui/logic/term_set_security.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QButtonGroup;
class QComboBox;
class QLineEdit;

// The security tab page of the terminal setup page (template 152): a child
// dialog on the page colour, its logic in TermSetSecurityController. The
// keys, the pre-shared key and the password show their characters only
// while they have the focus.
namespace tesseldesk::ui {

class CHexKeyEdit;

class CTermSetSecurityDlg : public CColoringDialog, public ITermSetSecurityView {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 152;
  CTermSetSecurityDlg(ITermSetDocument& doc, QWidget* parent = nullptr);

  TermSetSecurityController& Controller() { return controller_; }

  void WriteSecurityValues(const TermSetSecurityValues& values) override;
  TermSetSecurityValues ReadSecurityValues() override;
  void ApplyControlStates(const std::vector<ControlState>& states) override;
  void ConfigureKeyEdit(int key, int mode, int size) override;
  void FocusControl(int control_id) override;
  void SetControlText(int control_id, const std::string& text) override;
  std::optional<std::string> OpenFileDialog(const std::string& default_ext, const std::string& filter,
                                            const std::string& initial_folder) override;

 protected:
  void OnOK() override {}
  void OnCancel() override {}

 private:
  QLineEdit* Edit(int id) const;

  QComboBox* authority_ = nullptr;
  QComboBox* encrypt_ = nullptr;
  QButtonGroup* default_key_ = nullptr;
  std::array<QComboBox*, 4> sizes_{};
  std::array<QComboBox*, 4> modes_{};
  std::array<CHexKeyEdit*, 4> keys_{};
  TermSetSecurityController controller_;
};

}  // namespace tesseldesk::ui
