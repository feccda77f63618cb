/*
 * Builds the security tab page's widgets and forwards every user action to the controller. The
 * widgets are the authentication and WPA encryption combos, four WEP rows (default-key radio, size
 * combo, mode combo, hex key edit), the PSK, user, password and certificate edits, and three
 * browse buttons. Several controls share positions, such as WEP row 0, the PSK and the root
 * certificate at y 50, so the controller decides which to show and enable through
 * ApplyControlStates. Values move as TermSetSecurityValues. Combo choices for authentication, key
 * size and key mode call OnSelectionChanged; text edits and the encryption combo call
 * OnControlChanged; the radios call OnDefaultKeyClicked; each browse button calls OnBrowse with
 * its own id.
 */
#include "tesseldesk/ui/term_set_security_dlg.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

// Vertical position of each WEP row, 30 apart. Other controls reuse these positions because only
// one set is shown at a time.
constexpr int kWepRowY[4] = {50, 80, 110, 140};
// Applied to the PSK edit through setMaxLength.
constexpr int kMaxPskChars = 63;

QComboBox* DropDownList(QWidget* parent, int id, const QStringList& items, const QRect& at) {
  auto* c = MakeControl<QComboBox>(parent, id, at);
  c->addItems(items);
  return c;
}

// Creates a colour edit and returns it as a plain QLineEdit.
QLineEdit* NewEdit(QWidget* parent, int id, const QRect& at) { return MakeControl<CColorEdit>(parent, id, at); }

}  // namespace

CTermSetSecurityDlg::CTermSetSecurityDlg(ITermSetDocument& doc, QWidget* parent)
    : CColoringDialog(kTemplateId, parent), controller_(doc, *this) {
  SetColor(kPageColor);
  setFont(DefaultGuiFont());
  MakeTextControl<QLabel>(this, kIdcAuthorityLabel, "認証方式：", {10, 10, 70, 20});
  authority_ = DropDownList(this, kIdcAuthority, {"WEP", "WPA-PSK", "WPA-PEAP", "WPA-TLS"}, {80, 10, 100, 20});
  MakeTextControl<QLabel>(this, kIdcEncryptLabel, "WPA暗号化方式：", {210, 10, 100, 20});
  encrypt_ = DropDownList(this, kIdcEncrypt, {"TKIP", "AES"}, {310, 10, 100, 20});

  default_key_ = new QButtonGroup(this);
  for (int k = 0; k < 4; ++k) {
    // step offsets each control id by row. For example, row 2's size combo is kIdcWepSize + 2 *
    // kWepRowStep, and that id is what ApplyControlStates and FindControl look up.
    const int y = kWepRowY[k], step = kWepRowStep * k;
    auto* radio = MakeControl<QRadioButton>(this, kIdcWepRadio + step, {20, y, 100, 20});
    radio->setText(QStringLiteral("WEPキー #%1：").arg(k + 1));
    // The radio's id in the group is its key index, so checkedId gives 0 to 3.
    default_key_->addButton(radio, k);
    sizes_[k] = DropDownList(this, kIdcWepSize + step, {QStringLiteral("無効"), "64bit", "128bit"},
                                 {120, y, 95, 20});
    modes_[k] = DropDownList(this, kIdcWepMode + step, {QStringLiteral("テキスト"), QStringLiteral("１６進数")},
                                 {220, y, 95, 20});
    keys_[k] = MakeControl<CHexKeyEdit>(this, kIdcWepKey + step, {320, y, 195, 20});
    ApplyEditColors(keys_[k]);
  }

  MakeTextControl<QLabel>(this, kIdcPskLabel, "PSK：", {20, 50, 100, 20});
  // The PSK edit is not kept in a member; later code finds it through Edit(kIdcPsk).
  NewEdit(this, kIdcPsk, {120, 50, 405, 20})->setMaxLength(kMaxPskChars);
  MakeTextControl<QLabel>(this, kIdcUserIdLabel, "ユーザID：", {20, 80, 100, 20});
  NewEdit(this, kIdcUserId, {120, 80, 300, 20});
  MakeTextControl<QLabel>(this, kIdcPasswordLabel, "パスワード：", {20, 110, 100, 20});
  NewEdit(this, kIdcPassword, {120, 110, 300, 20});
  // The root certificate row shares y 50 with the PSK and WEP row 0; which one is visible is left
  // to ApplyControlStates.
  MakeTextControl<QLabel>(this, kIdcRootCertLabel, "ルート証明書：", {20, 50, 100, 20});
  NewEdit(this, kIdcRootCert, {120, 50, 300, 20});
  MakeTextControl<QLabel>(this, kIdcClientCertLabel, "ｸﾗｲｱﾝﾄ証明書：", {20, 110, 100, 20});
  NewEdit(this, kIdcClientCert, {120, 110, 300, 20});
  MakeTextControl<QLabel>(this, kIdcSecretKeyLabel, "秘密鍵：", {20, 140, 100, 20});
  NewEdit(this, kIdcSecretKey, {120, 140, 300, 20});
  // The structured binding is copied into the lambda as `id = id` because a binding itself cannot
  // be captured in C++17; each button passes its own id to OnBrowse.
  for (auto [id, y] : {std::pair{kIdcBrowseRootCert, 50}, {kIdcBrowseClientCert, 110}, {kIdcBrowseSecretKey, 140}}) {
    auto* b = MakeButton(this, id, "参照", {420, y, 60, 20});
    connect(b, &QPushButton::clicked, this, [this, id = id] { controller_.OnBrowse(id); });
  }

  // Secrets are not left on the screen, and stay editable as stored.
  for (QLineEdit* e : {static_cast<QLineEdit*>(keys_[0]), static_cast<QLineEdit*>(keys_[1]),
                       static_cast<QLineEdit*>(keys_[2]), static_cast<QLineEdit*>(keys_[3]), Edit(kIdcPsk),
                       Edit(kIdcPassword)})
    MaskWhenUnfocused(e);

  // changed marks edits; reselected reports choices that go to OnSelectionChanged instead.
  auto changed = [this] { controller_.OnControlChanged(); };
  auto reselected = [this] { controller_.OnSelectionChanged(); };
  // The choices connected to reselected are the authentication combo and each row's size and mode
  // combos.
  connect(authority_, &QComboBox::activated, this, reselected);
  for (int k = 0; k < 4; ++k) {
    connect(sizes_[k], &QComboBox::activated, this, reselected);
    connect(modes_[k], &QComboBox::activated, this, reselected);
    connect(keys_[k], &QLineEdit::textEdited, this, changed);
  }
  connect(encrypt_, &QComboBox::activated, this, changed);
  for (int id : {kIdcPsk, kIdcUserId, kIdcPassword, kIdcRootCert, kIdcClientCert, kIdcSecretKey})
    connect(Edit(id), &QLineEdit::textEdited, this, changed);
  // idClicked fires when the operator clicks a radio, with the radio's key index.
  connect(default_key_, &QButtonGroup::idClicked, this, [this] { controller_.OnDefaultKeyClicked(); });
}

