/*
 * Builds the listen page's controls at fixed positions and passes each click, edit and menu choice
 * to one `CListenCommDlg` handler through `Call`, which drops the event once the controller is
 * detached. The controller works the page back through the `ListenPageView` overrides: it moves
 * settings in and out of the controls, refills and checks the target list, switches the state
 * picture and the start/stop layout, and opens the folder browser, the registration dialog and
 * error texts. The page becomes the controller's view only after every control exists, and the
 * destructor removes it unless the controller was detached first.
 */
#include "tesseldesk/ui/listen_comm_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>
#include <QTreeWidget>

#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/dialogs/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/page_description.h"
#include "tesseldesk/ui/target_list_menu.h"
#include "tesseldesk/ui/widgets/check_list_mouse.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/small_dialogs.h"

namespace tesseldesk::ui {
namespace {

// Fixed width of the name column; the type column gets what is left.
constexpr int kNameColumnWidth = 120;

}  // namespace

CListenCommPage::CListenCommPage(CListenCommDlg& controller, QWidget* parent)
    : CBitmapDialog(CListenCommDlg::kTemplateId, parent), controller_(&controller) {
  setFont(DefaultGuiFont());

  // Group boxes first, so the controls inside them lie above them.
  const struct {
    int id;
    const char* title;
    QRect at;
  } groups[] = {{kIdListenRecvGroup, "受信フォルダ", {215, 65, 410, 87}},
                {kIdListenSameGroup, "同一ファイル受信時", {215, 165, 408, 60}},
                {kIdListenSendGroup, "送信フォルダ", {215, 250, 410, 87}}};
  // Sibling widgets created later are drawn above earlier ones, so the group boxes must come
  // before the controls placed on them.
  for (const auto& g : groups) MakeGroupBox(this, g.id, g.title, g.at);

  auto* save = MakeBitmapButton(this, kIdListenSave, 161, "保存", QRect(320, 3, 59, 27));
  auto* reset = MakeBitmapButton(this, kIdListenReset, 162, "削除", QRect(400, 3, 59, 27));
  reset->hide();  // hidden in the template and never shown
  auto* top = MakeBitmapButton(this, kIdListenTop, 163, "トップへ", QRect(690, 3, 85, 27));

  MakeTextControl<QLabel>(this, kIdListenListTitle, "接続先一覧", QRect(30, 60, 90, 15));
  list_ = MakeControl<QTreeWidget>(this, kIdListenList, QRect(30, 85, 170, 210));
  list_->setHeaderHidden(true);
  list_->setColumnCount(2);
  PrepareCheckList(list_);  // the list never shows a selection
  // "Type" takes the rest of the width, however narrow.
  list_->header()->setMinimumSectionSize(1);
  // With column 0 fixed at `kNameColumnWidth` and the last section stretched down to a 1-pixel
  // minimum, the type column fills whatever width remains and never forces a horizontal scroll.
  list_->header()->setStretchLastSection(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setColumnWidth(0, kNameColumnWidth);
  // The mouse helper turns a click on a row into `OnItemClicked(row)` and owns the tooltip that
  // `ToolTip()` returns. `FillTargetList` resets it before the rows are rebuilt.
  mouse_ = new CCheckListMouse(list_, CCheckListMouse::TipRule::kAtLeastAsWide,
                               [this](int row) { Call([row](auto& c) { c.OnItemClicked(row); }); });
  connect(list_, &QTreeWidget::customContextMenuRequested, this, &CListenCommPage::ShowListMenu);

  auto_startup_ = MakeTextControl<QCheckBox>(this, kIdListenAutoStartup, "待ち受け状態で起動",
                                             QRect(30, 305, 145, 20));
  auto_search_usb_ = MakeTextControl<QCheckBox>(
      this, kIdListenAutoSearchUsb, "USBポートの自動検索・登録", QRect(30, 330, 170, 20));
  auto_search_usb_->hide();  // changed only in the settings file
  modem_ = MakeTextControl<QCheckBox>(this, kIdListenModemEnable, "モデムを使用する",
                                      QRect(40, 330, 135, 20));
  // Shown only when the controller calls `ShowModemCheck(true)`.
  modem_->hide();

  recv_dir_ = MakeControl<CColorEdit>(this, kIdListenRecvDir, QRect(230, 85, 310, 24));
  auto* recv_browse = MakeButton(this, kIdListenRecvBrowse, "参照...", QRect(555, 85, 46, 24));
  sub_recv_dir_ = MakeTextControl<QCheckBox>(
      this, kIdListenSubRecvDir, "端末ID毎にサブフォルダがある", QRect(230, 120, 190, 20));

  // The button ids 0, 1 and 2 follow the array order: append, rename, overwrite. That id is the
  // `GetSameFile` value, so checking rename stores 1.
  same_file_ = new QButtonGroup(this);
  const struct {
    int id;
    const char* text;
    int x, width;
  } radios[] = {{kIdListenSameAppend, "追加書き込み", 230, 130},
                {kIdListenSameRename, "名前を変えて保存", 370, 150},
                {kIdListenSameOverwrite, "上書き", 530, 80}};
  for (int i = 0; i < 3; ++i) {
    auto* r = MakeTextControl<QRadioButton>(this, radios[i].id, radios[i].text,
                                            QRect(radios[i].x, 190, radios[i].width, 20));
    same_file_->addButton(r, i);
  }

  send_dir_ = MakeControl<CColorEdit>(this, kIdListenSendDir, QRect(230, 275, 310, 24));
  auto* send_browse = MakeButton(this, kIdListenSendBrowse, "参照...", QRect(555, 275, 46, 24));

  picture_ = MakeControl<QLabel>(this, kIdListenState, QRect(660, 60, 112, 94));
  picture_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Sets both the pixmap and `picture_id_`, so `StatePicture()` is valid from the start.
  SetStatePicture(kPictureIdle);
  start_ = MakeBitmapButton(this, kIdListenStart, 166, "開始", QRect(660, 165, 109, 30));
  stop_ = MakeBitmapButton(this, kIdListenStop, 167, "停止", QRect(660, 165, 109, 30));
  // Start and stop share one rectangle; this call leaves only start visible and enabled.
  SetBusyLayout(false);

  MakePageDescription(this, U8(UiText(kStrListenHelp)));

  connect(start_, &CHoverBitmapButton::clicked, this,
          [this] { Call([](auto& c) { c.OnStartClicked(); }); });
  connect(stop_, &CHoverBitmapButton::clicked, this,
          [this] { Call([](auto& c) { c.OnStopClicked(); }); });
  connect(save, &CHoverBitmapButton::clicked, this,
          [this] { Call([](auto& c) { c.OnSaveClicked(); }); });
  connect(reset, &CHoverBitmapButton::clicked, this,
          [this] { Call([](auto& c) { c.OnResetClicked(); }); });
  connect(top, &CHoverBitmapButton::clicked, this,
          [this] { Call([](auto& c) { c.OnTopClicked(); }); });
  connect(recv_browse, &QPushButton::clicked, this,
          [this] { Call([](auto& c) { c.OnBrowseClicked(true); }); });
  connect(send_browse, &QPushButton::clicked, this,
          [this] { Call([](auto& c) { c.OnBrowseClicked(false); }); });
  connect(auto_search_usb_, &QCheckBox::clicked, this,
          [this] { Call([](auto& c) { c.OnAutoSearchUsbClicked(); }); });
  // `textEdited`, `clicked` and `buttonClicked` are emitted only for user actions, not for
  // `setText` or `setChecked`, so `WriteControls` filling the page does not look like an edit to
  // the controller.
  auto edited = [this] { Call([](auto& c) { c.OnControlEdited(); }); };
  for (QLineEdit* e : {recv_dir_, send_dir_}) connect(e, &QLineEdit::textEdited, this, edited);
  for (QCheckBox* b : {auto_startup_, modem_, sub_recv_dir_})
    connect(b, &QCheckBox::clicked, this, edited);
  connect(same_file_, &QButtonGroup::buttonClicked, this, edited);

  // Done last, so the controller sees every control already built.
  controller.SetView(this);
}

CListenCommPage::~CListenCommPage() {
  if (controller_ != nullptr) controller_->SetView(nullptr);
}

CToolTipCtrlOnCursor* CListenCommPage::ToolTip() const { return mouse_->ToolTip(); }

QWidget* CListenCommPage::Control(int id) const { return FindControl(this, id); }

void CListenCommPage::EraseBackground(QPainter& p) {
  // The page colour is painted first, so any area the base class leaves uncovered shows that
  // colour.
  p.fillRect(rect(), ToQColor(kPageColor));
  CBitmapDialog::EraseBackground(p);
}

// ------------------------------------------------------------ data exchange

void CListenCommPage::ReadControls(ListenControls* c) {
  // Check boxes are stored as 0 or 1 in the controller's int fields.
  c->AutoStartup = auto_startup_->isChecked() ? 1 : 0;
  c->AutoSeachUSB = auto_search_usb_->isChecked() ? 1 : 0;
  c->ModemModeEnable = modem_->isChecked() ? 1 : 0;
  c->ExistSubRecvDir = sub_recv_dir_->isChecked() ? 1 : 0;
  c->GetSameFile = same_file_->checkedId();  // -1 when none is checked
  c->RecvDir = ToU8(recv_dir_->text());
  c->SendDir = ToU8(send_dir_->text());
}

void CListenCommPage::WriteControls(const ListenControls& c) {
  auto_startup_->setChecked(c.AutoStartup != 0);
  auto_search_usb_->setChecked(c.AutoSeachUSB != 0);
  modem_->setChecked(c.ModemModeEnable != 0);
  sub_recv_dir_->setChecked(c.ExistSubRecvDir != 0);
  // Any value without a button, such as -1, clears every radio. Exclusivity is turned off for the
  // loop because an exclusive group does not let the checked button be unchecked.
  if (QAbstractButton* b = same_file_->button(c.GetSameFile)) {
    b->setChecked(true);
  } else {
    same_file_->setExclusive(false);
    for (QAbstractButton* r : same_file_->buttons()) r->setChecked(false);
    same_file_->setExclusive(true);
  }
  recv_dir_->setText(U8(c.RecvDir));
  send_dir_->setText(U8(c.SendDir));
}

void CListenCommPage::FillTargetList(const std::vector<ListenListRow>& rows) {
  // The mouse helper is reset before `clear()` deletes the rows it worked with.
  mouse_->Reset();
  list_->clear();
  for (const ListenListRow& row : rows) {
    AppendCheckRow(list_, QStringList{U8(row.name), U8(row.type)}, row.checked);
  }
}

void CListenCommPage::SetItemChecked(int index, bool checked) {
  SetRowChecked(list_, index, checked);
}

void CListenCommPage::ShowModemCheck(bool show) { modem_->setVisible(show); }

void CListenCommPage::SetStatePicture(int bitmap_id) {
  picture_id_ = bitmap_id;
  picture_->setPixmap(LoadBitmapResource(bitmap_id));
}

// Visibility and enabled state are switched together, so exactly one of start and stop is shown
// and usable.
void CListenCommPage::SetBusyLayout(bool busy) {
  start_->setVisible(!busy);
  start_->setEnabled(!busy);
  stop_->setVisible(busy);
  stop_->setEnabled(busy);
}

// Touches only start; stop is governed solely by `SetBusyLayout`.
void CListenCommPage::EnableStartButton(bool enable) { start_->setEnabled(enable); }

int CListenCommPage::BrowseFolder(const std::string& start, std::string* chosen) {
  // `chosen` must not be null, because it is dereferenced. The browser's return value is passed
  // through unchanged.
  return tesseldesk::ui::BrowseForFolder(this, start, *chosen);
}

bool CListenCommPage::RunTargetRegistration(int mode, const std::function<void()>& on_saved) {
  // Without a controller there are no parameters to edit, so no dialog is shown and the result is
  // false.
  if (controller_ == nullptr) return false;
  CUCAddDlg dlg(controller_->Document().Params(), this);
  dlg.SetMode(mode);
  dlg.SetOnSaved(on_saved);
  // True only when the dialog was accepted. `on_saved` is run by the dialog itself when it saves.
  return dlg.exec() == QDialog::Accepted;
}

void CListenCommPage::ShowErrText(const std::string& text) {
  CShowTransDataErrMsgDlg::Show(U8(text), this);
}

// ------------------------------------------------------------ list events

void CListenCommPage::ShowListMenu(const QPoint&) {
  if (controller_ == nullptr) return;
  // 0 means the menu closed without a command.
  int chosen = 0;
  {
    // While the menu is open the program does not close on its own.
    PopupMenuScope scope(controller_->Document());
    chosen = TrackTargetListMenu(this);
  }
  // The command runs after the scope above has ended, so the no-close guard covers only the time
  // the menu is open.
  if (chosen != 0) Call([chosen](auto& c) { c.OnMenuCommand(chosen); });
}

}  // namespace tesseldesk::ui
