/*
 * Builds two dialogs in code, each control placed at a fixed rectangle under its dialog id, and
 * passes their events to logic objects that decide what happens. CUCAddDlg reports the selected
 * row to its logic, redraws the list when the logic calls ShowItems, and finishes its layout on
 * first show, once the mode set before exec() is known. Its register button runs the
 * address-or-name input through a replaceable runner, by default CUCIpInputDlg. That dialog's OK
 * asks its logic and closes only when the logic accepts. ShowWait and HideWait pair a wait cursor
 * with a small wait dialog.
 */
#include "tesseldesk/ui/dialogs/target_registration_dialogs.h"

#include <QApplication>
#include <algorithm>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/ip_address_ctrl.h"
#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/small_dialogs.h"
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

namespace tesseldesk::ui {
namespace {

// How long, in milliseconds, the list's tooltip stays up; OnInitDialog sets it as the tooltip's
// auto-pop delay.
constexpr int kTooltipAutoPopMs = 10000;

// A function-local static, built on first use; while it is empty, RunIpInput opens the real
// CUCIpInputDlg.
CUCAddDlg::IpInputRunner& Runner() {
  static CUCAddDlg::IpInputRunner runner;
  return runner;
}


}  // namespace

// ---- CUCAddDlg -------------------------------------------------------------

CUCAddDlg::IpInputRunner CUCAddDlg::SetIpInputRunner(IpInputRunner runner) {
  // The swap installs the new runner and leaves the previous one in `runner`, which is returned;
  // passing an empty runner brings back the real dialog.
  std::swap(Runner(), runner);
  return runner;
}

// own_units_ is declared before logic_, so it exists when logic_ takes a reference to it; when the
// caller passes `units`, own_units_ stays null and the caller must keep `units` alive as long as
// the dialog.
CUCAddDlg::CUCAddDlg(CParamData& params, QWidget* parent, UnitEnumerator* units)
    : QDialog(parent),
      own_units_(units ? nullptr : std::make_unique<CommUnitEnumerator>()),
      logic_(params, *this, units ? *units : *own_units_) {
  setObjectName(QString::number(kTemplateId));
  setFont(DefaultGuiFont());
  setFixedSize(396, 300);
  auto* caption = MakeControl<QLabel>(this, -1, QRect(12, 10, 250, 18));
  caption->setText(QString::fromUtf8("接続先一覧"));
  list_ = MakeControl<QListWidget>(this, 1126, QRect(12, 30, 262, 258));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setTextElideMode(Qt::ElideNone);
  // Tracking on the viewport delivers mouse moves with no button pressed; the event filter below
  // forwards them to the tooltip.
  list_->setMouseTracking(true);
  list_->viewport()->setMouseTracking(true);
  list_->viewport()->installEventFilter(this);

  refresh_ = MakeButton(this, 1123, "更新", QRect(284, 30, 100, 26));
  register_ = MakeButton(this, 1125, "登録", QRect(284, 62, 100, 26));
  delete_ = MakeButton(this, 1124, "削除", QRect(284, 94, 100, 26));
  modem_ = MakeButton(this, 1140, "モデムに変更", QRect(284, 126, 100, 26));
  // Shares the refresh button's rectangle; OnInitDialog copies that geometry again and lets the
  // mode's layout choose which to show.
  import_ = MakeButton(this, 1128, "ﾌｧｲﾙから読込み", QRect(284, 30, 100, 26));
  // Id 1088, not 1, so MakeOkCancel's accept wiring is absent; Return reaches this default button,
  // whose click goes through logic_.OnOK.
  ok_ = MakeButton(this, 1088, "OK", QRect(284, 230, 100, 26));
  ok_->setDefault(true);
  cancel_ = MakeButton(this, 2, "ｷｬﾝｾﾙ", QRect(284, 262, 100, 26));
  note_ = MakeControl<QPlainTextEdit>(this, 1144, QRect(12, 230, 262, 58));
  note_->setReadOnly(true);
  note_->setVisible(false);

  // The selection, not the current row: focusing the list makes its first
  // row current without selecting it, and that must not offer "モデムに変更".
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    // ShowItems sets filling_ while it clears and refills the list, so the logic is not told about
    // those intermediate selection changes.
    if (filling_) return;
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    logic_.OnSelChange(selected.isEmpty() ? -1 : list_->row(selected.first()));
  });
  connect(refresh_, &QPushButton::clicked, this, [this] { logic_.OnSearch(); });
  connect(delete_, &QPushButton::clicked, this, [this] { logic_.OnDelete(); });
  connect(register_, &QPushButton::clicked, this, [this] { logic_.OnRegister(); });
  connect(import_, &QPushButton::clicked, this, [this] { logic_.OnImport(); });
  connect(modem_, &QPushButton::clicked, this, [this] { logic_.OnModemSwitch(); });
  connect(ok_, &QPushButton::clicked, this, [this] {
    // The dialog closes only when the logic's OK succeeds; otherwise it stays open with the list
    // as it is.
    if (logic_.OnOK()) QDialog::accept();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

CUCAddDlg::~CUCAddDlg() {
  // wait_ is a QPointer, so it is already null if the wait dialog was deleted; otherwise this
  // restores the override cursor that ShowWait pushed.
  if (wait_) HideWait();
}

QWidget* CUCAddDlg::Control(int id) const {
  switch (id) {
    case 1126: return list_;
    case 1123: return refresh_;
    case 1124: return delete_;
    case 1125: return register_;
    case 1128: return import_;
    case 1140: return modem_;
    case 1088: return ok_;
    case 2: return cancel_;
    case 1144: return note_;
    default: return nullptr;
  }
}

void CUCAddDlg::showEvent(QShowEvent* event) {
  // Runs on the first show only, so a SetMode call made after construction but before exec() is
  // honoured, and a later show does not redo the layout.
  if (!initialised_) {
    initialised_ = true;
    OnInitDialog();
  }
  QDialog::showEvent(event);
}

void CUCAddDlg::OnInitDialog() {
  import_->setGeometry(refresh_->geometry());
  note_->setFrameStyle(QFrame::Box | QFrame::Plain);
  const UCAddLayout layout = LayoutForMode(logic_.Mode());
  refresh_->setVisible(layout.refresh_shown);
  refresh_->setEnabled(layout.refresh_enabled);
  register_->setVisible(layout.register_shown);
  import_->setVisible(layout.import_shown);
  import_->setEnabled(layout.import_enabled);
  modem_->setVisible(layout.modem_shown);
  setWindowTitle(U8(layout.title));
  note_->setPlainText(U8(layout.note));
  logic_.OnInitDialog();
  // Made once; later shows reuse the same tooltip.
  if (!tooltip_) {
    tooltip_ = new CToolTipCtrlOnCursor(list_);
    tooltip_->SetDelayTime(CToolTipCtrlOnCursor::TTDT_AUTOPOP, kTooltipAutoPopMs);
  }
  // Forgets the last shown text, so the first hover after a show brings the tooltip up again.
  tip_text_.clear();
}

bool CUCAddDlg::eventFilter(QObject* watched, QEvent* event) {
  // Only mouse moves over the list's viewport are looked at, and the base filter's result is
  // returned, so no event is consumed.
  if (watched == list_->viewport() && event->type() == QEvent::MouseMove)
    OnMouseMoveOverList(static_cast<QMouseEvent*>(event)->position().toPoint());
  return QDialog::eventFilter(watched, event);
}

// A name cut by the list's width shows whole in a tooltip over its item.
void CUCAddDlg::OnMouseMoveOverList(const QPoint& at) {
  if (tooltip_) FollowCutListItem(*tooltip_, *list_, at, tip_text_);
}

void CUCAddDlg::ShowItems(const std::vector<SCommTarget>& items, int selection) {
  filling_ = true;
  list_->clear();
  for (const SCommTarget& t : items) {
    auto* item = new QListWidgetItem(U8(t.name), list_);
    // Each row keeps its target's kind under Qt::UserRole next to the visible name.
    item->setData(Qt::UserRole, static_cast<int>(t.head.kind));
  }
  list_->setCurrentRow(selection);
  // A selection of -1 leaves no row current or selected; for example 2 makes row 2 current, and in
  // single-selection mode that row is selected too.
  if (selection < 0) list_->clearSelection();
  filling_ = false;
}

void CUCAddDlg::SetModemButton(bool enabled, const std::string& text) {
  modem_->setEnabled(enabled);
  modem_->setText(U8(text));
}

void CUCAddDlg::FocusList() { list_->setFocus(); }

int CUCAddDlg::Message(const std::string& text, unsigned style) { return ShowMessageBox(this, U8(text), style); }

std::optional<std::string> CUCAddDlg::RunIpInput(bool names_allowed, const std::vector<std::string>& names) {
  // An installed runner replaces the real dialog and receives this dialog as owner.
  if (Runner()) return Runner()(this, names_allowed, names);
  CUCIpInputDlg dlg(names_allowed, names, this);
  if (dlg.exec() != QDialog::Accepted) return std::nullopt;
  return dlg.GetResult();
}

std::optional<std::string> CUCAddDlg::ChooseImportFile(const std::string& folder) {
  CFileDialogEx dlg(true, QStringLiteral("Vemo"), QString(),
                    OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_ENABLESIZING,
                    U8(UiText(kStrImportFilter)), this);
  dlg.SetInitialFolder(U8(folder));
  // Cancelling gives nullopt; otherwise the chosen path comes back as UTF-8.
  if (dlg.DoModal() != IDOK) return std::nullopt;
  return ToU8(dlg.GetPathName());
}

void CUCAddDlg::ShowWait() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  wait_ = new CWaitDlg(this);
  // close() in HideWait then deletes the wait dialog later, and wait_ becomes null on its own.
  wait_->setAttribute(Qt::WA_DeleteOnClose);
  wait_->setWindowTitle(U8(ApplicationTitle()));
  wait_->text = U8(UiText(kStrSavingPleaseWait));
  wait_->Create();
}

void CUCAddDlg::HideWait() {
  // Once per ShowWait: the closed dialog is deleted later, so the pointer is
  // let go here and the cursor is not restored twice.
  if (!wait_) return;
  wait_->close();
  wait_ = nullptr;
  QApplication::restoreOverrideCursor();
}

// ---- CUCIpInputDlg ---------------------------------------------------------

CUCIpInputDlg::CUCIpInputDlg(bool names_allowed, std::vector<std::string> names, QWidget* parent)
    : QDialog(parent), logic_(names_allowed, std::move(names)) {
  setObjectName(QString::number(kTemplateId));
  setWindowTitle(QString::fromUtf8("手動登録"));
  setFont(DefaultGuiFont());
  const QSize size(316, 124);
  setFixedSize(size);
  address_radio_ = MakeControl<QRadioButton>(this, 1120, QRect(12, 14, 104, 20));
  address_radio_->setText(QString::fromUtf8("IPアドレス："));
  address_ = MakeControl<CIpAddressCtrl>(this, 1127, QRect(120, 12, 184, 24));
  name_radio_ = MakeControl<QRadioButton>(this, 1121, QRect(12, 48, 104, 20));
  name_radio_->setText(QString::fromUtf8("端末名："));
  name_ = MakeControl<QLineEdit>(this, 1122, QRect(120, 46, 184, 24));
  // The group makes the two radios exclusive; its ids 0 and 1 match the radio number accept()
  // passes to the logic.
  auto* group = new QButtonGroup(this);
  group->addButton(address_radio_, 0);
  group->addButton(name_radio_, 1);
  MakeOkCancel(this, size, "OK", "キャンセル");
  connect(address_radio_, &QRadioButton::clicked, this, [this] { OnRadio(); });
  connect(name_radio_, &QRadioButton::clicked, this, [this] { OnRadio(); });

  address_->ClearAddress();
  // The address radio starts checked, and the name radio is disabled when names are not allowed,
  // so only the address can be entered.
  address_radio_->setChecked(true);
  name_->setText(U8(logic_.InitialName()));
  name_radio_->setEnabled(logic_.NamesAllowed());
  // Applies the enabling for the starting radio, because clicked is not emitted by setChecked.
  OnRadio();
}

void CUCIpInputDlg::OnRadio() {
  const bool by_name = name_radio_->isChecked();
  address_->setEnabled(!by_name);
  name_->setEnabled(by_name);
}

void CUCIpInputDlg::accept() {
  const int radio = name_radio_->isChecked() ? 1 : 0;
  // When the logic rejects the input it reports through Message or FocusAddress, and the dialog
  // stays open.
  if (logic_.OnOK(*this, radio, address_->GetFields(), ToU8(name_->text()))) QDialog::accept();
}

void CUCIpInputDlg::Message(uint32_t id, unsigned style) { ShowMessageBox(this, U8(UiText(id)), style); }

// Field 0 is the first part of the address.
void CUCIpInputDlg::FocusAddress() { address_->SetFieldFocus(0); }

}  // namespace tesseldesk::ui
