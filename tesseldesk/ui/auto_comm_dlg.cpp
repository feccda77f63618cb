/*
 * Builds the Qt widgets of the automatic-communication page: an outer page with bitmap buttons, a
 * state picture and test-mode controls, around a tab control holding schedule, target and command
 * sub-pages. Each widget only forwards its signals to the controller pointer core_ that Bind sets,
 * and the controller drives the widget back through WriteControls, ReadControls and the show and
 * enable calls. CreateAutoCommPage makes the outer widget, then the controller from the widget's
 * views, and binds the two only when the controller succeeded. Controls sit at fixed template
 * coordinates with an id each, and several lookups find them again by that id as object name.
 */
#include "tesseldesk/ui/auto_comm_dlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QUrl>

#include "tesseldesk/ui/dialogs/command_dialogs.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/dialogs/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/page_description.h"
#include "tesseldesk/ui/target_list_menu.h"
#include "tesseldesk/ui/widgets/check_list_mouse.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/owner_draw_list_ctrl.h"
#include "tesseldesk/ui/widgets/owner_draw_tab_ctrl.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/small_dialogs.h"
#include "tesseldesk/ui/widgets/spin_button.h"
#include "tesseldesk/ui/widgets/wrapping_check_box.h"

namespace tesseldesk::ui {
namespace {

// Where the sub-pages sit in the tab control: its rectangle less 2 pixels
// left, right and bottom and 25 at the top.
constexpr QRect kTabRect(30, 50, 615, 340);
// For kTabRect (30, 50, 615, 340) this is (2, 25, 611, 313): the page ends at x 613 and y 338, 2
// pixels inside the tab's right and bottom edges.
const QRect kSubPageRect(2, 25, kTabRect.width() - 4, kTabRect.height() - 27);
constexpr int kNumberEditChars = 5;
constexpr int kNameColumnWidth = 120;

// The validator also passes the empty text, so readers of these edits can get "".
QLineEdit* DigitsEdit(QWidget* parent, int id, const QRect& at) {
  auto* e = MakeControl<CColorEdit>(parent, id, at);
  e->setMaxLength(kNumberEditChars);
  e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
  return e;
}

// An up-down control on `buddy` at the places the template gives both.
CSpinButtonCtrl* Spin(QWidget* parent, int id, const QRect& at, QLineEdit* buddy, int lower, int upper) {
  // The buddy's place is taken before SetBuddy, and both controls are placed again afterwards, so
  // they end at the template's positions whatever SetBuddy changes.
  const QRect buddy_at = buddy->geometry();
  auto* s = MakeControl<CSpinButtonCtrl>(parent, id, at);
  s->SetBuddy(buddy);
  s->SetRange(lower, upper);
  buddy->setGeometry(buddy_at);
  s->setGeometry(at);
  return s;
}

// A slot that runs `handler` of the widget's controller while it has one.
template <class Core>
auto OnCore(Core* const& core, void (Core::*handler)()) {
  // The slot holds a reference to the widget's core_ member and reads the pointer only when it
  // fires. Slots connected in a constructor, before Bind, therefore reach the controller bound
  // later and do nothing while it is null. Each connect passes the widget as context, so a slot
  // cannot outlive the member it refers to.
  return [&core, handler] {
    if (core) (core->*handler)();
  };
}

// Sub-pages start disabled and hidden until ShowSubPage shows the selected one.
void SetSubPageBase(CColoringDialog* page) {
  page->setGeometry(kSubPageRect);
  page->SetColor(kPageColor);
  page->setEnabled(false);
  page->hide();
}

}  // namespace

// ------------------------------------------------------------ schedule

CAutoScheduleWnd::CAutoScheduleWnd(QWidget* parent) : CColoringDialog(CAutoScheduleDlg::kTemplateId, parent) {
  setFont(DefaultGuiFont());
  MakeGroupBox(this, kIdAutoScheduleGroup, "", QRect(9, 8, 595, 231));
  enable_ = MakeTextControl<QCheckBox>(this, kIdAutoEnable, "指定時間に起動する", QRect(21, 8, 124, 15));
  enable_->setAutoFillBackground(true);  // over the frame's line

  // A radio's id less kIdAutoDaily is its cycle number: OnCycleClicked receives it, and
  // WriteControls and ReadControls convert with the same offset.
  cycles_ = new QButtonGroup(this);
  const struct {
    int id;
    const char* text;
    QRect at;
  } radios[] = {{kIdAutoDaily, "毎日", QRect(21, 39, 53, 15)},
                {kIdAutoEveryNDays, "", QRect(21, 81, 21, 15)},
                {kIdAutoWeekly, "毎週", QRect(21, 123, 53, 15)},
                {kIdAutoMonthly, "毎月", QRect(21, 165, 53, 15)}};
  for (const auto& r : radios) cycles_->addButton(MakeTextControl<QRadioButton>(this, r.id, r.text, r.at), r.id);

  // The every-N radio has no caption; this edit, taking 1 to 365, and the label after it serve as
  // its text.
  every_n_ = NumberEdit(kIdAutoEveryN, QRect(47, 80, 31, 18), kIdAutoEveryNSpin, QRect(76, 80, 17, 18), 1, 365);
  MakeTextControl<QLabel>(this, kIdAutoEveryNLabel, "日おき", QRect(98, 81, 35, 15));
  start_date_ = MakeButton(this, kIdAutoStartDate, "開始日を指定してください。", QRect(144, 75, 441, 23));

  // The weekday frame stays hidden while its seven boxes show; box i is Sunday plus i days and
  // reports i to OnWeekdayClicked.
  MakeGroupBox(this, kIdAutoWeekGroup, "曜日", QRect(72, 105, 520, 53))->hide();
  const char* days[7] = {"日曜日", "月曜日", "火曜日", "水曜日", "木曜日", "金曜日", "土曜日"};
  const int xs[7] = {82, 156, 229, 303, 376, 450, 523};
  for (int i = 0; i < 7; ++i) {
    week_[i] = MakeTextControl<QCheckBox>(this, kIdAutoSunday + i, days[i], QRect(xs[i], 123, 60, 15));
    connect(week_[i], &QCheckBox::clicked, this, [this, i] {
      if (core_) core_->OnWeekdayClicked(i);
    });
  }

  day_ = NumberEdit(kIdAutoDay, QRect(77, 165, 22, 18), kIdAutoDaySpin, QRect(97, 165, 17, 18), 1, 31);
  MakeTextControl<QLabel>(this, kIdAutoDayLabel, "日", QRect(121, 165, 23, 15));
  hour_ = NumberEdit(kIdAutoHour, QRect(133, 209, 25, 18), kIdAutoHourSpin, QRect(156, 209, 17, 18), 0, 23);
  MakeTextControl<QLabel>(this, kIdAutoColon, "：", QRect(179, 209, 14, 18));
  minute_ = NumberEdit(kIdAutoMinute, QRect(200, 209, 25, 18), kIdAutoMinuteSpin, QRect(223, 209, 17, 18), 0, 59);
  MakeTextControl<QLabel>(this, kIdAutoStartLabel, "に処理を開始します", QRect(252, 209, 112, 18));

  // Remote start and its port: never shown, but carried through load and
  // store so the settings file keeps them.
  remote_ = MakeTextControl<QCheckBox>(this, kIdAutoRemoteStart, "外部アプリからの起動", QRect(20, 250, 135, 15));
  auto* port_label = MakeTextControl<QLabel>(this, kIdAutoPortLabel, "ポート番号：", QRect(175, 250, 65, 15));
  port_ = NumberEdit(kIdAutoListenPort, QRect(240, 248, 50, 18), kIdAutoListenPortSpin, QRect(285, 248, 17, 18), 1, 65535);
  auto* debug_note = MakeTextControl<QLabel>(this, -1, "←デバッグ時のみ表示する", QRect(310, 250, 150, 15));
  // NumberEdit does not return the port's spin, so the spin is found by its id to be hidden with
  // the rest.
  for (QWidget* w : std::initializer_list<QWidget*>{remote_, port_label, port_, debug_note,
                                                    findChild<QWidget*>(QString::number(kIdAutoListenPortSpin))})
    w->hide();

  connect(enable_, &QCheckBox::clicked, this, [this](bool checked) {
    if (core_) core_->OnEnableClicked(checked);
  });
  connect(cycles_, &QButtonGroup::idClicked, this, [this](int id) {
    if (core_) core_->OnCycleClicked(id - kIdAutoDaily);
  });
  connect(start_date_, &QPushButton::clicked, this, OnCore(core_, &CAutoScheduleDlg::OnStartDateClicked));
  connect(remote_, &QCheckBox::clicked, this, OnCore(core_, &CAutoScheduleDlg::OnEdited));
}

QLineEdit* CAutoScheduleWnd::NumberEdit(int id, const QRect& at, int spin_id, const QRect& spin_at, int lower,
                                        int upper) {
  QLineEdit* edit = DigitsEdit(this, id, at);
  Spin(this, spin_id, spin_at, edit, lower, upper);
  // Any change of the text counts, as the arrows write it too (the text the
  // load writes is counted as well; the load clears the flag afterwards).
  connect(edit, &QLineEdit::textChanged, this, OnCore(core_, &CAutoScheduleDlg::OnEdited));
  return edit;
}

void CAutoScheduleWnd::WriteControls(const AutoScheduleControls& c) {
  enable_->setChecked(c.enable);
  // A cycle with no button, such as -1, leaves no radio ticked; an exclusive group will not untick
  // its checked button, so exclusivity is off for that one change.
  if (QAbstractButton* b = cycles_->button(kIdAutoDaily + c.cycle)) {
    b->setChecked(true);
  } else if (QAbstractButton* ticked = cycles_->checkedButton()) {
    cycles_->setExclusive(false);
    ticked->setChecked(false);
    cycles_->setExclusive(true);
  }
  for (int i = 0; i < 7; ++i) week_[i]->setChecked(c.week[i]);
  remote_->setChecked(c.remote_start);
  every_n_->setText(U8(c.every_n));
  day_->setText(U8(c.day));
  hour_->setText(U8(c.hour));
  minute_->setText(U8(c.minute));
  port_->setText(U8(c.port));
}

AutoScheduleControls CAutoScheduleWnd::ReadControls() {
  AutoScheduleControls c;
  c.enable = enable_->isChecked();
  // checkedId gives -1 when nothing is ticked, so cycle becomes -1, which WriteControls turns back
  // into no tick.
  c.cycle = cycles_->checkedId() >= kIdAutoDaily ? cycles_->checkedId() - kIdAutoDaily : -1;
  for (int i = 0; i < 7; ++i) c.week[i] = week_[i]->isChecked();
  c.remote_start = remote_->isChecked();
  c.every_n = ToU8(every_n_->text());
  c.day = ToU8(day_->text());
  c.hour = ToU8(hour_->text());
  c.minute = ToU8(minute_->text());
  c.port = ToU8(port_->text());
  return c;
}

void CAutoScheduleWnd::EnableControl(int id, bool enable) {
  // Only direct children are searched, by id as object name; an unknown id does nothing.
  if (QWidget* w = findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly)) w->setEnabled(enable);
}

