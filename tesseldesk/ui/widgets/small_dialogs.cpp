/*
 * Holds three small dialogs. CDetailDialog shows nine check boxes, one for each int flag of
 * DetailSettings; it loads them from the store when built and writes them back through the store
 * on Save. Index i links a box's text, its control id and the field that Field returns.
 * CShowTransDataErrMsgDlg is a non-modal, self-deleting, read-only text window, and CWaitDlg
 * builds its centred label on the first Create and shows its current text.
 */
#include "tesseldesk/ui/widgets/small_dialogs.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "tesseldesk/ui/logic/toolkit_metrics.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

// The order must match Field and kCheckIds, since the dialog pairs them by index alone.
constexpr const char* kCheckTexts[9] = {
    "通信時に端末の時刻をPCに合わせる", "通信状態をダイアログで表示する", "二重起動を防止する",
    "最小化状態で起動する",            "最小化時タスクトレイに常駐する", "待ち受け時に終了を禁止する",
    "パッシブモードで待ち受ける",      "通信終了時、データ転送ソフトを終了する",
    "削除時に確認メッセージを表示する",
};

// i must be 0..8; the pointer points into s and is valid only while s lives.
int* Field(DetailSettings& s, int i) {
  int* fields[9] = {&s.adjust_time,
                    &s.popup_comm_state,
                    &s.prev_multi_inst,
                    &s.minimize_start,
                    &s.task_tray_icon,
                    &s.disable_close_on_listening,
                    &s.socket_server_mode,
                    &s.auto_exit_on_listening,
                    &s.confirm_delete};
  return fields[i];
}

// The numeric id becomes the object name, so a control can be found by its id. Turning
// auto-default off keeps a focused button from becoming the target of Return.
QPushButton* DialogButton(const char* text, int id, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(QString::number(id));
  b->setAutoDefault(false);
  return b;
}

}  // namespace

// Holds store by reference, so the store must outlive the dialog; the boxes are filled from it at
// the end, once all of them exist.
CDetailDialog::CDetailDialog(IDetailSettingsStore& store, QWidget* parent) : QDialog(parent), store_(store) {
  setObjectName(QString::number(kTemplateId));
  setWindowTitle(QString::fromUtf8("詳細設定"));
  setFont(DefaultGuiFont());
  auto* layout = new QVBoxLayout(this);
  for (int i = 0; i < 9; ++i) {
    checks_[i] = new QCheckBox(QString::fromUtf8(kCheckTexts[i]), this);
    checks_[i]->setObjectName(QString::number(kCheckIds[i]));
    // clicked fires only for user toggles, not for setChecked, so loading in OnInitDialog leaves
    // changed_ false.
    connect(checks_[i], &QCheckBox::clicked, this, [this] { changed_ = true; });
    layout->addWidget(checks_[i]);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  save_ = DialogButton("保存", 3, this);
  cancel_ = DialogButton("キャンセル", 2, this);
  buttons->addWidget(save_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  connect(save_, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { OnCancel(); });
  OnInitDialog();
}

QCheckBox* CDetailDialog::Check(int control_id) const {
  for (std::size_t i = 0; i < kCheckIds.size(); ++i) {
    if (kCheckIds[i] == control_id) return checks_[i];
  }
  return nullptr;
}

void CDetailDialog::OnInitDialog() {
  DetailSettings s = store_.LoadDetail();
  for (int i = 0; i < 9; ++i) checks_[i]->setChecked(*Field(s, i) != 0);
  changed_ = false;
}

DetailSettings CDetailDialog::Read() const {
  DetailSettings s;
  // Only the nine fields that Field reaches come from the boxes; anything else in s stays as
  // DetailSettings default-constructs it.
  for (int i = 0; i < 9; ++i) *Field(s, i) = checks_[i]->isChecked() ? 1 : 0;
  return s;
}

void CDetailDialog::OnSave() {
  // A write the file refused has been told and left the settings as they
  // were: the dialog stays with the boxes as clicked, to try again or
  // cancel.
  if (changed_ && !store_.StoreAndSave(Read())) return;
  // Also reached when nothing was clicked; in that case the store is never called.
  changed_ = false;
  done(QDialog::Accepted);
}

void CDetailDialog::OnCancel() {
  changed_ = false;
  done(QDialog::Rejected);
}

// Esc still reaches QDialog, which rejects the dialog without going through OnCancel.
void CDetailDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();  // Enter (id 1) does nothing
    return;
  }
  QDialog::keyPressEvent(event);
}

// The window deletes itself once finished, so the returned pointer is valid only until the user
// closes it.
CShowTransDataErrMsgDlg* CShowTransDataErrMsgDlg::Show(const QString& text, QWidget* owner) {
  auto* dlg = new CShowTransDataErrMsgDlg(text, owner);
  dlg->show();
  return dlg;
}

CShowTransDataErrMsgDlg::CShowTransDataErrMsgDlg(const QString& text, QWidget* owner) : QDialog(owner) {
  setObjectName(QString::number(kTemplateId));
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(U8(ApplicationTitle()));
  setFont(DefaultGuiFont());
  auto* layout = new QVBoxLayout(this);
  edit_ = new QPlainTextEdit(this);
  edit_->setObjectName(QStringLiteral("1151"));
  edit_->setReadOnly(true);
  // Line breaks are normalised before the text is displayed.
  edit_->setPlainText(U8(NormalizeLineBreaks(ToU8(text))));
  edit_->setMinimumSize(420, 160);
  layout->addWidget(edit_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  ok_ = DialogButton("OK", 1, this);
  ok_->setDefault(true);
  row->addWidget(ok_);
  row->addStretch(1);
  layout->addLayout(row);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  // OK and Esc end the window; the object goes with it.
  connect(this, &QDialog::finished, this, &QObject::deleteLater);
}

CWaitDlg::CWaitDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QString::number(kTemplateId));
  setModal(false);
  setFont(DefaultGuiFont());
}

// The layout and label are built on the first call only. Every call copies text into the label,
// shows the window and repaints at once, so the text appears even if the caller keeps working
// without returning to the event loop.
void CWaitDlg::Create() {
  if (!static_) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    static_ = new QLabel(this);
    static_->setObjectName(QStringLiteral("1130"));
    static_->setAlignment(Qt::AlignCenter);
    static_->setMinimumWidth(320);
    layout->addWidget(static_);
  }
  static_->setText(text);
  show();
  repaint();
}

}  // namespace tesseldesk::ui
