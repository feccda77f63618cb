/*
 * Builds the system-settings page and names each control by its dialog id, so that Control, Check
 * and Edit can find it again by that object name. Every click and edit goes to the SysParamCore
 * set with SetCore, and is dropped while none is set. The core reads and writes the page as one
 * SysParamControls value through ReadControls and WriteControls, sets the format preview, and has
 * the page run the registration, connection-check and detail dialogs modally. Hidden controls
 * still carry their values through ReadControls and WriteControls.
 */
#include "tesseldesk/ui/sys_param_dlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/dialogs/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/logic/font_faces.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/toolkit_metrics.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/page_description.h"
#include "tesseldesk/ui/uc_search_dlg.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/small_dialogs.h"
#include "tesseldesk/ui/widgets/spin_button.h"
#include "tesseldesk/ui/widgets/styled_static.h"

namespace tesseldesk::ui {
namespace {

// Statics put their text at the top-left of the rectangle, not at the label's default vertical
// centre.
QLabel* Static(QWidget* page, int id, const char* text, const QRect& at) {
  auto* l = MakeTextControl<QLabel>(page, id, text, at);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

// The toolkit's box and gap are wider than the template's: a box whose
// caption would be cut grows to the right (its place stays).
QCheckBox* CheckBox(QWidget* page, int id, const char* text, const QRect& at) {
  auto* c = MakeTextControl<QCheckBox>(page, id, text, at);
  // Only the width changes, and it only grows. A 60x15 box whose hint is 72 wide becomes 72x15,
  // and its top-left stays where it was.
  if (c->sizeHint().width() > at.width()) c->resize(c->sizeHint().width(), at.height());
  return c;
}

// The spin control is a separate child, named by its own id so that the constructor can find it
// again with findChild. Only the edit is returned.
CColorEdit* SpinEdit(QWidget* page, int id, int spin_id, const QRect& at) {
  auto* e = MakeControl<CColorEdit>(page, id, at);
  auto* spin = new CSpinButtonCtrl(page);
  spin->setObjectName(QString::number(spin_id));
  spin->SetBuddy(e);
  return e;
}

// The five log-format boxes in control order, then the option boxes.
constexpr int kLogFormatIds[5] = {1035, 1036, 1037, 1038, 1039};
// A click on any of these boxes, hidden 1044 included, reports an edit to the core.
constexpr int kOptionIds[] = {1044, 1014, 1015, 1016, 1124, 1125, 1133, 1134, 1185};

}  // namespace

CSysParamDlg::CSysParamDlg(CTesselDeskDoc& doc, QWidget* parent) : CBitmapDialog(kTemplateId, parent), doc_(doc) {
  setFont(DefaultGuiFont());

  MakeBitmapButton(this, 1048, 161, "保存", QRect(320, 3, 59, 27));
  MakeBitmapButton(this, 1050, 163, "トップへ", QRect(690, 3, 85, 27));

  MakeGroupBox(this, 1017, "通信タイムアウト設定", QRect(30, 60, 230, 90));
  Static(this, 1018, "端末を見つけるまで", QRect(40, 80, 120, 20));
  auto* search = SpinEdit(this, 1020, 1019, QRect(165, 80, 45, 20));
  Static(this, 1021, "秒", QRect(220, 80, 20, 20));
  Static(this, 1022, "通信中", QRect(40, 115, 120, 20));
  auto* comm = SpinEdit(this, 1024, 1023, QRect(165, 115, 45, 20));
  Static(this, 1025, "秒", QRect(220, 115, 20, 20));
  // Both timeout edits take at most five characters. The matching spin (1019 for the search edit,
  // 1023 for the communication edit) is found by its object name and limited to
  // kTimeoutMin..kTimeoutMax.
  for (QLineEdit* e : {search, comm}) {
    e->setMaxLength(5);
    findChild<CSpinButtonCtrl*>(QString::number(e == search ? 1019 : 1023))->SetRange(kTimeoutMin, kTimeoutMax);
  }

  MakeGroupBox(this, 1027, "無線端末・LAN通信ユニットのIP", QRect(30, 160, 230, 60));
  MakeButton(this, 1030, "登録", QRect(55, 180, 75, 26));
  MakeButton(this, 1031, "接続確認", QRect(155, 180, 75, 26));
  MakeGroupBox(this, 1026, "USB・RS232C通信ユニットのポート", QRect(30, 230, 230, 60));
  MakeButton(this, 1051, "登録", QRect(55, 250, 75, 26));
  MakeButton(this, 1052, "接続確認", QRect(155, 250, 75, 26));

  MakeGroupBox(this, 1034, "ログデータフォーマット設定", QRect(320, 60, 335, 135));
  log_checks_[0] = CheckBox(this, 1035, "日付", QRect(330, 80, 60, 15));
  log_checks_[1] = CheckBox(this, 1036, "時分", QRect(405, 80, 60, 15));
  log_checks_[2] = CheckBox(this, 1037, "秒", QRect(480, 80, 60, 15));
  log_checks_[3] = CheckBox(this, 1038, "端末ID/IP", QRect(555, 80, 70, 15));
  log_checks_[4] = CheckBox(this, 1039, "区切り文字", QRect(330, 110, 90, 15));
  Static(this, 1040, "データフォーマット", QRect(330, 145, 315, 17));
  auto* preview = MakeControl<QLineEdit>(this, 1041, QRect(330, 165, 315, 20));
  preview->setReadOnly(true);
  // Tab focus skips the preview, but a click can still focus it, for example to select its text.
  preview->setFocusPolicy(Qt::ClickFocus);
  // A read-only edit is drawn like the page's statics: on the page colour.
  QPalette pal = preview->palette();
  // Base is the field background. Without this change the read-only preview would show the
  // palette's usual field colour instead of the page colour.
  pal.setColor(QPalette::Base, ToQColor(kPageColor));
  pal.setColor(QPalette::Text, ToQColor(kBlack));
  preview->setPalette(pal);

  MakeGroupBox(this, 1135, "全体設定", QRect(320, 205, 335, 120));
  CheckBox(this, 1016, "通信時に端末の時刻をPCに合わせる", QRect(330, 225, 320, 15));
  CheckBox(this, 1015, "通信状態をダイアログで表示する", QRect(330, 250, 320, 15));
  CheckBox(this, 1014, "最小化状態で起動する", QRect(330, 275, 320, 15));
  CheckBox(this, 1125, "最小化時タスクトレイに常駐する", QRect(330, 300, 320, 15));
  MakeGroupBox(this, 1136, "待ち受け設定", QRect(320, 335, 335, 95));
  CheckBox(this, 1134, "パッシブモードで待ち受ける", QRect(330, 355, 320, 15));
  CheckBox(this, 1133, "待ち受け時に終了を禁止する", QRect(330, 380, 320, 15));
  CheckBox(this, 1124, "通信終了時、データ転送ソフトを終了する", QRect(330, 405, 320, 15));
  MakeGroupBox(this, 1186, "手動設定", QRect(320, 440, 335, 45));
  CheckBox(this, 1185, "削除時に確認メッセージを表示する", QRect(330, 460, 320, 15));

  // Never shown: the echo options change only through the settings file.
  CheckBox(this, 1044, "通信ログをポートに出力", QRect(330, 380, 140, 20))->hide();
  Static(this, 1045, "ポート番号：", QRect(490, 380, 65, 18))->hide();
  SpinEdit(this, 1046, 1047, QRect(560, 379, 60, 20))->hide();
  MakeButton(this, 1138, "詳細設定", QRect(155, 325, 75, 26))->hide();
  // The version text gets a fixed-width font, and its line breaks are normalised before display.
  auto* version = MakeControl<CStyledStatic>(this, 1033, QRect(320, 60, 335, 160));
  version->hide();
  version->SetFontName(GetFixedFontName());
  version->SetBkColor(kPageColor);
  version->setText(U8(NormalizeLineBreaks(SysParamCore::GetVersionText())));
  // The help description is built like the other pages' descriptions, but its title, frame and
  // text are all hidden.
  const PageDescription help = MakePageDescription(this, U8(UiText(kStrSysParamHelp)));
  help.title->hide();
  help.frame->hide();
  help.text->hide();

  OnClick(1048, [](SysParamCore& c) { c.OnSaveButton(); });
  OnClick(1050, [](SysParamCore& c) { c.OnTopButton(); });
  // All five format boxes share one handler. The core is not told which box was clicked.
  for (int id : kLogFormatIds) OnClick(id, [](SysParamCore& c) { c.OnLogFormatClicked(); });
  for (int id : kOptionIds) OnClick(id, [](SysParamCore& c) { c.OnEdited(); });
  // textChanged also fires when WriteControls sets a different text, so writing the controls can
  // report OnEdited for these three edits. The check boxes do not, because setChecked does not
  // emit clicked.
  for (int id : {1020, 1024, 1046}) {
    connect(Edit(id), &QLineEdit::textChanged, this, [this] {
      if (core_) core_->OnEdited();
    });
  }
  OnClick(1051, [](SysParamCore& c) { c.OnRegister(kUCAddPortMode); });
  OnClick(1030, [](SysParamCore& c) { c.OnRegister(kUCAddIpMode); });
  OnClick(1052, [](SysParamCore& c) { c.OnCheckConnection(UCSearchCore::kPortMode); });
  OnClick(1031, [](SysParamCore& c) { c.OnCheckConnection(UCSearchCore::kAddressMode); });
  OnClick(1138, [](SysParamCore& c) { c.OnDetailButton(); });
}

CSysParamDlg::~CSysParamDlg() {
  // Detaching keeps the core from calling back into this page after it is gone.
  if (core_) core_->DetachView();
}

// The callable is copied into the connection. core_ is checked at click time, so clicks before
// SetCore or after DetachCore do nothing.
template <class F>
void CSysParamDlg::OnClick(int id, F call) {
  auto* button = qobject_cast<QAbstractButton*>(Control(id));
  connect(button, &QAbstractButton::clicked, this, [this, call] {
    if (core_) call(*core_);
  });
}

QWidget* CSysParamDlg::Control(int id) const {
  // Only direct children are searched. This covers every control here, spins included, because all
  // are created on the page itself. A missing id gives null, and Check or Edit also give null when
  // the control has another type.
  return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

QCheckBox* CSysParamDlg::Check(int id) const { return qobject_cast<QCheckBox*>(Control(id)); }

QLineEdit* CSysParamDlg::Edit(int id) const { return qobject_cast<QLineEdit*>(Control(id)); }

void CSysParamDlg::EraseBackground(QPainter& p) {
  // The page colour goes down first, and the base class then draws the background bitmap over it.
  p.fillRect(rect(), ToQColor(kPageColor));
  CBitmapDialog::EraseBackground(p);
}

SysParamControls CSysParamDlg::ReadControls() {
  SysParamControls c;
  // Timeout and port texts are passed on exactly as typed, as UTF-8, without any parsing or range
  // check here.
  c.search_timeout = ToU8(Edit(1020)->text());
  c.comm_timeout = ToU8(Edit(1024)->text());
  // Index i follows kLogFormatIds order (the date box first, the separator box last).
  for (size_t i = 0; i < log_checks_.size(); ++i) c.log_format[i] = log_checks_[i]->isChecked();
  c.echo_log = Check(1044)->isChecked();
  c.echo_log_port = ToU8(Edit(1046)->text());
  c.adjust_time = Check(1016)->isChecked();
  c.popup_comm_state = Check(1015)->isChecked();
  c.minimize_start = Check(1014)->isChecked();
  c.task_tray_icon = Check(1125)->isChecked();
  c.socket_server_mode = Check(1134)->isChecked();
  c.disable_close_on_listening = Check(1133)->isChecked();
  c.auto_exit_on_listening = Check(1124)->isChecked();
  c.confirm_delete = Check(1185)->isChecked();
  return c;
}

void CSysParamDlg::WriteControls(const SysParamControls& c) {
  Edit(1020)->setText(U8(c.search_timeout));
  Edit(1024)->setText(U8(c.comm_timeout));
  // These writes emit no clicked signal, so setting the boxes triggers neither OnLogFormatClicked
  // nor OnEdited.
  for (size_t i = 0; i < log_checks_.size(); ++i) log_checks_[i]->setChecked(c.log_format[i]);
  Check(1044)->setChecked(c.echo_log);
  Edit(1046)->setText(U8(c.echo_log_port));
  Check(1016)->setChecked(c.adjust_time);
  Check(1015)->setChecked(c.popup_comm_state);
  Check(1014)->setChecked(c.minimize_start);
  Check(1125)->setChecked(c.task_tray_icon);
  Check(1134)->setChecked(c.socket_server_mode);
  Check(1133)->setChecked(c.disable_close_on_listening);
  Check(1124)->setChecked(c.auto_exit_on_listening);
  Check(1185)->setChecked(c.confirm_delete);
}

void CSysParamDlg::SetPreview(const std::string& text) { Edit(1041)->setText(U8(text)); }

bool CSysParamDlg::RunRegistration(int mode) {
  // The dialog is modal and runs on the document's parameters. When it saves, the document's
  // modified flag is cleared. The result is true only when the dialog is accepted.
  CUCAddDlg dlg(doc_.Params(), this);
  dlg.SetMode(mode);
  CTesselDeskDoc* doc = &doc_;
  dlg.SetOnSaved([doc] { doc->SetModifiedFlag(false); });
  return dlg.exec() == QDialog::Accepted;
}

void CSysParamDlg::RunConnectionCheck(int mode, int search_timeout, int comm_timeout, uint16_t ni_port) {
  CUCSearchDlg dlg(doc_.Params(), this);
  dlg.SetMode(mode);
  dlg.SetTimeouts(search_timeout, comm_timeout);
  dlg.SetNameIpPort(ni_port);
  CTesselDeskDoc* doc = &doc_;
  // A positive delta raises the document's popup-menu count. Zero or a negative delta lowers it.
  dlg.SetPopupMenuCounter([doc](int delta) {
    if (delta > 0)
      doc->RaisePopupMenuCount();
    else
      doc->LowerPopupMenuCount();
  });
  // The dialog runs modally, and its outcome is not returned to the core.
  dlg.DoModal();
}

void CSysParamDlg::RunDetailDialog(IDetailSettingsStore& store) {
  CDetailDialog dlg(store, this);
  // The detail dialog edits `store` directly, and its exit code is ignored.
  dlg.exec();
}

}  // namespace tesseldesk::ui
