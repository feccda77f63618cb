#pragma once
#include <memory>

#include "tesseldesk/ui/logic/term_param_page.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

class QLabel;

// Page 2 of the main view, the terminal setup page (template 132, background
// bitmap 151): the tab control with the three tab pages, the state picture,
// start and stop, the printing button, save, delete, top and the
// description. Its logic is in TermParamPage.
namespace tesseldesk::ui {

class CHoverBitmapButton;
class COwnerDrawTabCtrl;
class CTermSelFileDlg;
class CTermSetGroupInfoDlg;
class CTermSetSecurityDlg;

class CTermParamDlg : public CBitmapDialog, public ITermParamPageView {
  Q_OBJECT
 public:
  static constexpr int kTemplateId = 132;
  // `doc` and `view` (may be null) must outlive the page.
  CTermParamDlg(CTesselDeskDoc& doc, CTesselDeskView* view, QWidget* parent = nullptr);
  ~CTermParamDlg() override;

  TermParamPage& Controller() { return *controller_; }
  COwnerDrawTabCtrl* Tabs() const { return tabs_; }
  CTermSetGroupInfoDlg* GroupPage() const { return group_; }
  CTermSetSecurityDlg* SecurityPage() const { return security_; }
  CTermSelFileDlg* FilePage() const { return files_; }

  void ShowStatePicture(int picture) override;
  void ShowBusyLayout(bool busy) override;
  void EnableStartButton(bool enable) override;
  void SelectTab(int index) override;
  void OpenBarcodePrintDialog() override;

 protected:
  void OnOK() override {}
  void OnCancel() override {}
  // The page colour, then the background bitmap.
  void EraseBackground(QPainter& p) override;

 private:
  // Hides and disables the tab page shown; shows and enables tab page
  // `index` (0 group, 1 security, 2 files; any other index shows none).
  void ShowTabPage(int index);

  CTesselDeskDoc& doc_;
  TermSetDocumentOf setup_doc_;
  COwnerDrawTabCtrl* tabs_ = nullptr;
  CTermSetGroupInfoDlg* group_ = nullptr;
  CTermSetSecurityDlg* security_ = nullptr;
  CTermSelFileDlg* files_ = nullptr;
  QWidget* shown_tab_page_ = nullptr;
  QLabel* picture_ = nullptr;
  CHoverBitmapButton* start_ = nullptr;
  CHoverBitmapButton* stop_ = nullptr;
  std::unique_ptr<TermParamPage> controller_;
};

}  // namespace tesseldesk::ui
