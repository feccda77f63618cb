/*
 * The Qt side of the manual-transfer page. It builds its controls at fixed positions and forwards
 * each operator action to the CManualCommDlg held in logic_; while logic_ is null, actions are
 * dropped. It also carries out the calls the logic makes back: filling lists and combos, enabling
 * or showing controls by id, the in-place rename editor, the folder and file-name dialogs, and
 * file drops. The logic opens the rename editor, and the page reports the edit's end through
 * OnRenameFinished. Dropped files reach the logic on a queued call, after the drop has finished.
 */
#include "tesseldesk/ui/manual_comm_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <algorithm>

#include "tesseldesk/ui/dialogs/command_dialogs.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/logic/toolkit_metrics.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/page_description.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/file_list_box.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/small_dialogs.h"
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

namespace tesseldesk::ui {
namespace {

// Icon resource shown on the send-to-folder button at 24 by 24 pixels.
constexpr int kSendToFolderIcon = 188;
// How long a list tooltip stays up, given as its auto-pop delay: 10000 ms, ten seconds.
constexpr int kTooltipAutoPopMs = 10000;

// The two combo boxes are drawn on the page's colour.
void PageColoured(QComboBox* combo) {
  // Both the Base and the Button roles are set, so the combo's text field and its button face both
  // take the page colour.
  QPalette pal = combo->palette();
  pal.setColor(QPalette::Base, ToQColor(kPageColor));
  pal.setColor(QPalette::Button, ToQColor(kPageColor));
  combo->setPalette(pal);
}

// Collects only the local-file URLs as UTF-8 paths and skips any other URL. Null data, or data
// without URLs, gives an empty list, and the drag handlers treat that as a refusal.
std::vector<std::string> LocalFiles(const QMimeData* data) {
  std::vector<std::string> paths;
  if (data == nullptr || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths.push_back(ToU8(url.toLocalFile()));
  return paths;
}

}  // namespace

CManualCommPage::CManualCommPage(QWidget* parent) : CBitmapDialog(kTemplateId, parent) {
  setFont(DefaultGuiFont());
  // Drops start refused. EnableFileDrop switches them on, and each drag handler checks acceptDrops
  // again.
  setAcceptDrops(false);

  top_ = MakeBitmapButton(this, kMcTopButton, 163, "トップへ", QRect(690, 3, 85, 27));

  MakeTextControl<QLabel>(this, 1051, "接続先", QRect(30, 60, 50, 20));
  target_ = MakeControl<QComboBox>(this, kMcTargetCombo, QRect(90, 60, 180, 20));
  PageColoured(target_);

  // The group boxes first, so the controls inside paint over them.
  MakeControl<QGroupBox>(this, 1053, QRect(30, 95, 280, 295))->setTitle(QStringLiteral("PC"));
  MakeControl<QGroupBox>(this, 1059, QRect(355, 95, 280, 295))->setTitle(QString::fromUtf8("端末"));

  pc_list_ = MakeControl<CFileListBox>(this, kMcPcList, QRect(45, 115, 250, 215));
  MakeTextControl<QLabel>(this, 1058, "フォルダ：", QRect(45, 335, 50, 18));
  folder_ = MakeControl<CNotifyEdit>(this, kMcFolderEdit, QRect(45, 355, 195, 21));
  ApplyEditColors(folder_);
  browse_ = MakeButton(this, kMcBrowseButton, "参照...", QRect(245, 355, 46, 21));

  send_to_folder_ = MakeButton(this, kMcSendToFolderButton, "", QRect(315, 150, 33, 32));
  send_to_folder_->setIcon(LoadIconResource(kSendToFolderIcon));
  send_to_folder_->setIconSize(QSize(24, 24));
  send_ = MakeButton(this, kMcSendButton, "→", QRect(315, 185, 33, 32));
  receive_ = MakeButton(this, kMcReceiveButton, "←", QRect(315, 229, 33, 32));

  term_list_ = MakeControl<CFileListBox>(this, kMcTermList, QRect(370, 115, 250, 215));
  MakeTextControl<QLabel>(this, 1062, "ドライブ：", QRect(370, 335, 50, 18));
  drive_ = MakeControl<QComboBox>(this, kMcDriveCombo, QRect(370, 355, 250, 20));
  PageColoured(drive_);

  picture_ = MakeControl<QLabel>(this, kMcStatePicture, QRect(660, 60, 112, 94));
  // The connect and disconnect buttons occupy the same rectangle.
  connect_ = MakeBitmapButton(this, kMcConnectButton, 164, "接続", QRect(660, 165, 109, 30));
  disconnect_ = MakeBitmapButton(this, kMcDisconnectButton, 165, "切断", QRect(660, 165, 109, 30));
  compress_ =
      MakeTextControl<QCheckBox>(this, kMcCompressCheck, "ZIP圧縮する", QRect(660, 205, 100, 30));

  // Only the description's multi-line edit is kept, so that its own drop handling can be switched
  // off below.
  CColorMultiEdit* help = MakePageDescription(this, U8(UiText(kStrManualHelp))).text;

  // Created tiny and hidden; OpenRenameEditor moves it over the entry being renamed.
  rename_ = MakeControl<CNotifyEdit>(this, kMcRenameEdit, QRect(0, 0, 10, 10));
  ApplyEditColors(rename_);
  // No frame and no inner margin: the editor fits exactly on the entry it
  // edits, its text where the entry's text was.
  rename_->setFrame(false);
  rename_->setTextMargins(0, -1, 0, -1);
  rename_->hide();
  // Files dropped anywhere on the page are the page's, not an edit's text.
  for (QWidget* edit : std::initializer_list<QWidget*>{folder_, rename_, help})
    edit->setAcceptDrops(false);

  tip_ = new CToolTipCtrlOnCursor(this);
  tip_->SetDelayTime(CToolTipCtrlOnCursor::TTDT_AUTOPOP, kTooltipAutoPopMs);
  // Mouse tracking on each list's viewport makes MouseMove arrive with no button pressed, which
  // gives eventFilter the pointer position for the tooltip. Without horizontal scrolling, long
  // names stay cut off at the list's edge.
  for (CFileListBox* list : {pc_list_, term_list_}) {
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->viewport()->setMouseTracking(true);
    list->viewport()->installEventFilter(this);
  }
  // The folder edit and the rename editor are watched for their focus changes (see eventFilter).
  folder_->installEventFilter(this);
  rename_->installEventFilter(this);

  // Wraps a logic call into a slot that checks logic_ each time it fires. A signal that arrives
  // while no logic is attached does nothing.
  auto call = [this](auto what) {
    return [this, what] {
      if (logic_) what(*logic_);
    };
  };
  connect(top_, &CHoverBitmapButton::clicked, this,
          call([](CManualCommDlg& l) { l.OnTopButton(); }));
  connect(browse_, &QPushButton::clicked, this, call([](CManualCommDlg& l) { l.OnBrowse(); }));
  connect(send_to_folder_, &QPushButton::clicked, this,
          call([](CManualCommDlg& l) { l.OnSend(true); }));
  connect(send_, &QPushButton::clicked, this, call([](CManualCommDlg& l) { l.OnSend(false); }));
  connect(receive_, &QPushButton::clicked, this, call([](CManualCommDlg& l) { l.OnReceive(); }));
  // Holding Shift while clicking passes true to OnConnect.
  connect(connect_, &CHoverBitmapButton::clicked, this, call([](CManualCommDlg& l) {
            l.OnConnect(QApplication::keyboardModifiers() & Qt::ShiftModifier);
          }));
  connect(disconnect_, &CHoverBitmapButton::clicked, this,
          call([](CManualCommDlg& l) { l.OnDisconnect(); }));
  connect(compress_, &QCheckBox::clicked, this,
          call([](CManualCommDlg& l) { l.OnCompressClicked(); }));
  // Only the operator's choice: the logic's own selection changes pass.
  connect(drive_, &QComboBox::activated, this, call([](CManualCommDlg& l) { l.OnDriveChanged(); }));
  connect(folder_, &CNotifyEdit::enterPressed, this,
          call([](CManualCommDlg& l) { l.OnFolderEnter(); }));
  // Enter keeps the typed text; Escape first puts the original text back, then ends the edit the
  // same way.
  connect(rename_, &CNotifyEdit::enterPressed, this, [this] { EndRenameEditing(false); });
  connect(rename_, &CNotifyEdit::escapePressed, this, [this] { EndRenameEditing(true); });
  for (CFileListBox* list : {pc_list_, term_list_}) {
    // Each list's signals carry which list it is; `other` is the opposite list, which is used for
    // dragging between them.
    const McList which = list == pc_list_ ? McList::kPc : McList::kTerm;
    CFileListBox* other = list == pc_list_ ? term_list_ : pc_list_;
    connect(list, &CFileListBox::deleteRequested, this,
            call([which](CManualCommDlg& l) { l.OnDeleteKey(which); }));
    connect(list, &CFileListBox::renameRequested, this,
            call([which](CManualCommDlg& l) { l.OnRenameRequest(which); }));
    // While an entry is dragged, the other list takes it.
    connect(list, &CFileListBox::dragBegins, this,
            [other] { other->DropTarget().Register(other); });
    // The drop target is revoked when the drag ends, so a list takes entries only during a drag
    // that began in the opposite list.
    connect(list, &CFileListBox::dragEnded, this, [other] { other->DropTarget().Revoke(); });
  }
}

CManualCommPage::~CManualCommPage() = default;

// Searches the direct children linearly for one whose object name is the decimal id. Nested
// widgets are not found, and a miss returns null, which makes EnableControl and ShowControl do
// nothing.
QWidget* CManualCommPage::Control(int id) const {
  for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (w->objectName() == QString::number(id)) return w;
  return nullptr;
}

// Any value other than kPc selects the terminal list.
CFileListBox* CManualCommPage::List(McList list) const {
  return list == McList::kPc ? pc_list_ : term_list_;
}

// Fills the whole page with the page colour first, then lets the base dialog paint its own
// background over it.
void CManualCommPage::EraseBackground(QPainter& p) {
  p.fillRect(rect(), ToQColor(kPageColor));
  CBitmapDialog::EraseBackground(p);
}

// ---------------------------------------------------------------- the view

void CManualCommPage::EnableControl(int id, bool enable) {
  if (QWidget* w = Control(id)) w->setEnabled(enable);
}

void CManualCommPage::ShowControl(int id, bool show) {
  if (QWidget* w = Control(id)) w->setVisible(show);
}

void CManualCommPage::EnableFileDrop(bool enable) { setAcceptDrops(enable); }

// Records the id as well as showing the bitmap.
void CManualCommPage::SetStatePicture(int bitmap_id) {
  picture_id_ = bitmap_id;
  picture_->setPixmap(LoadBitmapResource(bitmap_id));
}

// Replaces all entries, then selects `selection`; an index of -1 leaves nothing selected.
void CManualCommPage::SetTargetEntries(const std::vector<std::string>& texts, int selection) {
  target_->clear();
  for (const std::string& t : texts) target_->addItem(U8(t));
  target_->setCurrentIndex(selection);
}

int CManualCommPage::TargetSelection() { return target_->currentIndex(); }

void CManualCommPage::SetDriveEntries(const std::vector<std::string>& texts) {
  drive_->clear();
  for (const std::string& t : texts) drive_->addItem(U8(t));
  // Refilling leaves no drive selected. Because only `activated` is connected, this change and
  // SetDriveSelection never reach OnDriveChanged.
  drive_->setCurrentIndex(-1);
}

int CManualCommPage::DriveSelection() { return drive_->currentIndex(); }

void CManualCommPage::SetDriveSelection(int index) { drive_->setCurrentIndex(index); }

std::string CManualCommPage::FolderText() { return ToU8(folder_->text()); }

void CManualCommPage::SetFolderText(const std::string& text) { folder_->setText(U8(text)); }

bool CManualCommPage::CompressChecked() { return compress_->isChecked(); }

void CManualCommPage::SetCompressChecked(bool checked) { compress_->setChecked(checked); }

void CManualCommPage::SetListItems(McList which, const std::vector<std::string>& names) {
  CFileListBox* list = List(which);
  list->clear();
  for (const std::string& n : names) list->addItem(U8(n));
}

void CManualCommPage::AddListItem(McList which, const std::string& name) {
  List(which)->addItem(U8(name));
}

// Removes only the first entry whose text equals `name` exactly; when no entry matches, the list
// is unchanged.
void CManualCommPage::RemoveListItem(McList which, const std::string& name) {
  CFileListBox* list = List(which);
  const QString text = U8(name);
  for (int row = 0; row < list->count(); ++row) {
    if (list->item(row)->text() == text) {
      delete list->takeItem(row);
      return;
    }
  }
}

// Names of the selected entries, in row order.
std::vector<std::string> CManualCommPage::SelectedItems(McList which) {
  CFileListBox* list = List(which);
  std::vector<std::string> names;
  for (int row = 0; row < list->count(); ++row)
    if (list->item(row)->isSelected()) names.push_back(ToU8(list->item(row)->text()));
  return names;
}

void CManualCommPage::FocusList(McList which) { List(which)->setFocus(); }

// Places the editor over the entry whose text is `item`, mapping its rectangle from viewport to
// page coordinates. When no entry matches, the editor becomes a strip as wide as the list at the
// list's top-left, with the editor's own hinted height. The shown text is `text`, which is kept
// for Escape.
void CManualCommPage::OpenRenameEditor(McList which, const std::string& item,
                                       const std::string& text) {
  CFileListBox* list = List(which);
  QRect at;
  const QString wanted = U8(item);
  for (int row = 0; row < list->count(); ++row) {
    if (list->item(row)->text() == wanted) {
      const QRect r = list->visualItemRect(list->item(row));
      at = QRect(list->viewport()->mapTo(this, r.topLeft()), r.size());
      break;
    }
  }
  if (at.isNull())
    at = QRect(list->geometry().topLeft(),
               QSize(list->width(), rename_->minimumSizeHint().height()));
  list->clearSelection();
  // The widget to return focus to when the edit ends; the list itself when nothing has focus.
  focus_before_rename_ = QApplication::focusWidget();
  if (!focus_before_rename_) focus_before_rename_ = list;
  rename_original_ = U8(text);
  rename_->setGeometry(at);
  rename_->setText(rename_original_);
  rename_->show();
  rename_->raise();
  rename_->setFocus();
  rename_->selectAll();
}

void CManualCommPage::HideRenameEditor() { rename_->hide(); }

// Moving the focus away can already report the end through eventFilter's FocusOut branch. The
// final isVisible check reports only if the editor is still shown, so a report is not repeated
// once the editor has been hidden. After Escape, the report carries the restored original text.
void CManualCommPage::EndRenameEditing(bool restore_text) {
  if (restore_text) rename_->setText(rename_original_);
  QWidget* back = focus_before_rename_ ? focus_before_rename_.data() : this;
  // Giving the focus back to the editor itself would not end the edit, so the page takes the focus
  // instead.
  if (back == rename_) back = this;
  back->setFocus();
  // Focus that cannot move (a window without focus) still ends the edit.
  if (rename_->isVisible() && logic_) logic_->OnRenameFinished(ToU8(rename_->text()));
}

bool CManualCommPage::AskTermFolder(DialogSlot& slot, std::string* folder) {
  CSelectDirDlg dlg(this);
  // While the dialog runs, the slot lets others post messages to it. The slot is cleared before
  // `dlg` goes out of scope, so nothing is posted to a destroyed dialog. On cancel, *folder is
  // left untouched.
  slot.Publish([&dlg](uint32_t message) { dlg.PostMessage(message); });
  const int result = dlg.exec();
  slot.Publish(nullptr);
  if (result != QDialog::Accepted) return false;
  *folder = dlg.GetFolder();
  return true;
}

bool CManualCommPage::AskTermFileName(DialogSlot& slot, const std::string& first,
                                      const std::string& second, std::string* name) {
  CInputTermFileNameDlg dlg(first, second, this);
  // Same publish-and-clear order as AskTermFolder; on cancel, *name is left untouched.
  slot.Publish([&dlg](uint32_t message) { dlg.PostMessage(message); });
  const int result = dlg.exec();
  slot.Publish(nullptr);
  if (result != QDialog::Accepted) return false;
  *name = dlg.GetFileName();
  return true;
}

int CManualCommPage::BrowseForFolder(const std::string& start, std::string* out) {
  return tesseldesk::ui::BrowseForFolder(this, start, *out);
}

void CManualCommPage::ShowStoreError(const std::string& text) {
  CShowTransDataErrMsgDlg::Show(U8(text), this);
}

// ---------------------------------------------------------------- events

bool CManualCommPage::eventFilter(QObject* watched, QEvent* event) {
  // Both focus directions of the folder edit are reported to the logic.
  if (watched == folder_ && logic_) {
    if (event->type() == QEvent::FocusIn) logic_->OnFolderEditFocus(true);
    if (event->type() == QEvent::FocusOut) logic_->OnFolderEditFocus(false);
  } else if (watched == rename_ && event->type() == QEvent::FocusOut) {
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    // Another window coming to the front, or a menu, is no end of the edit;
    // neither is the focus going to the page itself.
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
        QApplication::focusWidget() != this && rename_->isVisible() && logic_)
      logic_->OnRenameFinished(ToU8(rename_->text()));
  } else if (event->type() == QEvent::MouseMove) {
    // Only moves over a list's viewport are handled; the position is in viewport coordinates.
    for (CFileListBox* list : {pc_list_, term_list_})
      if (watched == list->viewport())
        CheckToolTip(list, static_cast<QMouseEvent*>(event)->position().toPoint());
  } else if (event->type() == QEvent::Leave && tip_ && !tip_->IsInside()) {
    // Leaving any watched widget hides the tip, unless the pointer is on the tip itself.
    tip_->Pop();
  }
  // No event is consumed here: each one goes on to the base class and the watched widget.
  return CBitmapDialog::eventFilter(watched, event);
}

void CManualCommPage::CheckToolTip(CFileListBox* list, const QPoint& at) {
  // Passes the text of the tip now shown, or an empty text while the tip is hidden.
  QString shown = tip_->isVisible() ? tip_->Text() : QString();
  FollowCutListItem(*tip_, *list, at, shown);
}

void CManualCommPage::dragEnterEvent(QDragEnterEvent* event) {
  // Accepted only while drops are enabled and the data holds at least one local file; a drag with
  // only non-file links is refused.
  if (acceptDrops() && !LocalFiles(event->mimeData()).empty())
    event->acceptProposedAction();
  else
    event->ignore();
}

void CManualCommPage::dragMoveEvent(QDragMoveEvent* event) {
  if (acceptDrops() && !LocalFiles(event->mimeData()).empty())
    event->acceptProposedAction();
  else
    event->ignore();
}

void CManualCommPage::dropEvent(QDropEvent* event) {
  std::vector<std::string> paths = LocalFiles(event->mimeData());
  // Without local files, the drop is left unaccepted.
  if (paths.empty()) return;
  event->acceptProposedAction();
  // Handled after the drop has finished, as the page may open dialogs.
  QMetaObject::invokeMethod(
      this,
      [this, paths] {
        // The paths are copied into the call. logic_ is checked when the queued call runs rather
        // than at the drop, and Qt drops the call if the page has been destroyed by then.
        if (logic_) logic_->OnDropFiles(paths);
      },
      Qt::QueuedConnection);
}

}  // namespace tesseldesk::ui
