#pragma once
#include <QRect>
#include <QString>
#include <QWidget>
#include <vector>

#include "tesseldesk/ui/logic/colorref.h"

// A tab control that draws its tabs itself. The strip of tabs runs along the
// top; the body below it (from y = 20) is painted in the background colour
// with a black outline. The owner puts its sub-pages over the body.
namespace tesseldesk::ui {

class COwnerDrawTabCtrl : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBodyTop = 20;

  explicit COwnerDrawTabCtrl(QWidget* parent = nullptr);

  // Colours read at construction; the owner may overwrite them.
  ColorRef text_color;           // system window-text colour
  ColorRef back_color;           // system button-face colour
  ColorRef disabled_text_color;  // system grey-text colour

  // Inserts a tab before `index` (at the end when out of range); its index.
  // The first tab inserted becomes the selected one.
  int InsertItem(int index, const QString& text);
  int GetItemCount() const { return static_cast<int>(tabs_.size()); }
  QString GetItemText(int index) const;
  void SetItemEnabled(int index, bool enabled);
  // The selected tab (-1 when there is none); SetCurSel selects without
  // sending selChange, and returns the previous selection or -1.
  int GetCurSel() const { return current_; }
  int SetCurSel(int index);
  // A tab's rectangle as it is drawn (the selected tab stands 2 pixels
  // wider on each side and reaches the top).
  QRect GetItemRect(int index) const;

 signals:
  // The operator selected another tab (mouse or arrow keys).
  void selChange();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Tab {
    QString text;
    bool enabled = true;
  };
  void DrawItem(QPainter& p, int index);
  void SelectByUser(int index);

  std::vector<Tab> tabs_;
  int current_ = -1;
};

}  // namespace tesseldesk::ui
