/*
 * Builds the group tab page's widgets and moves TermSetGroupValues between them and the
 * controller. The widgets are an SSID edit capped at 32 characters, a checkbox for sending the
 * terminal IP, four IP address controls and a target combo. IP values pass through
 * ToOptionalFields on the way in and FromOptionalFields on the way out. Every operator edit calls
 * controller_.OnControlChanged, and the controller fills the target combo separately through
 * FillTargetCombo.
 */
#include "tesseldesk/ui/term_set_group_info_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/ip_address_ctrl.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

// Applied to the SSID edit through setMaxLength, so longer input is cut off as it is typed.
constexpr int kMaxSsidChars = 32;

// Creates a titled frame; an empty title, as in one call below, gives a frame with no caption.
void GroupBox(QWidget* parent, int id, const char* title, const QRect& at) {
  auto* g = MakeControl<QGroupBox>(parent, id, at);
  g->setTitle(QString::fromUtf8(title));
  g->lower();  // behind the controls it frames, which are its siblings
}

}  // namespace

CTermSetGroupInfoDlg::CTermSetGroupInfoDlg(ITermSetDocument& doc, QWidget* parent)
    : CColoringDialog(kTemplateId, parent), controller_(doc, *this) {
  SetColor(kPageColor);
  setFont(DefaultGuiFont());
  MakeTextControl<QLabel>(this, 1017, "グループ名(=SSID)：", {10, 10, 130, 20});
  ssid_ = MakeControl<CColorEdit>(this, kIdcSsid, {140, 10, 230, 20});
  ssid_->setMaxLength(kMaxSsidChars);
  GroupBox(this, 1076, "端末情報", {10, 40, 360, 80});
  send_term_ip_ = MakeTextControl<QCheckBox>(this, kIdcSendTermIp, "端末のIPアドレスを送信する", {20, 60, 180, 20});
  MakeTextControl<QLabel>(this, 1022, "端末IP：", {20, 90, 100, 20});
  term_ip_ = MakeControl<CIpAddressCtrl>(this, kIdcTermIp, {120, 90, 175, 20});
  GroupBox(this, 1075, "ホスト情報", {10, 130, 360, 110});
  MakeTextControl<QLabel>(this, 1024, "ホストIP：", {20, 150, 100, 20});
  host_ip_ = MakeControl<CIpAddressCtrl>(this, kIdcHostIp, {120, 150, 175, 20});
  MakeTextControl<QLabel>(this, 1026, "サブネットマスク：", {20, 180, 100, 20});
  subnet_ = MakeControl<CIpAddressCtrl>(this, kIdcSubnet, {120, 180, 175, 20});
  // Limits field 3 of the subnet mask control to the range 0 to 254.
  subnet_->SetFieldRange(3, 0, 254);
  MakeTextControl<QLabel>(this, 1028, "ゲートウェイ：", {20, 210, 100, 20});
  gateway_ = MakeControl<CIpAddressCtrl>(this, kIdcGateway, {120, 210, 175, 20});
  GroupBox(this, 1077, "", {10, 250, 360, 55});
  MakeTextControl<QLabel>(this, 1066, "接続先", {20, 270, 180, 20});
  targets_ = MakeControl<QComboBox>(this, kIdcTargetCombo, {120, 270, 175, 20});

  // Only the operator's changes mark the document.
  connect(ssid_, &QLineEdit::textEdited, this, [this] { controller_.OnControlChanged(); });
  // clicked is emitted only for user clicks, not for setChecked in WriteGroupValues.
  connect(send_term_ip_, &QCheckBox::clicked, this, [this] { controller_.OnControlChanged(); });
  // activated is emitted only when the operator picks an item, not for setCurrentIndex in
  // FillTargetCombo.
  connect(targets_, &QComboBox::activated, this, [this] { controller_.OnControlChanged(); });
  // The same handler serves all four IP controls.
  for (CIpAddressCtrl* c : {term_ip_, host_ip_, subnet_, gateway_})
    connect(c, &CIpAddressCtrl::fieldChanged, this, [this] { controller_.OnControlChanged(); });
}

// The target selection is not written here; FillTargetCombo sets it together with the items.
void CTermSetGroupInfoDlg::WriteGroupValues(const TermSetGroupValues& v) {
  ssid_->setText(U8(v.ssid));
  send_term_ip_->setChecked(v.send_term_ip);
  term_ip_->SetFields(ToOptionalFields(v.term_ip));
  host_ip_->SetFields(ToOptionalFields(v.host_ip));
  subnet_->SetFields(ToOptionalFields(v.subnet));
  gateway_->SetFields(ToOptionalFields(v.gateway));
}

TermSetGroupValues CTermSetGroupInfoDlg::ReadGroupValues() {
  TermSetGroupValues v;
  v.ssid = ToU8(ssid_->text());
  v.send_term_ip = send_term_ip_->isChecked();
  v.term_ip = FromOptionalFields(term_ip_->GetFields());
  v.host_ip = FromOptionalFields(host_ip_->GetFields());
  v.subnet = FromOptionalFields(subnet_->GetFields());
  v.gateway = FromOptionalFields(gateway_->GetFields());
  // This is -1 when the combo is empty or has no current item.
  v.target_selection = targets_->currentIndex();
  return v;
}

void CTermSetGroupInfoDlg::FillTargetCombo(const std::vector<std::string>& items, int selection) {
  targets_->clear();
  for (const std::string& item : items) targets_->addItem(U8(item));
  targets_->setCurrentIndex(selection);
}

// IP controls are tried first, so the focus can land on a given field. For any other control,
// field is ignored.
void CTermSetGroupInfoDlg::FocusControl(int control_id, int field) {
  if (auto* ip = FindControl<CIpAddressCtrl>(this, control_id)) {
    ip->SetFieldFocus(field);
  } else if (QWidget* w = FindControl(this, control_id)) {
    w->setFocus();
  }
}

}  // namespace tesseldesk::ui
