/*
 * Implements the small command dialogs: entering a command's file names, a terminal file name, a
 * terminal folder and a date. Each gets the common frame from SetUpDialog and places its controls
 * at fixed positions. CInputFileNameDlg passes every edit to logic_ and is redrawn through Show,
 * while the other dialogs check their input in accept() and store a result only once it passes.
 * File choosing goes through a process-wide chooser that can be replaced and falls back to a file
 * dialog when it is empty.
 */
#include "tesseldesk/ui/dialogs/command_dialogs.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/dialog_texts.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

// The order sets the combo indexes, which Show writes and OnCommandChanged receives as command
// numbers.
constexpr const char* kCommandTexts[kCommandCount] = {"ファイル送信", "ファイル受信", "ログファイル受信",
                                                      "ファイル名変更", "ファイル削除"};

// A function-local static built on first use and shared by every dialog; while it is empty,
// ChooseFile opens a file dialog.
CommandFileChooser& Chooser() {
  static CommandFileChooser chooser;
  return chooser;
}

// The common frame of the small dialogs: application title, UI font.
void SetUpDialog(QDialog* dlg, int template_id, const QSize& size) {
  // The template id becomes the dialog's object name, in the same way control ids name controls.
  dlg->setObjectName(QString::number(template_id));
  dlg->setWindowTitle(U8(ApplicationTitle()));
  dlg->setFont(DefaultGuiFont());
  dlg->setFixedSize(size);
}

void Warn(QWidget* parent, uint32_t id) { ShowMessageBox(parent, U8(UiText(id)), MB_OK | MB_ICONEXCLAMATION); }

// setText moves the caret to the end, so the text is rewritten only when it differs; a Show that
// follows the operator's own keystroke then leaves the caret where they are typing.
void SetTextKeepingCursor(QLineEdit* edit, const std::string& text) {
  QString t = U8(text);
  if (edit->text() != t) edit->setText(t);
}

}  // namespace

CommandFileChooser SetCommandFileChooser(CommandFileChooser chooser) {
  // The previous chooser is returned so the caller can put it back; passing an empty one brings
  // back the file dialog.
  std::swap(Chooser(), chooser);
  return chooser;
}

// ---- CInputFileNameDlg ----------------------------------------------------

CInputFileNameDlg::CInputFileNameDlg(QWidget* parent) : QDialog(parent) {
  const QSize size(466, 178);
  SetUpDialog(this, kTemplateId, size);
  MakeTextControl<QLabel>(this, -1, "処理内容", QRect(12, 14, 96, 18));
  command_ = MakeControl<QComboBox>(this, 1132, QRect(110, 11, 170, 24));
  for (const char* t : kCommandTexts) command_->addItem(QString::fromUtf8(t));
  MakeTextControl<QLabel>(this, -1, "端末ドライブ名", QRect(12, 46, 96, 18));
  drive_ = MakeControl<QComboBox>(this, 1133, QRect(110, 43, 80, 24));

  term_label_ = MakeTextControl<QLabel>(this, 1134, "端末のファイル名", QRect(12, 80, 190, 18));
  term_ = MakeControl<QLineEdit>(this, 1135, QRect(12, 100, 196, 24));
  term_->setMaxLength(kTermNameEditLimit);
  arrow_ = MakeTextControl<QLabel>(this, 1140, "", QRect(212, 100, 28, 24));
  arrow_->setAlignment(Qt::AlignCenter);
  pc_label_ = MakeTextControl<QLabel>(this, 1136, "PCのファイル名", QRect(244, 80, 180, 18));
  pc_ = MakeControl<QLineEdit>(this, 1137, QRect(244, 100, 178, 24));
  browse_ = MakeButton(this, 1118, "...", QRect(426, 100, 28, 24));
  // This label and edit take the same place as the PC name label and edit, and Show's visibility
  // flags decide which pair is seen.
  renamed_label_ = MakeTextControl<QLabel>(this, 1139, "新しいファイル名", QRect(244, 80, 180, 18));
  renamed_ = MakeControl<QLineEdit>(this, 1138, QRect(244, 100, 178, 24));
  renamed_->setMaxLength(kTermNameEditLimit);
  // OK and Cancel are kept so Control(1) and Control(2) can return them.
  std::tie(ok_, cancel_) = MakeOkCancel(this, size, "OK", "キャンセル");

  // writing_ is set while Show fills the controls, so its own index and text changes are not sent
  // back to logic_ halfway through an update.
  connect(command_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (!writing_) logic_.OnCommandChanged(i);
  });
  connect(drive_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (!writing_) logic_.OnDriveChanged(i);
  });
  connect(term_, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (!writing_) logic_.SetTermName(ToU8(t));
  });
  connect(pc_, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (!writing_) logic_.SetPcName(ToU8(t));
  });
  connect(renamed_, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (!writing_) logic_.SetNewName(ToU8(t));
  });
  connect(browse_, &QPushButton::clicked, this, [this] { logic_.OnBrowse(); });
}

