/*
 * Builds the log view page: a four-column, single-selection list of log entries, simple and detail
 * radio buttons, and a back-to-top button wired to `core_`. A click on either radio calls
 * `Reload`, and `ReadMode` reports 1 for detail and 0 otherwise. The row methods clear the list,
 * append rows, drop the first row and scroll to the last one. `SetWaitCursor` tracks whether it
 * has pushed an override cursor, so pushes and restores stay paired, and the destructor releases
 * one still in force.
 */
#include "tesseldesk/ui/log_view_dlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHeaderView>
#include <QPainter>
#include <QRadioButton>
#include <QTreeWidget>

#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/page_description.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

// Date, time, id and text widths add up to 940 pixels, wider than the 650-pixel list, so the text
// column runs past the visible area.
constexpr int kColumnWidths[4] = {80, 80, 80, 700};

}  // namespace

CLogViewDlg::CLogViewDlg(QWidget* parent) : CBitmapDialog(kTemplateId, parent) {
  setFont(DefaultGuiFont());

  top_ = MakeBitmapButton(this, 1050, 163, "トップへ", QRect(690, 3, 85, 27));

  list_ = MakeControl<QTreeWidget>(this, 1178, QRect(30, 60, 650, 320));
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setAllColumnsShowFocus(true);
  list_->setSortingEnabled(false);
  list_->header()->setSectionsClickable(false);
  list_->header()->setSectionsMovable(false);
  list_->header()->setStretchLastSection(false);
  list_->setFont(DefaultGuiFont());
  QStringList headers;
  // The four headers are four consecutive UI texts, starting at `kStrLogColumnDate`.
  for (uint32_t i = 0; i < 4; ++i) headers << U8(UiText(kStrLogColumnDate + i));
  list_->setHeaderLabels(headers);
  for (int i = 0; i < 4; ++i) {
    list_->setColumnWidth(i, kColumnWidths[i]);
    list_->headerItem()->setTextAlignment(i, Qt::AlignLeft | Qt::AlignVCenter);
  }

  simple_ = MakeTextControl<QRadioButton>(this, 1179, "簡易", QRect(690, 60, 70, 20));
  detail_ = MakeTextControl<QRadioButton>(this, 1180, "詳細", QRect(690, 85, 70, 20));
  mode_group_ = new QButtonGroup(this);
  mode_group_->addButton(simple_, 0);
  mode_group_->addButton(detail_, 1);
  simple_->setChecked(true);  // the mode starts simple at every program start

  CColorMultiEdit* help = MakePageDescription(this, U8(UiText(kStrLogViewHelp))).text;
  help->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  // `clicked` is not emitted by the `setChecked` above, so building the page does not trigger a
  // reload.
  connect(simple_, &QRadioButton::clicked, this, [this] { Reload(); });
  connect(detail_, &QRadioButton::clicked, this, [this] { Reload(); });
  connect(top_, &CHoverBitmapButton::clicked, this, [this] { core_.OnBackToTop(); });
}

// Restores the cursor if the page is destroyed while the wait cursor is still on.
CLogViewDlg::~CLogViewDlg() { SetWaitCursor(false); }

void CLogViewDlg::EraseBackground(QPainter& p) {
  p.fillRect(rect(), ToQColor(kPageColor));
  CBitmapDialog::EraseBackground(p);
}

int CLogViewDlg::ReadMode() { return detail_->isChecked() ? 1 : 0; }

void CLogViewDlg::SetWaitCursor(bool on) {
  // Repeated calls with the same value do nothing, so the override stack gets at most one push
  // from this page.
  if (on == wait_cursor_) return;
  wait_cursor_ = on;
  if (on)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

void CLogViewDlg::DeleteAllRows() { list_->clear(); }

void CLogViewDlg::AppendRow(const CCommLogEntry& e) {
  list_->addTopLevelItem(new QTreeWidgetItem(QStringList{U8(e.date), U8(e.time), U8(e.id), U8(e.text)}));
}

// On an empty list `takeTopLevelItem` returns null, and deleting null does nothing.
void CLogViewDlg::DeleteFirstRow() { delete list_->takeTopLevelItem(0); }

void CLogViewDlg::ScrollToLastRow() {
  // On an empty list index -1 yields null and nothing is scrolled.
  if (QTreeWidgetItem* last = list_->topLevelItem(list_->topLevelItemCount() - 1)) list_->scrollToItem(last);
}

}  // namespace tesseldesk::ui
