/*
 * Builds and runs the connection-check dialog: a fixed-size window with a check-box list of
 * targets and two buttons, serving as the UCSearchView that core_ drives. Button clicks, row
 * clicks and the list's menu go to core_, which reports back through the private view methods:
 * filling rows, setting each row's result and mark, relabelling and enabling buttons, pumping
 * events and closing. The list must be refilled through OnInitDialog (DoModal does it) before
 * running. Closing by Esc or the close box first goes through core_'s CancelAndWaitIdle.
 */
#include "tesseldesk/ui/uc_search_dlg.h"

#include <QCoreApplication>
#include <QCursor>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "platform/thread_queue.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/check_list_mouse.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

constexpr int kMenuCheckAll = 32786;
constexpr int kMenuUncheckAll = 32787;
constexpr int kNameWidth = 120;
constexpr int kTypeWidth = 50;

}  // namespace

CUCSearchDlg::CUCSearchDlg(const CParamData& settings, QWidget* parent)
    : QDialog(parent), core_(*this, settings) {
  // Object names carry the numeric template, control and menu ids, so the controls can be found by
  // id.
  setObjectName(QString::number(kTemplateId));
  setWindowTitle(U8(UiText(kStrCheckButton)));
  setFont(DefaultGuiFont());
  setFixedSize(320, 300);

  caption_ = new QLabel(QString::fromUtf8("選択先一覧"), this);
  caption_->setGeometry(10, 8, 200, 16);

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("1128"));
  list_->setGeometry(10, 26, 300, 226);
  PrepareCheckList(list_);  // the list never shows a selection
  list_->header()->setStretchLastSection(false);
  list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Res")});
  list_->setColumnWidth(0, kNameWidth);
  list_->setColumnWidth(1, kTypeWidth);
  // The result column takes what the name and type columns leave inside the frame: with a 2-pixel
  // frame, 300 − 4 − 170 = 126.
  list_->setColumnWidth(2, list_->width() - 2 * list_->frameWidth() - (kNameWidth + kTypeWidth));
  // mouse_ is parented to list_, so it is deleted with the list; core_ alone decides the new mark
  // for the clicked row.
  mouse_ = new CCheckListMouse(list_, CCheckListMouse::TipRule::kWider,
                               [this](int row) { core_.OnItemClicked(row); });
  connect(list_, &QTreeWidget::customContextMenuRequested, this, &CUCSearchDlg::ShowListMenu);

  check_ = MakeButton(this, 1129, UiText(kStrCheckButton).c_str(), QRect(150, 262, 75, 26));
  back_ = MakeButton(this, 1, "戻る", QRect(235, 262, 75, 26));
  connect(check_, &QPushButton::clicked, this, [this] { core_.OnCheckClicked(); });
  connect(back_, &QPushButton::clicked, this, [this] { core_.OnBackClicked(); });
}

// core_ is the last member, so it is destroyed before the QDialog base deletes the child widgets
// the view methods touch.
CUCSearchDlg::~CUCSearchDlg() = default;

CToolTipCtrlOnCursor* CUCSearchDlg::ToolTip() const { return mouse_->ToolTip(); }

int CUCSearchDlg::DoModal() {
  // Filling happens on every DoModal, so a dialog can be run again with fresh rows.
  OnInitDialog();
  return exec();
}

void CUCSearchDlg::OnInitDialog() {
  // The tooltip's remembered row is dropped before clear() deletes the items it may point at.
  mouse_->Reset();
  list_->clear();
  core_.OnInitDialog();
}

void CUCSearchDlg::reject() {
  // Esc and the close box: no close while a check runs.
  core_.CancelAndWaitIdle();
  mouse_->Reset();
  QDialog::reject();
}

// Called by core_; unlike reject it does not cancel, and DoModal returns Accepted.
void CUCSearchDlg::EndDialog() {
  mouse_->Reset();
  done(QDialog::Accepted);
}

void CUCSearchDlg::AppendItem(const std::string& name, const std::string& type) {
  // The result column starts empty until SetItemRes fills it.
  AppendCheckRow(list_, QStringList{U8(name), U8(type), QString()}, false);
}

void CUCSearchDlg::SetItemRes(int index, const std::string& text) {
  // An index past the last row is ignored.
  if (QTreeWidgetItem* item = list_->topLevelItem(index)) item->setText(2, U8(text));
}

void CUCSearchDlg::SetItemChecked(int index, bool checked) {
  SetRowChecked(list_, index, checked);
}

void CUCSearchDlg::SetCheckButtonText(const std::string& text) { check_->setText(U8(text)); }
void CUCSearchDlg::EnableCheckButton(bool enable) { check_->setEnabled(enable); }
void CUCSearchDlg::EnableBackButton(bool enable) { back_->setEnabled(enable); }

void CUCSearchDlg::PumpMessages() {
  // The current thread's queued work runs before Qt's own events.
  qk::ThreadQueue::Current().PumpPending();
  QCoreApplication::processEvents();
}

void CUCSearchDlg::ShowListMenu(const QPoint&) {
  // While a check runs the menu does not open, so marks cannot change under it.
  if (!core_.IsIdle()) return;
  QMenu menu(this);
  menu.setObjectName(QString::number(kMenuId));
  QAction* all = menu.addAction(QString::fromUtf8("すべて選択"));
  all->setObjectName(QString::number(kMenuCheckAll));
  QAction* none = menu.addAction(QString::fromUtf8("すべて解除"));
  none->setObjectName(QString::number(kMenuUncheckAll));
  // The document's popup count is raised only for as long as exec blocks; a dismissed menu returns
  // null and matches neither action.
  if (popup_counter_) popup_counter_(+1);
  QAction* chosen = menu.exec(QCursor::pos());
  if (popup_counter_) popup_counter_(-1);
  if (chosen == all) core_.SetAllChecked(true);
  if (chosen == none) core_.SetAllChecked(false);
}

}  // namespace tesseldesk::ui
