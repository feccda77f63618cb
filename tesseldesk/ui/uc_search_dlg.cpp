#include "tesseldesk/ui/uc_search_dlg.h"

#include <QCoreApplication>
#include <QCursor>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include "platform/thread_queue.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

namespace tesseldesk::ui {
namespace {

constexpr int kMenuCheckAll = 32786;
constexpr int kMenuUncheckAll = 32787;
constexpr int kNameWidth = 120;
constexpr int kTypeWidth = 50;

QPushButton* Button(const QString& text, int id, const QRect& at, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::number(id));
  b->setAutoDefault(false);
  b->setGeometry(at);
  return b;
}

}  // namespace

CUCSearchDlg::CUCSearchDlg(const CParamData& settings, QWidget* parent)
    : QDialog(parent), core_(*this, settings) {
  setObjectName(QString::number(kTemplateId));
  setWindowTitle(U8(UiText(kStrCheckButton)));
  setFont(DefaultGuiFont());
  setFixedSize(320, 300);

  caption_ = new QLabel(QString::fromUtf8("選択先一覧"), this);
  caption_->setGeometry(10, 8, 200, 16);

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("1128"));
  list_->setGeometry(10, 26, 300, 226);
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);  // the list never shows a selection
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setAllColumnsShowFocus(true);
  list_->header()->setSectionsClickable(false);
  list_->header()->setSectionsMovable(false);
  list_->header()->setStretchLastSection(false);
  list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Res")});
  list_->setColumnWidth(0, kNameWidth);
  list_->setColumnWidth(1, kTypeWidth);
  list_->setColumnWidth(2, list_->width() - 2 * list_->frameWidth() - (kNameWidth + kTypeWidth));
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setMouseTracking(true);
  list_->viewport()->setMouseTracking(true);
  list_->viewport()->installEventFilter(this);
  connect(list_, &QTreeWidget::customContextMenuRequested, this, &CUCSearchDlg::ShowListMenu);

  check_ = Button(U8(UiText(kStrCheckButton)), 1129, QRect(150, 262, 75, 26), this);
  back_ = Button(QString::fromUtf8("戻る"), 1, QRect(235, 262, 75, 26), this);
  connect(check_, &QPushButton::clicked, this, [this] { core_.OnCheckClicked(); });
  connect(back_, &QPushButton::clicked, this, [this] { core_.OnBackClicked(); });

  tip_ = new CToolTipCtrlOnCursor(list_);
  tip_->SetDelayTime(CToolTipCtrlOnCursor::TTDT_AUTOPOP, 10000);
}

CUCSearchDlg::~CUCSearchDlg() = default;

int CUCSearchDlg::DoModal() {
  OnInitDialog();
  return exec();
}

void CUCSearchDlg::OnInitDialog() {
  tip_->Pop();
  tip_item_ = nullptr;
  list_->clear();
  core_.OnInitDialog();
}

void CUCSearchDlg::reject() {
  // Esc and the close box: no close while a check runs.
  core_.CancelAndWaitIdle();
  tip_->Pop();
  QDialog::reject();
}

void CUCSearchDlg::EndDialog() {
  tip_->Pop();
  done(QDialog::Accepted);
}

void CUCSearchDlg::AppendItem(const std::string& name, const std::string& type) {
  auto* item = new QTreeWidgetItem(QStringList{U8(name), U8(type), QString()});
  item->setFlags(Qt::ItemIsEnabled);  // the check mark follows clicks on the whole row
  item->setData(0, Qt::CheckStateRole, Qt::Unchecked);
  list_->addTopLevelItem(item);
}

void CUCSearchDlg::SetItemRes(int index, const std::string& text) {
  if (QTreeWidgetItem* item = list_->topLevelItem(index)) item->setText(2, U8(text));
}

void CUCSearchDlg::SetItemChecked(int index, bool checked) {
  if (QTreeWidgetItem* item = list_->topLevelItem(index))
    item->setData(0, Qt::CheckStateRole, checked ? Qt::Checked : Qt::Unchecked);
}

void CUCSearchDlg::SetCheckButtonText(const std::string& text) { check_->setText(U8(text)); }
void CUCSearchDlg::EnableCheckButton(bool enable) { check_->setEnabled(enable); }
void CUCSearchDlg::EnableBackButton(bool enable) { back_->setEnabled(enable); }

void CUCSearchDlg::PumpMessages() {
  qk::ThreadQueue::Current().PumpPending();
  QCoreApplication::processEvents();
}

void CUCSearchDlg::ShowListMenu(const QPoint&) {
  if (!core_.IsIdle()) return;
  QMenu menu(this);
  menu.setObjectName(QString::number(kMenuId));
  QAction* all = menu.addAction(QString::fromUtf8("すべて選択"));
  all->setObjectName(QString::number(kMenuCheckAll));
  QAction* none = menu.addAction(QString::fromUtf8("すべて解除"));
  none->setObjectName(QString::number(kMenuUncheckAll));
  if (popup_counter_) popup_counter_(+1);
  QAction* chosen = menu.exec(QCursor::pos());
  if (popup_counter_) popup_counter_(-1);
  if (chosen == all) core_.SetAllChecked(true);
  if (chosen == none) core_.SetAllChecked(false);
}

void CUCSearchDlg::TrackToolTip(const QPoint& pos) {
  QTreeWidgetItem* item = list_->itemAt(pos);
  if (item) {
    // The name's room: the first column less the check box and the margins.
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth) + 8;
    if (list_->fontMetrics().horizontalAdvance(item->text(0)) + indicator <= list_->columnWidth(0)) item = nullptr;
  }
  if (!item) {
    if (tip_item_) tip_->Pop();
    tip_item_ = nullptr;
    return;
  }
  if (item == tip_item_ && tip_->isVisible()) return;
  tip_item_ = item;
  tip_->SetPosition(list_->viewport()->mapToGlobal(list_->visualItemRect(item).topLeft()));
  tip_->ShowTip(item->text(0));
}

bool CUCSearchDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: {
        // A click toggles the check mark of its row. The second press of a
        // double click arrives before the double click, which takes it back:
        // a double click toggles once.
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() != Qt::LeftButton) break;
        if (QTreeWidgetItem* item = list_->itemAt(me->position().toPoint()))
          core_.OnItemClicked(list_->indexOfTopLevelItem(item));
        return true;
      }
      case QEvent::MouseMove:
        TrackToolTip(static_cast<QMouseEvent*>(event)->position().toPoint());
        break;
      default:
        break;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace tesseldesk::ui
