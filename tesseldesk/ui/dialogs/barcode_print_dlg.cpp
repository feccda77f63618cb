/*
 * Lays out the setting-code printing dialog and hands all its logic to BarcodePrintController. The
 * constructor places the controls, connects the combo and the three buttons to the controller's
 * handlers, then calls OnInitDialog, which drives the view methods below to fill the combo, write
 * values and enable controls. Those view methods only move values between the controls and
 * BarcodePrintValues. The dialog ends only through EndDialog, since OnOK and OnCancel do nothing
 * and closeEvent refuses the window manager's close.
 */
#include "tesseldesk/ui/dialogs/barcode_print_dlg.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/ip_address_ctrl.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

// The spin box's range: a term_count outside 1..254 written by the controller is clamped by
// QSpinBox, so ReadValues never returns one.
constexpr int kMinCount = 1, kMaxCount = 254;  // the up-down's range
constexpr int kCommentChars = static_cast<int>(kMaxCommentBytes);

}  // namespace

CBarcodePrintDlg::CBarcodePrintDlg(const CParamData::CTermSetParam& settings, QWidget* parent,
                                   BarcodePrintEnvironment env)
    : CPageDialog(kTemplateId, parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      controller_(settings, *this, std::move(env)) {
  setWindowTitle(QStringLiteral("一括設定コード印刷"));
  setFont(DefaultGuiFont());
  setModal(true);
  setFixedSize(420, 256);

  auto* frame = MakeControl<QGroupBox>(this, -1, {10, 8, 400, 194});
  frame->setTitle(QStringLiteral("印刷設定"));
  MakeTextControl<QLabel>(this, -1, "印刷データ：", {22, 34, 78, 20});
  print_data_ = MakeControl<QComboBox>(this, kIdcPrintData, {100, 31, 200, 22});
  MakeTextControl<QLabel>(this, kIdcTermIpPrompt, "端末IPを指定してください。(連続指定ができます)", {22, 66, 370, 20});
  start_address_ = MakeControl<CIpAddressCtrl>(this, kIdcStartAddress, {40, 88, 175, 22});
  MakeTextControl<QLabel>(this, kIdcFromLabel, "から", {222, 91, 30, 20});
  count_ = MakeControl<QSpinBox>(this, kIdcTermCount, {256, 88, 64, 22});
  count_->setRange(kMinCount, kMaxCount);
  count_->setGroupSeparatorShown(false);
  MakeTextControl<QLabel>(this, kIdcUnitsLabel, "台", {326, 91, 20, 20});
  MakeTextControl<QLabel>(this, kIdcCodeTypeLabel, "コード種：", {22, 128, 78, 20});
  code128_ = MakeTextControl<QRadioButton>(this, kIdcCode128, "CODE128", {100, 126, 100, 22});
  qr_ = MakeTextControl<QRadioButton>(this, kIdcQrCode, "QRコード", {210, 126, 100, 22});
  MakeTextControl<QLabel>(this, kIdcCommentLabel, "コメント：", {22, 166, 78, 20});
  comment_ = MakeControl<CColorEdit>(this, kIdcComment, {100, 163, 296, 22});
  comment_->setMaxLength(kCommentChars);
  // The frame is created first but lowered only now, after its siblings exist, so the labels and
  // edits it frames stay drawn above it.
  frame->lower();
  auto* preview = MakeButton(this, kIdcPreview, "印刷プレビュー", {10, 216, 124, 28});
  auto* print = MakeButton(this, kIdcPrint, "一括設定コード印刷", {142, 216, 150, 28});
  auto* close = MakeButton(this, kIdcClose, "閉じる", {310, 216, 100, 28});

  // This is connected before OnInitDialog, so the index changes caused by filling and writing the
  // combo during initialisation also reach OnPrintDataChanged.
  connect(print_data_, &QComboBox::currentIndexChanged, this, [this] { controller_.OnPrintDataChanged(); });
  connect(preview, &QPushButton::clicked, this, [this] { controller_.OnPreview(); });
  connect(print, &QPushButton::clicked, this, [this] { controller_.OnPrint(); });
  connect(close, &QPushButton::clicked, this, [this] { controller_.OnClose(); });
  // Runs last so that every control and connection the controller may touch already exists.
  controller_.OnInitDialog();
}

void CBarcodePrintDlg::FillPrintDataCombo(const std::vector<std::string>& items) {
  // clear() drops the index to -1 and the first addItem sets it to 0, each change emitting
  // currentIndexChanged to the controller.
  print_data_->clear();
  for (const std::string& item : items) print_data_->addItem(U8(item));
}

void CBarcodePrintDlg::WriteValues(const BarcodePrintValues& v) {
  print_data_->setCurrentIndex(v.print_data);
  comment_->setText(U8(v.comment));
  count_->setValue(v.term_count);
  (v.code_type == kCodeTypeCode128 ? code128_ : qr_)->setChecked(true);
  start_address_->SetFields(ToOptionalFields(v.start_address));
}

bool CBarcodePrintDlg::ReadValues(BarcodePrintValues* v) {
  v->print_data = print_data_->currentIndex();
  v->comment = ToU8(comment_->text());
  v->term_count = count_->value();
  // The code type is read back as one of only two values, decided by the CODE128 button alone.
  v->code_type = code128_->isChecked() ? kCodeTypeCode128 : kCodeTypeQr;
  v->start_address = FromOptionalFields(start_address_->GetFields());
  // No check is made here, so the controller always gets success.
  return true;
}

int CBarcodePrintDlg::SelectedPrintData() { return print_data_->currentIndex(); }

void CBarcodePrintDlg::EnableTermIpControls(bool enable) {
  // Only the address prompt, its two unit labels, the address control and the count are toggled;
  // an id with no control is skipped.
  for (int id : {kIdcTermIpPrompt, kIdcFromLabel, kIdcUnitsLabel, kIdcStartAddress, kIdcTermCount})
    if (QWidget* w = FindControl(this, id)) w->setEnabled(enable);
}

void CBarcodePrintDlg::EnableAllControls(bool enable) {
  // Every direct child, including the frame and the 閉じる button, is toggled, so while disabled the
  // dialog cannot be closed from its buttons.
  for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->setEnabled(enable);
}

void CBarcodePrintDlg::FocusControl(int control_id) {
  if (QWidget* w = FindControl(this, control_id)) w->setFocus();
}

// Handles pending events so the dialog repaints during long work; clicks can then reach the
// controller's handlers again unless the controls are disabled.
void CBarcodePrintDlg::PumpMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// The result is Accepted however the controller reached the end.
void CBarcodePrintDlg::EndDialog() { QDialog::done(QDialog::Accepted); }

// Ignoring the event keeps the dialog open when the window manager asks it to close.
void CBarcodePrintDlg::closeEvent(QCloseEvent* event) { event->ignore(); }

}  // namespace tesseldesk::ui
