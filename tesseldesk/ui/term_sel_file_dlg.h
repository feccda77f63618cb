#pragma once
#include <functional>

#include "tesseldesk/ui/logic/term_sel_file.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QLineEdit;

// The file tab page of the terminal setup page (template 147): a child
// dialog on the page colour, its logic in TermSelFileController.
namespace tesseldesk::ui {

class COwnerDrawListCtrl;

class CTermSelFileDlg : public CColoringDialog, public ITermSelFileView {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 147;
  // Opens the transfer-command input dialog on a command over the page's
  // folders; true on OK.
  using CommandEditor = std::function<bool(QWidget* owner, CFileCmd* cmd, const CommandDialogFolders& folders)>;

  CTermSelFileDlg(ITermSetDocument& doc, QWidget* parent = nullptr);

  TermSelFileController& Controller() { return controller_; }
  // The dialog Add and Edit open (the transfer-command input dialog unless
  // replaced; a null one changes nothing).
  void SetCommandEditor(CommandEditor editor) { editor_ = std::move(editor); }
  COwnerDrawListCtrl* List() const { return list_; }

  void WriteFolder(const std::string& folder) override;
  std::string ReadFolder() override;
  void ShowRows(const std::vector<std::array<std::string, 3>>& rows) override;
  int SelectionMark() override;
  void SelectRow(int row) override;
  void FocusControl(int control_id) override;
  bool EditCommand(CFileCmd* cmd, const CommandDialogFolders& folders) override;
  std::optional<std::string> BrowseFolder(const std::string& start) override;

 protected:
  void OnOK() override {}
  void OnCancel() override {}

 private:
  QLineEdit* folder_ = nullptr;
  COwnerDrawListCtrl* list_ = nullptr;
  CommandEditor editor_;
  TermSelFileController controller_;
};

}  // namespace tesseldesk::ui