void CAutoScheduleWnd::SetWeekdayCheck(int weekday, bool checked) {
  // Weekdays outside 0 to 6 are ignored.
  if (weekday >= 0 && weekday < 7) week_[weekday]->setChecked(checked);
}

void CAutoScheduleWnd::SetStartDateText(const std::string& text) { start_date_->setText(U8(text)); }

std::optional<int64_t> CAutoScheduleWnd::PickDate(int64_t date) {
  CInputDateDlg dlg(this);
  dlg.SetDate(static_cast<std::time_t>(date));
  // Cancelling gives no value; an accepted date goes back through std::time_t to int64_t.
  if (dlg.exec() != QDialog::Accepted) return std::nullopt;
  return static_cast<int64_t>(dlg.GetDate());
}

// ------------------------------------------------------------- targets

CAutoSetCommWnd::CAutoSetCommWnd(CTesselDeskDoc& doc, QWidget* parent)
    : CColoringDialog(CAutoSetCommDlg::kTemplateId, parent), doc_(doc) {
  setFont(DefaultGuiFont());
  MakeTextControl<QLabel>(this, kIdAutoTargetTitle, "接続先一覧", QRect(9, 11, 88, 15));
  list_ = MakeControl<QTreeWidget>(this, kIdAutoTargetList, QRect(9, 33, 170, 213));
  // The name column keeps 120 pixels, and with horizontal scrolling off the type column stretches
  // over the rest; a minimum section size of 1 lets it shrink as far as the width requires.
  list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Ttype")});
  PrepareCheckList(list_);  // the list never shows a selection
  // "Ttype" takes the rest of the width.
  list_->header()->setMinimumSectionSize(1);
  list_->header()->setStretchLastSection(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setColumnWidth(0, kNameColumnWidth);
  // A click on a row reaches the controller as OnItemClicked with the row number.
  mouse_ = new CCheckListMouse(list_, CCheckListMouse::TipRule::kAtLeastAsWide, [this](int row) {
    if (core_) core_->OnItemClicked(row);
  });

  MakeGroupBox(this, kIdAutoRecvGroup, "受信フォルダ", QRect(191, 14, 408, 87));
  recv_ = MakeControl<CColorEdit>(this, kIdAutoRecvDir, QRect(207, 33, 308, 24));
  auto* recv_browse = MakeButton(this, kIdAutoRecvBrowse, "参照...", QRect(534, 33, 46, 26));
  recv_sub_ = MakeTextControl<QCheckBox>(this, kIdAutoRecvSubFolder, "端末ID毎にサブフォルダがある", QRect(207, 68, 187, 20));

  MakeGroupBox(this, kIdAutoSameFileGroup, "同一ファイル受信時", QRect(191, 113, 408, 60));
  same_file_ = new QButtonGroup(this);
  // A same-file mode is its radio's id less kIdAutoSameFileAppend: 0 append, 1 new name, 2
  // overwrite.
  same_file_->addButton(MakeTextControl<QRadioButton>(this, kIdAutoSameFileAppend, "追加書き込み", QRect(207, 140, 135, 18)),
                        kIdAutoSameFileAppend);
  same_file_->addButton(MakeTextControl<QRadioButton>(this, kIdAutoSameFileRename, "名前を変えて保存", QRect(352, 140, 160, 18)),
                        kIdAutoSameFileRename);
  same_file_->addButton(MakeTextControl<QRadioButton>(this, kIdAutoSameFileOverwrite, "上書き", QRect(520, 140, 70, 18)),
                        kIdAutoSameFileOverwrite);

  MakeGroupBox(this, kIdAutoSendGroup, "送信フォルダ", QRect(191, 201, 408, 87));
  send_ = MakeControl<CColorEdit>(this, kIdAutoSendDir, QRect(207, 224, 308, 24));
  auto* send_browse = MakeButton(this, kIdAutoSendBrowse, "参照...", QRect(534, 224, 46, 26));
  send_sub_ = MakeTextControl<QCheckBox>(this, kIdAutoSendSubFolder, "端末ID毎にサブフォルダがある", QRect(207, 258, 187, 20));

  connect(list_, &QTreeWidget::customContextMenuRequested, this, OnCore(core_, &CAutoSetCommDlg::OnContextMenu));
  connect(recv_browse, &QPushButton::clicked, this, [this] {
    if (core_) core_->OnBrowse(true);
  });
  connect(send_browse, &QPushButton::clicked, this, [this] {
    if (core_) core_->OnBrowse(false);
  });
  connect(recv_sub_, &QCheckBox::clicked, this, [this](bool checked) {
    if (core_) core_->OnSubFolderClicked(true, checked);
  });
  connect(send_sub_, &QCheckBox::clicked, this, [this](bool checked) {
    if (core_) core_->OnSubFolderClicked(false, checked);
  });
  connect(recv_, &QLineEdit::textChanged, this, OnCore(core_, &CAutoSetCommDlg::OnEdited));
  connect(send_, &QLineEdit::textChanged, this, OnCore(core_, &CAutoSetCommDlg::OnEdited));
  connect(same_file_, &QButtonGroup::idClicked, this, OnCore(core_, &CAutoSetCommDlg::OnEdited));
}

void CAutoSetCommWnd::ShowTargets(const std::vector<TargetRow>& rows) {
  // The mouse helper is reset before the rows are cleared, then every row is rebuilt with its
  // check state.
  mouse_->Reset();
  list_->clear();
  for (const TargetRow& r : rows) AppendCheckRow(list_, {U8(r.name), U8(r.type)}, r.checked);
}

void CAutoSetCommWnd::SetTargetCheck(int row, bool checked) { SetRowChecked(list_, row, checked); }

void CAutoSetCommWnd::WriteControls(const AutoTargetControls& c) {
  recv_->setText(U8(c.recv_dir));
  send_->setText(U8(c.send_dir));
  recv_sub_->setChecked(c.recv_sub);
  send_sub_->setChecked(c.send_sub);
  // Unlike the schedule's cycle, a mode with no button leaves the current radio as it is.
  if (QAbstractButton* b = same_file_->button(kIdAutoSameFileAppend + c.same_file)) b->setChecked(true);
}

AutoTargetControls CAutoSetCommWnd::ReadControls() {
  AutoTargetControls c;
  c.recv_dir = ToU8(recv_->text());
  c.send_dir = ToU8(send_->text());
  c.recv_sub = recv_sub_->isChecked();
  c.send_sub = send_sub_->isChecked();
  // -1 when no radio is ticked.
  c.same_file = same_file_->checkedId() >= kIdAutoSameFileAppend ? same_file_->checkedId() - kIdAutoSameFileAppend : -1;
  return c;
}

int CAutoSetCommWnd::TrackTargetMenu() { return TrackTargetListMenu(this); }

std::optional<std::string> CAutoSetCommWnd::BrowseFolder(const std::string& start) {
  std::string chosen;
  // Only a return of 1 counts as a chosen folder.
  if (tesseldesk::ui::BrowseForFolder(this, start, chosen) != 1) return std::nullopt;
  return chosen;
}

bool CAutoSetCommWnd::RunTargetDialog(bool wireless) {
  // Opens the target registration dialog on the document's parameters, in address mode for a
  // wireless target and port mode otherwise; true when it is accepted.
  CUCAddDlg dlg(doc_.Params(), this);
  dlg.SetMode(wireless ? kUCAddIpMode : kUCAddPortMode);
  return dlg.exec() == QDialog::Accepted;
}

// ------------------------------------------------------------ commands

CAutoSelFileWnd::CAutoSelFileWnd(QWidget* parent) : CColoringDialog(CAutoSelFileDlg::kTemplateId, parent) {
  setFont(DefaultGuiFont());
  // Files can be dropped anywhere on the sub-page, not only on the list.
  setAcceptDrops(true);
  list_ = MakeControl<COwnerDrawListCtrl>(this, kIdAutoCommandList, QRect(9, 8, 411, 293));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  for (const ListColumn& col : kCommandListColumns)
    list_->InsertColumn(list_->columnCount(), U8(UiText(col.heading)), COwnerDrawListCtrl::kLeft, col.width);

  MakeGroupBox(this, kIdAutoFailureGroup, "通信失敗時の動作", QRect(429, 11, 175, 83));
  MakeTextControl<QLabel>(this, kIdAutoRetryLabel, "リトライ回数", QRect(439, 33, 74, 18));
  retry_ = DigitsEdit(this, kIdAutoRetryCount, QRect(518, 35, 24, 18));
  // The retry count runs from 0 to 10.
  Spin(this, kIdAutoRetrySpin, QRect(540, 35, 17, 18), retry_, 0, 10);
  MakeTextControl<QLabel>(this, kIdAutoRetryUnit, "回", QRect(564, 35, 18, 18));
  stop_on_err_ = MakeTextControl<QCheckBox>(this, kIdAutoStopOnErr, "後続処理を実行しない", QRect(439, 62, 156, 21));
  compress_ = MakeTextControl<QCheckBox>(this, kIdAutoCompress, "ZIP圧縮する", QRect(439, 99, 156, 21));

  auto* add = MakeButton(this, kIdAutoAddCommand, "追加", QRect(471, 123, 91, 29));
  auto* edit = MakeButton(this, kIdAutoEditCommand, "編集", QRect(471, 159, 91, 29));
  auto* remove = MakeButton(this, kIdAutoDeleteCommand, "削除", QRect(471, 195, 91, 29));
  auto* up = MakeButton(this, kIdAutoCommandUp, "▲", QRect(499, 232, 40, 35));
  auto* down = MakeButton(this, kIdAutoCommandDown, "▼", QRect(499, 268, 40, 35));

  connect(add, &QPushButton::clicked, this, OnCore(core_, &CAutoSelFileDlg::OnAdd));
  connect(edit, &QPushButton::clicked, this, OnCore(core_, &CAutoSelFileDlg::OnEdit));
  // A double-click on a row edits it, as the edit button does.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, OnCore(core_, &CAutoSelFileDlg::OnEdit));
  connect(remove, &QPushButton::clicked, this, OnCore(core_, &CAutoSelFileDlg::OnDelete));
  connect(up, &QPushButton::clicked, this, OnCore(core_, &CAutoSelFileDlg::OnMoveUp));
  connect(down, &QPushButton::clicked, this, OnCore(core_, &CAutoSelFileDlg::OnMoveDown));
  connect(retry_, &QLineEdit::textChanged, this, OnCore(core_, &CAutoSelFileDlg::OnEdited));
  connect(stop_on_err_, &QCheckBox::clicked, this, OnCore(core_, &CAutoSelFileDlg::OnEdited));
  connect(compress_, &QCheckBox::clicked, this, [this](bool checked) {
    if (core_) core_->OnCompressClicked(checked);
  });
}

void CAutoSelFileWnd::WriteControls(const AutoCommandControls& c) {
  retry_->setText(U8(c.retry));
  stop_on_err_->setChecked(c.stop_on_err);
  compress_->setChecked(c.compressed);
}

AutoCommandControls CAutoSelFileWnd::ReadControls() {
  // Fields in order: retry text, stop on error, compressed.
  return {ToU8(retry_->text()), stop_on_err_->isChecked(), compress_->isChecked()};
}

void CAutoSelFileWnd::SetCompressCheck(bool checked) { compress_->setChecked(checked); }

void CAutoSelFileWnd::ShowRows(const std::vector<std::array<std::string, 3>>& rows) {
  list_->DeleteAllItems();
  for (const auto& r : rows) {
    const int row = list_->InsertItem(list_->GetItemCount(), U8(r[0]));
    list_->SetItemText(row, 1, U8(r[1]));
    list_->SetItemText(row, 2, U8(r[2]));
  }
}

int CAutoSelFileWnd::SelectedRow() {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  // Single selection makes the first selected item the only one; -1 when none.
  return selected.isEmpty() ? -1 : list_->indexOfTopLevelItem(selected.front());
}

void CAutoSelFileWnd::SelectRow(int row) {
  // A row out of range, such as -1, clears the selection; the list gets focus in both cases.
  if (QTreeWidgetItem* item = list_->topLevelItem(row)) {
    list_->setCurrentItem(item);
    item->setSelected(true);
    list_->scrollToItem(item);
  } else {
    list_->clearSelection();
  }
  list_->setFocus();
}

bool CAutoSelFileWnd::EditCommand(CFileCmd* cmd, const CommandDialogFolders& folders) {
  CInputFileNameDlg dlg(this);
  dlg.SetSendFolder(folders.send_dir, folders.send_sub);
  dlg.SetRecvFolder(folders.recv_dir, folders.recv_sub);
  dlg.SetCommand(*cmd);
  // cmd is changed only when the dialog is accepted.
  if (dlg.exec() != QDialog::Accepted) return false;
  dlg.GetCommand(cmd);
  return true;
}

void CAutoSelFileWnd::dragEnterEvent(QDragEnterEvent* event) {
  // Any drag carrying URLs is accepted; non-local ones are sorted out on drop.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CAutoSelFileWnd::dropEvent(QDropEvent* event) {
  std::vector<std::string> paths;
  // Only local files are passed on; the drop is still accepted, and the controller is told even
  // when no path is left.
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(ToU8(url.toLocalFile()));
  event->acceptProposedAction();
  if (core_) core_->OnDropFiles(paths);
}

// ---------------------------------------------------------------- page

CAutoCommWnd::CAutoCommWnd(CTesselDeskDoc& doc, QWidget* parent) : CBitmapDialog(CAutoCommDlg::kTemplateId, parent) {
  setFont(DefaultGuiFont());
  // Connect test and disconnect share one rectangle; disconnect starts hidden, leaving connect
  // test in view.
  connect_test_ =
      MakeBitmapButton(this, kIdAutoConnectTest, 169, "接続テスト", QRect(660, 165, 109, 30));
  disconnect_ = MakeBitmapButton(this, kIdAutoDisconnect, 165, "切断", QRect(660, 165, 109, 30));
  disconnect_->hide();
  save_ = MakeBitmapButton(this, kIdAutoSave, 161, "保存", QRect(320, 3, 59, 27));
  top_ = MakeBitmapButton(this, kIdAutoTop, 163, "トップへ", QRect(690, 3, 85, 32));
  delete_ = MakeBitmapButton(this, kIdAutoDelete, 162, "削除", QRect(400, 3, 59, 27));
  delete_->hide();  // never shown

  picture_ = MakeControl<QLabel>(this, kIdAutoStatePicture, QRect(660, 60, 112, 94));
  picture_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The page opens with the idle picture, its id kept by ShowStatePicture.
  ShowStatePicture(kPictureIdle);

  MakePageDescription(this, U8(UiText(kStrAutoCommHelp)));

  // Test mode only: repeat the run after a pause.
  // The right-hand column is narrow: the box wraps its caption.
  repeat_ = MakeTextControl<CWrappingCheckBox>(
      this, kIdAutoRepeat, "繰り返して通信を行う(テストモード)", QRect(654, 210, 130, 34));
  repeat_label_ = MakeTextControl<QLabel>(this, kIdAutoRepeatLabel, "次の接続までの間隔：", QRect(656, 250, 128, 16));
  repeat_delay_ = DigitsEdit(this, kIdAutoRepeatDelay, QRect(660, 270, 60, 20));
  // The repeat controls stay hidden until ShowTestModeControls shows them.
  ShowTestModeControls(false);

  tab_ = MakeControl<COwnerDrawTabCtrl>(this, kIdAutoSubPageTab, kTabRect);
  tab_->back_color = kPageColor;
  // The captions are three consecutive strings from kStrScheduleTab, in the order SubPage uses for
  // tabs 0 to 2.
  for (uint32_t i = 0; i < 3; ++i) tab_->InsertItem(static_cast<int>(i), U8(UiText(kStrScheduleTab + i)));
  // Sub-pages are children of the tab control, so kSubPageRect is relative to it.
  schedule_ = new CAutoScheduleWnd(tab_);
  targets_ = new CAutoSetCommWnd(doc, tab_);
  commands_ = new CAutoSelFileWnd(tab_);
  for (CColoringDialog* page : std::initializer_list<CColoringDialog*>{schedule_, targets_, commands_})
    SetSubPageBase(page);

  connect(tab_, &COwnerDrawTabCtrl::selChange, this, [this] {
    if (core_) core_->OnTabSelChange(tab_->GetCurSel());
  });
  connect(connect_test_, &CHoverBitmapButton::clicked, this, OnCore(core_, &CAutoCommDlg::OnConnectTest));
  connect(disconnect_, &CHoverBitmapButton::clicked, this, OnCore(core_, &CAutoCommDlg::OnDisconnectClicked));
  connect(save_, &CHoverBitmapButton::clicked, this, OnCore(core_, &CAutoCommDlg::OnSave));
  connect(top_, &CHoverBitmapButton::clicked, this, OnCore(core_, &CAutoCommDlg::OnTop));
}

void CAutoCommWnd::Bind(CAutoCommDlg* core) {
  core_ = core;
  // Each sub-page gets the controller's matching sub-controller, and a null core unbinds all three
  // along with the page.
  schedule_->Bind(core ? &core->SchedulePage() : nullptr);
  targets_->Bind(core ? &core->TargetPage() : nullptr);
  commands_->Bind(core ? &core->CommandPage() : nullptr);
}

void CAutoCommWnd::EraseBackground(QPainter& p) {
  // The page colour is filled first so the base class draws over it.
  p.fillRect(rect(), ToQColor(kPageColor));
  CBitmapDialog::EraseBackground(p);
}

CHoverBitmapButton* CAutoCommWnd::Button(int id) const {
  // Only these five ids map to buttons; any other gives nullptr, which ShowButton and EnableButton
  // ignore.
  switch (id) {
    case kIdAutoConnectTest:
      return connect_test_;
    case kIdAutoDisconnect:
      return disconnect_;
    case kIdAutoSave:
      return save_;
    case kIdAutoTop:
      return top_;
    case kIdAutoDelete:
      return delete_;
    default:
      return nullptr;
  }
}

QWidget* CAutoCommWnd::SubPage(int tab) const {
  switch (tab) {
    case 0:
      return schedule_;
    case 1:
      return targets_;
    case 2:
      return commands_;
    default:
      return nullptr;
  }
}

void CAutoCommWnd::SelectTab(int tab) { tab_->SetCurSel(tab); }

void CAutoCommWnd::ShowSubPage(int tab, bool show) {
  QWidget* page = SubPage(tab);
  if (!page) return;
  // Shown and enabled before setFocus, as a disabled widget cannot take focus; hiding disables
  // first.
  if (show) {
    page->show();
    page->setEnabled(true);
    page->setFocus();
  } else {
    page->setEnabled(false);
    page->hide();
  }
}

void CAutoCommWnd::ShowTestModeControls(bool show) {
  repeat_->setVisible(show);
  repeat_label_->setVisible(show);
  repeat_delay_->setVisible(show);
}

void CAutoCommWnd::ShowStatePicture(int bitmap_id) {
  // The id is recorded before the pixmap is loaded.
  picture_id_ = bitmap_id;
  picture_->setPixmap(LoadBitmapResource(bitmap_id));
}

void CAutoCommWnd::ShowButton(int id, bool show) {
  if (CHoverBitmapButton* b = Button(id)) {
    // A hidden button is disabled too, and showing it enables it again.
    b->setVisible(show);
    b->setEnabled(show);
  }
}

void CAutoCommWnd::EnableButton(int id, bool enable) {
  if (CHoverBitmapButton* b = Button(id)) b->setEnabled(enable);
}

bool CAutoCommWnd::IsRepeatChecked() { return repeat_->isChecked(); }

std::string CAutoCommWnd::RepeatDelayText() { return ToU8(repeat_delay_->text()); }

void CAutoCommWnd::ShowTransErrText(const std::string& text) { CShowTransDataErrMsgDlg::Show(U8(text), this); }

PageParts CreateAutoCommPage(const PageContext& ctx) {
  // Without a view or a document, no page is made and empty parts are returned.
  if (ctx.view == nullptr || ctx.doc == nullptr) return {};
  auto* widget = new CAutoCommWnd(*ctx.doc, ctx.parent);
  // Page number kPageAuto2 passes 1 as the controller's first argument; any other page passes 0.
  auto core = std::make_unique<CAutoCommDlg>(ctx.number == kPageAuto2 ? 1 : 0, *ctx.view, *ctx.doc, widget->Views());
  if (core->handle() == 0) {  // no window: the page could not be made
    // The controller is released before the widget whose views it was given is deleted.
    core.reset();
    delete widget;
    return {};
  }
  // Binding happens only once the controller exists; the parts own the controller, while the
  // widget is passed on as a pointer.
  widget->Bind(core.get());
  PageParts parts;
  parts.controller = std::move(core);
  parts.widget = widget;
  return parts;
}

}  // namespace tesseldesk::ui
