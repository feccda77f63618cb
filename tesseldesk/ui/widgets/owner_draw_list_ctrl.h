#pragma once
#include <QRect>
#include <QString>
#include <QTreeWidget>
#include <vector>

// A report-view list that draws its rows itself: selected rows in the
// highlight colours, every cell on one line, vertically centred, 6 pixels in
// from the column's left edge; a text wider than its column is cut to its
// longest prefix that fits with "..." in the column width less 5 pixels.
namespace tesseldesk::ui {

class COwnerDrawListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  // Column alignment (the Windows LVCFMT_ values).
  enum ColumnFormat { kLeft = 0, kRight = 1, kCenter = 2 };

  explicit COwnerDrawListCtrl(QWidget* parent = nullptr);

  // Adds a column before `col` (at the end when col >= the count); its index.
  int InsertColumn(int col, const QString& heading, int format, int width);
  // Inserts a row with the text of column 0; its index.
  int InsertItem(int row, const QString& text);
  bool SetItemText(int row, int col, const QString& text);
  QString GetItemText(int row, int col) const;
  int GetItemCount() const { return topLevelItemCount(); }
  void DeleteAllItems() { clear(); }

  // What the list draws for one cell: the text and the rectangle it goes
  // in (viewport coordinates) with its Qt alignment flags. An empty text
  // draws nothing.
  struct Cell {
    QString text;
    QRect rect;
    int flags = 0;
  };
  Cell CellFor(int row, int col) const;

 protected:
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  Cell CellAt(const QRect& row_rect, int row, int col, int x) const;
  std::vector<int> formats_;
};

}  // namespace tesseldesk::ui
