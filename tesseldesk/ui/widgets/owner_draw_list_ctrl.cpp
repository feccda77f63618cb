/*
 * Keeps a flat, multi-column list on a QTreeWidget and paints each row itself. InsertColumn keeps
 * formats_ parallel to the columns, holding one alignment per column. CellAt turns a cell's text
 * and column geometry into a Cell; drawRow uses it to paint, and CellFor uses it to tell callers
 * what a cell shows. drawRow places the columns by adding up their widths from the left, which
 * works only while the header's sections stay in logical order.
 */
#include "tesseldesk/ui/widgets/owner_draw_list_ctrl.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyleOptionFocusRect>

#include "tesseldesk/ui/logic/toolkit_metrics.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {
// Cell texts are cut to this many characters before they are measured or elided, so a huge text
// costs no more layout work than 1024 characters.
constexpr int kMaxCellChars = 1024;
}

// Turns the tree into a plain list: no root decoration, indentation or expanding, focus shown
// across all columns, and header sections that neither stretch nor move, so visual column order
// stays the logical order drawRow assumes.
COwnerDrawListCtrl::COwnerDrawListCtrl(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setIndentation(0);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setItemsExpandable(false);
  setColumnCount(0);
  header()->setStretchLastSection(false);
  header()->setSectionsMovable(false);
}

// Clamps col into 0..count, rebuilds the labels and widths with the new column inserted, then
// reapplies the widths so existing columns keep theirs at their shifted indexes; e.g. widths {100,
// 80} with a column of 50 inserted at 1 give {100, 50, 80}.
int COwnerDrawListCtrl::InsertColumn(int col, const QString& heading, int format, int width) {
  int count = columnCount();
  if (col < 0 || col > count) col = count;
  QStringList labels;
  for (int c = 0; c < count; ++c) labels << headerItem()->text(c);
  labels.insert(col, heading);
  std::vector<int> widths;
  for (int c = 0; c < count; ++c) widths.push_back(columnWidth(c));
  widths.insert(widths.begin() + col, width);
  formats_.insert(formats_.begin() + col, format);
  setColumnCount(count + 1);
  setHeaderLabels(labels);
  for (int c = 0; c <= count; ++c) setColumnWidth(c, widths[c]);
  return col;
}

// Clamps row like InsertColumn does; the tree takes ownership of the new item.
int COwnerDrawListCtrl::InsertItem(int row, const QString& text) {
  int count = topLevelItemCount();
  if (row < 0 || row > count) row = count;
  auto* item = new QTreeWidgetItem;
  item->setText(0, text);
  insertTopLevelItem(row, item);
  return row;
}

bool COwnerDrawListCtrl::SetItemText(int row, int col, const QString& text) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (!item || col < 0 || col >= columnCount()) return false;
  item->setText(col, text);
  return true;
}

QString COwnerDrawListCtrl::GetItemText(int row, int col) const {
  QTreeWidgetItem* item = topLevelItem(row);
  return item ? item->text(col) : QString();
}

// An elided text is always left-aligned and may reach the column's last pixel; a text that fits
// keeps its column's format, with 6 pixels of margin on both sides. For a column at x = 100 that
// is 80 wide, the rect runs 106..179 when elided and 106..173 otherwise.
COwnerDrawListCtrl::Cell COwnerDrawListCtrl::CellAt(const QRect& r, int row, int col, int x) const {
  Cell cell;
  const int width = columnWidth(col);
  QString text = GetItemText(row, col).left(kMaxCellChars);
  if (text.isEmpty()) return cell;
  QFontMetrics fm(font());
  auto measure = [&fm](const std::string& s) { return fm.horizontalAdvance(U8(s)); };
  const int one_line = Qt::AlignVCenter | Qt::TextSingleLine;
  if (auto shortened = ElideCellText(ToU8(text), width, measure)) {
    cell.text = U8(*shortened);
    cell.rect = QRect(QPoint(x + 6, r.top()), QPoint(x + width - 1, r.bottom()));
    cell.flags = Qt::AlignLeft | one_line;
  } else {
    cell.text = text;
    cell.rect = QRect(QPoint(x + 6, r.top()), QPoint(x + width - 7, r.bottom()));
    int format = col < static_cast<int>(formats_.size()) ? formats_[col] : kLeft;
    cell.flags = (format == kRight ? Qt::AlignRight : format == kCenter ? Qt::AlignHCenter : Qt::AlignLeft) | one_line;
  }
  return cell;
}

COwnerDrawListCtrl::Cell COwnerDrawListCtrl::CellFor(int row, int col) const {
  QTreeWidgetItem* item = topLevelItem(row);
  if (!item || col < 0 || col >= columnCount()) return {};
  QRect r = visualItemRect(item);
  return CellAt(r, row, col, header()->sectionViewportPosition(col));
}

// Fills the whole row, from the first section's viewport position across the header's total
// length. save/restore keeps the pen, font and clip changes out of the painter's state afterwards.
void COwnerDrawListCtrl::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  painter->save();
  const int row = index.row();
  const QRect r(header()->sectionViewportPosition(0), option.rect.top(), header()->length(), option.rect.height());
  const bool selected = selectionModel() && selectionModel()->isSelected(index);
  if (selected) {
    painter->fillRect(r, ToQColor(GetSysColor(SysColor::kHighlight)));
    painter->setPen(ToQColor(GetSysColor(SysColor::kHighlightText)));
  } else {
    painter->fillRect(r, palette().color(QPalette::Base));
    painter->setPen(palette().color(QPalette::Text));
  }
  painter->setFont(font());
  int x = r.left();
  for (int col = 0; col < columnCount(); ++col) {
    Cell cell = CellAt(r, row, col, x);
    if (!cell.text.isEmpty()) {
      painter->setClipRect(cell.rect);  // a cell's text never runs into the next column
      painter->drawText(cell.rect, cell.flags, cell.text);
      painter->setClipping(false);
    }
    x += columnWidth(col);
  }
  // The focus frame surrounds the whole row, only for the current row and only while the list has
  // focus.
  if (hasFocus() && currentIndex().row() == row && currentIndex().isValid()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = r;
    focus.backgroundColor = selected ? ToQColor(GetSysColor(SysColor::kHighlight)) : palette().color(QPalette::Base);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, this);
  }
  painter->restore();
}

}  // namespace tesseldesk::ui