// Maps template ids to the stored controls; 1 and 2 are OK and Cancel, and any other id gives
// null.
QWidget* CInputFileNameDlg::Control(int id) const {
  switch (id) {
    case 1132: return command_;
    case 1133: return drive_;
    case 1134: return term_label_;
    case 1135: return term_;
    case 1136: return pc_label_;
    case 1137: return pc_;
    case 1138: return renamed_;
    case 1139: return renamed_label_;
    case 1140: return arrow_;
    case 1118: return browse_;
    case 1: return ok_;
    case 2: return cancel_;
    default: return nullptr;
  }
}

// A later show of the same dialog does not run OnInitDialog again.
void CInputFileNameDlg::showEvent(QShowEvent* event) {
  if (!initialised_) {
    initialised_ = true;
    logic_.OnInitDialog(*this);
  }
  QDialog::showEvent(event);
}

void CInputFileNameDlg::Show(const InputFileNameControls& c) {
  writing_ = true;
  command_->setCurrentIndex(c.command);
  command_->setEnabled(c.command_enabled);
  // The drive list is rebuilt on every Show; the index signals this causes are held back by
  // writing_.
  drive_->clear();
  for (const std::string& d : c.drives) drive_->addItem(U8(d));
  drive_->setCurrentIndex(c.drive);
  // The limit is set before the text, and setText then cuts a longer PC name down to it.
  pc_->setMaxLength(c.pc_name_limit);
  SetTextKeepingCursor(term_, c.term_name);
  SetTextKeepingCursor(pc_, c.pc_name);
  SetTextKeepingCursor(renamed_, c.new_name);
  arrow_->setText(U8(c.arrow));
  term_->setVisible(c.show_term_name);
  term_label_->setVisible(c.show_term_name);
  pc_->setVisible(c.show_pc_name);
  pc_label_->setVisible(c.show_pc_name);
  // The browse button appears and disappears together with the PC name.
  browse_->setVisible(c.show_pc_name);
  renamed_->setVisible(c.show_new_name);
  renamed_label_->setVisible(c.show_new_name);
  arrow_->setVisible(c.show_arrow);
  writing_ = false;
}

void CInputFileNameDlg::Message(uint32_t id) { Warn(this, id); }

std::optional<std::string> CInputFileNameDlg::ChooseFile(const std::string& folder) {
  // A chooser that has been set takes over completely, and its result is returned as it is.
  if (Chooser()) return Chooser()(this, folder);
  CFileDialogEx dlg(true, QString(), QString(), OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, U8(UiText(kStrAllFilesFilter)),
                    this);
  dlg.setWindowTitle(U8(UiText(kStrBrowseFileTitle)));
  dlg.SetInitialFolder(U8(folder));
  // Cancelling the file dialog gives no name.
  if (dlg.DoModal() != IDOK) return std::nullopt;
  return ToU8(dlg.GetPathName());
}

void CInputFileNameDlg::accept() {
  // accept() can come before the first show, so initialisation runs here too; when OnOK returns
  // false, the dialog stays open.
  if (!initialised_) {
    initialised_ = true;
    logic_.OnInitDialog(*this);
  }
  if (logic_.OnOK()) QDialog::accept();
}

