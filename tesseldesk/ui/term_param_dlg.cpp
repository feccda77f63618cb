/*
 * Builds the terminal-setup page: a tab control holding three tab pages that share one setup
 * document, a state picture, start and stop buttons in one shared place, and the page buttons. It
 * then creates TermParamPage with this view and the three pages' controllers. Every button and tab
 * change goes to that controller. The controller drives the page back through picture, busy
 * layout, start enabling, tab selection and barcode printing. At most one tab page is shown and
 * enabled at a time, tracked by shown_tab_page_.
 */
#include "tesseldesk/ui/term_param_dlg.h"

#include <QLabel>
#include <QPainter>

#include "tesseldesk/ui/dialogs/barcode_print_dlg.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/page_description.h"
#include "tesseldesk/ui/term_sel_file_dlg.h"
#include "tesseldesk/ui/term_set_group_info_dlg.h"
#include "tesseldesk/ui/term_set_security_dlg.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/owner_draw_tab_ctrl.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

enum : uint32_t { kStrGroupTab = 1203, kStrSecurityTab = 1204, kStrFilesTab = 1205, kStrDescription = 4004 };

const QRect kTabRect(30, 50, 615, 340);

}  // namespace

CTermParamDlg::CTermParamDlg(CTesselDeskDoc& doc, CTesselDeskView* view, QWidget* parent)
    : CBitmapDialog(kTemplateId, parent), doc_(doc), setup_doc_(doc) {
  setFont(DefaultGuiFont());
  tabs_ = MakeControl<COwnerDrawTabCtrl>(this, 1004, kTabRect);
  tabs_->back_color = kPageColor;
  // The insert order (group, security, files) makes tab indices 0 to 2 match the pages array in
  // ShowTabPage.
  for (uint32_t id : {kStrGroupTab, kStrSecurityTab, kStrFilesTab}) tabs_->InsertItem(tabs_->GetItemCount(), U8(UiText(id)));
  // The tab pages fill the tab control's window less 2 pixels at the sides
  // and the bottom and the 25 pixels of the tabs.
  const QRect inside(2, 25, kTabRect.width() - 4, kTabRect.height() - 27);
  // Example: a 615x340 tab rectangle gives each page a 611x313 area at (2,25). Each page starts
  // hidden and disabled until a tab is shown.
  group_ = new CTermSetGroupInfoDlg(setup_doc_, tabs_);
  security_ = new CTermSetSecurityDlg(setup_doc_, tabs_);
  files_ = new CTermSelFileDlg(setup_doc_, tabs_);
  for (QWidget* w : {static_cast<QWidget*>(group_), static_cast<QWidget*>(security_), static_cast<QWidget*>(files_)}) {
    w->setGeometry(inside);
    w->setEnabled(false);
    w->hide();
  }

  picture_ = MakeControl<QLabel>(this, kIdcStatePicture, {660, 60, 112, 94});
  start_ = MakeBitmapButton(this, kIdcStart, 166, "開始", {660, 165, 109, 30});
  // Stop occupies start's rectangle, and ShowBusyLayout decides which of the two is visible.
  stop_ = MakeBitmapButton(this, kIdcStop, 167, "停止", {660, 165, 109, 30});
  stop_->hide();
  auto* batch = MakeBitmapButton(this, kIdcBatchCode, 180, "一括設定ｺｰﾄﾞ", {660, 210, 109, 30});
  auto* save = MakeBitmapButton(this, kIdcSave, 161, "保存", {320, 3, 59, 27});
  auto* remove = MakeBitmapButton(this, kIdcDeleteSettings, 162, "削除", {400, 3, 59, 27});
  auto* top = MakeBitmapButton(this, kIdcTopPage, 163, "トップへ", {690, 3, 85, 27});
  MakePageDescription(this, U8(UiText(kStrDescription)));
  ShowStatePicture(kPictureIdle);

  // The controller is created only after every widget and tab page exists, because it receives
  // this view and the three pages' controllers. The handlers below use controller_ without a null
  // check.
  controller_ = std::make_unique<TermParamPage>(doc, view, *this, group_->Controller(), security_->Controller(),
                                                files_->Controller());
  connect(tabs_, &COwnerDrawTabCtrl::selChange, this, [this] { ShowTabPage(tabs_->GetCurSel()); });
  connect(start_, &CHoverBitmapButton::clicked, this, [this] { controller_->OnStart(); });
  connect(stop_, &CHoverBitmapButton::clicked, this, [this] { controller_->OnStop(); });
  connect(batch, &CHoverBitmapButton::clicked, this, [this] { controller_->OnBatchCode(); });
  connect(save, &CHoverBitmapButton::clicked, this, [this] { controller_->OnSave(); });
  connect(remove, &CHoverBitmapButton::clicked, this, [this] { controller_->OnDelete(); });
  connect(top, &CHoverBitmapButton::clicked, this, [this] { controller_->OnTop(); });
}

// The controller goes first: its sessions must never reach the tab pages.
CTermParamDlg::~CTermParamDlg() { controller_.reset(); }

void CTermParamDlg::EraseBackground(QPainter& p) {
  p.fillRect(rect(), ToQColor(kPageColor));
  CBitmapDialog::EraseBackground(p);
}

void CTermParamDlg::ShowStatePicture(int picture) { picture_->setPixmap(LoadBitmapResource(picture)); }

// While busy, only stop is visible and enabled. Otherwise, only start is.
void CTermParamDlg::ShowBusyLayout(bool busy) {
  start_->setVisible(!busy);
  start_->setEnabled(!busy);
  stop_->setVisible(busy);
  stop_->setEnabled(busy);
}

// This changes start's enabled state only. Its visibility stays as ShowBusyLayout last left it.
void CTermParamDlg::EnableStartButton(bool enable) { start_->setEnabled(enable); }

void CTermParamDlg::SelectTab(int index) {
  tabs_->SetCurSel(index);
  // The page is shown directly, without relying on the tab control to emit selChange.
  ShowTabPage(index);
}

void CTermParamDlg::ShowTabPage(int index) {
  // The old page is hidden before the index is checked. SelectTab(-1) or SelectTab(3) therefore
  // leaves no tab page shown.
  if (shown_tab_page_) {
    shown_tab_page_->hide();
    shown_tab_page_->setEnabled(false);
    shown_tab_page_ = nullptr;
  }
  QWidget* pages[] = {group_, security_, files_};
  if (index < 0 || index > 2) return;
  shown_tab_page_ = pages[index];
  shown_tab_page_->show();
  shown_tab_page_->setEnabled(true);
}

void CTermParamDlg::OpenBarcodePrintDialog() {
  // A null parent makes the barcode dialog a window of its own. It runs modally on the document's
  // TermSetParam.
  CBarcodePrintDlg dlg(doc_.Params().TermSetParam, nullptr);
  dlg.exec();
}

}  // namespace tesseldesk::ui
