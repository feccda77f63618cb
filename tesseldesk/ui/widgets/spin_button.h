#pragma once
#include <QPointer>
#include <QWidget>

class QLineEdit;
class QToolButton;

// An up-down control bound to an edit (its buddy), as a dialog's spin
// button with an attached integer buddy: it sits on the right edge of the
// edit, and its arrows (and the Up and Down keys in the edit) write the next
// number into the edit. The edit stays free text: an entry outside the range
// stays until an arrow is used, so the page's own check sees it.
namespace tesseldesk::ui {

class CSpinButtonCtrl : public QWidget {
  Q_OBJECT
 public:
  // The width of the arrows' column.
  static constexpr int kWidth = 16;

  explicit CSpinButtonCtrl(QWidget* parent = nullptr);

  // Binds to `buddy`: the control takes the rightmost kWidth pixels of the
  // edit's rectangle (the edit becomes narrower, borders overlapping by 2
  // pixels), follows its visibility and serves its Up and Down keys.
  void SetBuddy(QLineEdit* buddy);
  QLineEdit* Buddy() const { return buddy_; }
  // The arrows move from `lower` towards `upper` (upper may be the smaller:
  // the up arrow then counts down). Without a call: 100 to 0.
  void SetRange(int lower, int upper);
  int Lower() const { return lower_; }
  int Upper() const { return upper_; }

  // One arrow press: +1 up, -1 down. The number in the edit (or the last
  // position when the edit holds none) moves one step inside the range and
  // is written back when it changed.
  void Step(int delta);

  QToolButton* UpButton() const { return up_; }
  QToolButton* DownButton() const { return down_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPointer<QLineEdit> buddy_;
  const QObject* buddy_object_ = nullptr;
  QToolButton* up_ = nullptr;
  QToolButton* down_ = nullptr;
  int lower_ = 100;
  int upper_ = 0;
  int pos_ = 0;
};

}  // namespace tesseldesk::ui