// Returns null when no QLineEdit has this id; SetControlText checks for that.
QLineEdit* CTermSetSecurityDlg::Edit(int id) const { return FindControl<QLineEdit>(this, id); }

void CTermSetSecurityDlg::WriteSecurityValues(const TermSetSecurityValues& v) {
  authority_->setCurrentIndex(v.authority);
  encrypt_->setCurrentIndex(v.encrypt);
  for (int k = 0; k < 4; ++k) {
    // Only the radio whose index equals key_no is checked.
    if (QAbstractButton* b = default_key_->button(k)) b->setChecked(k == v.key_no);
    sizes_[k]->setCurrentIndex(v.key_size[k]);
    modes_[k]->setCurrentIndex(v.key_mode[k]);
    keys_[k]->SetWindowText(U8(v.keys[k]));
  }
  Edit(kIdcPsk)->setText(U8(v.psk));
  Edit(kIdcUserId)->setText(U8(v.user_id));
  Edit(kIdcPassword)->setText(U8(v.password));
  Edit(kIdcRootCert)->setText(U8(v.root_cert));
  Edit(kIdcClientCert)->setText(U8(v.client_cert));
  Edit(kIdcSecretKey)->setText(U8(v.secret_key));
}

TermSetSecurityValues CTermSetSecurityDlg::ReadSecurityValues() {
  TermSetSecurityValues v;
  v.authority = authority_->currentIndex();
  v.encrypt = encrypt_->currentIndex();
  // checkedId is -1 when no radio is checked, and that falls back to key 0.
  v.key_no = std::max(0, default_key_->checkedId());
  for (int k = 0; k < 4; ++k) {
    v.key_size[k] = sizes_[k]->currentIndex();
    v.key_mode[k] = modes_[k]->currentIndex();
    v.keys[k] = ToU8(keys_[k]->text());
  }
  v.psk = ToU8(Edit(kIdcPsk)->text());
  v.user_id = ToU8(Edit(kIdcUserId)->text());
  v.password = ToU8(Edit(kIdcPassword)->text());
  v.root_cert = ToU8(Edit(kIdcRootCert)->text());
  v.client_cert = ToU8(Edit(kIdcClientCert)->text());
  v.secret_key = ToU8(Edit(kIdcSecretKey)->text());
  return v;
}

// Ids that match no control are skipped; each found control takes both its visibility and its
// enabled state.
void CTermSetSecurityDlg::ApplyControlStates(const std::vector<ControlState>& states) {
  for (const ControlState& s : states) {
    if (QWidget* w = FindControl(this, s.id)) {
      w->setVisible(s.shown);
      w->setEnabled(s.enabled);
    }
  }
}

void CTermSetSecurityDlg::ConfigureKeyEdit(int key, int mode, int size) {
  // Key indexes outside 0 to 3 are ignored.
  if (key >= 0 && key < 4) keys_[key]->SetModeAndSize(mode, size);
}

void CTermSetSecurityDlg::FocusControl(int control_id) {
  if (QWidget* w = FindControl(this, control_id)) w->setFocus();
}

// setText does not emit textEdited, so OnControlChanged is called here to record the change.
// Nothing happens when the id is not a line edit.
void CTermSetSecurityDlg::SetControlText(int control_id, const std::string& text) {
  if (QLineEdit* e = Edit(control_id)) {
    e->setText(U8(text));
    controller_.OnControlChanged();
  }
}

std::optional<std::string> CTermSetSecurityDlg::OpenFileDialog(const std::string& default_ext,
                                                               const std::string& filter,
                                                               const std::string& initial_folder) {
  // An open-file dialog with the given default extension and filter, starting in initial_folder.
  // Only IDOK yields the chosen path.
  CFileDialogEx dlg(true, U8(default_ext), QString(), OFN_HIDEREADONLY, U8(filter), this);
  dlg.SetInitialFolder(U8(initial_folder));
  if (dlg.DoModal() != tesseldesk::IDOK) return std::nullopt;
  return ToU8(dlg.GetPathName());
}

}  // namespace tesseldesk::ui