// ---- CInputTermFileNameDlg -----------------------------------------------

CInputTermFileNameDlg::CInputTermFileNameDlg(const std::string& first, const std::string& second, QWidget* parent)
    : QDialog(parent) {
  const QSize size(380, 122);
  SetUpDialog(this, kTemplateId, size);
  prompt_ = MakeTextControl<QLabel>(this, 1142, "", QRect(12, 12, 356, 20));
  prompt_->setText(U8(UiText(kStrChangeTermFileName)));
  edit_ = MakeControl<QLineEdit>(this, 1141, QRect(12, 40, 356, 24));
  edit_->setMaxLength(kTermNameEditLimit);
  // The two parts are joined with nothing in between, so "DATA" and ".TXT" give "DATA.TXT".
  edit_->setText(U8(first + second));
  MakeOkCancel(this, size, "OK", "キャンセル");
}

void CInputTermFileNameDlg::PostMessage(uint32_t message) {
  PostCloseMessage(this, message, kMsgCloseInputTermFileNameDlg);
}

void CInputTermFileNameDlg::accept() {
  std::string name = ToU8(edit_->text());
  // AcceptTermFileName may rewrite the name through the pointer and reports problems through Warn;
  // on failure the dialog stays open and name_ keeps its old value.
  if (!AcceptTermFileName(&name, [this](uint32_t id) { Warn(this, id); })) return;
  name_ = name;
  QDialog::accept();
}

// ---- CSelectDirDlg ---------------------------------------------------------

CSelectDirDlg::CSelectDirDlg(QWidget* parent) : QDialog(parent) {
  const QSize size(380, 96);
  SetUpDialog(this, kTemplateId, size);
  MakeTextControl<QLabel>(this, -1, "フォルダ：", QRect(12, 17, 70, 18));
  edit_ = MakeControl<QLineEdit>(this, 1119, QRect(84, 14, 284, 24));
  // Only the OK button, labelled 送信, is kept.
  ok_ = MakeOkCancel(this, size, "送信", "キャンセル").first;
}

void CSelectDirDlg::PostMessage(uint32_t message) { PostCloseMessage(this, message, kMsgCloseSelectDirDlg); }

void CSelectDirDlg::accept() {
  std::string folder = ToU8(edit_->text());
  // Same rule as the file name: the folder is stored only once AcceptTermFolder accepts it.
  if (!AcceptTermFolder(&folder, [this](uint32_t id) { Warn(this, id); })) return;
  folder_ = folder;
  QDialog::accept();
}

// ---- CInputDateDlg ---------------------------------------------------------

CInputDateDlg::CInputDateDlg(QWidget* parent) : QDialog(parent) {
  const QSize size(300, 250);
  SetUpDialog(this, kTemplateId, size);
  calendar_ = MakeControl<QCalendarWidget>(this, 1131, QRect(12, 12, 276, 190));
  calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  calendar_->setLocale(QLocale(QLocale::Japanese, QLocale::Japan));
  MakeOkCancel(this, size, "OK", "キャンセル");
}

void CInputDateDlg::showEvent(QShowEvent* event) {
  // The range is computed again from the current time on each show, so a dialog shown later gets a
  // later range.
  const DateRange range = InputDateRange(std::time(nullptr));
  calendar_->setDateRange(QDateTime::fromSecsSinceEpoch(range.first).date(),
                          QDateTime::fromSecsSinceEpoch(range.last).date());
  // date_ holds seconds since the epoch and is shown as its date in local time.
  calendar_->setSelectedDate(QDateTime::fromSecsSinceEpoch(date_).date());
  QDialog::showEvent(event);
}

void CInputDateDlg::accept() {
  const QDate d = calendar_->selectedDate();
  // Stores the start of the chosen local day, in seconds, for the caller to read.
  date_ = LocalDayStart(d.year(), d.month(), d.day());
  QDialog::accept();
}

}  // namespace tesseldesk::ui
